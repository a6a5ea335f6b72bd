/*
 * Implements owned descriptors, an eventfd-based wake signal, and waiting and writing with a
 * deadline. waitFd polls the descriptor together with an optional wake descriptor, and writeAll
 * keeps writing, falling back on waitFd whenever the descriptor has no room.
 */
#include "host/sys/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <string>

namespace ptyrelay::host {

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  // Setting -1 makes a second reset, or the destructor after it, close nothing.
  fd_ = -1;
}

// If eventfd fails the descriptor is -1, which waitFd treats as no wake descriptor.
WakeFd::WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WakeFd::signal() const {
  const std::uint64_t one = 1;
  // A full counter is still readable, which is all a waiter looks at.
  [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

namespace {

int pollTimeoutMs(Deadline deadline) {
  if (deadline == noDeadline) return -1;
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Round up so a wait never ends a little before its deadline and spins.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // The cap keeps the value within int and makes a far deadline re-poll each minute; 1.2 ms left
  // rounds up to 2.
  return static_cast<int>(std::min<std::int64_t>(ms, 60'000));
}

}  // namespace

Wait waitFd(int fd, short events, Deadline deadline, int wakeFd) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    const int n = ::poll(fds, wakeFd >= 0 ? 2 : 1, pollTimeoutMs(deadline));
    if (n < 0 && errno != EINTR) return Wait::ready;  // let the caller's I/O report it
    // The wake is checked first, so it wins when the descriptor is ready at the same time.
    if (wakeFd >= 0 && (fds[1].revents & POLLIN) != 0) return Wait::woken;
    if (n > 0 && fds[0].revents != 0) return Wait::ready;
    // A poll that times out just short of the deadline loops and polls again; with noDeadline only
    // readiness or a wake ends the loop.
    if (deadline != noDeadline && Clock::now() >= deadline) return Wait::timedOut;
  }
}

Status writeAll(int fd, std::span<const std::uint8_t> data, Deadline deadline, int wakeFd,
                const char* what) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A write that returns zero bytes falls through to the wait, like EAGAIN.
    if (n < 0 && errno != EAGAIN) return Status::fromErrno(what, errno);
    switch (waitFd(fd, POLLOUT, deadline, wakeFd)) {
      case Wait::ready:
        break;
      case Wait::timedOut:
        return Status::fail(std::string(what) + ": deadline passed");
      case Wait::woken:
        return Status::fail(std::string(what) + ": stopped");
    }
  }
  return {};
}

Status setNonBlocking(int fd) {
  // Reading the flags first keeps the others set; errno comes from whichever fcntl failed.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return Status::fromErrno("fcntl", errno);
  }
  return {};
}

void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace ptyrelay::host
