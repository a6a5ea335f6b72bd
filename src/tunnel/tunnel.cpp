#include "tunnel/tunnel.h"

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "base/bytes.h"
#include "base/thread.h"

namespace ptyrelay {

// --- Tunnel ---

std::shared_ptr<Tunnel> Tunnel::create(Writer& out,
                                       std::vector<std::shared_ptr<TcpListener>> listeners,
                                       bool forward) {
  return std::make_shared<Tunnel>(out, std::move(listeners), forward);
}

Tunnel::Tunnel(Writer& out, std::vector<std::shared_ptr<TcpListener>> listeners, bool forward)
    : out_(out),
      pipeOut_(out.pipeDescriptor()),
      listeners_(std::move(listeners)),
      forward_(forward) {
  if (pipeOut_ >= 0) {
    // Opened now, not at the first bulk read, so that the relay's descriptors at rest are all
    // it ever holds besides one per connection. Without it payloads are copied.
    Result<SplicePipe> opened = SplicePipe::open();
    if (opened.err) {
      spliceOff_ = true;
    } else {
      splice_ = std::move(opened.value);
    }
  }
}

Error Tunnel::writeFrameLocked(std::uint8_t type, std::uint32_t id,
                               std::span<const std::uint8_t> payload) {
  std::uint8_t header[frameHeaderLen];
  encodeFrameHeader(header, type, id, static_cast<std::uint32_t>(payload.size()));
  if (Error err = out_.write(header)) return err;
  if (payload.empty()) return Error();
  return out_.write(payload);
}

namespace {

// Rounds of a short busy wait for a lock before blocking on it (or giving up): a frame is
// written in a few microseconds, and a thread that sleeps on the lock costs a wake-up on each
// side, which is more.
constexpr int spinRounds = 200;

// A read at least this large marks a bulk transfer, whose next payloads go by splice.
constexpr std::size_t bulkRead = chunkSize / 4;

// Input at hand (beyond the frame in hand) up to which the dispatcher still writes an idle
// connection's bytes itself: two credit frames, which a host often sends along with its data.
constexpr std::size_t directLookahead = 2 * (frameHeaderLen + 4);

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Takes the lock if it comes free within the spin; false otherwise.
bool trySpinning(std::unique_lock<std::mutex>& lock) {
  for (int i = 0; i < spinRounds; ++i) {
    if (lock.try_lock()) return true;
    relax();
  }
  return false;
}

}  // namespace

std::unique_lock<std::mutex> Tunnel::lockOutput() {
  std::unique_lock lock(outMu_, std::defer_lock);
  if (!trySpinning(lock)) lock.lock();
  return lock;
}

Error Tunnel::send(std::uint8_t type, std::uint32_t id, std::span<const std::uint8_t> payload) {
  std::unique_lock lock = lockOutput();
  return writeFrameLocked(type, id, payload);
}

Error Tunnel::writeCreditLocked(std::uint32_t id, std::int64_t bytes) {
  while (bytes > 0) {
    const std::int64_t n = std::min<std::int64_t>(bytes, maxFramePayload);
    std::uint8_t credit[4];
    storeBe32(credit, static_cast<std::uint32_t>(n));
    if (Error err = writeFrameLocked(frameCredit, id, credit)) return err;
    bytes -= n;
  }
  return Error();
}

Error Tunnel::sendCredit(std::uint32_t id, std::int64_t bytes) {
  std::unique_lock lock = lockOutput();
  return writeCreditLocked(id, bytes);
}

namespace {

// Whether a pipe has a free buffer slot: then a write of a few bytes (a credit frame, even a
// few of them) finds room at once, since no other thread of ours writes to it meanwhile and the
// reader only makes more room.
bool pipeHasRoom(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && p.revents == POLLOUT;
}

}  // namespace

bool Tunnel::creditWithoutWaiting(std::uint32_t id, Peer& p) {
  if (pipeOut_ < 0) return false;
  // Another frame is usually being written only briefly (a reader pump answering at once, say):
  // try for a little while before leaving the credit to the writer pump, which would cost a
  // wake-up. The holder may also be stuck on a full output, so never wait for it outright.
  std::unique_lock out(outMu_, std::defer_lock);
  if (!trySpinning(out) || !pipeHasRoom(pipeOut_)) return false;
  std::int64_t bytes;
  {
    std::lock_guard lock(p.mu);
    bytes = std::exchange(p.creditOwed, 0);
    p.recvAllow += bytes;
  }
  if (writeCreditLocked(id, bytes)) {
    out.unlock();
    stop();
  }
  return true;
}

void Tunnel::writeDirect(std::uint32_t id, Peer& p, std::vector<std::uint8_t> bytes) {
  const std::size_t sent = p.conn->writeSome(bytes);
  const bool all = sent == bytes.size();
  {
    std::lock_guard lock(p.mu);
    p.socketBusy = false;
    p.creditOwed += static_cast<std::int64_t>(sent);
    if (!all) {
      bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(sent));
      p.input.push(std::move(bytes));
    }
  }
  if (all) recycle(std::move(bytes));
  // All of it written and credited from here: the writer pump has nothing to do.
  if (all && creditWithoutWaiting(id, p)) return;
  p.cond.notify_all();
}

