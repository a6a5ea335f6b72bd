// TCP sockets for the relay: listening, accepting, dialling with a time limit, and connections
// whose close is safe to repeat and releases a read, write or accept blocked in another thread.
//
// One descriptor per socket. Every socket is used without blocking (MSG_DONTWAIT, a
// non-blocking listener); a call that has to wait does so in ppoll() on the socket alone. How
// close() frees such a waiter:
//   - close() marks the socket closed and sends wakeSignal to every thread recorded as waiting
//     in ppoll() on it. The signal has a handler that does nothing, installed without
//     SA_RESTART, so the ppoll() returns EINTR; the waiter sees the mark and returns an ordinary
//     error ("use of closed network connection"), never a fake end of stream.
//   - A waiter keeps wakeSignal blocked except inside ppoll(), whose mask lets it through. A
//     signal sent between the waiter's last look at the mark and its entry into ppoll() stays
//     pending and ends the ppoll() at once, so no wake-up is lost.
//   - The wake-up puts nothing on the wire: no FIN, no reset.
// Why not the alternatives: an eventfd per socket doubles the descriptors a connection costs,
// halving the connections served under a descriptor limit; shutdown(SHUT_RD) frees readers and
// accept without sending anything, but cannot free a writer waiting for room (it only reports
// read readiness, which a client's own half-close reports as well), and SHUT_WR or SHUT_RDWR
// send a FIN on the client's connection.
//
// Releasing the descriptor: close() waits until the other threads inside a call on the socket
// (woken as above, so at once) have left, then closes the descriptor itself, so that when it
// returns the client has seen the end (or the reset) and the listener's port is free. The
// number is never released while a thread is still inside a call on it, so it cannot be reused
// under that thread. A close() called by a thread that is itself inside a call on the socket
// does not wait for itself: the last call to leave releases the descriptor. An abortive close
// sets the linger time to 0 first, so the release resets the connection. Only the first close()
// decides ordinary or abortive; a later one waits for the release like the first and changes
// nothing.
//
// Lock: PollableFd::mu_ guards the descriptor, the mark and the records of the threads inside;
// it is held for no system call other than the wake-up signals and the final close(), neither
// of which blocks.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "io/stream.h"

namespace ptyrelay {

enum class Family { v4, v6 };

// "tcp4" or "tcp6".
std::string_view networkName(Family f);
// host:port, with a host that contains a colon in square brackets: "[::1]:8080".
std::string addressText(std::string_view host, std::int64_t port);

// The text of the error a closed socket's operations return.
inline constexpr std::string_view closedSocketMessage = "use of closed network connection";

// The signal that frees a thread waiting on a closed socket; see the file comment.
int wakeSignal();

// A descriptor that several threads may use at once and one of them may close; see the file
// comment. Thread-safe.
class PollableFd {
 public:
  explicit PollableFd(int fd) : fd_(fd) {}
  ~PollableFd();
  PollableFd(const PollableFd&) = delete;
  PollableFd& operator=(const PollableFd&) = delete;

  // Registers the calling thread inside an operation; returns the descriptor, or -1 when
  // closed.
  int enter();
  // Ends an operation begun by a successful enter(); the last to leave a closed socket
  // releases the descriptor.
  void leave();
  // Between enter() and leave(): waits until the descriptor is ready for `events`. Returns false
  // with err set when the socket is closed (before or during the wait) or poll fails.
  bool waitReady(short events, Error& err);
  // Marks closed, wakes blocked callers and releases the descriptor once no other thread is
  // inside. With abortive, the linger time is set to 0 first. Safe to repeat.
  void close(bool abortive);
  [[nodiscard]] bool closed() const;

 private:
  struct Inside {
    pthread_t thread;
    bool waiting;  // in ppoll(), to be woken by wakeSignal
  };
  bool othersInside() const;  // with mu_ held
  void releaseLocked();       // with mu_ held

