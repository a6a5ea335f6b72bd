#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

namespace ptyrelay {
namespace {

constexpr int keepAliveIdleSeconds = 15;
constexpr int keepAliveIntervalSeconds = 15;
constexpr int keepAliveProbes = 9;
constexpr int defaultBacklog = 128;  // when somaxconn cannot be read

Error closedError() { return Error::make(std::string(closedSocketMessage)); }

// Owns a descriptor until released; for the set-up paths before a PollableFd takes over.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

void tuneConnection(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepAliveIdleSeconds, sizeof keepAliveIdleSeconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepAliveIntervalSeconds,
             sizeof keepAliveIntervalSeconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keepAliveProbes, sizeof keepAliveProbes);
}

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
};

bool makeAddr(Family family, const std::string& host, std::int64_t port, SockAddr& out) {
  if (family == Family::v4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&out.storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return false;
    out.len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out.storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return false;
    out.len = sizeof(sockaddr_in6);
  }
  return true;
}

int domainOf(Family f) { return f == Family::v4 ? AF_INET : AF_INET6; }

void ignoreWake(int) {}

// Installs the do-nothing handler once. No SA_RESTART: a ppoll() it interrupts returns EINTR.
void installWakeHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa{};
    sa.sa_handler = ignoreWake;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(wakeSignal(), &sa, nullptr);
  });
}

// The calling thread's signal mask for ppoll(): its own mask with wakeSignal let through. On
// the thread's first wait, wakeSignal is blocked for the rest of its life, so that a wake-up can
// only arrive inside ppoll() (or stay pending until the next one, which it then ends at once).
const sigset_t& waitMask() {
  thread_local const sigset_t mask = [] {
    installWakeHandler();
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, wakeSignal());
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &wake, &old);
    sigdelset(&old, wakeSignal());
    return old;
  }();
  return mask;
}

}  // namespace

std::string_view networkName(Family f) { return f == Family::v4 ? "tcp4" : "tcp6"; }

std::string addressText(std::string_view host, std::int64_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(std::to_string(port));
}

int listenBacklog() {
  FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "re");
  if (f == nullptr) return defaultBacklog;
  long v = 0;
  int got = std::fscanf(f, "%ld", &v);
  std::fclose(f);
  if (got != 1 || v <= 0) return defaultBacklog;
  return v > 0x7fffffff ? 0x7fffffff : static_cast<int>(v);
}

// --- PollableFd ---

// A real-time signal, so that it is queued per thread and has no other meaning to the system;
// the relay itself sends it only to its own threads.
int wakeSignal() { return SIGRTMIN + 2; }

PollableFd::~PollableFd() {
  if (fd_ >= 0) ::close(fd_);
}

int PollableFd::enter() {
  std::lock_guard lock(mu_);
  if (closed_) return -1;
  inside_.push_back({pthread_self(), false});
  return fd_;
}

void PollableFd::leave() {
  std::lock_guard lock(mu_);
  const pthread_t self = pthread_self();
  auto it = std::find_if(inside_.begin(), inside_.end(),
                         [&](const Inside& i) { return pthread_equal(i.thread, self); });
  if (it != inside_.end()) inside_.erase(it);
  if (closed_ && inside_.empty()) releaseLocked();
  left_.notify_all();
}

bool PollableFd::waitReady(short events, Error& err) {
  const sigset_t& mask = waitMask();
  const pthread_t self = pthread_self();
  int fd;
  for (;;) {
    Inside* me = nullptr;
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        err = closedError();
        return false;
      }
      for (Inside& i : inside_) {
        if (pthread_equal(i.thread, self) && !i.waiting) {
          me = &i;
          break;
        }
      }
      if (me != nullptr) me->waiting = true;
      fd = fd_;
    }
    pollfd p{fd, events, 0};
    const int n = ::ppoll(&p, 1, nullptr, &mask);
    const int saved = errno;
    {
      std::lock_guard lock(mu_);
      for (Inside& i : inside_) {
        if (pthread_equal(i.thread, self) && i.waiting) {
          i.waiting = false;
          break;
        }
      }
      if (closed_) {
        err = closedError();
        return false;
      }
    }
    if (n > 0) return true;
    if (n < 0 && saved != EINTR) {
      err = Error::fromErrno("poll", saved);
      return false;
    }
  }
}

