/*
 * Runs a two-way transfer over every relay connection at once on three threads: one client thread
 * drives all client sockets through a single epoll, writing generated up data and reading down
 * data; a host sender turns generated down data into frameData frames, limited by each
 * connection's credit and a cap on bytes outstanding across all of them; a host receiver takes up
 * data from the peer and grants credit back, which lets the sender continue. Each side keeps byte
 * counts and digests of what it produced and what it saw. outcomes() cancels and joins the threads
 * before collecting these, and checkOutcomes compares them with the plans. The plan's upAfterDown
 * and downAfterUp gates hold one direction back until the other has moved that many bytes.
 */
#include "traffic.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <random>

namespace ptyrelay::stress {

namespace {

constexpr std::size_t maxClientChunk = 1 << 20;   // bytes; the client loop's buffer
constexpr std::int64_t maxSendPerPass = 1 << 20;  // bytes per connection per sender pass
// Serves both as the epoll tag of the wake descriptor and as the unbounded total of a stalled
// connection; no connection index reaches it.
constexpr std::uint64_t endless = std::numeric_limits<std::uint64_t>::max();

// Returns a size from 1 to max inclusive, with a max of 0 treated as 1, so a chunk is never empty:
// max 700 gives 1..700.
std::size_t pick(std::mt19937_64& rng, std::size_t max) {
  return 1 + static_cast<std::size_t>(rng() % std::max<std::size_t>(max, 1));
}

}  // namespace

// The state of one connection. Fields are grouped by the one thread that owns them while the
// rig runs; other threads read only the atomics. All of it is read by outcomes() after the
// threads have ended.
struct TrafficRig::Conn {
  // Up streams take odd seeds and down streams even ones, so no two streams of any connections
  // share a seed; each thread's random sizes come from its own generator.
  Conn(std::size_t i, Client c, const Plan& p)
      : index(i),
        fd(std::move(c.fd)),
        id(c.id),
        plan(p),
        upStream(p.seed * 2 + 1),
        clientRng(p.seed ^ 0xC11E47),
        downStream(p.seed * 2 + 2),
        hostRng(p.seed ^ 0x4057) {}

  const std::size_t index;
  UniqueFd fd;
  const std::uint32_t id;
  const Plan plan;

  // Client thread.
  ByteStream upStream;
  std::mt19937_64 clientRng;
  Bytes upPending;  // generated and digested, not yet written
  std::size_t upPendingAt = 0;
  // Counts bytes already generated and digested, including any still waiting in upPending;
  // outcomes() subtracts that unwritten tail.
  std::uint64_t upSent = 0;  // generated, written or pending
  Digest upSentDigest;
  bool upShut = false;
  std::uint64_t downReceived = 0;
  Digest downReceivedDigest;
  bool clientSawEnd = false;
  bool clientDone = false;
  // Lets update() skip EPOLL_CTL_MOD when the wanted mask has not changed.
  std::uint32_t registered = 0;  // epoll events currently asked for
  std::string clientError;

  // Host sender.
  ByteStream downStream;
  std::mt19937_64 hostRng;
  std::uint64_t downSent = 0;
  Digest downSentDigest;
  bool senderDone = false;
  std::string senderError;

