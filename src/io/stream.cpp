#include "io/stream.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ptyrelay {

Error readFull(Reader& r, std::span<std::uint8_t> buf) {
  std::size_t have = 0;
  while (have < buf.size()) {
    ReadResult res = r.read(buf.subspan(have));
    have += res.count;
    if (have == buf.size()) return Error();
    if (res.err) {
      if (res.err.isEof() && have > 0) return Error::make("unexpected EOF");
      return res.err;
    }
  }
  return Error();
}

namespace {

// The descriptor is non-blocking (a flag of the open file description, which whoever started
// the process may have left set): wait until it is ready. Ready includes a hang-up or an error,
// which the next read or write then reports. Returns 0, or the errno of a failed poll.
int awaitReady(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    if (::poll(&p, 1, -1) > 0) return (p.revents & POLLNVAL) != 0 ? EBADF : 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

ReadResult FdReader::read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return {};
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return {static_cast<std::size_t>(n), Error()};
    if (n == 0) return {0, Error::eof()};
    int err = errno;
    if (err == EINTR) continue;
    if ((err == EAGAIN || err == EWOULDBLOCK) && (err = awaitReady(fd_, POLLIN)) == 0) continue;
    return {0, Error::fromErrno("read " + name_, err)};
  }
}

FdWriter::FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
  struct stat st{};
  pipe_ = ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

Error FdWriter::write(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n >= 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if ((err == EAGAIN || err == EWOULDBLOCK) && (err = awaitReady(fd_, POLLOUT)) == 0) continue;
    return Error::fromErrno("write " + name_, err);
  }
  return Error();
}

}  // namespace ptyrelay
