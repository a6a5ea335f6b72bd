/*
 * Drives the host end of the relay's framed protocol for the benchmarks: one thread reads the
 * relay's frames and checks them, another writes the host's data, fin, credit and exit frames. The
 * reader decodes into onData and onControl, which update per-connection state under mu_ and mark
 * connections that owe credit or echo bytes; afterRead then sends those either through control_
 * for the writer or at once from the reader thread. The writer waits for control bytes or a
 * connection with enough credit, builds a round-robin batch of pattern data and writes it without
 * holding mu_. Callers queue plans with expect() before the matching opens are read, call start(),
 * wait for hello and opens, then go(), and end with finish(). With packets on, every byte goes
 * through PacketCutter and each packet end must come back as an ack.
 */
#include "host.h"

#include <algorithm>
#include <string>

#include "host/core/bytes.h"
#include "host/wire/packet.h"

namespace ptyrelay::bench {

using host::frameAck;
using host::frameCredit;
using host::frameData;
using host::frameExit;
using host::frameFin;
using host::frameHeader;
using host::frameHeaderLen;
using host::frameHello;
using host::frameOpen;
using host::frameReset;
using host::loadBe32;
using host::loadBe64;
using host::maxFramePayload;
using host::maxPacketPayload;

// Copies bytes into the staged packet and cuts a packet each time the stage reaches
// maxPacketPayload; a shorter tail stays staged for later appends or flush(). Appending two and a
// half packets' worth emits two packets and keeps half a packet staged.
void PacketCutter::append(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), maxPacketPayload - staged_.size());
    staged_.insert(staged_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    if (staged_.size() == maxPacketPayload) emit();
  }
}

// Emits a short final packet; with nothing staged it does nothing, so no empty packet is ever
// emitted.
void PacketCutter::flush() {
  if (!staged_.empty()) emit();
}

// offset_ is the stream position of the packet's first byte; ends_ gets the position just past it.
void PacketCutter::emit() {
  host::appendPacket(out_, offset_, staged_);
  offset_ += staged_.size();
  ends_.push_back(offset_);
  staged_.clear();
}

namespace {

std::string connName(std::uint32_t id) {
  return "connection " + std::to_string(id);
}

}  // namespace

Host::Host(int in, int out, bool packets) : in_(in), out_(out), packets_(packets) {}

// Setting stopping_ lets the writer return; the reader only ends at end of input or on an error,
// so its join waits for one of those.
Host::~Host() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    writerCond_.notify_all();
  }
  if (writer_.joinable()) writer_.join();
  if (reader_.joinable()) reader_.join();
}

void Host::start() {
  reader_ = std::thread([this] { readLoop(); });
  writer_ = std::thread([this] { writeLoop(); });
}

template <typename Pred>
Status Host::waitLocked(std::unique_lock<std::mutex>& lock, const char* what, Pred pred) {
  // Also wakes on an error or on the end of relay output, so a wait never outlasts the reader.
  stateCond_.wait(lock, [&] { return pred() || !err_.ok() || readerDone_; });
  // A recorded error is returned even when the predicate holds.
  if (!err_.ok()) return err_;
  if (!pred()) return Status::fail(std::string("relay output ended while waiting for ") + what);
  return {};
}

Status Host::waitHello() {
  std::unique_lock lock(mu_);
  return waitLocked(lock, "hello", [&] { return hello_; });
}

// Plans are taken in order by the open frames as they are read, so each connection's expect() must
// come before its open arrives.
void Host::expect(const ConnPlan& plan) {
  std::lock_guard lock(mu_);
  plans_.push_back(plan);
}

Result<std::uint32_t> Host::waitOpen() {
  std::unique_lock lock(mu_);
  // A failed Status tests true here; opens are handed out in the order they arrived.
  if (Status s = waitLocked(lock, "an open", [&] { return !opened_.empty(); })) return s;
  const std::uint32_t id = opened_.front();
  opened_.pop_front();
  return id;
}

