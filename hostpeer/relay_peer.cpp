/*
 * Runs the relay program as a child connected by pipe or terminal, with a writer thread feeding
 * its input and a reader thread parsing its output into frames. Callers queue outbound items under
 * mu_, and the writer sends them raw or, in packet mode, through PacketSender and an optional
 * LossyChannel with timed probes. The reader records frames in view_ as per-connection counts,
 * pending data and events, and callers block on changed_ until view_ shows what they wait for.
 * start must run once before anything is written; the destructor raises stopping_, wakes both
 * threads and joins them.
 */
#include "hostpeer/relay_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "host/core/bytes.h"

namespace ptyrelay::hostpeer {

namespace {

constexpr std::size_t readChunk = 65536;  // bytes per read of the relay's output
// Ceiling for the probe interval, which doubles after each probe: from 200 ms it goes to 400, then
// 800, then stays at 1000.
constexpr std::chrono::milliseconds maxRetransmitAfter{1000};

std::string idText(std::uint32_t id) {
  return "id " + std::to_string(id);
}

// Waits on cv until pred holds or the deadline passes; returns pred's last value.
template <typename Pred>
bool waitOn(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Deadline deadline,
            Pred pred) {
  // Without a deadline the wait ends only when pred holds, so true is right.
  if (deadline == noDeadline) {
    cv.wait(lock, pred);
    return true;
  }
  return cv.wait_until(lock, deadline, pred);
}

}  // namespace

RelayPeer::RelayPeer(PeerOptions options)
    : opts_(std::move(options)),
      checks_({opts_.packets,
               std::find(opts_.args.begin(), opts_.args.end(), "-forward") != opts_.args.end()}) {}

RelayPeer::~RelayPeer() {
  {
    std::lock_guard lock(mu_);
    // stopping_ is set under mu_ so that waiters checking it in their predicates cannot miss the
    // notify below.
    stopping_ = true;
  }
  outbound_.notify_all();
  changed_.notify_all();
  // wake_ breaks the reader's poll and any writeAll in progress, which the condition variables
  // cannot reach.
  wake_.signal();
  if (writer_.joinable()) writer_.join();
  if (reader_.joinable()) reader_.join();
  // child_ kills and reaps the relay if it is still running.
}

Status RelayPeer::start() {
  if (reader_.joinable()) return Status::fail("already started");
  if (wake_.get() < 0) return Status::fail("eventfd failed");
  // control_ wakes the reader's poll when the pause or close flags change.
  control_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!control_.valid()) return Status::fromErrno("eventfd", errno);
  ignoreSigpipe();
  host::ChannelFds ch;
  if (Status s = host::openChannel(opts_.pty ? host::ChannelKind::pty : host::ChannelKind::pipe,
                                   ch)) {
    return s;
  }
  // out_ reads the relay's output and in_ writes its input.
  out_ = std::move(ch.hostIn);
  in_ = std::move(ch.hostOut);
  UniqueFd errWrite;
  if (Status s = host::pipePair(err_, errWrite)) return s;

  std::vector<std::string> argv{opts_.program};
  argv.insert(argv.end(), opts_.args.begin(), opts_.args.end());
  if (Status s = child_.spawn(argv, {ch.guestIn.get(), ch.guestOut.get(), errWrite.get()},
                              {opts_.maxOpenFiles, opts_.environment})) {
    return s;
  }
  // The parent's copies of the child's ends are closed so the reader sees end of file once the
  // child's copies close.
  ch.closeGuest();
  errWrite.reset();
  for (int fd : {in_.get(), out_.get(), err_.get()}) {
    if (Status s = setNonBlocking(fd)) return s;
  }
  if (opts_.packets) {
    // Packet mode only; faults apply only to packets.
    sender_.emplace(opts_.packetPayload, opts_.packetWindow);
    if (opts_.faults) lossy_.emplace(*opts_.faults);
  }
  reader_ = std::thread([this] { readerLoop(); });
  writer_ = std::thread([this] { opts_.packets ? packetWriterLoop() : rawWriterLoop(); });
  return {};
}

// ---- outbound ----

