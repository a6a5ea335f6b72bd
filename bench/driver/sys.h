// The system plumbing of the benchmark driver on top of the host library: blocking whole reads
// and writes on the driver's own descriptors, and a run deadline.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "host/core/result.h"
#include "host/core/status.h"
#include "host/sys/fd.h"

namespace ptyrelay::bench {

using host::Clock;
using host::Result;
using host::Status;
using host::UniqueFd;

[[nodiscard]] inline double secondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Writes all of data to a blocking descriptor.
[[nodiscard]] inline Status writeAll(int fd, std::span<const std::uint8_t> data, const char* what) {
  return host::writeAll(fd, data, host::noDeadline, -1, what);
}
// Writes all the buffers of iov (which it consumes) with as few writev calls as the kernel allows.
[[nodiscard]] Status writevAll(int fd, std::span<iovec> iov, const char* what);
// One read, retrying EINTR. Returns 0 at the end of the stream, which on a PTY master is EIO
// once the slave side has been closed.
[[nodiscard]] Result<std::size_t> readSome(int fd, std::span<std::uint8_t> buf, const char* what);
// Reads exactly buf.size() bytes; the end of the stream before that is an error.
[[nodiscard]] Status readExact(int fd, std::span<std::uint8_t> buf, const char* what);

// The CPUs this process may run on, lowest first.
[[nodiscard]] std::vector<int> allowedCpus();
// Confines this process to one CPU: the threads it starts later and the processes it spawns
// inherit the mask.
[[nodiscard]] Status pinToCpu(int cpu);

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
  // Ends the driver at once when status is a failure: kills the registered process and prints
  // the failure with its context. A failed run has no number to report.
  void require(const Status& status, const std::string& context);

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

// A function run on a thread of its own whose outcome comes back at join.
class Task {
 public:
  explicit Task(std::function<Status()> fn)
      : thread_([this, fn = std::move(fn)] { status_ = fn(); }) {}
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] Status join() {
    thread_.join();
    return status_;
  }

 private:
  Status status_;  // written by the thread, read after join
  std::thread thread_;
};

}  // namespace ptyrelay::bench