// Until this is called the writer sends control frames but no data and no fin.
void Host::go() {
  std::lock_guard lock(mu_);
  going_ = true;
  writerCond_.notify_all();
}

Status Host::waitRxDone(std::uint32_t id) {
  std::unique_lock lock(mu_);
  return waitLocked(lock, "a fin", [&] {
    auto it = conns_.find(id);
    return it != conns_.end() && it->second.finReceived;
  });
}

Result<Clock::time_point> Host::rxDoneAt(std::uint32_t id) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end() || !it->second.finReceived) {
    return Status::fail(connName(id) + " has not finished");
  }
  const Conn& c = it->second;
  // A checked stream ends at its last byte; an echo connection, or one expecting no bytes, ends at
  // its fin.
  return !c.plan.echo && c.plan.rxBytes > 0 ? c.lastByteAt : c.finAt;
}

void Host::sendExit() {
  std::lock_guard lock(mu_);
  exitSent_ = true;
  // Queued with the credits so the writer sends it in order; from here on a failed write no longer
  // fails the run.
  host::appendFrame(control_, frameExit, 0);
  writerCond_.notify_all();
}

bool Host::exitReceived() {
  std::lock_guard lock(mu_);
  return exitReceived_;
}

Status Host::finish() {
  {
    std::unique_lock lock(mu_);
    // The run ends when the relay closes its output; only then is the writer stopped.
    stateCond_.wait(lock, [&] { return readerDone_ || !err_.ok(); });
    if (!err_.ok()) return err_;
    stopping_ = true;
    writerCond_.notify_all();
  }
  writer_.join();
  reader_.join();
  std::lock_guard lock(mu_);
  if (!err_.ok()) return err_;
  // With packets, every packed byte must have been acknowledged by the end.
  if (packets_ && lastAck_ != streamEnd_) {
    return Status::fail("the relay acknowledged " + std::to_string(lastAck_) + " of " +
                        std::to_string(streamEnd_) + " packed bytes");
  }
  return {};
}

// Only the first error is kept; both condition variables are woken so every wait and the writer
// see it.
void Host::failLocked(Status err) {
  if (err_.ok()) err_ = std::move(err);
  stateCond_.notify_all();
  writerCond_.notify_all();
}

void Host::fail(Status err) {
  std::lock_guard lock(mu_);
  failLocked(std::move(err));
}

// --- reading the relay's frames ---

void Host::readLoop() {
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    Result<std::size_t> r = readSome(in_, buf, "host channel");
    if (!r.ok()) {
      fail(r.status());
      break;
    }
    if (*r == 0) {
      // End of input is accepted only between frames.
      if (!decoder_.atBoundary()) fail(Status::fail("relay output ends inside a frame"));
      break;
    }
    if (Status s = decoder_.feed(std::span(buf.data(), *r), *this)) {
      fail(s);
      break;
    }
    // Credits and echoes produced by this read go out before the next read.
    afterRead();
  }
  std::lock_guard lock(mu_);
  readerDone_ = true;
  stateCond_.notify_all();
  writerCond_.notify_all();
}

Status Host::onData(std::uint32_t id, std::span<const std::uint8_t> piece, bool /*last*/) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end() || !it->second.configured) {
    return Status::fail("data for " + connName(id) + ", which has no plan");
  }
  Conn& c = it->second;
  if (c.finReceived) return Status::fail(connName(id) + ": data after fin");
  // rxWindow is what the relay may still send; below zero means it sent more than the credit
  // returned so far.
  c.rxWindow -= static_cast<std::int64_t>(piece.size());
  if (c.rxWindow < 0) return Status::fail(connName(id) + ": the relay sent beyond its credit");
  c.creditOwed += static_cast<std::uint32_t>(piece.size());
  if (c.plan.echo) {
    c.echo.insert(c.echo.end(), piece.begin(), piece.end());
  } else if (Status s = c.rx.feed(piece)) {
    return Status::fail(connName(id) + ": " + s.message());
  } else if (c.rx.complete()) {
    c.lastByteAt = Clock::now();
  }
  // A connection enters dirty_ at most once between passes of afterRead, which clears the flag;
  // echo connections are listed on every piece.
  if (!c.dirty && (c.creditOwed >= creditBatch || c.plan.echo)) {
    c.dirty = true;
    dirty_.push_back(id);
  }
  return {};
}