void RelayPeer::enqueueLocked(OutItem item) {
  // Caller holds mu_; the writer waits on outbound_ for new items.
  queue_.push_back(std::move(item));
  outbound_.notify_all();
}

void RelayPeer::noteOutboundFrameLocked(std::uint8_t type, std::uint32_t id,
                                        std::span<const std::uint8_t> payload) {
  // Only frames with a non-zero id are recorded per connection, and counts are taken when a frame
  // is queued, not when it is written.
  if (id == 0) return;
  Connection& c = view_.conns[id];
  switch (type) {
    case frameData:
      c.dataOut += payload.size();
      checks_.sentData(id, payload.size());
      break;
    case frameCredit:
      // Credit is counted only from a 4-byte payload.
      if (payload.size() == 4) {
        c.creditOut += host::loadBe32(payload.data());
        checks_.sentCredit(id, host::loadBe32(payload.data()));
      }
      break;
    case frameFin:
      c.finOut = true;
      break;
    case frameReset:
      c.resetOut = true;
      break;
    default:
      break;
  }
}

void RelayPeer::sendFrame(std::uint8_t type, std::uint32_t id,
                          std::span<const std::uint8_t> payload) {
  std::lock_guard lock(mu_);
  // Recording and queuing under one lock keep the counts in the same order as the queue.
  noteOutboundFrameLocked(type, id, payload);
  enqueueLocked({OutItem::Kind::stream, encodeFrame(type, id, payload)});
}

void RelayPeer::sendFrames(std::span<const Frame> frames) {
  Bytes stream;
  for (const Frame& f : frames) {
    const Bytes one = encodeFrame(f.type, f.id, f.payload);
    // Frames are encoded outside the lock and queued as one item, so no other item falls between
    // them.
    stream.insert(stream.end(), one.begin(), one.end());
  }
  std::lock_guard lock(mu_);
  for (const Frame& f : frames) noteOutboundFrameLocked(f.type, f.id, f.payload);
  enqueueLocked({OutItem::Kind::stream, std::move(stream)});
}

void RelayPeer::sendStream(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mu_);
  // Bytes are queued as they are and left out of the per-connection counts.
  enqueueLocked({OutItem::Kind::stream, Bytes(bytes.begin(), bytes.end())});
}

void RelayPeer::sendWire(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mu_);
  // A wire item skips packet encoding in packet mode; the raw writer treats it like a stream item.
  enqueueLocked({OutItem::Kind::wire, Bytes(bytes.begin(), bytes.end())});
}

Status RelayPeer::sendData(std::uint32_t id, std::span<const std::uint8_t> bytes, Deadline deadline,
                           const std::atomic<bool>* cancel) {
  std::unique_lock lock(mu_);
  while (!bytes.empty()) {
    std::int64_t room = 0;
    auto ready = [&] {
      const Connection& c = view_.conns[id];
      // Room is the window minus data not yet credited back: with 4 MiB sent and 64 KiB credited,
      // 64 KiB may go. It is computed inside the predicate, so the value used below is the one
      // seen under the lock when the wait ended.
      room = windowSize - static_cast<std::int64_t>(c.dataOut - c.creditIn);
      return room > 0 || c.reset || view_.outputEnded || stopping_ || writeError_ ||
             (cancel != nullptr && cancel->load());
    };
    if (!waitOn(changed_, lock, deadline, ready)) {
      return Status::fail("send " + idText(id) + ": no credit before the deadline");
    }
    // Cancellation is checked first, then a reset, a write error and the end of the relay; chunks
    // queued before a failure stay queued.
    if (cancel != nullptr && cancel->load()) return Status::fail("send: cancelled");
    if (view_.conns[id].reset) return Status::fail("send " + idText(id) + ": reset by the relay");
    if (writeError_) return writeError_;
    if (view_.outputEnded || stopping_) return Status::fail("send: the relay has ended");
    const std::size_t n =
        std::min<std::size_t>({bytes.size(), maxFramePayload, static_cast<std::size_t>(room)});
    const auto chunk = bytes.first(n);
    noteOutboundFrameLocked(frameData, id, chunk);
    enqueueLocked({OutItem::Kind::stream, encodeFrame(frameData, id, chunk)});
    bytes = bytes.subspan(n);
  }
  // Success means all bytes are queued, not that they are written.
  return {};
}

