// Fuzzes the inbound frame dispatcher. After a short header, the fuzz input is the inbound frame
// stream of a tunnel whose connections are real loopback TCP connections with running pumps.
//
// Header, then frames:
//   byte 0   bits 0-1 mode (0 live, 1 busy, 2-3 quiet); bit 2 forward mode (one connection);
//            bit 3 two connections instead of one; bits 4-7 how the stream is cut into pieces
//   byte 1   bit 0 the stream ends with a read error instead of the end of input; bit 1 the end
//            comes together with the last bytes
//   per connection, two bytes: what its client sends before the stream starts, in units of
//            8 bytes (it uses up that much send credit); and in the quiet mode how much data is
//            queued for it by frames placed before the fuzzed ones (see queuedFirst)
//
// Modes:
// - live: the pumps run and the clients read everything. Before each frame is handed out the
//   harness waits until every connection has written and credited all data queued for it, so
//   the state between frames is known exactly.
// - busy: the pumps run and nobody waits for them; between frames the state is held to bounds.
// - quiet: the clients have ended their sending and the tunnel is stopped before the stream
//   starts, so no pump runs: queued data stays queued (the receive window can fill up) and every
//   field is known exactly.
//
// An independent reading of the stream says, frame by frame, what the dispatcher must do. Every
// time the dispatcher starts reading a frame, the previous one has been applied, and the harness
// checks: the connection table; every window within 0..4194304, queued bytes within the window
// (queued + recvAllow <= 4194304); the counters against the model. When the dispatcher returns,
// its result and the bytes it consumed must be the expected ones, a frame that ended it must have
// changed nothing (peerState before and after), the dispatcher must have written no frame, and
// in the live modes each client must have received exactly the data accepted for it.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "fuzz_support.h"
#include "net/socket.h"
#include "tunnel/frame.h"
#include "tunnel/tunnel.h"

namespace ptyrelay::fuzz {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr auto settleLimit = 20s;  // a pump that has not caught up by then is stuck
constexpr std::string_view readFailure = "read /dev/stdin: input/output error";

// --- the relay's output, parsed back into frames ---

struct Written {
  std::int64_t data = 0;    // bytes in frameData
  std::int64_t credit = 0;  // bytes given back in frameCredit
  int opens = 0;
  int fins = 0;
  int resets = 0;
  int others = 0;
};

using WrittenById = std::map<std::uint32_t, Written>;

// A thread-safe writer that takes every write apart into frames: a header write of exactly 9
// bytes, then, for a non-empty payload, one write of exactly the payload.
class FrameSink final : public Writer {
 public:
  Error write(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mu_);
    if (!inPayload_) {
      require(bytes.size() == frameHeaderLen, "a frame starts with one write of its header");
      type_ = bytes[0];
      id_ = loadBe32(bytes.data() + 1);
      length_ = loadBe32(bytes.data() + 5);
      require(length_ <= maxFramePayload, "the relay writes no oversized frame");
      if (length_ == 0) record({});
      inPayload_ = length_ != 0;
    } else {
      require(bytes.size() == length_, "a payload is written whole, with one write");
      inPayload_ = false;
      record(bytes);
    }
    return Error();
  }

  Written of(std::uint32_t id) {
    std::lock_guard lock(mu_);
    return byId_[id];
  }

