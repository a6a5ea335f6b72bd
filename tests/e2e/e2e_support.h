// Loopback sockets, digests and relay start-up for the end-to-end tests. Every wait has a
// deadline, so a relay that hangs fails the test instead of the run.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nettle/sha2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/sys/fd.h"
#include "hostpeer/relay_peer.h"

namespace ptyrelay::e2e {

using namespace hostpeer;
using namespace std::chrono_literals;

// How long any single step may take before the test calls the relay hung. Generous, because
// the sanitizer builds run the relay many times slower; a passing step takes milliseconds.
inline constexpr auto stepTime = 8s;

[[nodiscard]] inline Deadline stepDeadline() {
  return after(stepTime);
}

inline Bytes bytesOf(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

inline Bytes randomBytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(n);
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t v = rng();
    for (std::size_t k = 0; k < 8 && i + k < n; ++k)
      out[i + k] = static_cast<std::uint8_t>(v >> 8 * k);
  }
  return out;
}

inline std::string sha256Hex(std::span<const std::uint8_t> data) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data.size(), data.data());
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  std::string hex;
  char two[3];
  for (std::uint8_t b : digest) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

// ---- sockets (non-blocking, close-on-exec, loopback only) ----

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

inline Dialed dial(int family, int port, Deadline deadline) {
  Dialed d;
  d.fd = tcpSocket(family);
  Endpoint e = loopback(family, port);
  if (::connect(d.fd.get(), reinterpret_cast<sockaddr*>(&e.addr), e.len) == 0) return d;
  if (errno != EINPROGRESS) {
    d.err = errno;
    d.fd.reset();
    return d;
  }
  if (waitFd(d.fd.get(), POLLOUT, deadline) != Wait::ready) {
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
  if (waitFd(listenFd, POLLIN, deadline) != Wait::ready) return UniqueFd();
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
    if (waitFd(fd, POLLIN, deadline) == Wait::timedOut) return r;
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
    } else if (waitFd(fd, POLLIN, deadline) == Wait::timedOut) {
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

// ---- the relay ----

inline PeerOptions relayOptions(std::vector<std::string> args) {
  PeerOptions o;
  o.program = PTYRELAY_BIN;
  o.args = std::move(args);
  return o;
}

// A listen-mode relay on a free port. A port taken by someone else between the pick and the
// relay's bind is retried with another.
struct ListenRelay {
  std::unique_ptr<RelayPeer> peer;
  int port = 0;
  std::string error;  // why it could not be started
};

inline ListenRelay startListen(PeerOptions opts, std::vector<std::string> extraArgs = {}) {
  ListenRelay r;
  const std::vector<std::string> base = opts.args;
  for (int attempt = 0; attempt < 5; ++attempt) {
    r.port = freePort();
    opts.args = base;
    opts.args.insert(opts.args.end(), {"-port", std::to_string(r.port)});
    opts.args.insert(opts.args.end(), extraArgs.begin(), extraArgs.end());
    r.peer = std::make_unique<RelayPeer>(opts);
    if (Status s = r.peer->start()) {
      r.error = s.message();
      return r;
    }
    const bool hello = r.peer->waitUntil(
        [](const PeerView& v) { return v.typeCount[frameHello] > 0 || v.outputEnded; },
        stepDeadline());
    const PeerView v = r.peer->view();
    if (hello && v.typeCount[frameHello] > 0) return r;
    r.error = v.outputEnded ? "relay ended at start-up: " + v.stderrText : "no frameHello";
    if (v.stderrText.find("address already in use") == std::string::npos) break;
  }
  r.peer.reset();
  return r;
}

// A client connected to the relay and the connection id the relay announced for it.
struct Client {
  UniqueFd fd;
  std::uint32_t id = 0;
};

inline Client connectClient(RelayPeer& peer, int family, int port) {
  Client c;
  Dialed d = dial(family, port, stepDeadline());
  if (!d.fd.valid()) return c;
  c.fd = std::move(d.fd);
  if (auto open = peer.takeEvent(frameOpen, stepDeadline())) c.id = open->id;
  return c;
}

}  // namespace ptyrelay::e2e
