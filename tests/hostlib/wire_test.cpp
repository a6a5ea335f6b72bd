// The host library's frame codec, COBS encoder, packet format and packet sender: checked against
// the relay's own decoders and against references written out here and in tests/support, so
// that everything built on the library (the host peer, the tool, the benchmark) stands on known
// ground.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "host/core/bytes.h"
#include "host/wire/frame.h"
#include "host/wire/packet.h"
#include "packet/cobs.h"
#include "packet/packet_format.h"
#include "support/packet_builder.h"

namespace ptyrelay::hostlib {
namespace {

using host::Bytes;
using host::cobsEncode;
using host::cobsEncodeTo;
using host::encodeFrame;
using host::encodePacket;
using host::Frame;
using host::frameAck;
using host::frameCredit;
using host::frameData;
using host::frameExit;
using host::frameFin;
using host::frameHeader;
using host::FrameHeader;
using host::frameHello;
using host::frameOpen;
using host::maxFramePayload;
using host::packetLayout;
using host::PacketSender;
using host::Status;

Bytes bytesOf(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

Bytes randomBytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(n);
  for (std::uint8_t& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

Bytes withZeroEvery(std::size_t n, std::size_t every) {
  Bytes out = randomBytes(n, 7);
  for (std::size_t i = 0; i < n; ++i) {
    if (out[i] == 0) out[i] = 1;
    if (i % every == every - 1) out[i] = 0;
  }
  return out;
}

// ---- COBS ----

TEST(HostCobs, KnownEncodings) {
  const struct {
    Bytes in;
    Bytes out;
  } cases[] = {
      {{}, {0x01}},
      {{0x00}, {0x01, 0x01}},
      {{0x00, 0x00}, {0x01, 0x01, 0x01}},
      {{0x11, 0x22, 0x00, 0x33}, {0x03, 0x11, 0x22, 0x02, 0x33}},
      {{0x11, 0x00, 0x00, 0x00}, {0x02, 0x11, 0x01, 0x01, 0x01}},
  };
  for (const auto& c : cases) EXPECT_EQ(cobsEncode(c.in), c.out);
  // A full block implies no zero, so data that ends with one needs no closing block: 0xFF and
  // the 254 data bytes. One more byte opens a second block.
  const Bytes full(254, 0x42);
  Bytes expect(255, 0x42);
  expect.front() = 0xFF;
  EXPECT_EQ(cobsEncode(full), expect);
  Bytes expectLonger = expect;
  expectLonger.insert(expectLonger.end(), {0x02, 0x42});
  EXPECT_EQ(cobsEncode(Bytes(255, 0x42)), expectLonger);
}

TEST(HostCobs, RoundTripsThroughTheRelayDecoder) {
  const std::vector<Bytes> cases = {
      {},
      Bytes(1, 0),
      {0x11, 0x22, 0, 0x33},
      Bytes(253, 0x7F),
      Bytes(254, 0x7F),
      Bytes(255, 0x7F),
      Bytes(508, 0x43),
      Bytes(254 * 3, 0x01),
      withZeroEvery(1000, 254),
      withZeroEvery(1000, 255),
      withZeroEvery(1000, 3),
      randomBytes(70000, 3),
  };
  for (const Bytes& data : cases) {
    SCOPED_TRACE("length " + std::to_string(data.size()));
    const Bytes encoded = cobsEncode(data);
    EXPECT_EQ(std::count(encoded.begin(), encoded.end(), 0), 0);
    EXPECT_LE(encoded.size(), data.size() + data.size() / 254 + 1);
    if (data.empty()) continue;  // the relay never decodes an empty packet
    auto r = cobsDecode(encoded);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.bytes, data);
  }
}

TEST(HostCobs, EncodeToAppendsAfterWhatIsThere) {
  Bytes out = {0xAA, 0x00};
  cobsEncodeTo(Bytes{0x11, 0x00}, out);
  cobsEncodeTo(Bytes(300, 0x22), out);
  Bytes want = {0xAA, 0x00, 0x02, 0x11, 0x01};
  const Bytes second = cobsEncode(Bytes(300, 0x22));
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(out, want);
}

// ---- packets ----

// magic | offset (BE64) | payload | CRC-32 (BE32), spelt out byte by byte with the bitwise CRC.
Bytes referenceLayout(std::uint64_t offset, std::span<const std::uint8_t> payload) {
  Bytes out = {'J', 'V', 'Q', 'M'};
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(offset >> shift));
  out.insert(out.end(), payload.begin(), payload.end());
  const std::uint32_t crc = ptyrelay::testing::referenceCrc32(out);
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(crc >> shift));
  return out;
}

TEST(HostPacket, LayoutMatchesTheReferenceAndPassesTheRelayChecks) {
  for (std::size_t len :
       {std::size_t{0}, std::size_t{1}, std::size_t{300}, host::maxPacketPayload}) {
    SCOPED_TRACE("payload " + std::to_string(len));
    const Bytes payload = randomBytes(len, len + 1);
    const std::uint64_t offset = 0x0102030405060708ull + len;
    EXPECT_EQ(packetLayout(offset, payload), referenceLayout(offset, payload));
    const Bytes wire = encodePacket(offset, payload);
    ASSERT_EQ(wire.back(), 0);
    EXPECT_EQ(std::count(wire.begin(), wire.end(), 0), 1);
    EXPECT_LE(wire.size(), maxPacketBytes);
    auto p = parsePacket(std::span(wire).first(wire.size() - 1));
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->isProbe(), len == 0);
    if (len != 0) {
      EXPECT_EQ(p->offset(), offset);
    }
    EXPECT_TRUE(
        std::equal(p->payload().begin(), p->payload().end(), payload.begin(), payload.end()));
  }
  EXPECT_EQ(host::encodeProbe(), encodePacket(0, {}));
}

