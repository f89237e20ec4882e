/*
 * Keeps values in one map whose key is the normalised key path, a NUL, then the upper-cased value
 * name, so every spelling of a key and name reaches the same entry. Parse walks the text line by
 * line, remembering the current section, and files each pair through SetValue. TFileKeyStore reads
 * its whole file once and hands the text to Parse. The process-wide store is created on the first
 * KeyStore() call and replaced by SetKeyStore, both under one mutex.
 */
#include "platform/rtl/key_store.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/rtl/environment.h"

namespace qv {

namespace {

// Removes blanks and tabs at both ends, and a trailing '\r' too, so lines with CRLF endings parse
// like LF ones.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Upper-cases the key path and drops empty path elements: "\a\\b\" -> "A\B".
std::string NormaliseKeyPath(std::string_view key_path) {
  std::string out;
  std::size_t pos = 0;
  // '<=' gives the text after the last separator its turn; setting pos past the end then stops the
  // loop. An empty path yields the empty string.
  while (pos <= key_path.size()) {
    std::size_t sep = key_path.find('\\', pos);
    if (sep == std::string_view::npos)
      sep = key_path.size();
    std::string_view part = Trim(key_path.substr(pos, sep - pos));
    pos = sep + 1;
    if (part.empty())
      continue;
    if (!out.empty())
      out += '\\';
    for (char c : part)
      out += AsciiUpper(c);
  }
  return out;
}

std::mutex g_store_lock;
std::shared_ptr<IKeyStore> g_store;  // guarded by g_store_lock

}  // namespace

std::string TMemoryKeyStore::MakeKey(std::string_view key_path, std::string_view name) {
  std::string key = NormaliseKeyPath(key_path);
  // The NUL keeps path and name apart, so path "A" with name "BC" and path "AB" with name "C" stay
  // two entries.
  key += '\0';
  for (char c : Trim(name))
    key += AsciiUpper(c);
  return key;
}

std::unique_ptr<TMemoryKeyStore> TMemoryKeyStore::Parse(std::string_view text) {
  auto store = std::make_unique<TMemoryKeyStore>();
  std::optional<std::string> section;  // no values before the first section
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos)
      eol = text.size();
    std::string_view line = Trim(text.substr(pos, eol - pos));
    pos = eol + 1;
    if (line.empty() || line.front() == ';' || line.front() == '#')
      continue;
    // The bracketed text is kept as written; MakeKey normalises it when each value is stored.
    if (line.front() == '[') {
      if (line.back() == ']') {
        section = std::string(line.substr(1, line.size() - 2));
      } else {
        section.reset();  // a damaged header: skip its values rather than misfile them
      }
      continue;
    }
    const std::size_t eq = line.find('=');
    if (!section || eq == std::string_view::npos)
      continue;
    std::string_view name = Trim(line.substr(0, eq));
    if (name == "@")
      name = {};
    std::string_view value = Trim(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // A repeated name under the same key overwrites the earlier value.
    store->SetValue(*section, name, std::string(value));
  }
  return store;
}

std::optional<std::string> TMemoryKeyStore::ReadValue(std::string_view key_path,
                                                      std::string_view name) const {
  auto it = values_.find(MakeKey(key_path, name));
  if (it == values_.end())
    return std::nullopt;
  return it->second;
}

void TMemoryKeyStore::SetValue(std::string_view key_path, std::string_view name,
                               std::string value) {
  values_[MakeKey(key_path, name)] = std::move(value);
}

// When the stream does not open, the text stays empty and Parse gives a store with no values.
TFileKeyStore::TFileKeyStore(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in)
    text << in.rdbuf();
  values_ = TMemoryKeyStore::Parse(text.str());
}

std::optional<std::string> TFileKeyStore::ReadValue(std::string_view key_path,
                                                    std::string_view name) const {
  return values_->ReadValue(key_path, name);
}

std::string DefaultKeyStorePath() {
  return UserConfigFolder() + "/quorvane/registry.ini";
}

// The file is read under the lock, on the first call only. Callers get a shared reference that
// keeps the store alive even after SetKeyStore replaces it.
std::shared_ptr<IKeyStore> KeyStore() {
  std::lock_guard<std::mutex> guard(g_store_lock);
  if (!g_store)
    g_store = std::make_shared<TFileKeyStore>(DefaultKeyStorePath());
  return g_store;
}

std::shared_ptr<IKeyStore> SetKeyStore(std::shared_ptr<IKeyStore> store) {
  std::lock_guard<std::mutex> guard(g_store_lock);
  std::swap(g_store, store);
  return store;
}

}  // namespace qv
