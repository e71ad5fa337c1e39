#pragma once
// An owned file descriptor, closed when the object ends, and the system-error
// helper the file code throws with.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace talvo::runtime {

class RuntimeDescriptor {
 public:
  explicit RuntimeDescriptor(int fd = -1) : fd_(fd) {}
  ~RuntimeDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  RuntimeDescriptor(const RuntimeDescriptor&) = delete;
  RuntimeDescriptor& operator=(const RuntimeDescriptor&) = delete;
  RuntimeDescriptor(RuntimeDescriptor&& other) noexcept : fd_(other.release()) {}
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  /// Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

/// Throws std::system_error for the error number (errno by default).
[[noreturn]] inline void throwSystemError(const std::string& what, int error = errno) {
  throw std::system_error(error, std::generic_category(), what);
}

}  // namespace talvo::runtime
