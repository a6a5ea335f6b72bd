#include "host/relay/session.h"

#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include "host/core/bytes.h"
#include "host/core/text.h"

namespace ptyrelay::host {

namespace {

constexpr std::size_t channelReadSize = 256 << 10;   // bytes per read of the relay's frames
constexpr std::size_t outboxHighWater = 1 << 20;     // bytes waiting for the channel: stop reading
constexpr std::size_t maxGatherBytes = 1 << 20;      // bytes handed to one write of the channel
constexpr std::size_t maxGatherBuffers = 256;        // buffers in one gathered write (< IOV_MAX)
constexpr std::size_t socketWriteBytes = 256 << 10;  // bytes handed to one socket write
constexpr std::size_t packetPayload = 16 << 10;      // bytes of frame stream per packet
constexpr std::size_t consolePacketPayload = 512;    // the same on a console line
// Unacknowledged bytes in flight: 64 packets, well inside the 256 the relay remembers, so a
// resent packet always meets its original in the relay's history.
constexpr std::size_t packetsInFlight = 64;
constexpr std::size_t packetWindow = 1 << 20;
constexpr std::size_t preHelloKept = 512;  // bytes of the skipped text kept for the message
constexpr std::chrono::milliseconds maxRetransmitAfter{1000};
constexpr std::chrono::milliseconds killGrace{2000};
constexpr std::chrono::milliseconds consoleExitGrace{1000};
constexpr std::chrono::seconds drainLimit{60};  // for a client to take the relay's last bytes
// After a failed write, for the channel's end to show whether the relay ended on purpose.
constexpr std::chrono::seconds outputBrokenLimit{2};

}  // namespace

// One relayed connection: a socket on the host and its id in the relay.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Session> session, std::uint32_t id)
      : s_(session), id_(id), socket_(session->io_), started_(Clock::now()) {}

  [[nodiscard]] std::uint32_t id() const { return id_; }

  void attach(asio::ip::tcp::socket socket) {
    socket_ = std::move(socket);
    attached_ = true;
    asio::error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    readMore();
    writeMore();
  }

  // A piece of a data frame from the relay, already checked.
  void onData(std::span<const std::uint8_t> piece, bool last) {
    if (!piece.empty()) {
      // The front chunk is not grown while a write has it.
      if (downQ_.empty() || (writing_ && downQ_.size() == 1) ||
          downQ_.back().size() + piece.size() > socketWriteBytes) {
        downQ_.emplace_back();
        downQ_.back().reserve(std::max(piece.size(), maxFramePayload));
      }
      downQ_.back().insert(downQ_.back().end(), piece.begin(), piece.end());
    }
    if (last) writeMore();
  }

  void onFin() {
    finReceived_ = true;
    writeMore();
  }

  void onReset() { end(true, "reset by the relay"); }

  void onCredit(std::uint32_t count) {
    sendCredit_ += count;
    readMore();
  }

  void refuse(const std::string& why) {
    if (auto s = s_.lock()) s->sendControl(frameReset, id_);
    end(true, why);
  }

  // The session is ending: cut the connection.
  void abort() { end(true, "cut: the relay session ended"); }

  // Room in the outbox again.
  void resume() {
    waiting_ = false;
    readMore();
  }

  [[nodiscard]] bool done() const { return done_; }