bool PollableFd::othersInside() const {
  const pthread_t self = pthread_self();
  return std::any_of(inside_.begin(), inside_.end(),
                     [&](const Inside& i) { return !pthread_equal(i.thread, self); });
}

void PollableFd::releaseLocked() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

void PollableFd::close(bool abortive) {
  std::unique_lock lock(mu_);
  if (!closed_) {
    closed_ = true;
    if (abortive && fd_ >= 0) {
      linger lg{1, 0};
      setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    for (const Inside& i : inside_) {
      if (i.waiting) pthread_kill(i.thread, wakeSignal());
    }
  }
  // Threads inside have been woken (or will find the mark at their next wait) and leave at
  // once; the last of them, or this call, releases the descriptor.
  left_.wait(lock, [this] { return fd_ < 0 || !othersInside(); });
  if (inside_.empty()) releaseLocked();
}

bool PollableFd::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// --- TcpConn ---

std::shared_ptr<TcpConn> TcpConn::adopt(int fd, Family family) {
  return std::make_shared<TcpConn>(fd, family);
}

Error TcpConn::opError(std::string_view op, int errnum) const {
  return Error::wrap(std::string(op) + " " + std::string(networkName(family_)),
                     Error::fromErrno("", errnum));
}

ReadResult TcpConn::read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return {};
  int fd = fd_.enter();
  if (fd < 0) return {0, closedError()};
  ReadResult res;
  // After a read that drained the socket, the next one most likely has to wait: poll first
  // and spare the recv that would only report EAGAIN.
  if (readDrained_ && !fd_.waitReady(POLLIN, res.err)) {
    fd_.leave();
    return res;
  }
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) {
      res.count = static_cast<std::size_t>(n);
      readDrained_ = res.count < buf.size();
      break;
    }
    if (n == 0) {
      // A socket shut down by close() must not look like an orderly end.
      res.err = fd_.closed() ? closedError() : Error::eof();
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (fd_.waitReady(POLLIN, res.err)) continue;
      break;
    }
    res.err = opError("read", errno);
    break;
  }
  fd_.leave();
  return res;
}

ReadResult TcpConn::spliceTo(int pipeFd, std::size_t max) {
  if (max == 0) return {};
  int fd = fd_.enter();
  if (fd < 0) return {0, closedError()};
  ReadResult res;
  // splice() has no per-call flag for the socket side; the descriptor is the relay's alone and
  // every other call on it already chooses not to wait, so the flag changes nothing else.
  if (!nonBlocking_) {
    const int flags = ::fcntl(fd, F_GETFL);
    nonBlocking_ = flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
  }
  for (;;) {
    if (!nonBlocking_) {
      res.err = opError("read", EINVAL);
      break;
    }
    ssize_t n = ::splice(fd, nullptr, pipeFd, nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      res.count = static_cast<std::size_t>(n);
      break;
    }
    if (n == 0) {
      res.err = fd_.closed() ? closedError() : Error::eof();
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) res.err = opError("read", errno);
    break;
  }
  fd_.leave();
  return res;
}

Error TcpConn::waitReadable() {
  int fd = fd_.enter();
  if (fd < 0) return closedError();
  Error err;
  fd_.waitReady(POLLIN, err);
  fd_.leave();
  return err;
}

Error TcpConn::writeAll(std::span<const std::uint8_t> data) {
  int fd = fd_.enter();
  if (fd < 0) return closedError();
  Error err;
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (fd_.waitReady(POLLOUT, err)) continue;
      break;
    }
    err = opError("write", errno);
    break;
  }
  fd_.leave();
  return err;
}