void Tunnel::recycle(std::vector<std::uint8_t>&& buf) {
  if (buf.capacity() < maxFramePayload) return;
  std::lock_guard lock(spareMu_);
  if (spares_.size() < maxSpares) spares_.push_back(std::move(buf));
}

std::vector<std::uint8_t> Tunnel::takeSpare() {
  std::lock_guard lock(spareMu_);
  if (spares_.empty()) return {};
  std::vector<std::uint8_t> buf = std::move(spares_.back());
  spares_.pop_back();
  return buf;
}

void Tunnel::stop() {
  std::call_once(once_, [this] {
    done_.fire();
    for (const auto& l : listeners_) l->close();
    std::lock_guard lock(mu_);
    for (auto& [id, p] : peers_) {
      {
        std::lock_guard plock(p->mu);
        p->closed = true;
        p->cond.notify_all();
      }
      p->conn->close();
    }
  });
}

std::shared_ptr<Peer> Tunnel::lookup(std::uint32_t id) {
  std::lock_guard lock(mu_);
  auto it = peers_.find(id);
  return it == peers_.end() ? nullptr : it->second;
}

void Tunnel::remove(std::uint32_t id, ResetFrame sendReset, Closing abortive) {
  std::shared_ptr<Peer> p;
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(id);
    if (it == peers_.end()) return;
    p = std::move(it->second);
    peers_.erase(it);
  }
  {
    std::lock_guard plock(p->mu);
    p->closed = true;
    p->cond.notify_all();
  }
  if (abortive == Closing::abortive) {
    p->conn->closeAbortive();
  } else {
    p->conn->close();
  }
  if (sendReset == ResetFrame::send && send(frameReset, id, {})) stop();
}

void Tunnel::ended(std::uint32_t id, bool readSide) {
  std::shared_ptr<Peer> p = lookup(id);
  if (!p) return;
  bool both;
  {
    std::lock_guard plock(p->mu);
    (readSide ? p->readEnded : p->writeEnded) = true;
    both = p->readEnded && p->writeEnded;
  }
  if (!both) return;
  remove(id, ResetFrame::none, Closing::orderly);
  if (forward_) {
    (void)send(frameExit, 0, {});  // the tunnel stops whether or not this was written
    stop();
  }
}

void Tunnel::accepted(std::shared_ptr<TcpConn> conn) {
  std::uint32_t id;
  std::shared_ptr<Peer> p;
  {
    std::unique_lock lock(mu_);
    if (peers_.size() >= maxPeers || next_ == std::numeric_limits<std::uint32_t>::max() ||
        done_.fired()) {
      lock.unlock();
      conn->close();
      return;
    }
    id = ++next_;
    p = std::make_shared<Peer>(std::move(conn));
    peers_.emplace(id, p);
  }
  if (send(frameOpen, id, {})) {
    stop();
    return;
  }
  startPump(&Tunnel::readSocket, id, p);
  startPump(&Tunnel::writeSocket, id, std::move(p));
}

void Tunnel::startPump(void (Tunnel::*pump)(std::uint32_t, const std::shared_ptr<Peer>&),
                       std::uint32_t id, std::shared_ptr<Peer> p) {
  {
    std::lock_guard lock(pumpsMu_);
    ++livePumps_;
  }
  auto self = shared_from_this();
  auto finish = [self] {
    std::lock_guard lock(self->pumpsMu_);
    if (--self->livePumps_ == 0) self->pumpsCond_.notify_all();
  };
  Error err = spawnDetached([self, pump, id, p, finish]() mutable {
    ((*self).*pump)(id, p);
    // The connection (and its socket) is let go before the pump counts as finished, so a
    // waitPumps() caller finds nothing of it still held.
    p.reset();
    finish();
  });
  if (err) {
    // Without its thread the connection cannot be served: treat it as a failed socket.
    finish();
    remove(id, ResetFrame::send, Closing::abortive);
    if (forward_) stop();
  }
}