Status Host::onControl(std::uint8_t type, std::uint32_t id, std::span<const std::uint8_t> payload) {
  std::lock_guard lock(mu_);
  auto find = [&]() -> Conn* {
    auto it = conns_.find(id);
    return it == conns_.end() ? nullptr : &it->second;
  };
  switch (type) {
    case frameHello:
      // Hello comes once, on id 0, with no payload.
      if (id != 0 || !payload.empty() || hello_) return Status::fail("unexpected hello");
      hello_ = true;
      stateChanged_ = true;
      return {};
    case frameOpen: {
      if (id == 0 || !payload.empty() || find()) return Status::fail("unexpected open");
      Conn& c = conns_[id];
      // An open with no plan left still registers, unconfigured, so any data or fin for it fails.
      if (!plans_.empty()) {
        c.plan = plans_.front();
        plans_.pop_front();
        c.configured = true;
        c.rx = StreamCheck(c.plan.rxSeed, c.plan.rxBytes);
        // Only connections with bytes to send enter the writer's round robin.
        if (c.plan.txBytes > 0) txIds_.push_back(id);
        if (c.plan.echo) echoing_ = true;
      }
      opened_.push_back(id);
      stateChanged_ = true;
      writerCond_.notify_all();
      return {};
    }
    case frameFin: {
      Conn* c = find();
      if (!c || !c->configured || c->finReceived || !payload.empty()) {
        return Status::fail("unexpected fin for " + connName(id));
      }
      // A checked stream must be complete before its fin; an echo stream has no expected length.
      if (!c->plan.echo && !c->rx.complete()) {
        return Status::fail(connName(id) + ": fin after " + std::to_string(c->rx.received()) +
                            " of " + std::to_string(c->rx.expected()) + " bytes");
      }
      c->finReceived = true;
      c->finAt = Clock::now();
      stateChanged_ = true;
      return {};
    }
    case frameReset:
      return Status::fail("the relay reset " + connName(id));
    case frameCredit: {
      Conn* c = find();
      if (!c || payload.size() != 4) return Status::fail("unexpected credit for " + connName(id));
      const std::uint32_t v = loadBe32(payload.data());
      // The running total may never exceed windowSize, and a zero credit is also an error.
      c->txCredit += v;
      if (v == 0 || c->txCredit > windowSize) {
        return Status::fail(connName(id) + ": credit beyond the window");
      }
      // Echo bytes held back for lack of credit are sent by afterRead once this credit is in.
      if (c->plan.echo && !c->echo.empty() && !c->dirty) {
        c->dirty = true;
        dirty_.push_back(id);
      }
      writerCond_.notify_all();
      return {};
    }
    case frameExit:
      if (id != 0 || !payload.empty()) return Status::fail("unexpected exit frame");
      exitReceived_ = true;
      stateChanged_ = true;
      return {};
    case frameAck: {
      if (!packets_ || id != 0 || payload.size() != 8) return Status::fail("unexpected ack");
      const std::uint64_t v = loadBe64(payload.data());
      // Acks are cumulative and strictly increasing. With expected ends 100, 200, 300, an ack of
      // 200 drops 100 and matches 200; a later 250 meets 300 and fails.
      if (v <= lastAck_) {
        return Status::fail("the relay acknowledged " + std::to_string(v) +
                            " again: a packet was lost");
      }
      while (!ackEnds_.empty() && ackEnds_.front() < v) ackEnds_.pop_front();
      if (ackEnds_.empty() || ackEnds_.front() != v) {
        return Status::fail("ack " + std::to_string(v) + " is not the end of a packet");
      }
      ackEnds_.pop_front();
      lastAck_ = v;
      return {};
    }
    default:
      return Status::fail("frame of unknown type " + std::to_string(type));
  }
}