TEST(HostPacket, CrcIsZlibsStoredBigEndian) {
  // CRC-32 of "123456789" is 0xCBF43926; here it covers magic and offset too, so check the
  // stored value against the bitwise reference and its byte order by hand.
  const Bytes layout = packetLayout(0, bytesOf("123456789"));
  const std::uint32_t crc =
      ptyrelay::testing::referenceCrc32(std::span(layout).first(layout.size() - 4));
  const std::size_t at = layout.size() - 4;
  EXPECT_EQ(layout[at], crc >> 24);
  EXPECT_EQ(layout[at + 3], crc & 0xFF);
  EXPECT_EQ(ptyrelay::testing::referenceCrc32(bytesOf("123456789")), 0xCBF43926u);
}

// ---- frames ----

// Collects what a FrameDecoder hands out, joining the pieces of each data frame.
class Recorder final : public host::FrameHandler {
 public:
  std::vector<Frame> frames;
  Status onData(std::uint32_t id, std::span<const std::uint8_t> piece, bool last) override {
    if (!open_) frames.push_back({frameData, id, {}});
    frames.back().payload.insert(frames.back().payload.end(), piece.begin(), piece.end());
    open_ = !last;
    return {};
  }
  Status onControl(std::uint8_t type, std::uint32_t id,
                   std::span<const std::uint8_t> payload) override {
    frames.push_back({type, id, Bytes(payload.begin(), payload.end())});
    return {};
  }

 private:
  bool open_ = false;
};

void expectFrames(const std::vector<Frame>& got, const std::vector<Frame>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].type, want[i].type) << "frame " << i;
    EXPECT_EQ(got[i].id, want[i].id) << "frame " << i;
    EXPECT_EQ(got[i].payload, want[i].payload) << "frame " << i;
  }
}