  mutable std::mutex mu_;
  std::condition_variable left_;  // a thread has left a call
  int fd_;                        // guarded by mu_; -1 once released
  std::vector<Inside> inside_;    // guarded by mu_; one entry per call in progress
  bool closed_ = false;           // guarded by mu_
};

class TcpConn {
 public:
  // Takes ownership of a connected stream socket.
  static std::shared_ptr<TcpConn> adopt(int fd, Family family);

  // One read of at most buf.size() bytes. End of stream: Error::eof(). After close(): an error
  // with closedSocketMessage. One thread reads at a time.
  ReadResult read(std::span<std::uint8_t> buf);
  // One move of at most max bytes from the socket into the pipe whose write end is pipeFd,
  // without waiting for either: the bytes never pass through memory. Results as read(), except
  // that nothing moved and no error means nothing was waiting (or the pipe was full); then
  // waitReadable() waits for more. One thread reads at a time, by read() or by this.
  ReadResult spliceTo(int pipeFd, std::size_t max);
  // Waits until a read would not wait: bytes, the end of the stream or an error are there.
  // After close(): an error with closedSocketMessage.
  Error waitReadable();
  // Writes all of data or fails; never raises SIGPIPE.
  Error writeAll(std::span<const std::uint8_t> data);
  // Writes as much of data as the socket takes without waiting and returns the count. Nothing
  // taken, a closed socket and a failure all return what went before them: a failure is left
  // for the next writeAll() to report. Never raises SIGPIPE.
  std::size_t writeSome(std::span<const std::uint8_t> data);
  // Shuts the sending side (half-close).
  Error closeWrite();
  // Ordinary close (the peer sees an orderly end) or abortive close (linger 0: a reset).
  void close() { fd_.close(false); }
  void closeAbortive() { fd_.close(true); }

  TcpConn(int fd, Family family) : fd_(fd), family_(family) {}

 private:
  Error opError(std::string_view op, int errnum) const;

  PollableFd fd_;
  Family family_;
  bool readDrained_ = false;  // the last read left the socket empty; used by the reading thread
  bool nonBlocking_ = false;  // O_NONBLOCK set (for spliceTo); used by the reading thread
};

class TcpListener {
 public:
  // Accepts the next connection with TCP_NODELAY and keep-alive (15 s idle, 15 s interval,
  // 9 probes) set. Retries an interrupted call and skips connections aborted before they could
  // be accepted; any other failure, including close(), is returned.
  Result<std::shared_ptr<TcpConn>> accept();
  // Stops listening; a blocked accept returns with an error. Safe to repeat.
  void close() { fd_.close(false); }
  // The port the listener is bound to.
  [[nodiscard]] std::uint16_t port() const { return port_; }

  TcpListener(int fd, Family family, std::uint16_t port)
      : fd_(fd), family_(family), port_(port) {}

 private:
  PollableFd fd_;
  Family family_;
  std::uint16_t port_;
};

// Listens at the numeric address host:port with SO_REUSEADDR, IPV6_V6ONLY for IPv6 and the
// system's largest backlog. Errors read "listen tcp4 127.0.0.1:8080: bind: address already in
// use".
Result<std::shared_ptr<TcpListener>> listenTcp(Family family, const std::string& host, std::int64_t port);

// Connects to the numeric address host:port within `timeout`, with TCP_NODELAY and keep-alive
// set. Errors read "dial tcp4 127.0.0.1:8080: connect: connection refused"; a refusal carries
// ECONNREFUSED as its sysErrno(), a timeout ETIMEDOUT.
Result<std::shared_ptr<TcpConn>> dialTcp(Family family, const std::string& host, std::int64_t port,
                   std::chrono::milliseconds timeout);

// The listen backlog: /proc/sys/net/core/somaxconn, or 128 when unreadable or not positive.
int listenBacklog();

}  // namespace ptyrelay