Status RelayPeer::closeInput() {
  // The close item follows everything queued before it, so the relay's input closes only after
  // that data.
  if (opts_.pty) return Status::fail("close input: a terminal has no half-close");
  std::lock_guard lock(mu_);
  enqueueLocked({OutItem::Kind::close, {}});
  return {};
}

void RelayPeer::pauseOutput(bool paused) {
  {
    std::lock_guard lock(mu_);
    outputPaused_ = paused;
  }
  const std::uint64_t one = 1;
  // The eventfd write wakes the reader's poll so that it rereads the flag; while paused, it stops
  // reading the relay's output.
  [[maybe_unused]] ssize_t n = ::write(control_.get(), &one, sizeof one);
}

void RelayPeer::closeOutput() {
  {
    std::lock_guard lock(mu_);
    // The reader closes out_ on its next pass.
    outputClosing_ = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(control_.get(), &one, sizeof one);
}

Status RelayPeer::hangUp() {
  if (!opts_.pty) return Status::fail("hang up: not a terminal");
  {
    std::lock_guard lock(mu_);
    // Both host ends of the terminal are closed: input by the writer after what is queued, and
    // output by the reader.
    enqueueLocked({OutItem::Kind::close, {}});
  }
  closeOutput();
  return {};
}

bool RelayPeer::outboundIdleLocked() const {
  // In packet mode the stream must also be fully acknowledged.
  return queue_.empty() && !writing_ && (!sender_ || sender_->allAcked());
}

Status RelayPeer::flush(Deadline deadline) {
  std::unique_lock lock(mu_);
  auto done = [&] {
    return outboundIdleLocked() || writeError_ || writerDone_ || view_.exit.has_value();
  };
  if (!waitOn(changed_, lock, deadline, done)) {
    return Status::fail("flush: deadline passed");
  }
  if (writeError_) return writeError_;
  // The writer stopped, or the relay exited, with outbound work left.
  if (!outboundIdleLocked()) return Status::fail("flush: the relay ended first");
  return {};
}

Status RelayPeer::signal(int sig) {
  return child_.signal(sig);
}

Status RelayPeer::writeOut(const std::vector<Bytes>& wire) {
  for (const Bytes& b : wire) {
    // wake_ lets the destructor interrupt a blocked write.
    if (Status s = writeAll(in_.get(), b, noDeadline, wake_.get(), "write relay input")) return s;
  }
  return {};
}

void RelayPeer::rawWriterLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    outbound_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) break;
    OutItem item = std::move(queue_.front());
    queue_.pop_front();
    // Closing in_ gives the relay end of file; the writer stops, so later items are never written.
    if (item.kind == OutItem::Kind::close) {
      in_.reset();
      inputClosed_ = true;
      break;
    }
    // writing_ keeps flush from reporting idle while bytes are being written without the lock.
    writing_ = true;
    lock.unlock();
    Status s = writeOut({item.bytes});
    lock.lock();
    writing_ = false;
    if (s) {
      writeError_ = s;
      queue_.clear();
      break;
    }
    changed_.notify_all();
  }
  writerDone_ = true;
  changed_.notify_all();
}

