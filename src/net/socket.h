// TCP sockets for the relay: listening, accepting, dialling with a time limit, and connections
// whose close is safe to repeat and releases a read, write or accept blocked in another thread.
//
// How closing works: every blocking operation waits in poll() on the socket and on a wake-up
// eventfd. close() marks the socket closed and signals the eventfd, so blocked callers return at
// once with an ordinary error ("use of closed network connection"), never with a fake
// end-of-stream, and no FIN is sent on their behalf. The descriptor itself is released by the
// last operation to leave (or by close() when none is inside), so its number can never be
// reused under a thread that still uses it. An abortive close sets the linger time to 0 first,
// so the release resets the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "io/stream.h"

namespace ptyrelay {

enum class Family { v4, v6 };

// "tcp4" or "tcp6".
std::string_view networkName(Family f);
// host:port, with a host that contains a colon in square brackets: "[::1]:8080".
std::string addressText(std::string_view host, std::int64_t port);

// The text of the error a closed socket's operations return.
inline constexpr std::string_view closedSocketMessage = "use of closed network connection";

// A descriptor with a wake-up channel; see the file comment. Thread-safe.
class PollableFd {
 public:
  PollableFd(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}
  ~PollableFd();
  PollableFd(const PollableFd&) = delete;
  PollableFd& operator=(const PollableFd&) = delete;

  // Registers a caller inside an operation; returns -1 when closed.
  int enter();
  // Ends an operation begun by a successful enter().
  void leave();
  // Waits until fd is ready for `events` or the socket is closed. Returns false when closed
  // (or on a poll failure, reported through err).
  bool waitReady(int fd, short events, int timeoutMs, Error& err);
  // Marks closed, wakes blocked callers, releases the descriptor when no caller is inside.
  // With abortive, the linger time is set to 0 first. Safe to repeat.
  void close(bool abortive);
  [[nodiscard]] bool closed() const;

 private:
  mutable std::mutex mu_;
  int fd_;            // guarded by mu_; -1 once released
  const int wakeFd_;  // eventfd, readable once closed
  int inUse_ = 0;     // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

class TcpConn {
 public:
  // Takes ownership of a connected stream socket.
  static std::shared_ptr<TcpConn> adopt(int fd, Family family);

  // One read of at most buf.size() bytes. End of stream: Error::eof(). After close(): an error
  // with closedSocketMessage. One thread reads at a time.
  ReadResult read(std::span<std::uint8_t> buf);
  // Writes all of data or fails; never raises SIGPIPE.
  Error writeAll(std::span<const std::uint8_t> data);
  // Shuts the sending side (half-close).
  Error closeWrite();
  // Ordinary close (the peer sees an orderly end) or abortive close (linger 0: a reset).
  void close() { fd_.close(false); }
  void closeAbortive() { fd_.close(true); }

  TcpConn(int fd, int wakeFd, Family family) : fd_(fd, wakeFd), family_(family) {}

 private:
  Error opError(std::string_view op, int errnum) const;

  PollableFd fd_;
  Family family_;
  bool readDrained_ = false;  // the last read left the socket empty; used by the reading thread
};

class TcpListener {
 public:
  struct Accepted {
    std::shared_ptr<TcpConn> conn;
    Error err;
  };
  // Accepts the next connection with TCP_NODELAY and keep-alive (15 s idle, 15 s interval,
  // 9 probes) set. Retries an interrupted call and skips connections aborted before they could
  // be accepted; any other failure, including close(), is returned.
  Accepted accept();
  // Stops listening; a blocked accept returns with an error. Safe to repeat.
  void close() { fd_.close(false); }
  // The port the listener is bound to.
  [[nodiscard]] std::uint16_t port() const { return port_; }

  TcpListener(int fd, int wakeFd, Family family, std::uint16_t port)
      : fd_(fd, wakeFd), family_(family), port_(port) {}

 private:
  PollableFd fd_;
  Family family_;
  std::uint16_t port_;
};

struct ListenResult {
  std::shared_ptr<TcpListener> listener;
  Error err;
};

// Listens at the numeric address host:port with SO_REUSEADDR, IPV6_V6ONLY for IPv6 and the
// system's largest backlog. Errors read "listen tcp4 127.0.0.1:8080: bind: address already in
// use".
ListenResult listenTcp(Family family, const std::string& host, std::int64_t port);

struct DialResult {
  std::shared_ptr<TcpConn> conn;
  Error err;
};

// Connects to the numeric address host:port within `timeout`, with TCP_NODELAY and keep-alive
// set. Errors read "dial tcp4 127.0.0.1:8080: connect: connection refused"; a refusal carries
// ECONNREFUSED as its sysErrno(), a timeout ETIMEDOUT.
DialResult dialTcp(Family family, const std::string& host, std::int64_t port,
                   std::chrono::milliseconds timeout);

// The listen backlog: /proc/sys/net/core/somaxconn, or 128 when unreadable or not positive.
int listenBacklog();

}  // namespace ptyrelay