TEST(HostFrames, EncodingIsBigEndianHeaderThenPayload) {
  EXPECT_EQ(encodeFrame(frameData, 1, bytesOf("abc")),
            (Bytes{0x03, 0, 0, 0, 1, 0, 0, 0, 3, 'a', 'b', 'c'}));
  EXPECT_EQ(frameHeader(frameCredit, 0x01020304, 0x0A0B0C0D),
            (FrameHeader{0x06, 0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B, 0x0C, 0x0D}));
  EXPECT_EQ(host::creditPayload(65536), (Bytes{0x00, 0x01, 0x00, 0x00}));
  Bytes credit;
  host::appendCredit(credit, 9, 65536);
  EXPECT_EQ(credit, encodeFrame(frameCredit, 9, host::creditPayload(65536)));
}

TEST(HostFrames, TheDecoderFindsTheSameFramesWhereverTheStreamIsCut) {
  const std::vector<Frame> want = {{frameHello, 0, {}},
                                   {frameOpen, 7, {}},
                                   {frameData, 7, randomBytes(300, 1)},
                                   {frameCredit, 7, {0, 1, 0, 0}},
                                   {frameData, 7, {}},
                                   {frameData, 9, randomBytes(maxFramePayload, 2)},
                                   {frameAck, 0, {0, 0, 0, 0, 0, 0, 0, 1}},
                                   {frameFin, 7, {}}};
  Bytes stream;
  for (const Frame& f : want) host::appendFrame(stream, f.type, f.id, f.payload);
  // Every single cut point near the frame edges.
  for (std::size_t cut = 0; cut <= 400; ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    Recorder r;
    host::FrameDecoder d;
    ASSERT_TRUE(d.feed(std::span(stream).first(cut), r).ok());
    EXPECT_EQ(d.atBoundary(), d.pending() == 0);
    ASSERT_TRUE(d.feed(std::span(stream).subspan(cut), r).ok());
    ASSERT_TRUE(d.atBoundary());
    expectFrames(r.frames, want);
  }
  // Byte by byte, through the decoder and through the whole-frame parser.
  Recorder r;
  host::FrameDecoder d;
  host::FrameParser parser;
  std::vector<Frame> parsed;
  for (std::uint8_t b : stream) {
    ASSERT_TRUE(d.feed(std::span(&b, 1), r).ok());
    ASSERT_TRUE(parser.feed(std::span(&b, 1), parsed).ok());
  }
  expectFrames(r.frames, want);
  expectFrames(parsed, want);
  EXPECT_EQ(parser.pending(), 0u);
}

TEST(HostFrames, OversizedLengthsBreakTheStreamForGood) {
  const struct {
    const char* name;
    FrameHeader header;
  } cases[] = {
      {"data over the payload limit", frameHeader(frameData, 1, maxFramePayload + 1)},
      {"credit longer than any control payload", frameHeader(frameCredit, 1, 9)},
      {"length near 4 GiB", frameHeader(frameExit, 0, 0xFFFFFFFF)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    host::FrameDecoder d;
    EXPECT_FALSE(d.feed(c.header, r).ok());
    // No later input makes it find frames again: there is no way to find the next one.
    EXPECT_FALSE(d.feed(encodeFrame(frameExit, 0), r).ok());
    EXPECT_TRUE(r.frames.empty());
    host::FrameParser parser;
    std::vector<Frame> frames;
    EXPECT_FALSE(parser.feed(c.header, frames).ok());
    EXPECT_FALSE(parser.feed(encodeFrame(frameExit, 0), frames).ok());
    EXPECT_TRUE(frames.empty());
  }
}

TEST(HostFrames, AHandlerErrorComesBackAsItIs) {
  class Refuser final : public host::FrameHandler {
   public:
    Status onData(std::uint32_t, std::span<const std::uint8_t>, bool) override {
      return Status::fail("no data here");
    }
    Status onControl(std::uint8_t, std::uint32_t, std::span<const std::uint8_t>) override {
      return {};
    }
  } refuser;
  host::FrameDecoder d;
  Bytes stream = encodeFrame(frameHello, 0);
  host::appendFrame(stream, frameData, 3, bytesOf("x"));
  const Status s = d.feed(stream, refuser);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "no data here");
}