  std::size_t frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }

  // Waits until `done` holds for what has been written; fails the run when it takes too long.
  void waitUntil(const std::function<bool(WrittenById&)>& done, std::string_view what) {
    std::unique_lock lock(mu_);
    require(cond_.wait_for(lock, settleLimit, [&] { return done(byId_); }), what);
  }

 private:
  void record(std::span<const std::uint8_t> payload) {
    Written& w = byId_[id_];
    switch (type_) {
      case frameOpen:
        ++w.opens;
        break;
      case frameData:
        require(!payload.empty(), "the relay never writes an empty frameData");
        w.data += static_cast<std::int64_t>(payload.size());
        break;
      case frameFin:
        ++w.fins;
        break;
      case frameReset:
        ++w.resets;
        break;
      case frameCredit: {
        require(payload.size() == 4, "a frameCredit carries 4 bytes");
        const std::uint32_t v = loadBe32(payload.data());
        require(v >= 1 && v <= maxFramePayload, "a frameCredit gives back 1 to 65536 bytes");
        w.credit += v;
        break;
      }
      default:
        ++w.others;
        break;
    }
    ++frames_;
    cond_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cond_;
  WrittenById byId_;          // guarded by mu_
  std::size_t frames_ = 0;    // guarded by mu_
  bool inPayload_ = false;    // guarded by mu_; the next write is a payload
  std::uint8_t type_ = 0;     // guarded by mu_; of the frame being written
  std::uint32_t id_ = 0;      // guarded by mu_
  std::uint32_t length_ = 0;  // guarded by mu_
};

// --- the far end of one relayed connection ---

class Client {
 public:
  explicit Client(std::shared_ptr<TcpConn> conn) : conn_(std::move(conn)) {}
  ~Client() {
    // Abortive, so that no connection lingers in TIME_WAIT; it also wakes the reading thread.
    conn_->closeAbortive();
    if (drainer_.joinable()) drainer_.join();
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  TcpConn& conn() { return *conn_; }

  // Reads everything the relay writes to this connection, on a thread of its own.
  void startReading() {
    drainer_ = std::thread([this] { drain(); });
  }

  struct Seen {
    Bytes received;
    bool ended = false;
    bool endedInOrder = false;  // the relay closed its sending side in order, not by a reset
  };

  // Waits until `done` holds for what has been received; fails the run when it takes too long.
  Seen waitUntil(const std::function<bool(const Seen&)>& done, std::string_view what) {
    std::unique_lock lock(mu_);
    require(cond_.wait_for(lock, settleLimit, [&] { return done(seen_); }), what);
    return seen_;
  }

 private:
  void drain() {
    Bytes buf(65536);
    for (;;) {
      const ReadResult r = conn_->read(buf);
      std::lock_guard lock(mu_);
      seen_.received.insert(seen_.received.end(), buf.begin(),
                            buf.begin() + static_cast<std::ptrdiff_t>(r.count));
      if (r.err) {
        seen_.ended = true;
        seen_.endedInOrder = r.err.isEof();
      }
      cond_.notify_all();
      if (r.err) return;
    }
  }

  std::shared_ptr<TcpConn> conn_;
  std::mutex mu_;
  std::condition_variable cond_;
  Seen seen_;  // guarded by mu_
  std::thread drainer_;
};

// One listener for the whole process; every input dials its own connections to it.
TcpListener& listener() {
  static const std::shared_ptr<TcpListener> l = [] {
    auto r = listenTcp(Family::v4, "127.0.0.1", 0);
    require(!r.err, "listening on 127.0.0.1 works");
    return r.value;
  }();
  return *l;
}

// A connected pair: the client end and the relay's end.
std::pair<std::shared_ptr<TcpConn>, std::shared_ptr<TcpConn>> connectPair() {
  auto d = dialTcp(Family::v4, "127.0.0.1", listener().port(), 5s);
  require(!d.err, "dialling the loopback listener works");
  auto a = listener().accept();
  require(!a.err, "accepting the loopback connection works");
  return {std::move(d.value), std::move(a.value)};
}

// --- the inbound stream, read independently ---

struct InFrame {
  std::size_t end;  // offset just past the frame
  std::uint8_t type;
  std::uint32_t id;
  std::span<const std::uint8_t> payload;
};

struct ParsedStream {
  std::vector<InFrame> frames;      // the whole frames, in order
  std::vector<std::size_t> starts;  // where each read of a frame begins: 0 and each frame's end
  // How reading ends after the whole frames.
  std::size_t endConsumed = 0;
  bool endsAtEof = false;
  std::string endMessage;
};

ParsedStream parseStream(std::span<const std::uint8_t> s, bool endIsEof) {
  ParsedStream p;
  std::size_t pos = 0;
  for (;;) {
    p.starts.push_back(pos);
    const std::size_t left = s.size() - pos;
    // Cut short: the plain end at a frame boundary or right after a header, "unexpected EOF"
    // inside a header or a payload; any other read error unchanged, wherever it comes.
    const auto cut = [&](bool clean) {
      p.endConsumed = s.size();
      p.endsAtEof = endIsEof && clean;
      if (!endIsEof) p.endMessage = readFailure;
      if (endIsEof && !clean) p.endMessage = "unexpected EOF";
      return p;
    };
    if (left < frameHeaderLen) return cut(left == 0);
    const std::uint32_t length = loadBe32(s.data() + pos + 5);
    if (length > maxFramePayload) {
      p.endConsumed = pos + frameHeaderLen;
      p.endMessage = "oversized tunnel frame";
      return p;
    }
    if (left - frameHeaderLen < length) return cut(left == frameHeaderLen);
    const std::size_t end = pos + frameHeaderLen + length;
    p.frames.push_back(
        {end, s[pos], loadBe32(s.data() + pos + 1), s.subspan(pos + frameHeaderLen, length)});
    pos = end;
  }
}

// Hands out the stream in pieces and tells the harness whenever the dispatcher starts reading a
// frame, which it does only once it has applied the one before.
class FrameFeed final : public Reader {
 public:
  FrameFeed(std::span<const std::uint8_t> stream, std::span<const std::size_t> starts,
            PieceSizes pieces, Error end, bool endWithLast,
            std::function<void(std::size_t)> atFrameStart)
      : stream_(stream),
        starts_(starts),
        pieces_(pieces),
        end_(std::move(end)),
        endWithLast_(endWithLast),
        atFrameStart_(std::move(atFrameStart)) {}