void RelayPeer::packetWriterLoop() {
  std::unique_lock lock(mu_);
  auto rto = opts_.retransmitAfter;
  Deadline timerAt = noDeadline;  // when to probe; armed while packets are in flight
  std::uint64_t seenProgress = ackProgress_;
  for (;;) {
    if (stopping_) break;
    // Only stream items at the front join the sender, so stream bytes behind a wire or close item
    // wait for it.
    while (!queue_.empty() && queue_.front().kind == OutItem::Kind::stream) {
      sender_->append(queue_.front().bytes);
      queue_.pop_front();
    }
    const auto now = Clock::now();
    // The reader bumps ackProgress_ when acknowledgements advance; progress restores the base
    // interval and restarts the timer.
    if (ackProgress_ != seenProgress) {
      seenProgress = ackProgress_;
      rto = opts_.retransmitAfter;
      timerAt = now + rto;
    }

    // One step: a packet from the sender (which the channel may swallow), a probe when the
    // timer has run out, a forged packet, or the close.
    std::vector<Bytes> wire;
    bool stepped = true;
    if (auto p = sender_->next()) {
      wire = lossy_ ? lossy_->pass(std::move(*p)) : std::vector<Bytes>{std::move(*p)};
    } else if (sender_->inFlight() && timerAt != noDeadline && now >= timerAt) {
      // Nothing acknowledged for a while: let held packets go and ask where the relay is.
      if (lossy_) wire = lossy_->release();
      Bytes probe = sender_->probe();
      if (lossy_) {
        for (Bytes& b : lossy_->pass(std::move(probe))) wire.push_back(std::move(b));
      } else {
        wire.push_back(std::move(probe));
      }
      rto = std::min(rto * 2, maxRetransmitAfter);
      timerAt = now + rto;
    } else if (!queue_.empty() && queue_.front().kind == OutItem::Kind::wire &&
               sender_->allSent()) {
      // Raw wire bytes go out only once the sender has no new or repeated packet left to send.
      wire.push_back(std::move(queue_.front().bytes));
      queue_.pop_front();
    } else if (!queue_.empty() && queue_.front().kind == OutItem::Kind::close &&
               sender_->allAcked()) {
      queue_.pop_front();
      in_.reset();
      inputClosed_ = true;
      break;
    } else {
      stepped = false;
    }
    // The timer runs only while packets are unacknowledged, and it restarts from the current,
    // possibly doubled, interval.
    if (!sender_->inFlight()) {
      timerAt = noDeadline;
    } else if (timerAt == noDeadline) {
      timerAt = now + rto;
    }

    if (!wire.empty()) {
      writing_ = true;
      lock.unlock();
      Status s = writeOut(wire);
      lock.lock();
      writing_ = false;
      if (s) {
        writeError_ = s;
        break;
      }
      changed_.notify_all();
    }
    if (stepped) continue;
    if (view_.exit) break;  // nobody left to acknowledge anything
    if (timerAt != noDeadline) {
      outbound_.wait_until(lock, timerAt);
    } else {
      // A new item or an acknowledgement notifies outbound_; with the timer armed, the wait also
      // ends at timerAt.
      outbound_.wait(lock);
    }
  }
  writerDone_ = true;
  changed_.notify_all();
}

// ---- inbound ----

void RelayPeer::violationLocked(std::string what) {
  view_.violations.push_back(std::move(what));
}

void RelayPeer::onFrameLocked(Frame f) {
  ++view_.typeCount[f.type];
  view_.lastType = f.type;
  const std::uint32_t id = f.id;
  const std::size_t len = f.payload.size();
  // checks_ is told the sender's sent end before it judges an acknowledgement.
  if (f.type == frameAck && sender_) checks_.sentStream(sender_->sentEnd());
  const host::RelayChecks::Outcome o = f.type == frameData
                                           ? checks_.dataPiece(id, len, true)
                                           : checks_.control(f.type, id, f.payload);
  if (o.breach) violationLocked(o.breach.message());
  switch (f.type) {
    case frameOpen:
      view_.conns[id].opened = true;
      break;
    case frameData: {
      Connection& c = view_.conns[id];
      c.dataIn += len;
      c.pending.insert(c.pending.end(), f.payload.begin(), f.payload.end());
      // With autoCredit, each data frame is credited back at once and recorded like a credit the
      // caller sent.
      if (opts_.autoCredit && len > 0) {
        const Bytes credit = creditPayload(static_cast<std::uint32_t>(len));
        noteOutboundFrameLocked(frameCredit, id, credit);
        enqueueLocked({OutItem::Kind::stream, encodeFrame(frameCredit, id, credit)});
      }
      // Data, credit and acknowledgement frames are kept out of events; the other types end up
      // there for takeEvent.
      return;
    }
    case frameFin:
      view_.conns[id].fin = true;
      break;
    case frameReset:
      view_.conns[id].reset = true;
      break;
    case frameCredit:
      if (len == 4) view_.conns[id].creditIn += host::loadBe32(f.payload.data());
      return;
    case frameAck: {
      if (len != 8) return;
      const std::uint64_t offset = host::loadBe64(f.payload.data());
      // The highest offset is kept, so a late, older acknowledgement does not lower it.
      view_.ackedOffset = std::max(view_.ackedOffset, offset);
      if (sender_) {
        const std::uint64_t before = sender_->acked();
        sender_->onAck(offset);
        // Only acknowledgements that move the sender count as progress for the writer's timer.
        if (sender_->acked() != before) ++ackProgress_;
        outbound_.notify_all();
      }
      return;
    }
    default:
      break;
  }
  view_.events.push_back(std::move(f));
}

