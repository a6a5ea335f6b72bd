// The parts of the benchmark driver that decide whether a run counts: the pattern check, the
// cutting of the frame stream into packets, and the host side against a scripted relay that
// misbehaves. A broken relay must fail a run, never make it look fast. (The frame codec and the
// packet format are the host library's, tested in tests/hostlib.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "host.h"
#include "host/core/bytes.h"
#include "host/sys/channel.h"
#include "host/wire/frame.h"
#include "host/wire/packet.h"
#include "pattern.h"
#include "report.h"

namespace ptyrelay::bench {
namespace {

using host::Frame;
using host::frameAck;
using host::frameCredit;
using host::frameData;
using host::frameExit;
using host::frameFin;
using host::frameHello;
using host::frameOpen;
using host::frameReset;
using host::loadBe32;
using host::loadBe64;
using host::maxFramePayload;
using host::maxPacketPayload;
using host::storeBe32;
using host::storeBe64;

// n <= Pattern::maxRun bytes of stream `seed` from offset `from`.
Bytes patternBytes(std::uint32_t seed, std::uint64_t from, std::size_t n) {
  const std::uint8_t* p = Pattern::get().at(seed, from);
  return Bytes(p, p + n);
}

// The first n bytes of stream `seed`, any length.
Bytes streamBytes(std::uint32_t seed, std::size_t n) {
  Bytes out;
  for (std::size_t at = 0; at < n; at += Pattern::maxRun) {
    Bytes more = patternBytes(seed, at, std::min(Pattern::maxRun, n - at));
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

// --- pattern check ---

struct CheckCase {
  const char* name;
  void (*damage)(Bytes&);
  const char* error;  // nullptr: the stream verifies
};

TEST(StreamCheck, AcceptsTheStreamInAnyPiecesAndCatchesEveryDamage) {
  const std::uint32_t seed = seedGuestToHost(3);
  const std::size_t n = 3 * Pattern::maxRun + 777;  // crosses the contiguous run and the period
  const CheckCase cases[] = {
      {"intact", [](Bytes&) {}, nullptr},
      {"flipped bit", [](Bytes& b) { b[2'000'000] ^= 0x10; }, "wrong byte at offset 2000000"},
      {"dropped byte", [](Bytes& b) { b.erase(b.begin() + 5000); }, "wrong byte at offset 5000"},
      {"repeated chunk",
       [](Bytes& b) {
         b.insert(b.begin() + 65536, b.begin(), b.begin() + 10);
         b.resize(b.size() - 10);
       },
       "wrong byte at offset 65536"},
      {"other stream", [](Bytes& b) { b = streamBytes(seedHostToGuest(3), b.size()); },
       "wrong byte at offset"},
      {"extra byte", [](Bytes& b) { b.push_back(b.back()); }, "arrived"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stream = streamBytes(seed, n);
    c.damage(stream);
    StreamCheck check(seed, n);
    Status err;
    // Uneven pieces, so that damage falls inside a piece as well as at its edge.
    std::size_t size = 1;
    for (std::size_t at = 0; at < stream.size() && !err;) {
      const std::size_t piece = std::min(size, stream.size() - at);
      err = check.feed(std::span(stream.data() + at, piece));
      at += piece;
      size = size > 500'000 ? 1 : size * 3 + 1;
    }
    if (c.error == nullptr) {
      EXPECT_TRUE(err.ok()) << err.message();
      EXPECT_TRUE(check.complete());
    } else {
      ASSERT_FALSE(err.ok());
      EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
    }
  }
}

TEST(StreamCheck, IsIncompleteUntilTheLastByteAndStaysFailed) {
  StreamCheck check(7, 100);
  Bytes b = patternBytes(7, 0, 100);
  ASSERT_TRUE(check.feed(std::span(b).first(99)).ok());
  EXPECT_FALSE(check.complete());
  b[99] ^= 1;
  EXPECT_FALSE(check.feed(std::span(b).subspan(99)).ok());
  EXPECT_FALSE(check.feed({}).ok());  // a failed stream never verifies again
}

// --- statistics ---

TEST(Samples, RatiosArePairedWithinEachRepetition) {
  Samples s;
  // The machine slows down between repetitions; within each, a is twice as fast as b.
  for (double load : {1.0, 4.0, 0.5, 8.0, 2.0}) {
    s.add("a", 200 / load);
    s.add("b", 100 / load);
  }
  const Stat r = s.ratio("a", "b");
  EXPECT_EQ(r.count, 5);
  EXPECT_DOUBLE_EQ(r.median, 2.0);
  EXPECT_DOUBLE_EQ(r.min, 2.0);
  EXPECT_DOUBLE_EQ(r.max, 2.0);
  const Stat a = s.stat("a");
  EXPECT_DOUBLE_EQ(a.median, 100.0);
  EXPECT_DOUBLE_EQ(a.min, 25.0);
  EXPECT_DOUBLE_EQ(a.max, 400.0);
  // Without one sample per repetition on both sides, the medians are compared.
  s.add("c", 30);
  s.add("c", 10);
  EXPECT_DOUBLE_EQ(s.ratio("c", "b").median, 20.0 / 50.0);
  EXPECT_EQ(s.ratio("a", "missing").count, 0);
}

// --- report ---

// The line of `md` that starts with `start`, or "" when there is none.
std::string lineStartingWith(const std::string& md, const std::string& start) {
  for (std::size_t at = 0; at < md.size();) {
    std::size_t end = md.find('\n', at);
    if (end == std::string::npos) end = md.size();
    if (md.compare(at, start.size(), start) == 0) return md.substr(at, end - at);
    at = end + 1;
  }
  return {};
}

TEST(Report, SetsEach128ConnectionScenarioAgainstOneConnectionOfTheSameDirections) {
  // Two repetitions at different loads; within each, 128 connections cost a fixed factor more
  // per GB than one connection moving the same direction(s). Every scenario has figures and a
  // factor of its own, so that a row or a target that reads another scenario's figures shows.
  struct Figures {
    const char* dir;
    double one;     // one connection's CPU s/GB while moving, at load 1
    double factor;  // 128 connections / one connection
  };
  const Figures figures[] = {{"g2h", 1.0, 1.1}, {"h2g", 1.5, 1.2}, {"both", 2.0, 1.4}};
  Samples s;
  for (const double load : {1.0, 3.0}) {
    for (const char* ch : {"pipe", "pty"}) {
      const double chFactor = std::string_view(ch) == "pty" ? 2.0 : 1.0;
      for (const Figures& f : figures) {
        const std::string many = std::string("many_") + f.dir;
        s.add(key(f.dir, ch, "relay", "cpu"), 2 * f.one * load);
        s.add(key(many, ch, "relay", "cpu"), 5 * f.one * load);
        s.add(key(f.dir, ch, "relay", "xfercpu"), f.one * load);
        s.add(key(many, ch, "relay", "xfercpu"), f.factor * chFactor * f.one * load);
        s.add(key(f.dir, ch, "relay", "restcpu_ms"), 10 * load);
        s.add(key(many, ch, "relay", "restcpu_ms"), 80 * load);
      }
    }
  }
  const std::string md = markdown(s, ReportInfo{});
  EXPECT_EQ(lineStartingWith(md, "| both ways at once | pipe | 20.00 "),
            "| both ways at once | pipe | 20.00 (10.00–30.00) | 8.00 (4.00–12.00) | "
            "2.50× (2.50–2.50) | 5.60 (2.80–8.40) | 4.00 (2.00–6.00) | 1.40× (1.40–1.40) | "
            "160 (80–240); 20 (10–30) |")
      << md;
  const std::string target =
      "| relay CPU/GB at 128 connections ≤ 1.15× one connection's (while moving): ";
  const std::pair<const char*, const char*> expected[] = {
      {"guest → host over pipe", "yes | 1.10×"},
      {"host → guest over pipe", "**no** | 1.20×"},
      {"both ways at once over pipe", "**no** | 1.40×"},
      {"guest → host over pty", "**no** | 2.20×"},
  };
  for (const auto& [which, verdict] : expected) {
    SCOPED_TRACE(which);
    const std::string line = lineStartingWith(md, target + which + " |");
    ASSERT_FALSE(line.empty()) << md;
    EXPECT_EQ(line.compare(target.size() + std::strlen(which) + 3, std::strlen(verdict), verdict),
              0)
        << line;
  }
}

// --- packets ---

// The decoder and checksum of the receiving side, written out independently of the encoder.
Bytes cobsDecodeRef(const Bytes& in) {
  Bytes out;
  std::size_t i = 0;
  while (i < in.size()) {
    const std::size_t code = in[i];
    EXPECT_NE(code, 0u);
    EXPECT_LE(i + code, in.size());
    out.insert(out.end(), in.begin() + i + 1, in.begin() + i + code);
    i += code;
    if (code != 0xff && i < in.size()) out.push_back(0);
  }
  return out;
}

std::uint32_t crc32Ref(std::span<const std::uint8_t> b) {
  std::uint32_t c = 0xffffffffu;
  for (std::uint8_t x : b) {
    c ^= x;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

struct Packet {
  std::uint64_t offset;
  Bytes payload;
};

// Splits the encoded stream at its zeros and checks every packet.
std::vector<Packet> decodePackets(const Bytes& stream) {
  std::vector<Packet> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    if (stream[i] != 0) continue;
    const Bytes dec = cobsDecodeRef(Bytes(stream.begin() + start, stream.begin() + i));
    start = i + 1;
    EXPECT_GE(dec.size(), 16u);
    if (dec.size() < 16) continue;
    EXPECT_EQ(std::memcmp(dec.data(), "JVQM", 4), 0);
    EXPECT_EQ(loadBe32(dec.data() + dec.size() - 4),
              crc32Ref(std::span(dec).first(dec.size() - 4)));
    out.push_back({loadBe64(dec.data() + 4), Bytes(dec.begin() + 12, dec.end() - 4)});
  }
  EXPECT_EQ(start, stream.size()) << "the stream ends inside a packet";
  return out;
}

TEST(PacketCutter, CutsTheStreamIntoFullPacketsAtContiguousOffsets) {
  PacketCutter w;
  const Bytes stream = patternBytes(4, 0, 3 * maxPacketPayload + 1000);
  w.append(std::span(stream).first(100));
  w.append(std::span(stream).subspan(100));
  EXPECT_EQ(w.packetEnds().size(), 3u);
  EXPECT_EQ(w.offset(), stream.size());
  w.flush();
  w.flush();  // nothing staged: no empty packet
  const std::vector<Packet> packets = decodePackets(w.output());
  ASSERT_EQ(packets.size(), 4u);
  Bytes joined;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].offset, joined.size());
    EXPECT_EQ(packets[i].payload.size(), i < 3 ? maxPacketPayload : 1000u);
    joined.insert(joined.end(), packets[i].payload.begin(), packets[i].payload.end());
    EXPECT_EQ(w.packetEnds()[i], joined.size());
  }
  EXPECT_EQ(joined, stream);
}

// --- the host side against a scripted relay ---

class ScriptedRelay : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(host::pipePair(relayOut_, hostIn_).ok());
    ASSERT_TRUE(host::pipePair(hostOut_, relayIn_).ok());
  }
  void TearDown() override {
    host_.reset();
    for (UniqueFd* fd : {&relayOut_, &hostIn_, &hostOut_, &relayIn_}) fd->reset();
  }
  void start(bool packets) {
    host_ = std::make_unique<Host>(relayOut_.get(), relayIn_.get(), packets);
    host_->start();
  }
  void send(std::uint8_t type, std::uint32_t id, const Bytes& payload = {}) {
    ASSERT_TRUE(writeAll(hostIn_.get(), host::encodeFrame(type, id, payload), "test").ok());
  }
  void sendData(std::uint32_t id, std::uint32_t seed, std::uint64_t from, std::size_t n) {
    send(frameData, id, patternBytes(seed, from, n));
  }
  // The relay's side ends its output: the host's reader sees the end.
  void endOutput() { hostIn_.reset(); }
  // Reads one frame that the host wrote (raw frame mode).
  Frame readFrame() {
    FrameHeader h;
    EXPECT_TRUE(readExact(hostOut_.get(), h, "test").ok());
    Frame f{h[0], loadBe32(h.data() + 1), Bytes(loadBe32(h.data() + 5))};
    EXPECT_TRUE(readExact(hostOut_.get(), f.payload, "test").ok());
    return f;
  }
  // Whatever the host has written so far, without waiting.
  Bytes drain() {
    Bytes all;
    const int fl = ::fcntl(hostOut_.get(), F_GETFL);
    ::fcntl(hostOut_.get(), F_SETFL, fl | O_NONBLOCK);
    std::uint8_t buf[65536];
    for (;;) {
      ssize_t n = ::read(hostOut_.get(), buf, sizeof buf);
      if (n <= 0) break;
      all.insert(all.end(), buf, buf + n);
    }
    ::fcntl(hostOut_.get(), F_SETFL, fl);
    return all;
  }