  ReadResult read(std::span<std::uint8_t> buf) override {
    if (buf.empty()) return {};
    if (next_ < starts_.size() && pos_ == starts_[next_]) atFrameStart_(next_++);
    if (pos_ == stream_.size()) return {0, end_};
    const std::size_t n = pieces_.next(std::min(buf.size(), stream_.size() - pos_));
    std::copy_n(stream_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    if (endWithLast_ && pos_ == stream_.size()) return {n, end_};
    return {n, Error()};
  }

  [[nodiscard]] std::size_t consumed() const { return pos_; }

 private:
  std::span<const std::uint8_t> stream_;
  std::span<const std::size_t> starts_;
  PieceSizes pieces_;
  Error end_;
  bool endWithLast_;
  std::function<void(std::size_t)> atFrameStart_;
  std::size_t pos_ = 0;
  std::size_t next_ = 0;  // index into starts_ of the next frame start
};

// --- the harness ---

enum class Mode { live, busy, quiet };

struct PeerModel {
  std::uint32_t id = 0;
  bool present = true;  // in the table; false once an inbound frameReset has removed it
  std::int64_t allow = windowSize;
  std::int64_t accepted = 0;  // data bytes the dispatcher has taken for it
  bool fin = false;
  Bytes bytes;  // live modes: the data accepted, in order
};

struct Outcome {
  bool ends = false;
  std::string message;  // when it ends: empty for a clean return
};

constexpr std::size_t pieceLimits[] = {0, 1, 2, 5, 9, 64, 4096, 70000};

class Harness {
 public:
  explicit Harness(std::span<const std::uint8_t> data) {
    FuzzInput in(data);
    const std::uint8_t flags = in.byte();
    mode_ = (flags & 3) == 0 ? Mode::live : (flags & 3) == 1 ? Mode::busy : Mode::quiet;
    forward_ = (flags & 4) != 0;
    const std::size_t count = forward_ ? 1 : 1 + ((flags >> 3) & 1);
    pieceChoice_ = flags >> 4;
    const std::uint8_t endChoice = in.byte();
    endIsEof_ = (endChoice & 1) == 0;
    endWithLast_ = (endChoice & 2) != 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::int64_t sendFirst = std::int64_t{in.byte()} * 8;
      const std::uint8_t queueChoice = in.byte();
      PeerModel& p = peers_.emplace_back();
      p.id = static_cast<std::uint32_t>(i + 1);
      p.allow = windowSize - sendFirst;
      sendFirst_.push_back(sendFirst);
      if (mode_ == Mode::quiet) appendDataFrames(p.id, queuedFirst(queueChoice));
    }
    const auto fuzzed = in.rest();
    stream_.insert(stream_.end(), fuzzed.begin(), fuzzed.end());
  }

