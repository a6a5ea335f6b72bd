// The tunnel: one run's shared output stream, its table of connections and its shutdown; and
// the peer: one relayed connection with its two credit windows and its input queue.
//
// Locks, outermost first:
//   mu_           (Tunnel)      guards peers_ and next_.
//   outMu_        (Tunnel)      serialises whole frames on out_.
//   Peer::mu                    guards the peer's counters, queue and flags.
//   PollableFd::mu_ (a socket)  guards the socket's descriptor and its closed mark; taken inside
//                               every socket call, and by close().
// Nesting: stop() holds mu_ while it takes each Peer::mu in turn, and while it closes each
// connection's socket, which takes that socket's lock. Peer::mu is released before the socket
// is closed, so a Peer::mu and a socket lock are never held together. No path takes mu_ while
// holding a Peer::mu or a socket lock, and none holds two peers' or two sockets' locks. A
// Peer::mu is taken under outMu_ in two places only, each for a counter and nothing that
// blocks: a reader pump lowering `allow` between moving a payload off its socket and writing
// its frame, and the dispatcher raising `recvAllow` just before writing a credit frame. A socket
// lock is taken under outMu_ by a reader pump that moves a payload by splice (a call that never
// waits for the socket). No path waits for outMu_ while it holds a Peer::mu, a socket lock or
// mu_ (the dispatcher only ever tries it).
// No socket read or write and no frame write happens while mu_ or a Peer::mu is held; the one
// exception is stop() closing sockets under mu_. A close waits, without holding mu_ of the
// socket, only for the pumps inside a call on that socket, which it has woken and which take no
// tunnel or peer lock before they leave the call, so waiting under the tunnel's mu_ cannot
// deadlock. pumpsMu_ only counts live pump threads and is never held with another lock.
//
// Who writes a connection's socket: its writer pump, or, when the pump is idle and nothing is
// queued, the dispatcher itself, with a write that never waits (what the socket does not take
// at once is queued for the pump). `socketBusy` keeps the two from writing at the same time, so
// the bytes reach the client in the order they came. The credit for bytes the dispatcher wrote
// goes out from the dispatcher when the output is a pipe with room for it and no frame is being
// written; otherwise it is owed and the writer pump writes it. Either way the credit follows
// the socket write, and `recvAllow` is raised before the credit frame is written.
//
// Zero copy: when standard output is a pipe and a connection's reads come large, its reader
// pump moves each payload from the socket into a pipe of the tunnel's own and from there to the
// output with splice(), under outMu_: the same frame, header first, without the copies through
// memory. Small reads, and outputs that are not pipes, go through the pump's buffer. The pipe is
// opened with the tunnel: two descriptors at rest.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/byte_queue.h"
#include "base/error.h"
#include "base/sync.h"
#include "io/splice.h"
#include "io/stream.h"
#include "net/socket.h"
#include "tunnel/frame.h"

namespace ptyrelay {

inline constexpr std::int64_t windowSize = 4 << 20;  // bytes of credit per direction per connection
inline constexpr std::size_t maxPeers = 128;         // connections served at once
inline constexpr std::size_t chunkSize = 65536;      // bytes per socket read or write pass

// The two choices of remove(): whether the host hears of the removal, and how the socket goes.
enum class ResetFrame : bool { none, send };
enum class Closing : bool { orderly, abortive };

struct Peer {
  explicit Peer(std::shared_ptr<TcpConn> c) : conn(std::move(c)) {}

  const std::shared_ptr<TcpConn> conn;
  std::mutex mu;
  std::condition_variable cond;  // both pumps wait here; every change that can end a wait wakes all
  std::int64_t allow = windowSize;      // guarded by mu; send credit, 0..windowSize
  bool closed = false;                  // guarded by mu; out of service, both pumps end
  bool readEnded = false;               // guarded by mu
  bool writeEnded = false;              // guarded by mu
  ByteQueue input;                      // guarded by mu; bytes waiting for the socket
  std::int64_t recvAllow = windowSize;  // guarded by mu; receive window left, 0..windowSize
  bool finReceived = false;             // guarded by mu
  bool pumping = false;                 // guarded by mu; the writer pump runs (frameOpen is out)
  bool socketBusy = false;              // guarded by mu; a socket write (and its credit) under way
  std::int64_t creditOwed = 0;          // guarded by mu; written by the dispatcher, not credited
};

// A snapshot of a peer's counters, for tests and invariant checks.
struct PeerState {
  std::int64_t allow;
  std::int64_t recvAllow;
  std::size_t queued;
  bool closed;
  bool readEnded;
  bool writeEnded;
  bool finReceived;
};

class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  // out must outlive every thread that may still send (the process, in a real run).
  static std::shared_ptr<Tunnel> create(Writer& out,
                                        std::vector<std::shared_ptr<TcpListener>> listeners,
                                        bool forward);

  // Writes one whole frame: the header with one write call, then a non-empty payload with a
  // second, both under outMu_. Returns the write error unchanged.
  Error send(std::uint8_t type, std::uint32_t id, std::span<const std::uint8_t> payload);