 private:
  void readMore() {
    if (!attached_ || done_ || upEnded_ || reading_ || sendCredit_ <= 0) return;
    auto s = s_.lock();
    if (!s) return;
    if (s->outboxFull()) {
      if (!waiting_) {
        waiting_ = true;
        s->wantRoom(shared_from_this());
      }
      return;
    }
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::int64_t>(sendCredit_, static_cast<std::int64_t>(maxFramePayload)));
    readBuf_.resize(frameHeaderLen + n);
    reading_ = true;
    socket_.async_read_some(asio::buffer(readBuf_.data() + frameHeaderLen, n),
                            [self = shared_from_this()](asio::error_code ec, std::size_t got) {
                              self->reading_ = false;
                              auto s = self->s_.lock();
                              if (self->done_ || !s) return;
                              if (got > 0) {
                                self->sendCredit_ -= static_cast<std::int64_t>(got);
                                self->down_ += got;
                                s->traffic_.down += got;
                                self->readBuf_.resize(frameHeaderLen + got);
                                s->sendData(self->id_, std::move(self->readBuf_));
                                self->readBuf_ = Bytes();
                              }
                              if (ec == asio::error::eof) {
                                self->upEnded_ = true;
                                s->sendControl(frameFin, self->id_);
                                self->maybeDone();
                                return;
                              }
                              if (ec) {
                                self->targetFailed("read", ec);
                                return;
                              }
                              self->readMore();
                            });
  }

  void writeMore() {
    if (!attached_ || done_ || writing_) return;
    if (downQ_.empty()) {
      if (finReceived_ && !shutDown_) {
        shutDown_ = true;
        asio::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        maybeDone();
      }
      return;
    }
    writing_ = true;
    asio::async_write(socket_, asio::buffer(downQ_.front()),
                      [self = shared_from_this()](asio::error_code ec, std::size_t n) {
                        self->writing_ = false;
                        auto s = self->s_.lock();
                        if (self->done_ || !s) return;
                        if (ec) {
                          self->targetFailed("write", ec);
                          return;
                        }
                        self->downQ_.pop_front();
                        self->up_ += n;
                        // The bytes are with the socket: the relay may send as many again.
                        s->sendCredit(self->id_, static_cast<std::uint32_t>(n));
                        self->writeMore();
                      });
  }

  void targetFailed(const char* op, const asio::error_code& ec) {
    if (auto s = s_.lock()) s->sendControl(frameReset, id_);
    end(true, std::string("target ") + op + " failed: " + lowerFirst(ec.message()));
  }

  void maybeDone() {
    if (upEnded_ && shutDown_) end(false, "fin");
  }

  // Closes the socket (abortively: the peer sees a reset, not a clean end) and leaves the table.
  void end(bool abortive, std::string how) {
    if (done_) return;
    done_ = true;
    asio::error_code ignored;
    if (socket_.is_open()) {
      if (abortive) socket_.set_option(asio::socket_base::linger(true, 0), ignored);
      socket_.close(ignored);
    }
    downQ_.clear();
    if (auto s = s_.lock()) s->connectionDone(*this, std::move(how));
  }

 public:
  // The session owns its connections; a handler that runs after it has gone does nothing.
  std::weak_ptr<Session> s_;
  const std::uint32_t id_;
  asio::ip::tcp::socket socket_;
  const Clock::time_point started_;
  bool attached_ = false;
  bool done_ = false;
  // Toward the relay (the socket's bytes as data frames).
  std::int64_t sendCredit_ = windowSize;  // bytes the relay will still take
  bool reading_ = false;
  bool waiting_ = false;  // listed for room in the outbox
  bool upEnded_ = false;  // fin sent
  Bytes readBuf_;
  // From the relay (its data frames written to the socket).
  std::deque<Bytes> downQ_;
  bool writing_ = false;
  bool finReceived_ = false;
  bool shutDown_ = false;
  std::uint64_t up_ = 0;    // bytes written to the socket (guest to host)
  std::uint64_t down_ = 0;  // bytes read from the socket (host to guest)
};

// The decoder's handler.
class Session::Dispatch final : public FrameHandler {
 public:
  explicit Dispatch(Session& s) : s_(s) {}
  Status onData(std::uint32_t id, std::span<const std::uint8_t> piece, bool last) override {
    return s_.onFrameData(id, piece, last);
  }
  Status onControl(std::uint8_t type, std::uint32_t id,
                   std::span<const std::uint8_t> payload) override {
    return s_.onFrameControl(type, id, payload);
  }

 private:
  Session& s_;
};

Session::Session(asio::io_context& io, std::unique_ptr<Channel> channel, SessionOptions options,
                 Hooks hooks)
    : io_(io),
      channel_(std::move(channel)),
      opts_(std::move(options)),
      hooks_(std::move(hooks)),
      readBuf_(channelReadSize),
      helloTimer_(io),
      dispatch_(std::make_unique<Dispatch>(*this)),
      checks_({opts_.packets, opts_.forward}),
      retransmit_(io),
      rto_(opts_.retransmitAfter),
      exitTimer_(io),
      outputTimer_(io) {
  // A console line may hold little more than a kilobyte and drop the rest: packets that always
  // fit through it, however small its buffer.
  if (opts_.packets) {
    const std::size_t payload = opts_.console ? consolePacketPayload : packetPayload;
    sender_.emplace(payload, std::min(packetWindow, packetsInFlight * payload));
  }
}