void Host::afterRead() {
  std::vector<std::uint8_t> direct;
  {
    std::lock_guard lock(mu_);
    for (std::uint32_t id : dirty_) {
      Conn& c = conns_[id];
      c.dirty = false;
      // Credit goes out when a full batch is owed, or for any amount on an echo connection; the
      // window grows by what is returned.
      if (c.creditOwed >= creditBatch || (c.plan.echo && c.creditOwed > 0)) {
        host::appendCredit(direct, id, c.creditOwed);
        c.rxWindow += c.creditOwed;
        c.creditOwed = 0;
      }
      std::size_t taken = 0;
      // Echo bytes go back in frames no larger than maxFramePayload or the credit left; the rest
      // waits for more credit.
      while (taken < c.echo.size() && c.txCredit > 0) {
        const std::size_t n = std::min(
            {c.echo.size() - taken, maxFramePayload, static_cast<std::size_t>(c.txCredit)});
        const FrameHeader h = frameHeader(frameData, id, static_cast<std::uint32_t>(n));
        direct.insert(direct.end(), h.begin(), h.end());
        direct.insert(direct.end(), c.echo.begin() + static_cast<std::ptrdiff_t>(taken),
                      c.echo.begin() + static_cast<std::ptrdiff_t>(taken + n));
        c.txCredit -= static_cast<std::int64_t>(n);
        taken += n;
      }
      c.echo.erase(c.echo.begin(), c.echo.begin() + static_cast<std::ptrdiff_t>(taken));
    }
    dirty_.clear();
    // Only what a wait looks for wakes the waiters: a wake-up after every read (each 4 KiB on a
    // PTY) took the CPU from the relay under test for nothing.
    if (stateChanged_) {
      stateChanged_ = false;
      stateCond_.notify_all();
    }
    if (direct.empty()) return;
    // With packets every byte must pass through the writer's PacketCutter, and without echoes the
    // bytes simply join control_.
    if (!echoing_ || packets_) {
      control_.insert(control_.end(), direct.begin(), direct.end());
      writerCond_.notify_all();
      return;
    }
  }
  // Echoes go out from this thread at once: a hop through the writer would add a wake-up to
  // every round trip.
  if (Status s = writeDirect(direct)) fail(s);
}

// --- writing the host's frames ---

bool Host::sendableLocked() const {
  if (!going_) return false;
  for (std::uint32_t id : txIds_) {
    const Conn& c = conns_.at(id);
    // A connection is ready when its fin is due or its credit covers the whole next frame, the
    // same test buildLocked uses.
    const std::uint64_t left = c.plan.txBytes - c.txSent;
    if (left == 0 ? !c.finSent
                  : c.txCredit >=
                        static_cast<std::int64_t>(std::min<std::uint64_t>(left, maxFramePayload))) {
      return true;
    }
  }
  return false;
}

