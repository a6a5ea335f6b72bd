/*
 * Opens and owns the relay's pipe pair and moves bytes between pipes with splice(), so payload
 * bytes never enter user memory. SplicePipe closes both descriptors on destruction and on
 * move-assignment. A moved-from pipe holds -1 for both, so reset never closes the same descriptor
 * twice.
 */
#include "io/splice.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace ptyrelay {

Result<SplicePipe> SplicePipe::open() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {SplicePipe(), Error::fromErrno("pipe", errno)};
  return {SplicePipe(fds[0], fds[1]), Error()};
}

SplicePipe::SplicePipe(SplicePipe&& other) noexcept
    : readFd_(std::exchange(other.readFd_, -1)), writeFd_(std::exchange(other.writeFd_, -1)) {}

SplicePipe& SplicePipe::operator=(SplicePipe&& other) noexcept {
  if (this != &other) {
    // Closes this pipe's own descriptors before taking the other's, so they do not leak.
    reset();
    readFd_ = std::exchange(other.readFd_, -1);
    writeFd_ = std::exchange(other.writeFd_, -1);
  }
  return *this;
}

SplicePipe::~SplicePipe() { reset(); }

void SplicePipe::reset() {
  if (readFd_ >= 0) ::close(readFd_);
  if (writeFd_ >= 0) ::close(writeFd_);
  readFd_ = writeFd_ = -1;
}

Error moveAll(int from, int to, std::size_t n, const std::string& name) {
  while (n > 0) {
    ssize_t k = ::splice(from, nullptr, to, nullptr, n, SPLICE_F_MOVE);
    if (k > 0) {
      n -= static_cast<std::size_t>(k);
      continue;
    }
    int err = k == 0 ? EIO : errno;  // the bytes were waiting: an empty source is a fault
    if (err == EINTR) continue;
    if (err == EAGAIN) {
      // The output is non-blocking and full: wait for room like a write does.
      pollfd p{to, POLLOUT, 0};
      // A poll that fails with EINTR retries the splice. Any other poll failure is reported with
      // its errno.
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      err = errno;
    }
    return Error::fromErrno("write " + name, err);
  }
  return Error();
}

}  // namespace ptyrelay