Session::~Session() = default;

void Session::start(Bytes initial) {
  if (opts_.assumeStarted) {
    // The relay said hello before we came: it is quiet at a frame boundary unless a connection
    // is open, so the stream can be taken up here.
    helloSeen_ = true;
    (void)checks_.control(frameHello, 0, {});
    if (hooks_.hello) hooks_.hello();
  } else {
    helloTimer_.expires_after(opts_.helloTimeout);
    helloTimer_.async_wait([self = shared_from_this()](asio::error_code ec) {
      if (ec || self->helloSeen_ || self->ended_) return;
      std::string why = "no hello from the relay within " +
                        formatSeconds(self->opts_.helloTimeout) + " (" +
                        (self->preHelloBytes_ == 0
                             ? std::string("the channel stayed silent")
                             : std::to_string(self->preHelloBytes_) + " bytes seen, the last: \"" +
                                   escapeBytes(self->preHello_) + "\"") +
                        ")";
      if (self->opts_.explainNoHello) {
        const std::string reading = self->opts_.explainNoHello(self->preHello_);
        if (!reading.empty()) why += ": " + reading;
      }
      self->finish(Status::fail(why));
    });
  }
  if (!initial.empty()) onBytes(initial);
  if (!ended_) read();
}

// ---- inbound ----

void Session::read() {
  channel_->input().async_read_some(
      asio::buffer(readBuf_), [self = shared_from_this()](asio::error_code ec, std::size_t n) {
        if (self->ended_) return;
        if (n > 0) self->onBytes(std::span(self->readBuf_.data(), n));
        if (self->ended_) return;
        if (ec) {
          // A PTY whose other side has gone reads EIO, not the end of the stream.
          const bool end =
              ec == asio::error::eof || (self->channel_->isTerminal() && ec.value() == EIO);
          self->channelEnded(
              end ? Status() : Status::fail("read from the channel: " + lowerFirst(ec.message())));
          return;
        }
        self->read();
      });
}

void Session::onBytes(std::span<const std::uint8_t> bytes) {
  if (!helloSeen_) {
    scanForHello(bytes);
    return;
  }
  if (Status s = decoder_.feed(bytes, *dispatch_)) {
    if (exiting_ && opts_.console) {
      // The relay has ended and the guest's shell speaks again (its prompt): the end we asked.
      finish(Status());
      return;
    }
    finish(Status::fail("relay broke the protocol: " + s.message()));
  }
}

void Session::scanForHello(std::span<const std::uint8_t> bytes) {
  // The hello may straddle reads: look in what is kept of the earlier bytes and the new ones.
  const std::size_t keptBefore = preHello_.size();
  preHello_.insert(preHello_.end(), bytes.begin(), bytes.end());
  auto it = std::search(preHello_.begin(), preHello_.end(), helloBytes.begin(), helloBytes.end());
  if (it == preHello_.end()) {
    preHelloBytes_ += bytes.size();
    if (preHelloBytes_ > opts_.helloScanLimit) {
      finish(Status::fail(
          "no hello from the relay in the first " + std::to_string(opts_.helloScanLimit) +
          " bytes; the last: \"" +
          escapeBytes(std::span(preHello_).last(std::min(preHello_.size(), preHelloKept))) + "\""));
      return;
    }
    // Keep enough to find a hello cut by the next read, and to show what came.
    const std::size_t keep = std::max(preHelloKept, frameHeaderLen - 1);
    if (preHello_.size() > keep) {
      preHello_.erase(preHello_.begin(), preHello_.end() - static_cast<std::ptrdiff_t>(keep));
    }
    return;
  }
  const std::size_t helloAt = static_cast<std::size_t>(it - preHello_.begin());
  const std::size_t helloEnd = helloAt + frameHeaderLen;
  const std::size_t restFrom = helloEnd - keptBefore;  // index into bytes
  // A client the relay accepted in the moment before it wrote its hello has its open frame
  // written first: open frames right before the hello are the relay's, and come after it here.
  std::vector<std::uint32_t> earlyOpens;
  for (std::size_t at = helloAt; at >= frameHeaderLen; at -= frameHeaderLen) {
    const std::uint8_t* h = preHello_.data() + at - frameHeaderLen;
    const std::uint32_t id = loadBe32(h + 1);
    if (h[0] != frameOpen || id == 0 || loadBe32(h + 5) != 0) break;
    earlyOpens.insert(earlyOpens.begin(), id);
  }
  helloSeen_ = true;
  (void)checks_.control(frameHello, 0, {});
  helloTimer_.cancel();
  preHello_.clear();
  if (hooks_.hello) hooks_.hello();
  for (std::uint32_t id : earlyOpens) {
    if (ended_) return;
    if (Status st = onFrameControl(frameOpen, id, {})) {
      finish(Status::fail("relay broke the protocol: " + st.message()));
    }
  }
  if (ended_) return;
  if (restFrom < bytes.size()) onBytes(bytes.subspan(restFrom));
}