  void run() {
    tunnel_ = Tunnel::create(sink_, {}, forward_);
    setUp();
    parsed_ = parseStream(stream_, endIsEof_);
    for (const PeerModel& p : peers_) writtenBefore_[p.id] = sink_.of(p.id);
    framesBefore_ = sink_.frames();

    FrameFeed feed(stream_, parsed_.starts,
                   PieceSizes(pieceLimits[pieceChoice_ % std::size(pieceLimits)], pieceChoice_),
                   endIsEof_ ? Error::eof() : Error::make(std::string(readFailure)), endWithLast_,
                   [this](std::size_t k) { atFrameStart(k); });
    const Error result = tunnel_->input(feed);
    afterInput(result, feed.consumed());
    if (mode_ != Mode::quiet) checkDelivered();

    tunnel_->stop();
    tunnel_->waitPumps();
    clients_.clear();
  }

 private:
  // How much data the quiet mode queues before the fuzzed frames: mostly a little; now and then
  // so much that the fuzzed frames can reach the end of the window (8 steps of 512 bytes below
  // it, the largest being the full window).
  static std::int64_t queuedFirst(std::uint8_t choice) {
    constexpr std::uint8_t nearFull = 0xF8;
    if (choice < nearFull) return std::int64_t{choice} * 16;
    return windowSize - std::int64_t{0xFF - choice} * 512;
  }

  // Data frames for `id` carrying `bytes` in all, placed before the fuzzed frames.
  void appendDataFrames(std::uint32_t id, std::int64_t bytes) {
    while (bytes > 0) {
      const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(bytes, maxFramePayload));
      std::uint8_t header[frameHeaderLen];
      encodeFrameHeader(header, frameData, id, n);
      stream_.insert(stream_.end(), header, header + frameHeaderLen);
      stream_.resize(stream_.size() + n, static_cast<std::uint8_t>(id));
      bytes -= n;
    }
  }

  void setUp() {
    for (std::size_t i = 0; i < peers_.size(); ++i) {
      auto [client, relayEnd] = connectPair();
      clients_.push_back(std::make_unique<Client>(std::move(client)));
      tunnel_->accepted(std::move(relayEnd));
    }
    std::vector<std::uint32_t> ids;
    for (const PeerModel& p : peers_) ids.push_back(p.id);
    require(tunnel_->peerIds() == ids, "connections get ids 1, 2, 3 ... in order");

    // Each client's first bytes use up that much of its connection's send credit.
    for (std::size_t i = 0; i < peers_.size(); ++i) {
      const Bytes first(static_cast<std::size_t>(sendFirst_[i]),
                        static_cast<std::uint8_t>(0xA0 + i));
      require(!clients_[i]->conn().writeAll(first), "the client can send");
      if (mode_ == Mode::quiet) {
        require(!clients_[i]->conn().closeWrite(), "the client can end its sending");
      }
    }
    sink_.waitUntil(
        [&](WrittenById& w) {
          for (std::size_t i = 0; i < peers_.size(); ++i) {
            const Written& c = w[peers_[i].id];
            if (c.data != sendFirst_[i]) return false;
            if (mode_ == Mode::quiet && c.fins != 1) return false;
          }
          return true;
        },
        "the reader pumps relay the clients' first bytes");
    if (mode_ == Mode::quiet) {
      // The reader pumps have ended at the clients' end of data; stopping ends the writer pumps
      // while every connection stays in the table.
      tunnel_->stop();
      tunnel_->waitPumps();
    } else {
      for (auto& c : clients_) c->startReading();
    }
  }