  // The relay's output, which the host reads, and its input, which the host writes.
  UniqueFd relayOut_;  // the host's end
  UniqueFd hostIn_;    // the scripted relay writes here
  UniqueFd hostOut_;   // the scripted relay reads here
  UniqueFd relayIn_;   // the host's end
  std::unique_ptr<Host> host_;
};

struct Misbehaviour {
  const char* name;
  void (*act)(ScriptedRelay&, std::uint32_t seed);
  const char* error;
};

TEST_F(ScriptedRelay, AnyWrongDataFailsTheRun) {
  const std::uint32_t seed = seedGuestToHost(0);
  const Misbehaviour cases[] = {
      {"corrupt byte",
       [](ScriptedRelay& t, std::uint32_t s) {
         Bytes b = patternBytes(s, 0, 1000);
         b[500] ^= 0xff;
         t.send(frameData, 1, b);
       },
       "wrong byte at offset 500"},
      {"fin before the last byte",
       [](ScriptedRelay& t, std::uint32_t s) {
         t.sendData(1, s, 0, 1000);
         t.send(frameFin, 1);
       },
       "fin after 1000 of 100000 bytes"},
      {"more bytes than the client sent",
       [](ScriptedRelay& t, std::uint32_t s) {
         t.sendData(1, s, 0, 60000);
         t.sendData(1, s, 60000, 40001);
       },
       "100001 bytes arrived"},
      {"credit the host never used",
       [](ScriptedRelay& t, std::uint32_t) {
         t.send(frameCredit, 1, {0, 0, 0, 1});
       },
       "credit beyond the window"},
      {"unknown frame type", [](ScriptedRelay& t, std::uint32_t) { t.send(9, 1); }, "unknown type"},
      {"reset", [](ScriptedRelay& t, std::uint32_t) { t.send(frameReset, 1); },
       "reset connection 1"},
      {"data for an unknown connection",
       [](ScriptedRelay& t, std::uint32_t s) { t.sendData(2, s, 0, 10); }, "no plan"},
      {"output cut inside a frame",
       [](ScriptedRelay& t, std::uint32_t s) {
         Bytes b = host::encodeFrame(frameData, 1, patternBytes(s, 0, 100));
         b.resize(50);
         ASSERT_TRUE(writeAll(t.hostIn_.get(), b, "test").ok());
         t.endOutput();
       },
       "inside a frame"},
  };
  for (const Misbehaviour& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    start(false);
    send(frameHello, 0);
    host_->expect({.rxSeed = seed, .rxBytes = 100000});
    send(frameOpen, 1);
    ASSERT_TRUE(host_->waitOpen().ok());
    c.act(*this, seed);
    const Status err = host_->waitRxDone(1);
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
    endOutput();
    drain();
    host_.reset();
  }
}

TEST_F(ScriptedRelay, ReceivesCheckedDataAndReturnsCreditForIt) {
  const std::uint32_t seed = seedGuestToHost(5);
  const std::uint64_t n = 3 << 20;
  start(false);
  send(frameHello, 0);
  host_->expect({.rxSeed = seed, .rxBytes = n});
  send(frameOpen, 4);
  for (std::uint64_t at = 0; at < n; at += 65536) sendData(4, seed, at, 65536);
  send(frameFin, 4);
  ASSERT_TRUE(host_->waitRxDone(4).ok());
  host_->sendExit();
  // Like a relay, read everything up to the exit frame, then end the output.
  std::uint64_t credited = 0;
  for (;;) {
    const Frame f = readFrame();
    if (f.type == frameExit) break;
    ASSERT_EQ(f.type, frameCredit);
    ASSERT_EQ(f.id, 4u);
    credited += loadBe32(f.payload.data());
  }
  endOutput();
  ASSERT_TRUE(host_->finish().ok());
  EXPECT_LE(credited, n);
  EXPECT_GE(credited, n - (256 << 10));  // all but less than one batch has been handed back
}

TEST_F(ScriptedRelay, SendsOnlyWithinTheCreditItWasGiven) {
  const std::uint32_t seed = seedHostToGuest(0);
  const std::uint64_t n = 6 << 20;
  start(false);
  send(frameHello, 0);
  host_->expect({.txSeed = seed, .txBytes = n});
  send(frameOpen, 1);
  ASSERT_TRUE(host_->waitOpen().ok());
  host_->go();
  StreamCheck check(seed, n);
  std::int64_t allowed = windowSize;
  for (;;) {
    const Frame f = readFrame();
    if (f.type == frameFin) break;
    ASSERT_EQ(f.type, frameData);
    ASSERT_EQ(f.id, 1u);
    ASSERT_LE(f.payload.size(), maxFramePayload);
    allowed -= static_cast<std::int64_t>(f.payload.size());
    ASSERT_GE(allowed, 0) << "the host sent beyond its credit";
    ASSERT_TRUE(check.feed(f.payload).ok());
    if (allowed == 0) {
      // The window is used up: hand back a mebibyte, as a relay's writer pump would.
      Bytes credit(4);
      storeBe32(credit.data(), 1 << 20);
      send(frameCredit, 1, credit);
      allowed += 1 << 20;
    }
  }
  EXPECT_TRUE(check.complete());
  endOutput();
  EXPECT_TRUE(host_->finish().ok());
}

TEST_F(ScriptedRelay, EchoesWhatArrives) {
  start(false);
  send(frameHello, 0);
  host_->expect({.echo = true});
  send(frameOpen, 3);
  const Bytes msg = patternBytes(1, 0, 64);
  send(frameData, 3, msg);
  Frame credit = readFrame();
  Frame back = readFrame();
  if (credit.type == frameData) std::swap(credit, back);
  EXPECT_EQ(back.type, frameData);
  EXPECT_EQ(back.id, 3u);
  EXPECT_EQ(back.payload, msg);
  EXPECT_EQ(credit.type, frameCredit);
  EXPECT_EQ(loadBe32(credit.payload.data()), 64u);
  endOutput();
  EXPECT_TRUE(host_->finish().ok());
}

TEST_F(ScriptedRelay, PacketsCarryTheFrameStreamAndEveryAckIsChecked) {
  const std::uint32_t seed = seedHostToGuest(1);
  const std::uint64_t n = 200000;
  for (const bool duplicateAck : {false, true}) {
    SCOPED_TRACE(duplicateAck ? "an ack repeated" : "acks in order");
    TearDown();
    SetUp();
    start(true);
    send(frameHello, 0);
    host_->expect({.txSeed = seed, .txBytes = n});
    send(frameOpen, 1);
    ASSERT_TRUE(host_->waitOpen().ok());
    host_->go();
    // Read packets until the frame stream they carry holds the fin.
    Bytes encoded;
    Bytes stream;  // the frame stream the packets carry
    std::vector<std::uint64_t> ends;
    std::vector<Frame> frames;
    host::FrameParser parser;
    while (frames.empty() || frames.back().type != frameFin) {
      std::uint8_t b;
      ASSERT_TRUE(readExact(hostOut_.get(), std::span(&b, 1), "test").ok());
      encoded.push_back(b);
      if (b != 0) continue;
      const std::vector<Packet> ps = decodePackets(encoded);
      encoded.clear();
      ASSERT_EQ(ps.size(), 1u);
      ASSERT_EQ(ps[0].offset, stream.size());
      stream.insert(stream.end(), ps[0].payload.begin(), ps[0].payload.end());
      ends.push_back(stream.size());
      ASSERT_TRUE(parser.feed(ps[0].payload, frames).ok());
    }
    StreamCheck check(seed, n);
    for (const Frame& f : frames) {
      if (f.type == frameData) {
        ASSERT_TRUE(check.feed(f.payload).ok());
      }
    }
    EXPECT_TRUE(check.complete());
    for (std::uint64_t e : ends) {
      Bytes ack(8);
      storeBe64(ack.data(), e);
      send(frameAck, 0, ack);
      if (duplicateAck) send(frameAck, 0, ack);
    }
    endOutput();
    const Status err = host_->finish();
    if (duplicateAck) {
      ASSERT_FALSE(err.ok());
      EXPECT_NE(err.message().find("a packet was lost"), std::string::npos) << err.message();
    } else {
      EXPECT_TRUE(err.ok()) << err.message();
    }
    host_.reset();
  }
}

}  // namespace
}  // namespace ptyrelay::bench