Status Session::onFrameData(std::uint32_t id, std::span<const std::uint8_t> piece, bool last) {
  const RelayChecks::Outcome o = checks_.dataPiece(id, piece.size(), last);
  if (o.breach || o.verdict == RelayChecks::Verdict::drop) return o.breach;
  traffic_.up += piece.size();
  const std::shared_ptr<Connection> c = conns_.at(id);  // held: the call may end it
  c->onData(piece, last);
  return {};
}

Status Session::onFrameControl(std::uint8_t type, std::uint32_t id,
                               std::span<const std::uint8_t> payload) {
  if (type == frameAck && sender_) checks_.sentStream(sender_->sentEnd());
  const RelayChecks::Outcome o = checks_.control(type, id, payload);
  if (o.breach || o.verdict == RelayChecks::Verdict::drop) return o.breach;
  switch (type) {
    case frameExit:
      exitReceived_ = true;
      return {};
    case frameAck: {
      const std::uint64_t before = sender_->acked();
      sender_->onAck(checks_.ackedOffset());
      // Progress: losses are over, and the next one is looked for promptly again.
      if (sender_->acked() > before) rto_ = opts_.retransmitAfter;
      if (exiting_ && opts_.console && sender_->allAcked()) {
        finish(Status());  // the exit frame has arrived: the relay is ending
        return {};
      }
      pump();
      roomMade();
      return {};
    }
    case frameOpen: {
      auto c = std::make_shared<Connection>(shared_from_this(), id);
      conns_.emplace(id, c);
      ++traffic_.opened;
      ++traffic_.open;
      if (hooks_.open) hooks_.open(id);
      return {};
    }
    default:
      break;
  }
  std::shared_ptr<Connection> c = conns_.at(id);
  switch (type) {
    case frameFin:
      c->onFin();
      break;
    case frameReset:
      c->onReset();
      break;
    case frameCredit:
      c->onCredit(loadBe32(payload.data()));
      break;
    default:
      break;
  }
  return {};
}

// ---- connections ----

void Session::attach(std::uint32_t id, asio::ip::tcp::socket socket) {
  auto it = conns_.find(id);
  if (it == conns_.end()) {
    // Reset by the relay while the dial was under way: the target gets a reset too.
    asio::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
    return;
  }
  const std::shared_ptr<Connection> c = it->second;  // held: the call may end it
  c->attach(std::move(socket));
}

void Session::refuse(std::uint32_t id, const std::string& why) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  std::shared_ptr<Connection> c = it->second;
  c->refuse(why);
}

void Session::connectionDone(Connection& c, std::string how) {
  ConnEnd e;
  e.id = c.id_;
  e.up = c.up_;
  e.down = c.down_;
  e.lasted = Clock::now() - c.started_;
  e.how = std::move(how);
  checks_.forget(c.id_);
  // The caller is the connection itself: it lives on in the handler that called.
  conns_.erase(c.id_);
  --traffic_.open;
  if (hooks_.connEnded) hooks_.connEnded(e);
  if (draining_ && conns_.empty()) finish(Status());
}

// ---- outbound ----

void Session::sendControl(std::uint8_t type, std::uint32_t id,
                          std::span<const std::uint8_t> payload) {
  Bytes f;
  f.reserve(frameHeaderLen + payload.size());
  appendFrame(f, type, id, payload);
  enqueue(std::move(f));
}