void Tunnel::waitPumps() {
  std::unique_lock lock(pumpsMu_);
  pumpsCond_.wait(lock, [this] { return livePumps_ == 0; });
}

void Tunnel::readSocket(std::uint32_t id, const std::shared_ptr<Peer>& p) {
  // Made at the first read that needs it, and not zeroed: a connection whose client never sends
  // (or whose payloads all go by splice) costs no memory for it.
  std::unique_ptr<std::uint8_t[]> buf;
  // The last read was large: the next payload goes by splice when it can. The first one tries,
  // so that a bulk sender never makes the pump copy (nor allocate its buffer).
  bool bulk = true;
  for (;;) {
    std::size_t n;
    {
      std::unique_lock lock(p->mu);
      p->cond.wait(lock, [&] { return p->allow > 0 || p->closed; });
      if (p->closed) return;
      n = static_cast<std::size_t>(std::min<std::int64_t>(p->allow, chunkSize));
    }
    ReadResult r;
    Error sent;
    if (bulk && !spliceOff_.load(std::memory_order_relaxed)) {
      std::optional<ReadResult> moved = spliceData(id, *p, n, sent);
      if (!moved) {
        bulk = false;  // no splice pipe: copy from here on
        continue;
      }
      r = std::move(*moved);
      if (r.count == 0 && !r.err && !sent) {
        // Nothing was waiting: wait for the socket without holding the output.
        r.err = p->conn->waitReadable();
        if (!r.err) continue;
      }
    } else {
      if (!buf) buf = std::make_unique_for_overwrite<std::uint8_t[]>(chunkSize);
      r = p->conn->read(std::span(buf.get(), n));
      if (r.count > 0) {
        {
          std::lock_guard lock(p->mu);
          p->allow -= static_cast<std::int64_t>(r.count);
        }
        sent = send(frameData, id, std::span(buf.get(), r.count));
      }
    }
    if (r.count > 0 || r.err) bulk = r.count >= bulkRead;
    if (sent) {
      stop();
      return;
    }
    if (!r.err) continue;
    if (r.err.isEof()) {
      if (send(frameFin, id, {})) stop();
      ended(id, true);
      return;
    }
    remove(id, ResetFrame::send, Closing::abortive);
    if (forward_) stop();
    return;
  }
}

std::optional<ReadResult> Tunnel::spliceData(std::uint32_t id, Peer& p, std::size_t max,
                                             Error& sent) {
  std::unique_lock out = lockOutput();
  if (!splice_.valid()) return std::nullopt;
  ReadResult r = p.conn->spliceTo(splice_.writeFd(), max);
  if (r.count == 0) return r;
  {
    std::lock_guard lock(p.mu);
    p.allow -= static_cast<std::int64_t>(r.count);
  }
  std::uint8_t header[frameHeaderLen];
  encodeFrameHeader(header, frameData, id, static_cast<std::uint32_t>(r.count));
  sent = out_.write(header);
  if (!sent) sent = moveAll(splice_.readFd(), pipeOut_, r.count, "/dev/stdout");
  if (sent) {
    // Bytes may be left in the pipe: never use it again.
    splice_ = SplicePipe();
    spliceOff_ = true;
  }
  return r;
}

void Tunnel::writeSocket(std::uint32_t id, const std::shared_ptr<Peer>& p) {
  {
    // From here on the dispatcher may write to the socket itself: frameOpen is out.
    std::lock_guard lock(p->mu);
    p->pumping = true;
  }
  for (;;) {
    std::vector<std::uint8_t> chunk;
    std::int64_t credit;
    {
      std::unique_lock lock(p->mu);
      p->cond.wait(lock, [&] {
        return p->closed ||
               (!p->socketBusy && (p->creditOwed > 0 || !p->input.empty() || p->finReceived));
      });
      if (p->closed) return;  // queued bytes are dropped
      // Credit still owed for bytes the dispatcher wrote goes with this pass's own.
      credit = std::exchange(p->creditOwed, 0);
      if (p->input.empty() && credit == 0) {
        // The host has finished sending and everything queued has been written.
        lock.unlock();
        (void)p->conn->closeWrite();
        ended(id, false);
        return;
      }
      if (p->input.empty()) {
        p->recvAllow += credit;
      } else {
        chunk = p->input.take(chunkSize);
      }
      // The pass, credit included, is the pump's: meanwhile the dispatcher only queues.
      p->socketBusy = true;
    }
    if (!chunk.empty()) {
      if (p->conn->writeAll(chunk)) {
        remove(id, ResetFrame::send, Closing::abortive);
        if (forward_) stop();
        return;
      }
      credit += static_cast<std::int64_t>(chunk.size());
      {
        std::lock_guard lock(p->mu);
        p->recvAllow += credit;
      }
      recycle(std::move(chunk));
    }
    Error err = sendCredit(id, credit);
    {
      std::lock_guard lock(p->mu);
      p->socketBusy = false;
    }
    if (err) {
      stop();
      return;
    }
  }
}