void Host::buildLocked(Batch& b) {
  b.headers.clear();
  b.iov.clear();
  b.headers.reserve(2 * batchFrames + 2);  // never reallocated below: the iovecs point into it
  if (!going_ || txIds_.empty()) return;
  const Pattern& pattern = Pattern::get();
  std::size_t bytes = 0;
  std::size_t idle = 0;  // connections passed in a row without sending
  // Fills up to batchBytes of data and batchFrames frames; idle stops the loop after a full round
  // of txIds_ in which no connection could send.
  while (bytes < batchBytes && b.headers.size() + 2 <= 2 * batchFrames && idle < txIds_.size()) {
    // rr_ persists across batches, so each batch resumes the round where the last one stopped.
    const std::uint32_t id = txIds_[rr_];
    rr_ = (rr_ + 1) % txIds_.size();
    Conn& c = conns_.at(id);
    const std::uint64_t left = c.plan.txBytes - c.txSent;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, maxFramePayload));
    if (left > 0 && c.txCredit >= static_cast<std::int64_t>(n)) {
      b.headers.push_back(frameHeader(frameData, id, static_cast<std::uint32_t>(n)));
      b.iov.push_back({b.headers.back().data(), frameHeaderLen});
      // The data is not copied: the iovec points into the shared pattern at this connection's seed
      // and offset.
      b.iov.push_back({const_cast<std::uint8_t*>(pattern.at(c.plan.txSeed, c.txSent)), n});
      c.txCredit -= static_cast<std::int64_t>(n);
      c.txSent += n;
      bytes += n;
      idle = 0;
    } else if (left > 0 || c.finSent) {
      ++idle;
      continue;
    }
    // The fin follows the last data frame in the same pass, or goes alone when the last frame went
    // out in an earlier batch.
    if (c.txSent == c.plan.txBytes && !c.finSent) {
      b.headers.push_back(frameHeader(frameFin, id, 0));
      b.iov.push_back({b.headers.back().data(), frameHeaderLen});
      c.finSent = true;
      idle = 0;
    }
  }
}

void Host::writeLoop() {
  Batch b;
  std::unique_lock lock(mu_);
  for (;;) {
    writerCond_.wait(
        lock, [&] { return stopping_ || !err_.ok() || !control_.empty() || sendableLocked(); });
    if (stopping_ || !err_.ok()) return;
    b.control.clear();
    b.control.swap(control_);
    buildLocked(b);
    // more tells writeBatch whether a short packet may stay staged for the next batch.
    const bool more = !control_.empty() || sendableLocked();
    // The write runs without mu_, so the reader keeps decoding meanwhile.
    lock.unlock();
    Status err = writeBatch(b, more);
    lock.lock();
    // After exit is sent, or once stopping, a failed write is ignored and the loop goes on.
    if (!err.ok() && !exitSent_ && !stopping_) {
      failLocked(err);
      return;
    }
  }
}

Status Host::writeBatch(Batch& b, bool more) {
  // writeMu_ keeps this and writeDirect from interleaving bytes on out_; it is always taken before
  // mu_.
  std::lock_guard w(writeMu_);
  if (!packets_) {
    // Control frames such as credits go ahead of the batch's data.
    if (!b.control.empty()) b.iov.insert(b.iov.begin(), {b.control.data(), b.control.size()});
    return writevAll(out_, b.iov, "host channel");
  }
  packer_.append(b.control);
  for (const iovec& v : b.iov) {
    packer_.append(std::span(static_cast<const std::uint8_t*>(v.iov_base), v.iov_len));
  }
  // A packet is only cut short when nothing else is ready to fill it.
  if (!more) packer_.flush();
  Bytes& out = packer_.output();
  if (out.empty()) return {};
  {
    // The ends are known before the bytes go, so no ack can come back ahead of them.
    std::lock_guard lock(mu_);
    for (std::uint64_t e : packer_.packetEnds()) ackEnds_.push_back(e);
    if (!packer_.packetEnds().empty()) streamEnd_ = packer_.packetEnds().back();
  }
  packer_.packetEnds().clear();
  Status err = writeAll(out_, out, "host channel");
  out.clear();
  return err;
}

Status Host::writeDirect(std::span<const std::uint8_t> bytes) {
  std::lock_guard w(writeMu_);
  Status err = writeAll(out_, bytes, "host channel");
  std::lock_guard lock(mu_);
  return exitSent_ ? Status() : err;
}

}  // namespace ptyrelay::bench
