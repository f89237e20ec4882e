#include "support/options_expand.h"

#include <dirent.h>

#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "platform/rtl/environment.h"
#include "platform/rtl/key_store.h"

namespace qv {

namespace {

std::mutex g_lock;                           // guards every lookup and the members below
std::map<std::string, std::string> g_cache;  // upper-cased name -> value
std::unique_ptr<std::mt19937> g_random;      // created on the first RAND

char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string UpperCase(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = AsciiUpper(c);
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i]))
      return false;
  }
  return true;
}

// The value of the upper-cased `name`; sets `next_mode` for NEXT.
std::string LookUp(const std::string& name, std::span<const NameValue> values, bool& next_mode) {
  for (const NameValue& nv : values) {
    if (EqualsNoCase(nv.name, name))
      return nv.value;
  }
  std::lock_guard<std::mutex> guard(g_lock);
  if (auto it = g_cache.find(name); it != g_cache.end())
    return it->second;
  if (name == "RAND") {
    if (!g_random)
      g_random = std::make_unique<std::mt19937>(std::random_device{}());
    std::uniform_int_distribution<std::int32_t> dist(0, 2147483646);
    return std::to_string(dist(*g_random));
  }
  if (name == "NEXT") {
    next_mode = true;
    return "*";
  }
  if (name == "RUN" || name == "APP" || name == "CFG")
    return ExecutableFolder();
  if (name == "SYSCFG")
    return SystemConfigFolder();
  if (name == "DOC")
    return DocumentsFolder();
  if (name == "TEMP")
    return TempFolder();
  std::string value = GetEnvVar(name);
  if (value.empty()) {
    value = KeyStore()->ReadValue(kVariablesKeyPath, name).value_or(std::string());
  }
  g_cache.emplace(name, value);
  return value;
}

// Wildcard match of a file name: "*" any run, "?" one character; case-sensitive, as the file
// system is.
bool MatchesWildcard(std::string_view name, std::string_view pattern) {
  std::size_t t = 0;
  std::size_t p = 0;
  std::size_t star = std::string_view::npos;
  std::size_t star_text = 0;
  while (t < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

// Replaces the "*" of the file-name part of `path` by the next free number.
void ApplyNextNumber(std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t star = path.find('*', name_start);
  if (star == std::string::npos)
    return;
  const std::string folder = name_start == 0 ? std::string(".") : path.substr(0, name_start);
  const std::string pattern = path.substr(name_start);
  const std::size_t k = star - name_start;

  std::int64_t max_number = 0;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view found(entry->d_name);
      if (!MatchesWildcard(found, pattern))
        continue;
      // The characters at the "*", as many as the found name is longer than the pattern, + 1.
      const std::int64_t count =
          static_cast<std::int64_t>(found.size()) - static_cast<std::int64_t>(pattern.size()) + 1;
      if (count <= 0 || k >= found.size())
        continue;
      const std::string_view digits = found.substr(k, static_cast<std::size_t>(count));
      std::int32_t number = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
      if (ec != std::errc() || end != digits.data() + digits.size() || number < 0)
        number = 0;
      if (number > max_number)
        max_number = number;
    }
    ::closedir(dir);
  }
  path.replace(star, 1, std::to_string(max_number + 1));
}

// A stretch of the text that came from the value of `name`.
struct Region {
  std::size_t start;
  std::size_t end;
  std::string name;
};

}  // namespace

std::string ExpandVariables(std::string_view text, std::span<const NameValue> values) {
  std::string result(text);
  bool next_mode = false;
  std::vector<Region> regions;  // the values the scan position is inside, outermost first
  std::size_t pos = 0;
  for (;;) {
    const std::size_t open = result.find("$(", pos);
    if (open == std::string::npos)
      break;
    const std::size_t close = result.find(')', open + 2);
    if (close == std::string::npos)
      break;
    const std::string name = UpperCase(std::string_view(result).substr(open + 2, close - open - 2));

    while (!regions.empty() && regions.back().end <= open)
      regions.pop_back();
    bool cycle = false;
    for (const Region& r : regions)
      cycle = cycle || r.name == name;
    if (cycle) {
      pos = close + 1;  // left as written
      continue;
    }

    const std::string value = LookUp(name, values, next_mode);
    const std::size_t ref_length = close - open + 1;
    if (result.size() - ref_length + value.size() > kMaxExpandedLength)
      break;
    result.replace(open, ref_length, value);
    for (Region& r : regions) {
      // A value that held the whole reference shifts by the change in length; one the reference
      // only started in now ends with the inserted value.
      r.end = r.end > close ? r.end - ref_length + value.size() : open + value.size();
    }
    regions.push_back({open, open + value.size(), name});
    pos = open;
  }
  if (next_mode)
    ApplyNextNumber(result);
  return result;
}

void ClearVariableCache() {
  std::lock_guard<std::mutex> guard(g_lock);
  g_cache.clear();
}

}  // namespace qv