Error Tunnel::input(Reader& in) {
  std::vector<std::uint8_t> spare;  // a written payload's buffer, for the next large payload
  for (;;) {
    if (spare.capacity() == 0) spare = takeSpare();
    Result<Frame> fr = readFrame(in, spare, ByteQueue::packBelow);
    if (fr.err) return fr.err;
    Frame& f = fr.value;
    if (f.type == frameExit && f.id == 0 && f.payload.empty()) return Error();
    std::shared_ptr<Peer> p = lookup(f.id);
    if (!p) continue;  // not a live connection: dropped, whatever it is
    switch (f.type) {
      case frameData: {
        bool direct;
        {
          std::lock_guard lock(p->mu);
          auto len = static_cast<std::int64_t>(f.payload.size());
          // Data after fin, like data beyond recvAllow, is room the sender does not have.
          if (p->finReceived || len > p->recvAllow) return Error::make("receive window overflow");
          p->recvAllow -= len;
          // An idle connection's bytes go straight to its socket from this thread, sparing the
          // hand-off to the writer pump (one wake-up) on the way to the client. Not while more
          // than a control frame or two of input is at hand: then the pump joins what comes
          // into fewer, larger writes.
          direct = len > 0 && in.pending() <= directLookahead && p->pumping && !p->closed &&
                   !p->socketBusy && p->input.empty();
          if (direct) {
            p->socketBusy = true;
          } else {
            p->input.push(std::move(f.payload));
          }
        }
        if (direct) {
          writeDirect(f.id, *p, std::move(f.payload));
        } else {
          // Woken after the unlock, so the writer pump finds mu free instead of blocking on it
          // at once; its wait re-tests the queue under mu, so nothing is missed.
          p->cond.notify_all();
        }
        break;
      }
      case frameFin: {
        if (!f.payload.empty()) return Error::make("bad fin");
        {
          std::lock_guard lock(p->mu);
          // A second fin is data past the end of the stream: the sender has used room it no
          // longer has, which is what a receive window overflow is.
          if (p->finReceived) return Error::make("receive window overflow");
          p->finReceived = true;
        }
        p->cond.notify_all();
        break;
      }
      case frameReset:
        if (!f.payload.empty()) return Error::make("bad reset");
        remove(f.id, ResetFrame::none, Closing::abortive);
        if (forward_) return Error();
        break;
      case frameCredit: {
        if (f.payload.size() != 4) return Error::make("bad credit");
        std::int64_t v = loadBe32(f.payload.data());
        bool readerMayWait;
        {
          std::lock_guard lock(p->mu);
          // A credit of 0 hands back nothing it could have taken: like a credit that would
          // lift the window past windowSize, it is credit the sender was never owed.
          if (v == 0 || p->allow + v > windowSize) return Error::make("credit overflow");
          // The reader pump waits only for a window of 0; the writer pump never waits for
          // credit, so waking it would only put it back to sleep.
          readerMayWait = p->allow == 0;
          p->allow += v;
        }
        if (readerMayWait) p->cond.notify_all();
        break;
      }
      default:
        return Error::make("unknown tunnel frame");
    }
  }
}

std::size_t Tunnel::peerCount() {
  std::lock_guard lock(mu_);
  return peers_.size();
}

std::vector<std::uint32_t> Tunnel::peerIds() {
  std::lock_guard lock(mu_);
  std::vector<std::uint32_t> ids;
  for (const auto& [id, p] : peers_) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::optional<PeerState> Tunnel::peerState(std::uint32_t id) {
  std::shared_ptr<Peer> p = lookup(id);
  if (!p) return std::nullopt;
  std::lock_guard lock(p->mu);
  return PeerState{p->allow,     p->recvAllow,  p->input.size(),  p->closed,
                   p->readEnded, p->writeEnded, p->finReceived};
}

void Tunnel::setNextForTest(std::uint32_t next) {
  std::lock_guard lock(mu_);
  next_ = next;
}

}  // namespace ptyrelay
