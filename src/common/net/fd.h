// The owning file descriptor every socket, file and pipe of the agent is held in. Header-only, so
// the common library's file helpers use it without depending on the network library.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quorvane::net {

// Move-only; closes its descriptor exactly once: on destruction, Reset or Close.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }

  // Closes the held descriptor (if any) and holds `fd` instead.
  void Reset(int fd = -1) {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
  }

  // Closes now and returns close's own result as 0 or the errno: it can carry a deferred write
  // error. The descriptor is gone either way (Linux never leaves it open after close), so it is
  // not closed again.
  int Close() {
    if (fd_ < 0) return EBADF;
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

}  // namespace quorvane::net
