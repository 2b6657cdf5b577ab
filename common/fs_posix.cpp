#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/fs.h"
#include "common/text.h"

namespace common::fs {
namespace {

// With `what` "open" and ENOENT the text is "open: " plus the system's message; wrap copies the
// leaf's code, so code() is still ENOENT.
Error errnoError(std::string_view what, int err) {
  Error leaf(std::strerror(err), static_cast<uint32_t>(err));
  if (what.empty()) return leaf;
  return Error::wrap(what, std::move(leaf));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Forgets the descriptor even when ::close fails, so the destructor cannot close a number that
  // may have been reused since.
  bool close() {
    if (fd_ < 0) return true;
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0;
  }

 private:
  int fd_;
};

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part: if 4 of 10 bytes went out, the next turn offers the remaining 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Result<std::string> executablePath() {
  std::vector<char> buf(4096);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return std::unexpected(errnoError("readlink /proc/self/exe", errno));
  // readlink adds no terminating zero, so the length must come from `n`.
  return std::string(buf.data(), static_cast<size_t>(n));
}

Result<std::string> readFile(const std::string& path) {
  // The shared lock taken below lasts until this owner closes the descriptor on return.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(errnoError("open " + path, errno));
  // Share modes in the Windows way (see fs.h); a file system without flock reads unlocked.
  int locked;
  do {
    locked = ::flock(fd.get(), LOCK_SH | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0 && errno == EWOULDBLOCK) {
    return std::unexpected(errnoError("open " + path, EWOULDBLOCK));
  }
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errnoError("read " + path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool isSharingViolation(const Error& e) {
  return e.code() == EWOULDBLOCK;
}

bool isNotFound(const Error& e) {
  return e.code() == ENOENT || e.code() == ENOTDIR;
}

bool isAccessDenied(const Error& e) {
  return e.code() == EACCES || e.code() == EPERM;
}

Status writeFileInPlace(const std::string& path, std::string_view data) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return std::unexpected(errnoError("open", errno));
  if (!writeAll(fd.get(), data)) return std::unexpected(errnoError("write", errno));
  // Closed explicitly because the destructor would discard a failure reported only at close.
  if (!fd.close()) return std::unexpected(errnoError("close", errno));
  return {};
}

namespace {

class PosixAppendFile final : public AppendFile {
 public:
  explicit PosixAppendFile(int fd) : fd_(fd) {}
  // Makes a single attempt: a second write for the remainder could land behind another process's
  // line, so a partial write is reported instead.
  Status write(std::string_view data) override {
    // O_APPEND makes each write land whole at the end of the file.
    ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0) return std::unexpected(errnoError("write", errno));
    // A full disk or a file size limit can take part of the line.
    if (static_cast<size_t>(n) != data.size()) {
      return fail(cat("write: short write, ", n, " of ", data.size(), " bytes"));
    }
    return {};
  }

 private:
  Fd fd_;
};

}  // namespace

Result<std::unique_ptr<AppendFile>> AppendFile::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errnoError("open " + path, errno));
  return std::make_unique<PosixAppendFile>(fd);
}

void writeStderr(std::string_view data) {
  (void)writeAll(2, data);  // the last resort: a failure here has nowhere to go
}

}  // namespace common::fs