  // Shuts the tunnel down once: fires done, closes the listeners, marks every connection closed,
  // wakes its pumps and closes its socket. Concurrent callers return when the shutdown is over.
  void stop();
  // Takes id out of the table and out of service, in this order (the reset tests rely on it):
  //   1. under mu_, look id up and delete its entry; if there is none, return having done
  //      nothing at all (so each connection is reset, closed and reported at most once);
  //   2. under the peer's mu, set closed and wake both pumps;
  //   3. close the socket: with Closing::abortive the linger time is set to 0 first, so the
  //      client sees a reset; the close is complete when it returns;
  //   4. with ResetFrame::send, write frameReset for id (after the close, so the host never
  //      hears of the reset before the client does); a failed write stops the tunnel.
  void remove(std::uint32_t id, ResetFrame sendReset, Closing abortive);
  // Records that one side of id has ended; once both have, removes it (and in forward mode
  // writes frameExit and stops the tunnel).
  void ended(std::uint32_t id, bool readSide);

  // Admits a new connection (or refuses and closes it), writes frameOpen and starts its pumps.
  void accepted(std::shared_ptr<TcpConn> conn);

  // The inbound dispatcher: reads and applies frames until the stream ends or fails, a
  // frameExit arrives, a frame breaks the protocol, or (forward mode) a reset drops the
  // connection.
  Error input(Reader& in);

  Event& done() { return done_; }
  [[nodiscard]] bool forward() const { return forward_; }

  // Inspection and seams for tests.
  [[nodiscard]] std::size_t peerCount();
  [[nodiscard]] std::optional<PeerState> peerState(std::uint32_t id);
  [[nodiscard]] std::vector<std::uint32_t> peerIds();
  void setNextForTest(std::uint32_t next);
  // Waits until every pump thread started so far has returned.
  void waitPumps();

  Tunnel(Writer& out, std::vector<std::shared_ptr<TcpListener>> listeners, bool forward);

 private:
  void readSocket(std::uint32_t id, const std::shared_ptr<Peer>& p);
  void writeSocket(std::uint32_t id, const std::shared_ptr<Peer>& p);
  // With standard output a pipe: moves at most max bytes from the socket to the output through
  // splice_, as one frameData, under outMu_, without waiting for the socket. The read's result
  // as read() gives it (nothing and no error: nothing was waiting), and the frame write's error
  // in sent; nullopt when there is no splice pipe (then copy).
  std::optional<ReadResult> spliceData(std::uint32_t id, Peer& p, std::size_t max, Error& sent);
  // Writes one frame; outMu_ is held by the caller.
  Error writeFrameLocked(std::uint8_t type, std::uint32_t id,
                         std::span<const std::uint8_t> payload);
  // Takes outMu_, after a short spin (a frame is written in microseconds; sleeping on the lock
  // costs a wake-up on each side).
  std::unique_lock<std::mutex> lockOutput();
  // Writes frameCredit frames for `bytes` (any amount), 65536 at most each; writeCreditLocked
  // with outMu_ held by the caller.
  Error sendCredit(std::uint32_t id, std::int64_t bytes);
  Error writeCreditLocked(std::uint32_t id, std::int64_t bytes);
  // Keeps a written payload's buffer (a full frame's worth) for the dispatcher's next large
  // payload, up to maxSpares of them; takeSpare() hands one out, or an empty buffer.
  void recycle(std::vector<std::uint8_t>&& buf);
  std::vector<std::uint8_t> takeSpare();
  // The dispatcher's write of an idle connection's payload; see the file comment.
  void writeDirect(std::uint32_t id, Peer& p, std::vector<std::uint8_t> bytes);
  // Writes the peer's owed credit from the dispatcher when that cannot block: the output is a
  // pipe with room, and no other frame is being written. Returns false when it has to be left
  // to the writer pump.
  bool creditWithoutWaiting(std::uint32_t id, Peer& p);
  std::shared_ptr<Peer> lookup(std::uint32_t id);
  void startPump(void (Tunnel::*pump)(std::uint32_t, const std::shared_ptr<Peer>&),
                 std::uint32_t id, std::shared_ptr<Peer> p);

  Writer& out_;  // written only under outMu_
  const int pipeOut_;  // out_'s descriptor when it is a pipe, else -1
  std::mutex outMu_;
  SplicePipe splice_;                             // guarded by outMu_
  std::atomic<bool> spliceOff_{pipeOut_ < 0};     // payloads are copied, never spliced
  std::mutex mu_;
  std::unordered_map<std::uint32_t, std::shared_ptr<Peer>> peers_;  // guarded by mu_
  std::uint32_t next_ = 0;                                          // guarded by mu_
  const std::vector<std::shared_ptr<TcpListener>> listeners_;
  Event done_;
  std::once_flag once_;
  const bool forward_;

  static constexpr std::size_t maxSpares = 8;
  std::mutex spareMu_;                             // never held with another lock
  std::vector<std::vector<std::uint8_t>> spares_;  // guarded by spareMu_

  std::mutex pumpsMu_;
  std::condition_variable pumpsCond_;
  int livePumps_ = 0;  // guarded by pumpsMu_
};

}  // namespace ptyrelay