void RelayPeer::readerLoop() {
  bool outOpen = true;
  bool errOpen = true;
  bool exited = false;
  Bytes buf(readChunk);
  std::vector<Frame> frames;
  // Runs until stdout and stderr have both ended and the child has been reaped.
  while (outOpen || errOpen || !exited) {
    bool paused;
    {
      std::lock_guard lock(mu_);
      paused = outputPaused_;
      if (outputClosing_ && outOpen) {
        out_.reset();
        outOpen = false;
      }
    }
    pollfd fds[5];
    int n = 0;
    int outAt = -1, errAt = -1, pidAt = -1;
    // The poll set is rebuilt on each pass: stdout is left out while paused, and the pidfd once
    // the exit is seen.
    if (outOpen && !paused) fds[outAt = n++] = {out_.get(), POLLIN, 0};
    if (errOpen) fds[errAt = n++] = {err_.get(), POLLIN, 0};
    if (!exited) fds[pidAt = n++] = {child_.pidfd(), POLLIN, 0};
    const int wakeAt = n;
    fds[n++] = {wake_.get(), POLLIN, 0};
    const int controlAt = n;
    fds[n++] = {control_.get(), POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0 && errno != EINTR) break;
    // A wake ends the loop without marking the output ended.
    if (fds[wakeAt].revents != 0) return;  // stopping; the destructor takes over
    if (fds[controlAt].revents != 0) {
      std::uint64_t drained;
      // Reading the eventfd resets its counter, so poll does not report it again.
      [[maybe_unused]] ssize_t r = ::read(control_.get(), &drained, sizeof drained);
    }

    if (outAt >= 0 && fds[outAt].revents != 0) {
      const ssize_t r = ::read(out_.get(), buf.data(), buf.size());
      if (r > 0) {
        const std::span<const std::uint8_t> got(buf.data(), static_cast<std::size_t>(r));
        frames.clear();
        Status s = parser_.feed(got, frames);
        std::lock_guard lock(mu_);
        view_.stdoutBytes += got.size();
        const std::size_t keep =
            std::min(got.size(), PeerView::prefixLimit -
                                     std::min(PeerView::prefixLimit, view_.stdoutPrefix.size()));
        view_.stdoutPrefix.insert(view_.stdoutPrefix.end(), got.begin(), got.begin() + keep);
        for (Frame& f : frames) onFrameLocked(std::move(f));
        // Only the first parse error is recorded; after it, the parser refuses all later bytes.
        if (s && view_.outputError.empty()) view_.outputError = s.message();
        changed_.notify_all();
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        outOpen = false;  // end of the pipe; on a PTY, EIO once the relay has let go
      }
    }
    if (errAt >= 0 && fds[errAt].revents != 0) {
      const ssize_t r = ::read(err_.get(), buf.data(), buf.size());
      if (r > 0) {
        std::lock_guard lock(mu_);
        view_.stderrText.append(reinterpret_cast<const char*>(buf.data()),
                                static_cast<std::size_t>(r));
        changed_.notify_all();
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        errOpen = false;
      }
    }
    if (pidAt >= 0 && fds[pidAt].revents != 0) {
      if (auto st = child_.tryReap()) {
        exited = true;
        std::lock_guard lock(mu_);
        view_.exit = st;
        changed_.notify_all();
        // outbound_ is notified so the packet writer sees the exit and stops waiting for
        // acknowledgements.
        outbound_.notify_all();
      }
    }
  }
  std::lock_guard lock(mu_);
  view_.outputEnded = true;
  // True when the output ended with part of a frame still buffered.
  view_.endedInsideFrame = parser_.pending() != 0;
  changed_.notify_all();
  outbound_.notify_all();
}

