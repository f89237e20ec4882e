/*
 * Answers environment variables and the user's and system's standard folders, with trailing
 * slashes removed by ExcludeTrailingSlash. DocumentsFolder tries the XDG_DOCUMENTS_DIR variable
 * first. It then tries the user-dirs.dirs file in UserConfigFolder(), read through
 * ParseDocumentsDirEntry, and finally falls back to $HOME/Documents.
 */
#include "platform/rtl/environment.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace qv {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  // Carriage returns are stripped at the end too, so a file with CRLF line ends parses like one
  // with LF.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string HomeFolder() {
  return ExcludeTrailingSlash(GetEnvVar("HOME"));
}

}  // namespace

std::string GetEnvVar(std::string_view name) {
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  return value ? std::string(value) : std::string();
}

std::string ExcludeTrailingSlash(std::string_view path) {
  // Stops at one character, so "/" and "//" both give "/".
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  return std::string(path);
}

std::string ExecutableFolder() {
  std::vector<char> buf(4096);
  for (;;) {
    // readlink writes no terminating NUL. A result that fills the whole buffer may be cut short,
    // so the buffer is doubled and the link is read again.
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0)
      return {};
    if (static_cast<std::size_t>(n) < buf.size()) {
      std::string_view path(buf.data(), static_cast<std::size_t>(n));
      const std::size_t slash = path.rfind('/');
      if (slash == std::string_view::npos)
        return {};
      if (slash == 0)
        return "/";
      return std::string(path.substr(0, slash));
    }
    buf.resize(buf.size() * 2);
  }
}

std::string TempFolder() {
  std::string dir = GetEnvVar("TMPDIR");
  if (dir.empty())
    return "/tmp";
  return ExcludeTrailingSlash(dir);
}

std::string SystemConfigFolder() {
  return "/etc";
}

std::string UserConfigFolder() {
  std::string dir = GetEnvVar("XDG_CONFIG_HOME");
  if (!dir.empty())
    return ExcludeTrailingSlash(dir);
  return HomeFolder() + "/.config";
}

std::optional<std::string> ParseDocumentsDirEntry(std::string_view user_dirs_text,
                                                  std::string_view home) {
  constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR";
  std::optional<std::string> found;
  std::size_t pos = 0;
  // Using <= processes a last line that lacks a newline. pos = eol + 1 then moves past the end and
  // stops the loop.
  while (pos <= user_dirs_text.size()) {
    std::size_t eol = user_dirs_text.find('\n', pos);
    if (eol == std::string_view::npos)
      eol = user_dirs_text.size();
    std::string_view line = Trim(user_dirs_text.substr(pos, eol - pos));
    pos = eol + 1;
    if (line.empty() || line.front() == '#')
      continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || Trim(line.substr(0, eq)) != kKey)
      continue;
    std::string_view raw = Trim(line.substr(eq + 1));
    // Quotes are removed only as a pair, so a lone '"' is kept as written.
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
      raw = raw.substr(1, raw.size() - 2);
    }
    std::string value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // A backslash escapes the next character and is dropped. A backslash at the very end is
      // kept.
      if (raw[i] == '\\' && i + 1 < raw.size())
        ++i;
      value += raw[i];
    }
    constexpr std::string_view kHome = "$HOME";
    // "$HOME" is replaced only when '/' or nothing follows it, so "$HOMEWORK/x" stays as written.
    if (value.compare(0, kHome.size(), kHome) == 0 &&
        (value.size() == kHome.size() || value[kHome.size()] == '/')) {
      value = std::string(home) + value.substr(kHome.size());
    }
    found = ExcludeTrailingSlash(value);  // the last entry wins, as for the shell
  }
  return found;
}

std::string DocumentsFolder() {
  std::string dir = GetEnvVar("XDG_DOCUMENTS_DIR");
  if (!dir.empty())
    return ExcludeTrailingSlash(dir);
  const std::string home = HomeFolder();
  std::ifstream in(UserConfigFolder() + "/user-dirs.dirs");
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    if (std::optional<std::string> entry = ParseDocumentsDirEntry(text.str(), home)) {
      // An entry whose value is empty falls back to $HOME/Documents.
      if (!entry->empty())
        return *entry;
    }
  }
  return home + "/Documents";
}

}  // namespace qv