void Session::sendCredit(std::uint32_t id, std::uint32_t count) {
  checks_.sentCredit(id, count);
  Bytes f;
  f.reserve(frameHeaderLen + 4);
  appendCredit(f, id, count);
  enqueue(std::move(f));
}

void Session::sendData(std::uint32_t id, Bytes frame) {
  checks_.sentData(id, frame.size() - frameHeaderLen);
  const FrameHeader h =
      frameHeader(frameData, id, static_cast<std::uint32_t>(frame.size() - frameHeaderLen));
  std::copy(h.begin(), h.end(), frame.begin());
  enqueue(std::move(frame));
}

void Session::enqueue(Bytes bytes) {
  if (ended_ || draining_ || outputBroken_) return;  // nothing more can reach the relay
  if (sender_) {
    sender_->append(bytes);
  } else {
    outboxBytes_ += bytes.size();
    outbox_.push_back(std::move(bytes));
  }
  pump();
}

bool Session::outboxFull() const {
  if (sender_) return sender_->appended() - sender_->acked() >= 2 * packetWindow;
  return outboxBytes_ >= outboxHighWater;
}

void Session::wantRoom(const std::shared_ptr<Connection>& c) {
  waitingForRoom_.push_back(c);
}

void Session::roomMade() {
  while (!waitingForRoom_.empty() && !outboxFull()) {
    std::shared_ptr<Connection> c = waitingForRoom_.front().lock();
    waitingForRoom_.pop_front();
    if (c && !c->done()) c->resume();
  }
}

void Session::pump() {
  if (writeBusy_ || ended_ || draining_ || outputBroken_ || !helloSeen_) return;
  if (sender_) {
    pumpPackets();
    return;
  }
  if (outbox_.empty()) return;
  writing_.clear();
  gather_.clear();
  std::size_t bytes = 0;
  while (!outbox_.empty() && gather_.size() < maxGatherBuffers && bytes < maxGatherBytes) {
    writing_.push_back(std::move(outbox_.front()));
    outbox_.pop_front();
    bytes += writing_.back().size();
    gather_.push_back(asio::buffer(writing_.back()));
  }
  writeBusy_ = true;
  asio::async_write(
      channel_->output(), gather_, [self = shared_from_this()](asio::error_code ec, std::size_t n) {
        self->writeBusy_ = false;
        self->outboxBytes_ -= n;
        self->writing_.clear();
        if (self->ended_) return;
        if (ec) {
          self->outputFailed(ec);
          return;
        }
        self->pump();
        self->roomMade();
      });
}

void Session::pumpPackets() {
  wire_.clear();
  if (probeDue_) {
    probeDue_ = false;
    const Bytes probe = sender_->probe();
    wire_.insert(wire_.end(), probe.begin(), probe.end());
  }
  while (wire_.size() < maxGatherBytes) {
    std::optional<Bytes> p = sender_->next();
    if (!p) break;
    wire_.insert(wire_.end(), p->begin(), p->end());
  }
  traffic_.resends = sender_->packetsResent();
  if (wire_.empty()) return;
  writeBusy_ = true;
  asio::async_write(
      channel_->output(), asio::buffer(wire_),
      [self = shared_from_this()](asio::error_code ec, std::size_t) {
        self->writeBusy_ = false;
        if (self->ended_) return;
        if (ec) {
          self->outputFailed(ec);
          return;
        }
        self->armRetransmit();
        self->pump();
      });
}

void Session::armRetransmit() {
  if (retransmitArmed_ || !sender_->inFlight()) return;
  retransmitArmed_ = true;
  ackedAtArm_ = sender_->acked();
  retransmit_.expires_after(rto_);
  retransmit_.async_wait([self = shared_from_this()](asio::error_code ec) {
    self->retransmitArmed_ = false;
    if (ec || self->ended_) return;
    if (self->sender_->acked() == self->ackedAtArm_ && self->sender_->inFlight()) {
      // No progress for a while: ask where the relay is; its answer rewinds the sender.
      self->rto_ = std::min(self->rto_ * 2, maxRetransmitAfter);
      self->probeDue_ = true;
      self->pump();
    }
    self->armRetransmit();
  });
}