  // Host receiver.
  std::mt19937_64 creditRng{plan.seed ^ 0xC4ED17};
  // Atomic because the sender reads it through its gate and bytesDelivered() may read it from the
  // test thread while the receiver writes it.
  std::atomic<std::uint64_t> upReceived{0};
  Digest upReceivedDigest;
  // Bytes taken from the peer since the last credit grant.
  std::int64_t uncredited = 0;
  bool hostSawFin = false;
  bool receiverDone = false;
  std::string receiverError;
};

// Pairs clients and plans by index; entries beyond the shorter of the two vectors are dropped.
TrafficRig::TrafficRig(RelayPeer& peer, std::vector<Client> clients, std::vector<Plan> plans,
                       std::int64_t maxOutstanding)
    : peer_(peer), maxOutstanding_(maxOutstanding) {
  for (std::size_t i = 0; i < clients.size() && i < plans.size(); ++i) {
    conns_.push_back(std::make_unique<Conn>(i, std::move(clients[i]), plans[i]));
  }
}

// Cancelling joins the threads before the connection state they use is destroyed.
TrafficRig::~TrafficRig() {
  cancel();
}

void TrafficRig::start() {
  {
    std::lock_guard lock(mu_);
    // Set before any thread starts, so a thread that ends at once cannot bring the count to zero
    // while the others have not yet begun.
    running_ = 3;
  }
  client_ = std::thread([this] { clientLoop(); });
  sender_ = std::thread([this] { hostSendLoop(); });
  receiver_ = std::thread([this] { hostReceiveLoop(); });
}

void TrafficRig::threadEnded() {
  std::lock_guard lock(mu_);
  --running_;
  cond_.notify_all();
}

// False when the deadline passes with a thread still running.
bool TrafficRig::waitDone(Deadline deadline) {
  std::unique_lock lock(mu_);
  return cond_.wait_until(lock, deadline, [&] { return running_ == 0; });
}

// Sets the flag, then wakes every place a thread can block: the client's epoll through wake_, and
// the peer's waitUntil calls. A second call only finds the threads already joined.
void TrafficRig::cancel() {
  cancel_ = true;
  wake_.signal();
  peer_.wakeWaiters();
  if (client_.joinable()) client_.join();
  if (sender_.joinable()) sender_.join();
  if (receiver_.joinable()) receiver_.join();
}

// Stalled connections are left out.
std::uint64_t TrafficRig::bytesDelivered() const {
  std::uint64_t n = 0;
  for (const auto& c : conns_) {
    if (!c->plan.stalled) n += c->upReceived.load();
  }
  return n;
}

std::vector<Outcome> TrafficRig::outcomes() {
  cancel();  // joins; the threads have ended by now or end here
  std::vector<Outcome> out;
  for (const auto& c : conns_) {
    Outcome o;
    // Bytes actually written: with upSent 1000 and a 300-byte pending chunk of which 100 went out,
    // 1000 - 200 = 800.
    o.upSent = c->upSent - (c->upPending.size() - c->upPendingAt);
    o.upReceived = c->upReceived.load();
    o.downSent = c->downSent;
    o.downReceived = c->downReceived;
    o.upSentDigest = c->upSentDigest.hex();
    o.upReceivedDigest = c->upReceivedDigest.hex();
    o.downSentDigest = c->downSentDigest.hex();
    o.downReceivedDigest = c->downReceivedDigest.hex();
    o.clientSawEnd = c->clientSawEnd;
    o.hostSawFin = c->hostSawFin;
    // Keeps the first error found, in client, sender, receiver order.
    for (const std::string* e : {&c->clientError, &c->senderError, &c->receiverError}) {
      if (o.error.empty() && !e->empty()) o.error = *e;
    }
    out.push_back(std::move(o));
  }
  return out;
}

// ---- clients ----

void TrafficRig::clientLoop() {
  // The wake descriptor lets cancel() interrupt epoll_wait, which waits without a timeout.
  UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
  epoll_event wakeEv{};
  wakeEv.events = EPOLLIN;
  wakeEv.data.u64 = endless;
  ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, wake_.get(), &wakeEv);
  Bytes buf(maxClientChunk);
  std::size_t active = 0;

