#pragma once
// Environment variables and the well-known folders of the user and the system.
//
//   std::string tmp = TempFolder();          // "$TMPDIR" or "/tmp"
//   std::string home = GetEnvVar("HOME");    // "" when unset
//
// Folders are answered without a trailing '/', except the root folder itself ("/").

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The value of the environment variable `name`; "" when it is unset.
std::string GetEnvVar(std::string_view name);

// The folder of the running executable (from /proc/self/exe); "" when it cannot be read.
std::string ExecutableFolder();

// The folder for temporary files: $TMPDIR when set and not empty, else "/tmp".
std::string TempFolder();

// The user's documents folder: $XDG_DOCUMENTS_DIR when set, else the XDG_DOCUMENTS_DIR line of
// the user-dirs.dirs file in UserConfigFolder(), else $HOME/Documents.
std::string DocumentsFolder();

// The folder of the system's configuration files ("/etc").
std::string SystemConfigFolder();

// The user's configuration folder: $XDG_CONFIG_HOME when set, else $HOME/.config.
std::string UserConfigFolder();

// Reads the XDG_DOCUMENTS_DIR entry of a user-dirs.dirs text (lines XDG_xxx_DIR="value", where
// "$HOME" at the start of the value stands for `home`). nullopt when the text has no such entry.
std::optional<std::string> ParseDocumentsDirEntry(std::string_view user_dirs_text,
                                                  std::string_view home);

// `path` without its trailing '/' characters; "/" stays "/".
std::string ExcludeTrailingSlash(std::string_view path);

}  // namespace qv