// ---- ending ----

void Session::exit(std::chrono::milliseconds grace) {
  if (ended_ || exiting_) return;
  exiting_ = true;
  if (!helloSeen_) {
    finish(Status());
    return;
  }
  sendControl(frameExit, 0);
  // A console stays open after the relay ends (its shell takes the terminal back), so the
  // relay's end cannot be seen there: a moment for the exit frame to go is all it needs, and
  // with packets its acknowledgement (a lost exit frame would leave the relay running).
  helloTimer_.expires_after(!opts_.console ? grace : sender_ ? grace : consoleExitGrace);
  helloTimer_.async_wait([self = shared_from_this()](asio::error_code ec) {
    if (ec || self->ended_) return;
    self->finish(Status());
  });
}

void Session::outputFailed(const asio::error_code& ec) {
  if (ended_ || outputBroken_) return;
  outputBroken_ = true;
  outputError_ = "write to the channel: " + lowerFirst(ec.message());
  outbox_.clear();
  outboxBytes_ = 0;
  channel_->closeOutput();
  // The relay may have ended on purpose (its exit frame, or ours) with its last frames still
  // unread here: read on to the end of the channel and judge there, within a bound.
  outputTimer_.expires_after(outputBrokenLimit);
  outputTimer_.async_wait([self = shared_from_this()](asio::error_code e) {
    if (e || self->ended_ || self->draining_) return;
    self->explainExit_ = true;
    self->finish(Status::fail(self->outputError_));
  });
}

void Session::channelEnded(Status why) {
  if (ended_ || draining_) return;
  // After the relay's exit frame its end closes the channel, and a write may find it closed
  // before the read sees the end: either way the end is the one the relay announced.
  if (exitReceived_ || exiting_) {
    if (exitReceived_ && !conns_.empty()) {
      // The relay has finished with its connection, but bytes of it may still wait here for a
      // slow client: they go out before the end, within a bound.
      draining_ = true;
      helloTimer_.expires_after(drainLimit);
      helloTimer_.async_wait([self = shared_from_this()](asio::error_code ec) {
        if (!ec) self->finish(Status());
      });
      return;
    }
    finish(Status());
    return;
  }
  std::string text;
  if (outputBroken_ && !why) {
    text = outputError_;
  } else if (why) {
    text = why.message();
  } else if (!helloSeen_) {
    text = "the channel ended before the relay's hello";
    if (preHelloBytes_ > 0) {
      text += " (the last bytes: \"" + escapeBytes(preHello_) + "\")";
    }
  } else {
    text = "the channel ended while the relay was running";
  }
  explainExit_ = true;
  finish(Status::fail(text));
}

void Session::finish(Status why) {
  if (ended_) return;
  ended_ = true;
  endStatus_ = std::move(why);
  helloTimer_.cancel();
  retransmit_.cancel();
  outputTimer_.cancel();
  // Connections still open are cut: their peers must not take a cut stream for a whole one.
  std::vector<std::shared_ptr<Connection>> open;
  for (auto& [id, c] : conns_) open.push_back(c);
  for (auto& c : open) c->abort();
  conns_.clear();
  waitingForRoom_.clear();
  channel_->close();
  channel_->onExit([self = shared_from_this()] { self->report(); });
  if (channel_->exited()) return;
  if (endStatus_ && !explainExit_) {
    // A broken protocol or no hello: the command has nothing more to say.
    channel_->terminate(killGrace);
    return;
  }
  // The relay is ending by itself (its input is closed, or it said so): let it, for its status.
  exitTimer_.expires_after(killGrace);
  exitTimer_.async_wait([self = shared_from_this()](asio::error_code ec) {
    if (!ec) self->channel_->terminate(killGrace);
  });
}

void Session::report() {
  if (reported_) return;
  reported_ = true;
  Status result = endStatus_;
  if (result && explainExit_) {
    const std::string exitText = channel_->describeExit();
    if (!exitText.empty()) result = Status::fail(result.message() + "; " + exitText);
  }
  exitTimer_.cancel();
  auto ended = std::move(hooks_.ended);
  hooks_ = Hooks{};
  if (ended) ended(result);
}

}  // namespace ptyrelay::host
