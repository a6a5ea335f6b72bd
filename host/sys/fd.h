// Owned file descriptors and the blocking-with-a-deadline I/O the peer is built on. Every wait
// also watches an optional wake descriptor (an eventfd), so another thread can release it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "host/core/status.h"

namespace ptyrelay::host {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline constexpr Deadline noDeadline = Deadline::max();

[[nodiscard]] inline Deadline after(std::chrono::milliseconds d) {
  return Clock::now() + d;
}

// A move-only owned descriptor; closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// An eventfd that, once signalled, stays readable: it releases every wait that watches it.
class WakeFd {
 public:
  WakeFd();
  [[nodiscard]] int get() const { return fd_.get(); }
  void signal() const;

 private:
  UniqueFd fd_;
};

enum class Wait { ready, timedOut, woken };

// Waits until fd reports one of `events`, the deadline passes or wakeFd (if >= 0) is signalled.
// POLLHUP and POLLERR count as ready: the following read or write reports them.
[[nodiscard]] Wait waitFd(int fd, short events, Deadline deadline, int wakeFd = -1);

// Writes all of data to a non-blocking descriptor. Fails when the deadline passes, wakeFd is
// signalled, or the write fails (a pipe without a reader gives EPIPE; SIGPIPE must be ignored).
Status writeAll(int fd, std::span<const std::uint8_t> data, Deadline deadline, int wakeFd = -1,
                const char* what = "write");

// Sets O_NONBLOCK; the waits above do the blocking.
Status setNonBlocking(int fd);

// Ignores SIGPIPE in this process (once), so writes to a gone reader fail with EPIPE. Children
// started by ChildProcess get the default action back.
void ignoreSigpipe();

}  // namespace ptyrelay::host
