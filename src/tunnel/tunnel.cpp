#include "tunnel/tunnel.h"

#include <algorithm>
#include <cstring>
#include <limits>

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
    : out_(out), listeners_(std::move(listeners)), forward_(forward) {}

Error Tunnel::send(std::uint8_t type, std::uint32_t id, std::span<const std::uint8_t> payload) {
  std::uint8_t header[frameHeaderLen];
  encodeFrameHeader(header, type, id, static_cast<std::uint32_t>(payload.size()));
  std::lock_guard lock(outMu_);
  if (Error err = out_.write(header)) return err;
  if (payload.empty()) return Error();
  return out_.write(payload);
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
  std::vector<std::uint8_t> buf(chunkSize);
  for (;;) {
    std::size_t n;
    {
      std::unique_lock lock(p->mu);
      p->cond.wait(lock, [&] { return p->allow > 0 || p->closed; });
      if (p->closed) return;
      n = static_cast<std::size_t>(std::min<std::int64_t>(p->allow, chunkSize));
    }
    ReadResult r = p->conn->read(std::span(buf.data(), n));
    if (r.count > 0) {
      {
        std::lock_guard lock(p->mu);
        p->allow -= static_cast<std::int64_t>(r.count);
      }
      if (send(frameData, id, std::span(buf.data(), r.count))) {
        stop();
        return;
      }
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

void Tunnel::writeSocket(std::uint32_t id, const std::shared_ptr<Peer>& p) {
  for (;;) {
    std::vector<std::uint8_t> chunk;
    {
      std::unique_lock lock(p->mu);
      p->cond.wait(lock, [&] { return !p->input.empty() || p->finReceived || p->closed; });
      if (p->closed) return;  // queued bytes are dropped
      if (p->input.empty()) {
        // The host has finished sending and everything queued has been written.
        lock.unlock();
        (void)p->conn->closeWrite();
        ended(id, false);
        return;
      }
      chunk = p->input.take(chunkSize);
    }
    if (p->conn->writeAll(chunk)) {
      remove(id, ResetFrame::send, Closing::abortive);
      if (forward_) stop();
      return;
    }
    {
      std::lock_guard lock(p->mu);
      p->recvAllow += static_cast<std::int64_t>(chunk.size());
    }
    std::uint8_t credit[4];
    storeBe32(credit, static_cast<std::uint32_t>(chunk.size()));
    if (send(frameCredit, id, credit)) {
      stop();
      return;
    }
  }
}

Error Tunnel::input(Reader& in) {
  for (;;) {
    Result<Frame> fr = readFrame(in);
    if (fr.err) return fr.err;
    Frame& f = fr.value;
    if (f.type == frameExit && f.id == 0 && f.payload.empty()) return Error();
    std::shared_ptr<Peer> p = lookup(f.id);
    if (!p) continue;  // not a live connection: dropped, whatever it is
    switch (f.type) {
      case frameData: {
        {
          std::lock_guard lock(p->mu);
          auto len = static_cast<std::int64_t>(f.payload.size());
          // Data after fin, like data beyond recvAllow, is room the sender does not have.
          if (p->finReceived || len > p->recvAllow) return Error::make("receive window overflow");
          p->recvAllow -= len;
          p->input.push(std::move(f.payload));
        }
        // Woken after the unlock, so the writer pump finds mu free instead of blocking on it
        // at once; its wait re-tests the queue under mu, so nothing is missed.
        p->cond.notify_all();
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
        {
          std::lock_guard lock(p->mu);
          // A credit of 0 hands back nothing it could have taken: like a credit that would
          // lift the window past windowSize, it is credit the sender was never owed.
          if (v == 0 || p->allow + v > windowSize) return Error::make("credit overflow");
          p->allow += v;
        }
        p->cond.notify_all();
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
