// Descriptors, clocks, whole reads and writes, and a run deadline: the system plumbing of the
// benchmark driver.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "base/error.h"

namespace ptyrelay::bench {

// A value or the error that prevented it.
template <typename T>
struct Result {
  T value{};
  Error err;
};

// A move-only file descriptor, closed when its owner goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

using Clock = std::chrono::steady_clock;

[[nodiscard]] inline double secondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Writes all of data; retries EINTR and completes short writes.
[[nodiscard]] Error writeAll(int fd, std::span<const std::uint8_t> data, const char* what);
// Writes all the buffers of iov (which it consumes) with as few writev calls as the kernel allows.
[[nodiscard]] Error writevAll(int fd, std::span<iovec> iov, const char* what);
// One read, retrying EINTR. Returns 0 at the end of the stream, which on a PTY master is EIO
// once the slave side has been closed.
[[nodiscard]] Result<std::size_t> readSome(int fd, std::span<std::uint8_t> buf, const char* what);
// Reads exactly buf.size() bytes; the end of the stream before that is an error.
[[nodiscard]] Error readExact(int fd, std::span<std::uint8_t> buf, const char* what);

// Kills the registered process and ends the driver when a run takes longer than its limit, so a
// relay that stalls fails the benchmark instead of hanging it.
class Watchdog {
 public:
  Watchdog();
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Starts the limit for one run.
  void arm(double seconds, std::string label);
  // The process to kill when the limit runs out or the run fails (0 for none).
  void setPid(pid_t pid);
  void disarm();
  // Ends the driver at once when err is set: kills the registered process and prints the
  // error with its context. A failed run has no number to report.
  void require(const Error& err, const std::string& context);

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable cond_;
  bool armed_ = false;          // guarded by mu_
  bool quit_ = false;           // guarded by mu_
  Clock::time_point deadline_;  // guarded by mu_
  std::string label_;           // guarded by mu_
  pid_t pid_ = 0;               // guarded by mu_
  std::thread thread_;
};

}  // namespace ptyrelay::bench