  // Reading continues until the end is seen; writing waits until upAfterDown down bytes have
  // arrived and stops once the write side is shut.
  auto wanted = [](const Conn& c) -> std::uint32_t {
    std::uint32_t ev = 0;
    if (!c.clientSawEnd) ev |= EPOLLIN;
    if (!c.upShut && c.downReceived >= c.plan.upAfterDown) ev |= EPOLLOUT;
    return ev;
  };
  // Runs at most once per connection, keeps the first error, and drops the socket from epoll
  // before closing it.
  auto finish = [&](Conn& c, std::string error) {
    if (c.clientDone) return;
    if (c.clientError.empty()) c.clientError = std::move(error);
    c.clientDone = true;
    ::epoll_ctl(ep.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
    c.fd.reset();
    --active;
  };
  auto update = [&](Conn& c) {
    if (c.clientDone) return;
    // Both directions finished: done without error.
    if (c.clientSawEnd && c.upShut) return finish(c, "");
    const std::uint32_t ev = wanted(c);
    if (ev == c.registered) return;
    epoll_event e{};
    e.events = ev;
    e.data.u64 = c.index;
    c.registered = ev;
    ::epoll_ctl(ep.get(), EPOLL_CTL_MOD, c.fd.get(), &e);
  };
  // Reads a random size up to the plan's chunk, so data is taken at varying boundaries; EAGAIN and
  // EINTR leave everything for the next event.
  auto doRead = [&](Conn& c) {
    const std::size_t want = pick(c.clientRng, std::min(c.plan.clientChunk, maxClientChunk));
    const ssize_t n = ::read(c.fd.get(), buf.data(), want);
    if (n > 0) {
      const std::span<const std::uint8_t> got(buf.data(), static_cast<std::size_t>(n));
      c.downReceived += got.size();
      c.downReceivedDigest.update(got);
    } else if (n == 0) {
      c.clientSawEnd = true;
    } else if (errno != EAGAIN && errno != EINTR) {
      finish(c, std::string("client read: ") + std::strerror(errno));
    }
  };
  auto doWrite = [&](Conn& c) {
    // A new chunk is generated only when the previous one is fully written; once all planned up
    // bytes are out, the write side is half-closed so the host can see the end.
    if (c.upPendingAt == c.upPending.size()) {
      if (c.upSent == c.plan.up) {
        ::shutdown(c.fd.get(), SHUT_WR);
        c.upShut = true;
        return;
      }
      const std::size_t n = std::min<std::uint64_t>(
          c.plan.up - c.upSent, pick(c.clientRng, std::min(c.plan.clientChunk, maxClientChunk)));
      c.upPending.resize(n);
      c.upStream.fill(c.upPending);
      c.upSentDigest.update(c.upPending);
      c.upSent += n;
      c.upPendingAt = 0;
    }
    const ssize_t n = ::send(c.fd.get(), c.upPending.data() + c.upPendingAt,
                             c.upPending.size() - c.upPendingAt, MSG_NOSIGNAL);
    if (n > 0) {
      c.upPendingAt += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      finish(c, std::string("client write: ") + std::strerror(errno));
    }
  };

  // Stalled connections are never registered nor counted in active, so they cannot keep the loop
  // running.
  for (std::size_t i = 0; i < conns_.size(); ++i) {
    Conn& c = *conns_[i];
    if (c.plan.stalled) continue;  // never read, never written, never closed
    epoll_event e{};
    c.registered = wanted(c);
    e.events = c.registered;
    e.data.u64 = i;
    ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, c.fd.get(), &e);
    ++active;
  }
  epoll_event events[64];
  while (active > 0 && !cancel_) {
    const int n = ::epoll_wait(ep.get(), events, 64, -1);
    if (n < 0 && errno != EINTR) break;
    for (int k = 0; k < n; ++k) {
      if (events[k].data.u64 == endless) continue;  // woken: cancel_ is looked at above
      Conn& c = *conns_[events[k].data.u64];
      if (c.clientDone) continue;
      const std::uint32_t ev = events[k].events;
      const std::uint32_t asked = c.registered;
      // Events are matched against the mask asked for before this wait; a hangup or error goes to
      // read, which then reports the end or the failure.
      if ((asked & EPOLLIN) != 0 && (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) doRead(c);
      if (!c.clientDone && (asked & EPOLLOUT) != 0 && (ev & (EPOLLOUT | EPOLLERR)) != 0) {
        doWrite(c);
      }
      // With nothing asked for, no read or write would consume a hangup or error, so it ends the
      // connection here.
      if (!c.clientDone && asked == 0 && (ev & (EPOLLERR | EPOLLHUP)) != 0) {
        finish(c, "client socket failed while idle");
      }
      update(c);
    }
  }
  // Connections still open when the loop stops carry the reason it stopped.
  for (auto& c : conns_) {
    if (!c->plan.stalled && !c->clientDone) finish(*c, cancel_ ? "cancelled" : "epoll failed");
  }
  threadEnded();
}

// ---- host ----

void TrafficRig::hostSendLoop() {
  struct Look {
    std::int64_t room = 0;  // credit left on the connection
    bool gone = false;      // reset, or the relay ended
  };
  std::vector<Look> looks(conns_.size());
  std::int64_t outstanding = 0;  // bytes sent and not yet credited, all connections together
  // One look at every connection's credit, under one hold of the peer's lock.
  auto lookAll = [&](const PeerView& v) {
    outstanding = 0;
    for (std::size_t i = 0; i < conns_.size(); ++i) {
      const Connection& k = v.conn(conns_[i]->id);
      // Bytes sent minus credit returned; room is what the window still allows.
      const auto out = static_cast<std::int64_t>(k.dataOut - k.creditIn);
      looks[i] = {windowSize - out, k.reset || v.outputEnded};
      outstanding += out;
    }
  };
  // Down data waits until the host has received downAfterUp up bytes.
  auto gateOpen = [](const Conn& c) { return c.upReceived.load() >= c.plan.downAfterUp; };
  auto sendable = [&](std::size_t i) {
    const Conn& c = *conns_[i];
    return !c.senderDone && (looks[i].gone || (gateOpen(c) && looks[i].room > 0));
  };
  for (;;) {
    if (cancel_) break;
    peer_.inspect([&](const PeerView& v) {
      lookAll(v);
      return 0;
    });
    bool progressed = false;
    bool pending = false;
    for (auto& cp : conns_) {
      Conn& c = *cp;
      if (c.senderDone) continue;
      if (!c.plan.stalled) pending = true;
      const Look& look = looks[c.index];
      if (look.gone) {
        c.senderDone = true;
        c.senderError = "the relay reset the connection or ended while the host was sending";
        continue;
      }
      if (!gateOpen(c) || outstanding >= maxOutstanding_) continue;
      // A stalled connection sends until its credit runs out and never gets frameFin.
      const std::uint64_t total = c.plan.stalled ? endless : c.plan.down;
      // The smallest of credit room, the per-pass cap and what the global cap leaves: room 30000
      // with 10000 left under the cap gives 10000.
      std::int64_t budget = std::min({look.room, maxSendPerPass, maxOutstanding_ - outstanding});
      Bytes chunk;
      while (budget > 0 && c.downSent < total) {
        // Each frame has a random size up to the plan's frame size and the frame limit, cut to
        // what remains of the budget and the plan.
        const std::size_t n =
            std::min<std::uint64_t>({total - c.downSent, static_cast<std::uint64_t>(budget),
                                     pick(c.hostRng, std::min(c.plan.hostFrame, maxFramePayload))});
        chunk.resize(n);
        c.downStream.fill(chunk);
        c.downSentDigest.update(chunk);
        peer_.sendFrame(frameData, c.id, chunk);
        c.downSent += n;
        budget -= static_cast<std::int64_t>(n);
        outstanding += static_cast<std::int64_t>(n);
        progressed = true;
      }
      if (!c.plan.stalled && c.downSent == total) {
        peer_.sendFrame(frameFin, c.id);
        c.senderDone = true;
        progressed = true;
      }
    }
    // Only stalled connections left, or none: the sender has nothing more to finish.
    if (!pending) break;
    // Something was sent, so the credit is read again at once instead of waiting.
    if (progressed) continue;
    // Nothing could go: wait for credit, an open gate, a reset or the end.
    peer_.waitUntil(
        [&](const PeerView& v) {
          // Recomputes credit on each check; wakes for the relay's end, a connection gone while
          // still sending, or a connection able to send while under the global cap.
          lookAll(v);
          if (v.outputEnded) return true;
          for (std::size_t i = 0; i < conns_.size(); ++i) {
            if (looks[i].gone && !conns_[i]->senderDone) return true;
          }
          if (outstanding >= maxOutstanding_) return false;
          for (std::size_t i = 0; i < conns_.size(); ++i) {
            if (sendable(i)) return true;
          }
          return false;
        },
        noDeadline, &cancel_);
  }
  for (auto& c : conns_) {
    if (!c->senderDone && !c->plan.stalled) {
      c->senderDone = true;
      c->senderError = "cancelled while the host was sending";
    }
  }
  threadEnded();
}

void TrafficRig::hostReceiveLoop() {
  // Returns the uncredited bytes in up to creditPieces frames of random size, the last taking the
  // remainder: 1000 in 3 pieces might go as 400, 100, 500.
  auto grant = [&](Conn& c) {
    std::int64_t left = c.uncredited;
    for (int piece = c.plan.creditPieces; piece > 0 && left > 0; --piece) {
      const std::int64_t n =
          piece == 1 ? left : 1 + static_cast<std::int64_t>(c.creditRng() % left);
      peer_.sendFrame(frameCredit, c.id, creditPayload(static_cast<std::uint32_t>(n)));
      left -= n;
    }
    c.uncredited = 0;
  };
  for (;;) {
    if (cancel_) break;
    bool gateMoved = false;
    for (auto& cp : conns_) {
      Conn& c = *cp;
      if (c.receiverDone || c.plan.stalled) continue;
      // Takes whatever is already queued for this connection, with the current time as the
      // deadline.
      RelayPeer::Taken t =
          peer_.takeSome(c.id, std::numeric_limits<std::size_t>::max(), Clock::now());
      if (!t.data.empty()) {
        // The sender may be blocked in the peer's waitUntil, which does not watch upReceived;
        // opening the gate must wake it.
        const bool wasShut = c.upReceived.load() < c.plan.downAfterUp;
        c.upReceivedDigest.update(t.data);
        c.upReceived += t.data.size();
        c.uncredited += static_cast<std::int64_t>(t.data.size());
        // Credit goes back only once creditEvery bytes have piled up, so larger values hold the
        // relay's window shut for longer.
        if (c.uncredited >= c.plan.creditEvery) grant(c);
        if (wasShut && c.upReceived.load() >= c.plan.downAfterUp) gateMoved = true;
      }
      // frameFin ends the connection cleanly; a reset or the relay's end ends it with an error.
      if (t.fin) {
        c.hostSawFin = true;
        c.receiverDone = true;
      } else if (t.reset || t.ended) {
        c.receiverDone = true;
        c.receiverError = t.reset ? "the relay reset the connection" : "the relay ended";
      }
    }
    if (gateMoved) peer_.wakeWaiters();
    const bool pending = std::any_of(conns_.begin(), conns_.end(), [](const auto& c) {
      return !c->receiverDone && !c->plan.stalled;
    });
    if (!pending) break;
    peer_.waitUntil(
        [&](const PeerView& v) {
          if (v.outputEnded) return true;
          for (const auto& cp : conns_) {
            const Conn& c = *cp;
            if (c.receiverDone || c.plan.stalled) continue;
            const Connection& k = v.conn(c.id);
            if (!k.pending.empty() || k.fin || k.reset) return true;
          }
          return false;
        },
        noDeadline, &cancel_);
  }
  for (auto& c : conns_) {
    if (!c->receiverDone && !c->plan.stalled) {
      c->receiverDone = true;
      c->receiverError = "cancelled while the host was receiving";
    }
  }
  threadEnded();
}

// Returns an empty string when every connection that is not stalled matches its plan, otherwise a
// description of the first mismatch: error, then counts, digests and the end seen on each side.
std::string checkOutcomes(const std::vector<Plan>& plans, const std::vector<Outcome>& outcomes) {
  if (plans.size() != outcomes.size()) return "one outcome per plan expected";
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const Plan& p = plans[i];
    const Outcome& o = outcomes[i];
    if (p.stalled) continue;
    const std::string at = "connection " + std::to_string(i) + ": ";
    if (!o.error.empty()) return at + o.error;
    if (o.upSent != p.up || o.upReceived != p.up) {
      return at + "client to host: " + std::to_string(o.upSent) + " sent, " +
             std::to_string(o.upReceived) + " received, " + std::to_string(p.up) + " planned";
    }
    if (o.downSent != p.down || o.downReceived != p.down) {
      return at + "host to client: " + std::to_string(o.downSent) + " sent, " +
             std::to_string(o.downReceived) + " received, " + std::to_string(p.down) + " planned";
    }
    if (o.upSentDigest != o.upReceivedDigest) return at + "client to host: digests differ";
    if (o.downSentDigest != o.downReceivedDigest) return at + "host to client: digests differ";
    if (!o.clientSawEnd) return at + "the client did not see the end of the host's data";
    if (!o.hostSawFin) return at + "the host did not receive frameFin";
  }
  return "";
}

}  // namespace ptyrelay::stress
