/*
 * Blocking I/O helpers that retry EINTR and short transfers until a whole buffer has moved, CPU
 * affinity helpers, and a Watchdog. The Watchdog's thread sleeps on cond_ while unarmed; once
 * armed it sleeps until deadline_, and if the deadline passes while still armed it kills pid_ and
 * ends the process with _exit(1). require ends the process the same way on a failed status. arm
 * clears pid_, so setPid must follow arm for the new run's process to be killed. All watchdog
 * state is read and written under mu_.
 */
#include "sys.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

namespace ptyrelay::bench {

Status writevAll(int fd, std::span<iovec> iov, const char* what) {
  while (!iov.empty()) {
    // A single writev accepts at most IOV_MAX buffers, so longer lists go out over several calls.
    const int count = static_cast<int>(std::min<std::size_t>(iov.size(), IOV_MAX));
    ssize_t n = ::writev(fd, iov.data(), count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::fromErrno(std::string("write ") + what, errno);
    }
    // Drops every buffer the write covered and advances into the one it only partly covered. With
    // buffers of 10 and 20 bytes and n = 15, the first is dropped and the second becomes 15 bytes
    // starting 5 bytes in. This modifies the caller's iovec entries.
    auto left = static_cast<std::size_t>(n);
    while (!iov.empty() && left >= iov.front().iov_len) {
      left -= iov.front().iov_len;
      iov = iov.subspan(1);
    }
    if (left > 0) {
      iov.front().iov_base = static_cast<std::uint8_t*>(iov.front().iov_base) + left;
      iov.front().iov_len -= left;
    }
  }
  return {};
}

Result<std::size_t> readSome(int fd, std::span<std::uint8_t> buf, const char* what) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EIO) return std::size_t{0};  // a PTY master whose slave has gone
    return Status::fromErrno(std::string("read ") + what, errno);
  }
}

Status readExact(int fd, std::span<std::uint8_t> buf, const char* what) {
  while (!buf.empty()) {
    Result<std::size_t> r = readSome(fd, buf, what);
    if (!r.ok()) return r.status();
    // A zero from readSome before buf is full means the stream ended early.
    if (*r == 0) return Status::fail(std::string("read ") + what + ": unexpected end");
    buf = buf.subspan(*r);
  }
  return {};
}

std::vector<int> allowedCpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  // If the mask cannot be read, the result is an empty list.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  }
  return cpus;
}

Status pinToCpu(int cpu) {
  if (cpu < 0 || cpu >= CPU_SETSIZE) {
    std::string msg = "no CPU ";
    msg += std::to_string(cpu);
    return Status::fail(msg);
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (::sched_setaffinity(0, sizeof set, &set) != 0) {
    return Status::fromErrno("sched_setaffinity", errno);
  }
  return {};
}

// thread_ is declared last, so every other member is initialised before loop() starts running on
// it.
Watchdog::Watchdog() : thread_([this] { loop(); }) {}

Watchdog::~Watchdog() {
  {
    // quit_ is set and notified under the lock, so loop() cannot miss the wake-up between its
    // check and its wait; join then waits for it to return.
    std::lock_guard lock(mu_);
    quit_ = true;
    cond_.notify_all();
  }
  thread_.join();
}

void Watchdog::loop() {
  std::unique_lock lock(mu_);
  while (!quit_) {
    if (!armed_) {
      // An untimed wait while unarmed; spurious wake-ups just go round the loop again.
      cond_.wait(lock);
      continue;
    }
    // wait_until also returns when arm moves the deadline, when disarm runs, or spuriously, so
    // armed_ and the clock are checked again before anything is killed.
    cond_.wait_until(lock, deadline_);
    if (armed_ && !quit_ && Clock::now() >= deadline_) {
      if (pid_ > 0) ::kill(pid_, SIGKILL);
      std::fprintf(stderr, "relay_bench: %s did not finish in time\n", label_.c_str());
      std::fflush(stderr);
      ::_exit(1);
    }
  }
}

void Watchdog::arm(double seconds, std::string label) {
  std::lock_guard lock(mu_);
  armed_ = true;
  deadline_ = Clock::now() +
              std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  label_ = std::move(label);
  // Clears the previous run's process so a late timeout never kills it.
  pid_ = 0;
  cond_.notify_all();
}

void Watchdog::setPid(pid_t pid) {
  std::lock_guard lock(mu_);
  pid_ = pid;
}

void Watchdog::require(const Status& status, const std::string& context) {
  if (status.ok()) return;
  // The lock keeps the timeout thread from printing or killing at the same moment.
  std::lock_guard lock(mu_);
  if (pid_ > 0) ::kill(pid_, SIGKILL);
  std::fprintf(stderr, "relay_bench: %s: %s\n", context.c_str(), status.message().c_str());
  std::fflush(stderr);
  ::_exit(1);
}

void Watchdog::disarm() {
  std::lock_guard lock(mu_);
  armed_ = false;
  pid_ = 0;
  cond_.notify_all();
}

}  // namespace ptyrelay::bench