std::size_t TcpConn::writeSome(std::span<const std::uint8_t> data) {
  int fd = fd_.enter();
  if (fd < 0) return 0;
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  fd_.leave();
  return sent;
}

Error TcpConn::closeWrite() {
  int fd = fd_.enter();
  if (fd < 0) return closedError();
  Error err;
  if (::shutdown(fd, SHUT_WR) != 0) err = opError("shutdown", errno);
  fd_.leave();
  return err;
}

// --- TcpListener ---

Result<std::shared_ptr<TcpConn>> TcpListener::accept() {
  int fd = fd_.enter();
  if (fd < 0) return {nullptr, closedError()};
  Result<std::shared_ptr<TcpConn>> out;
  for (;;) {
    // Wait for a client first: accept4 takes a descriptor number before it looks for one, so
    // at the descriptor limit it would fail at once, with nobody waiting to be served.
    if (!fd_.waitReady(POLLIN, out.err)) break;
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      tuneConnection(c);
      out.value = TcpConn::adopt(c, family_);
      break;
    }
    // Interrupted, aborted before it could be accepted, or taken by another caller: wait again.
    if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK) {
      continue;
    }
    out.err = Error::wrap("accept " + std::string(networkName(family_)),
                          Error::fromErrno("", errno));
    break;
  }
  fd_.leave();
  return out;
}

Result<std::shared_ptr<TcpListener>> listenTcp(Family family, const std::string& host,
                                               std::int64_t port) {
  std::string prefix =
      "listen " + std::string(networkName(family)) + " " + addressText(host, port);
  auto fail = [&](std::string_view op, int errnum) {
    return Result<std::shared_ptr<TcpListener>>{nullptr,
                                                Error::wrap(prefix, Error::fromErrno(op, errnum))};
  };
  SockAddr addr;
  if (!makeAddr(family, host, port, addr)) return fail("address", EINVAL);
  FdGuard fd(::socket(domainOf(family), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return fail("socket", errno);
  int on = 1;
  if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return fail("setsockopt", errno);
  }
  if (family == Family::v6 &&
      setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
    return fail("setsockopt", errno);
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr.storage), addr.len) != 0) {
    return fail("bind", errno);
  }
  if (::listen(fd.get(), listenBacklog()) != 0) return fail("listen", errno);
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  std::uint16_t boundPort = static_cast<std::uint16_t>(port);
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &blen) == 0) {
    boundPort = ntohs(family == Family::v4 ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  }
  return {std::make_shared<TcpListener>(fd.release(), family, boundPort), Error()};
}

Result<std::shared_ptr<TcpConn>> dialTcp(Family family, const std::string& host,
                                         std::int64_t port, std::chrono::milliseconds timeout) {
  std::string prefix = "dial " + std::string(networkName(family)) + " " + addressText(host, port);
  auto fail = [&](std::string_view op, int errnum) {
    return Result<std::shared_ptr<TcpConn>>{nullptr,
                                            Error::wrap(prefix, Error::fromErrno(op, errnum))};
  };
  SockAddr addr;
  if (!makeAddr(family, host, port, addr)) return fail("address", EINVAL);
  FdGuard fd(::socket(domainOf(family), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return fail("socket", errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr.storage), addr.len) != 0) {
    if (errno != EINPROGRESS) return fail("connect", errno);
    pollfd p{fd.get(), POLLOUT, 0};
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail("connect", ETIMEDOUT);
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n > 0) break;
      if (n < 0 && errno != EINTR) return fail("poll", errno);
    }
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
    if (soErr != 0) return fail("connect", soErr);
  }
  // Back to blocking mode: operations choose per call whether to wait.
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags >= 0) fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  tuneConnection(fd.get());
  return {TcpConn::adopt(fd.release(), family), Error()};
}

}  // namespace ptyrelay