  PeerModel* present(std::uint32_t id) {
    for (PeerModel& p : peers_) {
      if (p.id == id && p.present) return &p;
    }
    return nullptr;
  }

  // Applies f to the model as the dispatcher must. `wentOn` settles a data frame whose fate the
  // busy mode cannot know (the writer pump may have handed credit back in the meantime).
  Outcome apply(const InFrame& f, bool wentOn) {
    const Outcome overflow{true, "receive window overflow"};
    if (f.type == frameExit && f.id == 0 && f.payload.empty()) return {true, ""};
    PeerModel* p = present(f.id);
    if (p == nullptr) return {};
    switch (f.type) {
      case frameData: {
        const auto len = static_cast<std::int64_t>(f.payload.size());
        if (p->fin) return overflow;
        bool fits = true;  // live: all data has been written and credited, the window is whole
        if (mode_ == Mode::quiet) fits = len <= windowSize - p->accepted;
        if (mode_ == Mode::busy) {
          fits = wentOn || len <= windowSize - p->accepted + creditAtStart_[p->id];
        }
        if (!fits) return overflow;
        p->accepted += len;
        if (mode_ != Mode::quiet)
          p->bytes.insert(p->bytes.end(), f.payload.begin(), f.payload.end());
        return {};
      }
      case frameFin:
        if (!f.payload.empty()) return {true, "bad fin"};
        if (p->fin) return overflow;
        p->fin = true;
        return {};
      case frameReset:
        if (!f.payload.empty()) return {true, "bad reset"};
        p->present = false;
        if (forward_) return {true, ""};
        return {};
      case frameCredit: {
        if (f.payload.size() != 4) return {true, "bad credit"};
        const std::int64_t v = loadBe32(f.payload.data());
        if (v == 0 || p->allow + v > windowSize) return {true, "credit overflow"};
        p->allow += v;
        return {};
      }
      default:
        return {true, "unknown tunnel frame"};
    }
  }

  // Live mode: waits until every connection in the table has written and credited all the data
  // accepted for it.
  void settle() {
    sink_.waitUntil(
        [&](WrittenById& w) {
          for (const PeerModel& p : peers_) {
            if (p.present && w[p.id].credit != p.accepted) return false;
          }
          return true;
        },
        "the writer pumps write and credit everything queued");
  }

  std::map<std::uint32_t, PeerState> states() {
    std::map<std::uint32_t, PeerState> out;
    for (std::uint32_t id : tunnel_->peerIds()) {
      const std::optional<PeerState> s = tunnel_->peerState(id);
      require(s.has_value(), "a listed connection has a state");
      out.emplace(id, *s);
    }
    return out;
  }

