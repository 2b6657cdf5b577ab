// The file-system adapter: the few file operations the core needs, with one
// implementation over Win32 and one over POSIX (for the native test build).
// Paths are UTF-8 text; the helpers for their text are in common/path.h.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common::fs {

// Full path of the running executable.
Result<std::string> executablePath();

// Reads the whole file. Errors name the step and the path, e.g.
// "open C:\x\config.json: The system cannot find the file specified."
// The file is opened sharing reading, writing and deletion with everyone else, but a
// holder that opened it without sharing makes the open fail with a sharing violation.
// The POSIX build mirrors that with advisory locks: it takes a shared flock without
// waiting, so a holder of an exclusive flock refuses it (EWOULDBLOCK).
Result<std::string> readFile(const std::string& path);

// Whether `e` is such a refusal: another holder has the file open in a way that
// excludes this access (ERROR_SHARING_VIOLATION or ERROR_LOCK_VIOLATION on Windows,
// EWOULDBLOCK from the lock above on POSIX). It passes once that holder closes the file.
bool isSharingViolation(const Error& e);

// Whether `e` says that the file is not there: the system's file-not-found or
// path-not-found answer (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND on Windows;
// ENOENT, ENOTDIR on POSIX). Any other failure (access denied, a directory of that
// name, a sharing violation) is not.
bool isNotFound(const Error& e);

// Whether `e` says that this process may not access the file as it asked
// (ERROR_ACCESS_DENIED on Windows, also for a directory opened as a file; EACCES or
// EPERM on POSIX).
bool isAccessDenied(const Error& e);

// Opens the file for writing (creating it, not read-only, when missing), truncates
// it, writes all bytes in one write and closes it. The file is rewritten in place,
// so an existing file keeps its identity, attributes and access rights. Errors name
// the failed step but not the path (callers add it): "open: Access is denied."
Status writeFileInPlace(const std::string& path, std::string_view data);

// A file opened for appending only: every write lands at the current end of the
// file in one piece, whichever process writes. A write that the system takes only
// in part (a full disk) is an error.
class AppendFile {
 public:
  static Result<std::unique_ptr<AppendFile>> open(const std::string& path);
  virtual ~AppendFile() = default;
  virtual Status write(std::string_view data) = 0;
};

// Writes the bytes to standard error in one call, if the process has one.
void writeStderr(std::string_view data);

}  // namespace common::fs
