/*
 * Splits file names into folder, name and extension by finding the last '/' and '.', and wraps
 * POSIX calls for existence checks, deletion and moves. Each wrapper reports failure as false and
 * leaves the reason in errno for GetLastError and LastSystemErrorText. RenameFile refuses to
 * replace a target, while MoveFileReplace replaces it and copies when the target lies on another
 * file system.
 */
#include "platform/rtl/file_util.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace qv {
namespace {

// The position of the dot that starts the extension of the file part, or npos.
std::size_t ExtensionStart(std::string_view file_name) {
  // Searching for either character finds whichever comes last, so a dot in a folder name is
  // ignored. In "/a.b/c" the last hit is the '/', so there is no extension. ".hidden" counts
  // wholly as an extension.
  std::size_t dot = file_name.find_last_of("./");
  if (dot == std::string_view::npos || file_name[dot] != '.') {
    return std::string_view::npos;
  }
  return dot;
}

}  // namespace

std::string ExecutablePath() {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

std::string ExtractFilePath(std::string_view file_name) {
  std::size_t slash = file_name.rfind(kPathDelim);
  return slash == std::string_view::npos ? std::string()
                                         : std::string(file_name.substr(0, slash + 1));
}

std::string ExtractFileDir(std::string_view file_name) {
  std::size_t slash = file_name.rfind(kPathDelim);
  if (slash == std::string_view::npos) {
    return {};
  }
  // A name directly under the root keeps "/" as its folder.
  return std::string(file_name.substr(0, slash == 0 ? 1 : slash));
}

std::string ExtractFileName(std::string_view file_name) {
  std::size_t slash = file_name.rfind(kPathDelim);
  return std::string(slash == std::string_view::npos ? file_name : file_name.substr(slash + 1));
}

std::string ExtractFileExt(std::string_view file_name) {
  std::size_t dot = ExtensionStart(file_name);
  return dot == std::string_view::npos ? std::string() : std::string(file_name.substr(dot));
}

std::string ChangeFileExt(std::string_view file_name, std::string_view ext) {
  std::size_t dot = ExtensionStart(file_name);
  // Without an extension, ext is simply appended.
  std::string result(dot == std::string_view::npos ? file_name : file_name.substr(0, dot));
  result += ext;
  return result;
}

std::string IncludeTrailingPathDelimiter(std::string_view path) {
  std::string result(path);
  if (result.empty() || result.back() != kPathDelim) {
    result += kPathDelim;
  }
  return result;
}

std::string ExcludeTrailingPathDelimiter(std::string_view path) {
  if (path.size() > 1 && path.back() == kPathDelim) {
    path.remove_suffix(1);
  }
  return std::string(path);
}

bool FileExists(std::string_view file_name) {
  struct stat st;
  return ::stat(std::string(file_name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(std::string_view dir) {
  struct stat st;
  return ::stat(std::string(dir).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool DeleteFile(std::string_view file_name) {
  return ::unlink(std::string(file_name).c_str()) == 0;
}

bool RenameFile(std::string_view old_name, std::string_view new_name) {
  std::string from(old_name);
  std::string to(new_name);
  // RENAME_NOREPLACE makes the kernel refuse with EEXIST in the same step when the target exists.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  // EINVAL or ENOSYS mean the flag itself is unsupported. Any other error is the real answer.
  if (errno != EINVAL && errno != ENOSYS) {
    return false;
  }
  // The file system cannot refuse to replace by itself.
  struct stat st;
  // Uses lstat so that a symbolic link at the target counts as existing even when it points
  // nowhere.
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool MoveFileReplace(std::string_view old_name, std::string_view new_name) {
  std::string from(old_name);
  std::string to(new_name);
  if (::rename(from.c_str(), to.c_str()) == 0) {
    return true;
  }
  if (errno != EXDEV) {
    return false;
  }
  // Another file system: copy beside the target, then replace it in one step, so that a
  // failed copy leaves the target as it was.
  std::string temp = to + ".~mv";
  std::error_code ec;
  // Overwrites so that a leftover file with the temporary name does not stop the copy.
  std::filesystem::copy_file(from, temp, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec || ::rename(temp.c_str(), to.c_str()) != 0) {
    // The error is saved first, because unlink may change errno.
    int err = ec ? ec.value() : errno;
    ::unlink(temp.c_str());
    errno = err;
    return false;
  }
  // The target is already replaced at this point. A failure to remove the source returns false
  // with unlink's errno and leaves both copies.
  if (::unlink(from.c_str()) != 0) {
    return false;
  }
  return true;
}

int GetLastError() {
  return errno;
}

std::string SysErrorMessage(int code) {
  return std::system_category().message(code);
}

std::string LastSystemErrorText() {
  return SysErrorMessage(errno);
}

}  // namespace qv