  // The tunnel's state against the model.
  void check() {
    std::map<std::uint32_t, std::int64_t> credited;
    for (const PeerModel& p : peers_) credited[p.id] = sink_.of(p.id).credit;
    const auto now = states();
    std::vector<std::uint32_t> ids;
    for (const PeerModel& p : peers_) {
      if (p.present) ids.push_back(p.id);
    }
    require(now.size() == ids.size() && tunnel_->peerCount() == ids.size(),
            "the table holds exactly the connections not reset");
    for (const PeerModel& p : peers_) {
      require(credited[p.id] <= p.accepted, "no credit is given for bytes never received");
      if (!p.present) continue;
      const auto it = now.find(p.id);
      require(it != now.end(), "a connection not reset stays in the table");
      const PeerState& s = it->second;
      require(s.allow >= 0 && s.allow <= windowSize, "allow stays within 0..4194304");
      require(s.recvAllow >= 0 && s.recvAllow <= windowSize, "recvAllow stays within 0..4194304");
      require(s.queued <= static_cast<std::size_t>(windowSize), "at most 4194304 bytes queued");
      require(static_cast<std::int64_t>(s.queued) + s.recvAllow <= windowSize,
              "queued bytes and the receive window add up to at most 4194304");
      require(s.allow == p.allow, "allow is the initial credit, less what was sent, plus credits");
      require(s.finReceived == p.fin, "finReceived is set by the first valid frameFin");
      require(s.writeEnded == false || s.finReceived, "the write side ends only after a fin");
      switch (mode_) {
        case Mode::quiet:
          require(s.recvAllow == windowSize - p.accepted, "recvAllow is lowered by data");
          require(s.queued == static_cast<std::size_t>(p.accepted), "accepted data is queued");
          require(s.closed && s.readEnded && !s.writeEnded, "a stopped connection stays as it was");
          break;
        case Mode::live:
          require(s.recvAllow == windowSize && s.queued == 0,
                  "credited data no longer counts against the window");
          require(!s.closed && !s.readEnded, "a live connection stays open");
          break;
        case Mode::busy:
          require(s.recvAllow >= windowSize - p.accepted + credited[p.id],
                  "recvAllow is at least what the credits given back account for");
          require(static_cast<std::int64_t>(s.queued) <= p.accepted - credited[p.id],
                  "credited bytes have left the queue");
          require(!s.closed && !s.readEnded, "a live connection stays open");
          break;
      }
    }
  }

  // Called when the dispatcher starts reading frame k; frames before it have been applied.
  void atFrameStart(std::size_t k) {
    if (k > 0) {
      const Outcome o = apply(parsed_.frames[k - 1], true);
      require(!o.ends, "the dispatcher goes on only after a frame that does not end it");
    }
    applied_ = k;
    if (mode_ == Mode::live) settle();
    check();
    before_ = states();
    for (const PeerModel& p : peers_) creditAtStart_[p.id] = sink_.of(p.id).credit;
  }

  // A frame that ended the dispatcher has changed nothing (the pumps may have gone on with
  // what was queued before it, which only empties the queue and widens the window).
  void checkUnchanged() {
    const auto after = states();
    require(after.size() == before_.size(), "a frame that ends the dispatcher removes nothing");
    for (const auto& [id, b] : before_) {
      const auto it = after.find(id);
      require(it != after.end(), "a frame that ends the dispatcher removes nothing");
      const PeerState& a = it->second;
      require(a.allow == b.allow && a.finReceived == b.finReceived && a.closed == b.closed &&
                  a.readEnded == b.readEnded,
              "a frame that ends the dispatcher leaves the connection as it was");
      if (mode_ == Mode::busy) {
        require(a.queued <= b.queued && a.recvAllow >= b.recvAllow,
                "a frame that ends the dispatcher queues nothing and charges no window");
      } else {
        require(a.queued == b.queued && a.recvAllow == b.recvAllow,
                "a frame that ends the dispatcher queues nothing and charges no window");
      }
      if (mode_ == Mode::quiet) require(a.writeEnded == b.writeEnded, "nothing else changes");
    }
  }

  void afterInput(const Error& result, std::size_t consumed) {
    bool endsAtEof = false;
    std::string message;
    std::size_t expectConsumed = 0;
    const bool endedAtFrame = applied_ < parsed_.frames.size();
    if (endedAtFrame) {
      const InFrame& f = parsed_.frames[applied_];
      const Outcome o = apply(f, false);
      require(o.ends, "the dispatcher ends only at a frame that ends it, or the end of input");
      message = o.message;
      expectConsumed = f.end;
    } else {
      endsAtEof = parsed_.endsAtEof;
      message = parsed_.endMessage;
      expectConsumed = parsed_.endConsumed;
    }
    if (endsAtEof) {
      require(result.isEof(), "the end of input is handed back as the end of input");
    } else if (message.empty()) {
      require(result.ok(), "a frameExit, or a reset in forward mode, ends without error");
    } else {
      require(result.message() == message, "the dispatcher ends with the expected message");
    }
    require(consumed == expectConsumed, "the dispatcher reads nothing past where it ends");
    if (showOutcomes()) {
      std::fprintf(stderr, "dispatch: %zu frames applied, ended with \"%s\" after %zu bytes\n",
                   applied_, result.message().c_str(), consumed);
    }

    if (mode_ == Mode::live) settle();
    check();
    if (!message.empty() || endsAtEof) checkUnchanged();

    // The dispatcher writes no frame; in the live modes only the writer pumps' credits appear.
    if (mode_ == Mode::quiet) {
      require(sink_.frames() == framesBefore_, "a stopped tunnel's dispatcher writes nothing");
    }
    for (const PeerModel& p : peers_) {
      const Written before = writtenBefore_[p.id];
      const Written now = sink_.of(p.id);
      require(now.opens == before.opens && now.data == before.data && now.fins == before.fins &&
                  now.others == before.others,
              "the dispatcher writes no frame");
      require(now.resets == before.resets, "no frameReset is written in reply to one");
    }
  }