bool RelayPeer::waitUntil(const std::function<bool(const PeerView&)>& pred, Deadline deadline,
                          const std::atomic<bool>* cancel) {
  std::unique_lock lock(mu_);
  auto done = [&] { return pred(view_) || stopping_ || (cancel != nullptr && cancel->load()); };
  waitOn(changed_, lock, deadline, done);
  // The result is pred's own value, so a stop, cancel or deadline without it gives false.
  return pred(view_);
}

std::optional<Frame> RelayPeer::takeEvent(std::uint8_t type, Deadline deadline) {
  std::unique_lock lock(mu_);
  std::optional<Frame> out;
  waitOn(changed_, lock, deadline, [&] {
    auto it = std::find_if(view_.events.begin(), view_.events.end(),
                           [&](const Frame& f) { return type == 0 || f.type == type; });
    if (it == view_.events.end()) return stopping_;
    out = std::move(*it);
    view_.events.erase(it);
    return true;
  });
  // Empty on deadline or stop.
  return out;
}

Bytes RelayPeer::takeData(std::uint32_t id, std::size_t n, Deadline deadline) {
  std::unique_lock lock(mu_);
  waitOn(changed_, lock, deadline, [&] {
    const Connection& c = view_.conns[id];
    // Fewer than n bytes come back when the connection or relay ended, on stop, or at the
    // deadline.
    return c.pending.size() >= n || c.fin || c.reset || view_.outputEnded || stopping_;
  });
  Bytes& p = view_.conns[id].pending;
  const std::size_t k = std::min(n, p.size());
  Bytes out(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(k));
  p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(k));
  return out;
}

RelayPeer::Taken RelayPeer::takeSome(std::uint32_t id, std::size_t max, Deadline deadline,
                                     const std::atomic<bool>* cancel) {
  std::unique_lock lock(mu_);
  auto ready = [&] {
    const Connection& c = view_.conns[id];
    return !c.pending.empty() || c.fin || c.reset || view_.outputEnded || stopping_ ||
           (cancel != nullptr && cancel->load());
  };
  waitOn(changed_, lock, deadline, ready);
  Connection& c = view_.conns[id];
  Taken t;
  const std::size_t k = std::min(max, c.pending.size());
  t.data.assign(c.pending.begin(), c.pending.begin() + static_cast<std::ptrdiff_t>(k));
  c.pending.erase(c.pending.begin(), c.pending.begin() + static_cast<std::ptrdiff_t>(k));
  // Fin is reported only once pending is empty: with 100 KiB pending and max 64 KiB, the first
  // call returns 64 KiB with fin false.
  t.fin = c.fin && c.pending.empty();
  t.reset = c.reset;
  t.ended = view_.outputEnded || stopping_;
  return t;
}

std::optional<ExitStatus> RelayPeer::waitExit(Deadline deadline) {
  std::unique_lock lock(mu_);
  waitOn(changed_, lock, deadline, [&] { return view_.outputEnded || stopping_; });
  // The exit is returned only once the reader has finished, so all output has been read; empty on
  // deadline or stop.
  return view_.outputEnded ? view_.exit : std::nullopt;
}

void RelayPeer::wakeWaiters() {
  std::lock_guard lock(mu_);
  // Lets waiters recheck cancel flags, which change without notifying changed_.
  changed_.notify_all();
}

FaultStats RelayPeer::faultStats() {
  std::lock_guard lock(mu_);
  return lossy_ ? lossy_->stats() : FaultStats{};
}

std::uint64_t RelayPeer::packetsResent() {
  std::lock_guard lock(mu_);
  return sender_ ? sender_->packetsResent() : 0;
}

std::uint64_t RelayPeer::bytesAcked() {
  std::lock_guard lock(mu_);
  return sender_ ? sender_->acked() : 0;
}

}  // namespace ptyrelay::hostpeer
