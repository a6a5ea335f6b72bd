#include "net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace ptyrelay::bench {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// With port 0 the kernel picks a free port, which boundPort then reads back.
Result<UniqueFd> boundSocket(int port) {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return Status::fromErrno("socket", errno);
  int one = 1;
  ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return Status::fromErrno("bind", errno);
  }
  return s;
}

int boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

}  // namespace

// The socket closes when s goes out of scope, so the returned port is one the kernel just handed
// out, not one still held for the caller.
Result<int> freePort() {
  Result<UniqueFd> s = boundSocket(0);
  if (!s.ok()) return s.status();
  return boundPort(s->get());
}

Result<UniqueFd> listenLoopback(int& port) {
  Result<UniqueFd> s = boundSocket(0);
  if (!s.ok()) return s;
  // A backlog of 256 leaves room for many connections opened before any is accepted.
  if (::listen(s->get(), 256) != 0) return Status::fromErrno("listen", errno);
  port = boundPort(s->get());
  return s;
}

// Only EINTR is retried; any other accept failure is returned.
Result<UniqueFd> acceptOne(int listener) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return Status::fromErrno("accept", errno);
  }
}

Result<UniqueFd> connectRetry(int port) {
  return connectRetry(port, [] { return Status{}; });
}

// A fresh socket per attempt, since a socket whose connect failed is not reused; TCP_NODELAY sends
// small writes such as ping messages at once.
Result<UniqueFd> connectRetry(int port, const std::function<Status()>& starting) {
  for (;;) {
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return Status::fromErrno("socket", errno);
    int one = 1;
    ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a = loopback(port);
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      return s;
    }
    if (errno != ECONNREFUSED && errno != EINTR) return Status::fromErrno("connect", errno);
    // Consulted after each refused attempt: an error from starting, such as the process having
    // exited, ends the wait instead of retrying forever.
    if (Status st = starting()) return st;
    // The process under test is still starting: nothing tells when it listens but the port.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The pattern offset advances with sent, so the chunks form one continuous stream; for example
// bytes 10 with chunk 4 writes 4, 4, then 2.
Status sendPattern(int fd, std::uint32_t seed, std::uint64_t bytes, std::size_t chunk) {
  const Pattern& p = Pattern::get();
  std::uint64_t sent = 0;
  while (sent < bytes) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, bytes - sent));
    if (Status s = writeAll(fd, std::span(p.at(seed, sent), n), "sender")) return s;
    sent += n;
  }
  return {};
}

Result<Clock::time_point> receivePattern(int fd, std::uint32_t seed, std::uint64_t bytes,
                                         bool thenEof) {
  std::vector<std::uint8_t> buf(ioChunk);
  StreamCheck check(seed, bytes);
  while (!check.complete()) {
    Result<std::size_t> r = readSome(fd, buf, "receiver");
    if (!r.ok()) return r.status();
    if (*r == 0) {
      return Status::fail("stream ended after " + std::to_string(check.received()) + " of " +
                          std::to_string(bytes) + " bytes");
    }
    if (Status s = check.feed(std::span(buf.data(), *r))) return s;
  }
  // Stamped before the end-of-file check, so waiting for the sender's close is not counted in the
  // transfer time.
  const Clock::time_point done = Clock::now();
  if (thenEof) {
    Result<std::size_t> r = readSome(fd, buf, "receiver");
    if (!r.ok()) return r.status();
    // With thenEof the next read must return 0; any extra byte fails the run.
    if (*r != 0) return Status::fail("bytes after the end of the stream");
  }
  return done;
}

Status echo(int in, int out, std::uint64_t bytes) {
  std::vector<std::uint8_t> buf(ioChunk);
  std::uint64_t done = 0;
  while (done < bytes) {
    Result<std::size_t> r = readSome(in, buf, "echo");
    if (!r.ok()) return r.status();
    if (*r == 0) return Status::fail("echo: stream ended early");
    if (Status s = writeAll(out, std::span(buf.data(), *r), "echo")) return s;
    done += *r;
  }
  return {};
}

