/*
 * Creates the two-way byte channel: either two pipes, one per direction, or a PTY whose master is
 * the host end and whose slave is the guest end, both in raw mode. The PTY sides are each
 * duplicated so that every direction has a descriptor of its own.
 */
#include "host/sys/channel.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace ptyrelay::host {

const char* channelName(ChannelKind k) {
  return k == ChannelKind::pipe ? "pipe" : "pty";
}

Status pipePair(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Status::fromErrno("pipe", errno);
  readEnd = UniqueFd(fds[0]);
  writeEnd = UniqueFd(fds[1]);
  return {};
}

std::size_t pipeSize(int fd) {
  // For anything that is not a pipe, fcntl fails with -1, which the check below turns into 0.
  const int n = ::fcntl(fd, F_GETPIPE_SZ);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

Status makeRaw(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return Status::fromErrno("tcgetattr", errno);
  ::cfmakeraw(&t);
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return Status::fromErrno("tcsetattr", errno);
  return {};
}

namespace {

Status dupCloexec(int fd, UniqueFd& out) {
  out = UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!out.valid()) return Status::fromErrno("dup", errno);
  return {};
}

}  // namespace

Status openChannel(ChannelKind kind, ChannelFds& ch, std::size_t pipeCapacity) {
  // Resetting first closes whatever ch held, so after a failure it holds only descriptors opened
  // by this call.
  ch = ChannelFds{};
  ch.kind = kind;
  if (kind == ChannelKind::pipe) {
    if (Status s = pipePair(ch.guestIn, ch.hostOut)) return s;
    if (Status s = pipePair(ch.hostIn, ch.guestOut)) return s;
    if (pipeCapacity > 0) {
      // F_SETPIPE_SZ sizes the whole pipe, so setting it through the write end covers both ends; a
      // refused size is ignored.
      for (int fd : {ch.hostOut.get(), ch.guestOut.get()}) {
        (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(pipeCapacity));
      }
    }
    return {};
  }
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    return Status::fromErrno("openpty", errno);
  }
  ch.hostIn = UniqueFd(master);
  ch.guestIn = UniqueFd(slave);
  // openpty does not set close-on-exec, so both descriptors are marked here before they are
  // duplicated.
  if (::fcntl(master, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(slave, F_SETFD, FD_CLOEXEC) != 0) {
    return Status::fromErrno("fcntl", errno);
  }
  if (Status s = makeRaw(master)) return s;
  if (Status s = makeRaw(slave)) return s;
  // The duplicates refer to the same terminal side, so closing hostIn leaves hostOut working, and
  // the reverse.
  if (Status s = dupCloexec(master, ch.hostOut)) return s;
  return dupCloexec(slave, ch.guestOut);
}

}  // namespace ptyrelay::host