  // Live modes: every client has received exactly the data accepted for it.
  void checkDelivered() {
    settle();
    for (std::size_t i = 0; i < peers_.size(); ++i) {
      const PeerModel& p = peers_[i];
      Client& c = *clients_[i];
      if (p.present) {
        const Client::Seen seen = c.waitUntil(
            [&](const Client::Seen& s) {
              return s.ended || (s.received.size() >= p.bytes.size() && !p.fin);
            },
            "the client receives the data queued for it");
        require(seen.received == p.bytes, "the client receives exactly the data, in order");
        require(seen.ended == p.fin, "a connection's sending side is closed after a fin only");
        require(!seen.ended || seen.endedInOrder,
                "after a fin the relay closes its sending side in order");
      } else {
        const Client::Seen seen = c.waitUntil([](const Client::Seen& s) { return s.ended; },
                                              "a reset connection ends at the client");
        require(seen.received.size() <= p.bytes.size() &&
                    std::equal(seen.received.begin(), seen.received.end(), p.bytes.begin()),
                "a reset connection received a prefix of its data");
        if (!p.fin) require(!seen.endedInOrder, "a reset connection is reset, not closed");
      }
    }
  }

  Mode mode_ = Mode::live;
  bool forward_ = false;
  std::uint8_t pieceChoice_ = 0;
  bool endIsEof_ = true;
  bool endWithLast_ = false;
  std::vector<PeerModel> peers_;
  std::vector<std::int64_t> sendFirst_;
  Bytes stream_;
  ParsedStream parsed_;

  FrameSink sink_;
  std::shared_ptr<Tunnel> tunnel_;
  std::vector<std::unique_ptr<Client>> clients_;

  std::size_t applied_ = 0;                    // frames the dispatcher has applied and gone on from
  std::map<std::uint32_t, PeerState> before_;  // states when the current frame started
  std::map<std::uint32_t, std::int64_t> creditAtStart_;
  std::map<std::uint32_t, Written> writtenBefore_;
  std::size_t framesBefore_ = 0;
};

std::size_t entriesIn(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Descriptors and threads must not pile up from one input to the next. A few pump threads may
// still be on their way out when an input ends, hence the slack.
void checkNoLeaks() {
  static std::size_t runs = 0;
  static std::size_t fds = 0;
  static std::size_t threads = 0;
  constexpr std::size_t warmUp = 32;
  constexpr std::size_t every = 64;
  constexpr std::size_t slack = 32;
  ++runs;
  if (runs == warmUp) {
    fds = entriesIn("/proc/self/fd");
    threads = entriesIn("/proc/self/task");
  } else if (runs > warmUp && runs % every == 0) {
    require(entriesIn("/proc/self/fd") <= fds + slack, "no descriptors leak across inputs");
    require(entriesIn("/proc/self/task") <= threads + slack, "no threads leak across inputs");
  }
}

}  // namespace
}  // namespace ptyrelay::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    ptyrelay::fuzz::Harness h({data, size});
    h.run();
  }
  ptyrelay::fuzz::checkNoLeaks();
  return 0;
}
