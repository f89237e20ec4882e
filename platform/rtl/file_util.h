#pragma once
// File names and files: the running executable's path, the parts of a file name, and
// existence and move operations that report the system's reason on failure.
//
//   ExtractFilePath("/opt/qv/quorvane")   // "/opt/qv/"
//   ExtractFileName("/opt/qv/data.fds")   // "data.fds"
//   ExtractFileExt("/opt/qv/data.fds")    // ".fds"
//
// The path delimiter is '/'. Names are byte strings; nothing here resolves symbolic links
// except ExecutablePath.

#include <string>
#include <string_view>

namespace qv {

inline constexpr char kPathDelim = '/';

// The full path of the running executable (/proc/self/exe); "" when it cannot be read.
std::string ExecutablePath();

// The folder part of `file_name` up to and including its last '/'; "" when it has none.
std::string ExtractFilePath(std::string_view file_name);
// The folder part without the trailing '/', except for the root ("/").
std::string ExtractFileDir(std::string_view file_name);
// The part after the last '/'.
std::string ExtractFileName(std::string_view file_name);
// The extension of the file part, with its dot (".fds"); "" when the file part has no dot.
std::string ExtractFileExt(std::string_view file_name);
// `file_name` with its extension replaced by `ext` (which includes its dot, or is empty).
std::string ChangeFileExt(std::string_view file_name, std::string_view ext);

// `path` with a trailing '/' added when it has none ("" gives "/").
std::string IncludeTrailingPathDelimiter(std::string_view path);
// `path` with one trailing '/' removed; the root "/" stays "/".
std::string ExcludeTrailingPathDelimiter(std::string_view path);

// Whether `file_name` names an existing file that is not a directory (links followed).
bool FileExists(std::string_view file_name);
// Whether `dir` names an existing directory.
bool DirectoryExists(std::string_view dir);
// Removes the file; false when that fails (see LastSystemErrorText).
bool DeleteFile(std::string_view file_name);

// Renames `old_name` to `new_name`; fails when `new_name` exists. False on failure, with the
// reason in LastSystemErrorText.
bool RenameFile(std::string_view old_name, std::string_view new_name);
// Moves `old_name` to `new_name`, replacing an existing file there, also across file systems
// (copy, then remove). False on failure, with the reason in LastSystemErrorText.
bool MoveFileReplace(std::string_view old_name, std::string_view new_name);

// The system's error number of this thread's last failed call (errno).
int GetLastError();
// The system's text for an error number, e.g. "No such file or directory".
std::string SysErrorMessage(int code);
// SysErrorMessage(GetLastError()).
std::string LastSystemErrorText();

}  // namespace qv
