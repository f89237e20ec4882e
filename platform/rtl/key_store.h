#pragma once
// The user key store: a read-only tree of keys with named text values, the stand-in for the
// platform's per-user registry.
//
// The process reads it through KeyStore(). By default that is a TFileKeyStore over
// DefaultKeyStorePath(); tests install a TMemoryKeyStore with SetKeyStore():
//
//   auto store = std::make_shared<TMemoryKeyStore>();
//   store->SetValue("\\Software\\Quorvane", "DATA", "/srv/data");
//   std::shared_ptr<IKeyStore> previous = SetKeyStore(store);
//   ... KeyStore()->ReadValue("\\Software\\Quorvane", "DATA") == "/srv/data" ...
//   SetKeyStore(previous);
//
// Key paths and value names compare case-insensitively (ASCII). A key path is a list of names
// separated by '\'; leading and trailing separators do not matter ("\Software\Quorvane" and
// "Software\Quorvane\" are the same key). The empty value name stands for the key's default value.
//
// File format (INI-like, UTF-8):
//   ; a comment          # also a comment
//   [Software\Quorvane]
//   DATA=/srv/data
//   @=the key's default value
// A value runs from after the first '=' to the end of the line, blanks around it removed; a value
// in double quotes keeps its blanks (the quotes are removed). Lines that are none of these are
// ignored, so a damaged file yields fewer values, never an error.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

class IKeyStore {
 public:
  virtual ~IKeyStore() = default;
  // The value `name` under the key `key_path`; nullopt when the key or the value is absent.
  virtual std::optional<std::string> ReadValue(std::string_view key_path,
                                               std::string_view name) const = 0;
};

// A key store held in memory; filled by SetValue or by parsing a key file's text.
class TMemoryKeyStore : public IKeyStore {
 public:
  TMemoryKeyStore() = default;
  // Parses `text` in the key file format.
  static std::unique_ptr<TMemoryKeyStore> Parse(std::string_view text);

  std::optional<std::string> ReadValue(std::string_view key_path,
                                       std::string_view name) const override;
  void SetValue(std::string_view key_path, std::string_view name, std::string value);

 private:
  static std::string MakeKey(std::string_view key_path, std::string_view name);
  std::map<std::string, std::string> values_;  // "normalised key path" + '\0' + "value name"
};

// A key store read from a key file once, at construction. A missing or unreadable file gives an
// empty store.
class TFileKeyStore : public IKeyStore {
 public:
  explicit TFileKeyStore(const std::string& path);
  std::optional<std::string> ReadValue(std::string_view key_path,
                                       std::string_view name) const override;

 private:
  std::unique_ptr<TMemoryKeyStore> values_;
};

// The key file of the current user: $XDG_CONFIG_HOME/quorvane/registry.ini, else
// $HOME/.config/quorvane/registry.ini.
std::string DefaultKeyStorePath();

// The process-wide key store; a TFileKeyStore over DefaultKeyStorePath() until SetKeyStore.
std::shared_ptr<IKeyStore> KeyStore();
// Installs `store` (null: back to the default file store on the next KeyStore()) and returns
// the one installed before. Thread-safe.
std::shared_ptr<IKeyStore> SetKeyStore(std::shared_ptr<IKeyStore> store);

}  // namespace qv
