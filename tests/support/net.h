// Loopback sockets for the system tests: listening, dialling (with a chosen receive buffer),
// accepting and reading with a deadline, and closing with a reset. Every socket is non-blocking
// and close-on-exec; every wait has a deadline, so a relay that hangs fails the test instead of
// the run.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "host/sys/fd.h"
#include "host/wire/frame.h"

namespace ptyrelay::support {

using host::Bytes;
using host::Deadline;
using host::UniqueFd;

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET;
};

inline Endpoint loopback(int family, int port) {
  Endpoint e;
  e.family = family;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&e.addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    e.len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&e.addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    a->sin6_addr = in6addr_loopback;
    e.len = sizeof(sockaddr_in6);
  }
  return e;
}

inline UniqueFd tcpSocket(int family) {
  return UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

// A listening socket at the loopback address of `family` (IPv6-only for AF_INET6). Port 0
// picks a free one. errno-style error in `err`.
inline UniqueFd listenLoopback(int family, int port, int* err = nullptr) {
  UniqueFd fd = tcpSocket(family);
  const int one = 1;
  if (family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  Endpoint e = loopback(family, port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&e.addr), e.len) != 0 ||
      ::listen(fd.get(), 16) != 0) {
    if (err != nullptr) *err = errno;
    return UniqueFd();
  }
  return fd;
}

inline int localPort(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)
                                : ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

inline bool haveIpv6() {
  return listenLoopback(AF_INET6, 0).valid();
}

// A port that was free on 127.0.0.1 (and on ::1, where there is IPv6) a moment ago.
inline int freePort() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    UniqueFd v4 = listenLoopback(AF_INET, 0);
    const int port = localPort(v4.get());
    if (!haveIpv6() || listenLoopback(AF_INET6, port).valid()) return port;
  }
  return 0;
}

struct Dialed {
  UniqueFd fd;
  int err = 0;  // errno of a failed connect
};

// Connects to the loopback address of `family`. With rcvbuf > 0 the socket's receive buffer is
// set first, so that a client that does not read holds back only that much.
inline Dialed dial(int family, int port, Deadline deadline, int rcvbuf = 0) {
  Dialed d;
  d.fd = tcpSocket(family);
  if (rcvbuf > 0) ::setsockopt(d.fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  Endpoint e = loopback(family, port);
  if (::connect(d.fd.get(), reinterpret_cast<sockaddr*>(&e.addr), e.len) == 0) return d;
  if (errno != EINPROGRESS) {
    d.err = errno;
    d.fd.reset();
    return d;
  }
  if (host::waitFd(d.fd.get(), POLLOUT, deadline) != host::Wait::ready) {
    d.err = ETIMEDOUT;
    d.fd.reset();
    return d;
  }
  int soErr = 0;
  socklen_t len = sizeof soErr;
  ::getsockopt(d.fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
  if (soErr != 0) {
    d.err = soErr;
    d.fd.reset();
  }
  return d;
}

inline UniqueFd acceptOne(int listenFd, Deadline deadline) {
  if (host::waitFd(listenFd, POLLIN, deadline) != host::Wait::ready) return UniqueFd();
  return UniqueFd(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
}

struct ReadEnd {
  Bytes data;
  int err = 0;         // errno that ended the reading; 0 for an orderly end
  bool ended = false;  // false: the deadline passed first
};

// Reads until the end of the stream or an error.
inline ReadEnd readToEnd(int fd, Deadline deadline) {
  ReadEnd r;
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      r.data.insert(r.data.end(), buf, buf + n);
      continue;
    }
    if (n == 0) {
      r.ended = true;
      return r;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      r.err = errno;
      r.ended = true;
      return r;
    }
    if (host::waitFd(fd, POLLIN, deadline) == host::Wait::timedOut) return r;
  }
}

// Reads exactly n bytes unless the stream ends or the deadline passes first.
inline Bytes readExactly(int fd, std::size_t n, Deadline deadline) {
  Bytes out;
  std::uint8_t buf[65536];
  while (out.size() < n) {
    const ssize_t k = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (k > 0) {
      out.insert(out.end(), buf, buf + k);
    } else if (k == 0 || (errno != EAGAIN && errno != EINTR)) {
      break;
    } else if (host::waitFd(fd, POLLIN, deadline) == host::Wait::timedOut) {
      break;
    }
  }
  return out;
}

// Closes with a reset instead of an orderly end.
inline void resetClose(UniqueFd& fd) {
  const linger l{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  fd.reset();
}

}  // namespace ptyrelay::support