// Message i is the guest-to-host pattern at offset i*size, so a reply left over from an earlier
// round compares unequal.
Result<std::vector<double>> pingPong(int in, int out, std::size_t size, int warmup, int count) {
  const Pattern& p = Pattern::get();
  std::vector<std::uint8_t> back(size);
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < warmup + count; ++i) {
    const std::uint8_t* msg = p.at(seedGuestToHost(0), std::uint64_t(i) * size);
    const Clock::time_point t0 = Clock::now();
    if (Status s = writeAll(out, std::span(msg, size), "ping")) return s;
    if (Status s = readExact(in, back, "pong")) return s;
    const Clock::time_point t1 = Clock::now();
    if (std::memcmp(back.data(), msg, size) != 0) {
      return Status::fail("round trip " + std::to_string(i) + " came back changed");
    }
    // Warmup rounds run and are checked but not kept: warmup 5 and count 40 make 45 rounds and 40
    // samples.
    if (i >= warmup) micros.push_back(secondsBetween(t0, t1) * 1e6);
  }
  return micros;
}

Status driveMany(std::vector<MultiConn>& conns) {
  UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
  if (!ep.valid()) return Status::fromErrno("epoll", errno);
  std::size_t busy = 0;  // connections with something left to send or receive
  std::vector<std::uint32_t> watching(conns.size());  // the events each socket is registered for
  // Interest is EPOLLOUT while bytes remain to send and EPOLLIN until the receive check completes;
  // zero means the connection is finished.
  auto wanted = [](const MultiConn& c) {
    return (c.txSent < c.txBytes ? std::uint32_t{EPOLLOUT} : 0u) |
           (c.rx.complete() ? 0u : std::uint32_t{EPOLLIN});
  };
  for (std::size_t i = 0; i < conns.size(); ++i) {
    MultiConn& c = conns[i];
    if (Status s = host::setNonBlocking(c.sock.get())) return s;
    // A connection with nothing to send and finWhenSent shuts its write side at once so the peer
    // sees the end.
    if (c.txSent == c.txBytes && c.finWhenSent) ::shutdown(c.sock.get(), SHUT_WR);
    epoll_event ev{};
    ev.events = watching[i] = wanted(c);
    ev.data.u64 = i;
    // Connections with nothing to do are neither registered nor counted in busy.
    if (ev.events == 0) continue;
    ++busy;
    if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, c.sock.get(), &ev) != 0) {
      return Status::fromErrno("epoll_ctl", errno);
    }
  }
  const Pattern& p = Pattern::get();
  std::vector<std::uint8_t> buf(ioChunk);
  std::vector<epoll_event> events(conns.size() + 1);
  while (busy > 0) {
    const int n = ::epoll_wait(ep.get(), events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::fromErrno("epoll_wait", errno);
    }
    for (int k = 0; k < n; ++k) {
      MultiConn& c = conns[events[k].data.u64];
      const int fd = c.sock.get();
      // Hang-up and error also lead to a read, which then reports the end or the failure; a read
      // of 0 before the check completes fails the run.
      if ((events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && !c.rx.complete()) {
        ssize_t got = ::read(fd, buf.data(), buf.size());
        if (got == 0) return Status::fail("a connection ended before all its bytes came");
        if (got < 0 && errno != EAGAIN && errno != EINTR) return Status::fromErrno("read", errno);
        if (got > 0) {
          if (Status s = c.rx.feed(std::span(buf.data(), static_cast<std::size_t>(got)))) {
            return s;
          }
          if (c.rx.complete()) c.rxDoneAt = Clock::now();
        }
      }
      if ((events[k].events & (EPOLLOUT | EPOLLERR)) && c.txSent < c.txBytes) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(ioChunk, c.txBytes - c.txSent));
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error rather than a signal; p.at
        // continues the pattern at txSent.
        ssize_t put = ::send(fd, p.at(c.txSeed, c.txSent), want, MSG_NOSIGNAL);
        if (put < 0 && errno != EAGAIN && errno != EINTR) return Status::fromErrno("send", errno);
        if (put > 0) c.txSent += static_cast<std::uint64_t>(put);
        // Shutting down right after the last byte sends the FIN the peer waits for.
        if (c.txSent == c.txBytes && c.finWhenSent) ::shutdown(fd, SHUT_WR);
      }
      const std::size_t i = events[k].data.u64;
      const std::uint32_t now = wanted(c);
      // epoll is changed only when interest changes; at zero the socket is removed and busy drops,
      // and the loop ends once busy reaches 0.
      if (now == watching[i]) continue;
      watching[i] = now;
      if (now == 0) {
        ::epoll_ctl(ep.get(), EPOLL_CTL_DEL, fd, nullptr);
        --busy;
      } else {
        epoll_event ev{};
        ev.events = now;
        ev.data.u64 = i;
        ::epoll_ctl(ep.get(), EPOLL_CTL_MOD, fd, &ev);
      }
    }
  }
  return {};
}

}  // namespace ptyrelay::bench