// ---- the packet sender ----

// Decodes a wire packet back to (offset, payload) with the relay's checks; ~0 for a probe or a
// packet the relay would refuse.
std::pair<std::uint64_t, Bytes> unpack(const Bytes& wire) {
  auto p = parsePacket(std::span(wire).first(wire.size() - 1));
  if (!p) return {~0ull, {}};
  return {p->isProbe() ? ~0ull : p->offset(), Bytes(p->payload().begin(), p->payload().end())};
}

TEST(HostSender, CutsWithinPayloadAndWindowAndTrimsOnAck) {
  PacketSender s(1000, 2500);
  const Bytes data = randomBytes(6000, 4);
  s.append(data);
  std::vector<std::pair<std::uint64_t, Bytes>> sent;
  while (auto p = s.next()) sent.push_back(unpack(*p));
  ASSERT_EQ(sent.size(), 3u);  // 1000 + 1000 + 500: the window is full
  EXPECT_EQ(sent[2].first, 2000u);
  EXPECT_EQ(sent[2].second.size(), 500u);
  s.onAck(1000);
  EXPECT_EQ(s.acked(), 1000u);
  auto more = s.next();
  ASSERT_TRUE(more.has_value());
  EXPECT_EQ(unpack(*more).first, 2500u);
  EXPECT_EQ(unpack(*more).second.size(), 1000u);
  s.onAck(3500);
  while (auto p = s.next()) {
    auto [offset, payload] = unpack(*p);
    EXPECT_TRUE(
        std::equal(payload.begin(), payload.end(), data.begin() + static_cast<long>(offset)));
    s.onAck(offset + payload.size());
  }
  EXPECT_TRUE(s.allAcked());
  EXPECT_EQ(s.acked(), 6000u);
  EXPECT_EQ(s.packetsResent(), 0u);
}

TEST(HostSender, ResendsTheSamePacketsFromTheAcknowledgedOffset) {
  // A resend must repeat the original cut exactly: the relay accepts a repeat only as an
  // identical copy. Data arrives in uneven pieces, so the cuts are uneven too.
  PacketSender s(4096, 1 << 20);
  std::vector<Bytes> originals;
  for (std::size_t piece : {10, 5000, 3, 700}) {
    s.append(randomBytes(piece, piece));
    while (auto p = s.next()) originals.push_back(*p);
  }
  ASSERT_EQ(originals.size(), 5u);  // 10 | 4096 + 904 | 3 | 700
  const std::uint64_t firstEnd = unpack(originals[0]).second.size();
  s.onAck(firstEnd);  // the first arrived; the second was lost
  EXPECT_FALSE(s.next().has_value());
  s.onAck(firstEnd);  // one repeat could be a reordering
  EXPECT_FALSE(s.next().has_value());
  s.onAck(firstEnd);  // the second makes it a loss
  std::vector<Bytes> resent;
  while (auto p = s.next()) resent.push_back(*p);
  EXPECT_EQ(resent, std::vector<Bytes>(originals.begin() + 1, originals.end()));
  // Later repeats of the same offset come from packets sent before the rewind.
  s.onAck(firstEnd);
  s.onAck(firstEnd);
  EXPECT_FALSE(s.next().has_value());
  // A probe's answer rewinds again.
  auto probe = unpack(s.probe());
  EXPECT_TRUE(probe.second.empty());
  s.onAck(firstEnd);
  auto again = s.next();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, originals[1]);
  // An acknowledgement beyond what was sent is not believed.
  s.onAck(1 << 30);
  EXPECT_EQ(s.bogusAcks(), 1u);
  EXPECT_EQ(s.acked(), firstEnd);
}

}  // namespace
}  // namespace ptyrelay::hostlib
