#include "io/stream.h"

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

ReadResult FdReader::read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return {};
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return {static_cast<std::size_t>(n), Error()};
    if (n == 0) return {0, Error::eof()};
    if (errno == EINTR) continue;
    return {0, Error::fromErrno("read " + name_, errno)};
  }
}

Error FdWriter::write(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n >= 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    return Error::fromErrno("write " + name_, errno);
  }
  return Error();
}

}  // namespace ptyrelay
