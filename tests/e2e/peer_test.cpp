// The host peer's own codecs, checked against the relay's decoder and against the independent
// packet builder of the tests, so that the end-to-end tests stand on known ground.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_support.h"
#include "host/wire/frame.h"
#include "hostpeer/lossy.h"
#include "host/wire/packet.h"
#include "packet/cobs.h"
#include "packet/packet_format.h"
#include "support/packet_builder.h"

namespace ptyrelay::e2e {
namespace {

Bytes repeated(std::size_t n, std::uint8_t b) {
  return Bytes(n, b);
}

Bytes withZeroEvery(std::size_t n, std::size_t every) {
  Bytes out = randomBytes(n, 7);
  for (std::size_t i = 0; i < n; ++i) {
    if (out[i] == 0) out[i] = 1;
    if (i % every == every - 1) out[i] = 0;
  }
  return out;
}

TEST(PeerCobs, KnownEncodings) {
  EXPECT_EQ(cobsEncode(Bytes{0x00}), (Bytes{0x01, 0x01}));
  EXPECT_EQ(cobsEncode(Bytes{0x00, 0x00}), (Bytes{0x01, 0x01, 0x01}));
  EXPECT_EQ(cobsEncode(Bytes{0x11, 0x22, 0x00, 0x33}), (Bytes{0x03, 0x11, 0x22, 0x02, 0x33}));
  EXPECT_EQ(cobsEncode(Bytes{0x11, 0x00, 0x00, 0x00}), (Bytes{0x02, 0x11, 0x01, 0x01, 0x01}));
  // A full block implies no zero, so data that ends with one needs no closing block: 0xFF and
  // the 254 data bytes. One more byte opens a second block.
  const Bytes full = repeated(254, 0x42);
  Bytes expect(255, 0x42);
  expect.front() = 0xFF;
  EXPECT_EQ(cobsEncode(full), expect);
  Bytes longer = repeated(255, 0x42);
  Bytes expectLonger = expect;
  expectLonger.insert(expectLonger.end(), {0x02, 0x42});
  EXPECT_EQ(cobsEncode(longer), expectLonger);
}

TEST(PeerCobs, RoundTripsThroughTheRelayDecoder) {
  const std::vector<Bytes> cases = {
      {},
      repeated(1, 0),
      repeated(253, 0x7F),
      repeated(254, 0x7F),
      repeated(255, 0x7F),
      repeated(254 * 3, 0x01),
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
    CobsResult r = cobsDecode(encoded);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.bytes, data);
  }
}

TEST(PeerPacket, LayoutMatchesTheReferenceBuilderAndPassesTheRelayChecks) {
  for (std::size_t len :
       {std::size_t{0}, std::size_t{1}, std::size_t{300}, hostpeer::maxPacketPayload}) {
    SCOPED_TRACE("payload " + std::to_string(len));
    const Bytes payload = randomBytes(len, len + 1);
    const std::uint64_t offset = 0x0102030405060708ull + len;
    EXPECT_EQ(packetLayout(offset, payload), ptyrelay::testing::decodedPacket(offset, payload));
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
}

TEST(PeerPacket, CrcIsZlibsStoredBigEndian) {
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

TEST(PeerFrames, EncodingAndParsingAcrossPieces) {
  const Bytes wire = encodeFrame(frameData, 1, bytesOf("abc"));
  EXPECT_EQ(wire, (Bytes{0x03, 0, 0, 0, 1, 0, 0, 0, 3, 'a', 'b', 'c'}));
  EXPECT_EQ(creditPayload(65536), (Bytes{0x00, 0x01, 0x00, 0x00}));

  Bytes stream = encodeFrame(frameHello, 0);
  const Bytes big = randomBytes(maxFramePayload, 9);
  for (const Bytes& f : {wire, encodeFrame(frameData, 7, big), encodeFrame(frameExit, 0)}) {
    stream.insert(stream.end(), f.begin(), f.end());
  }
  FrameParser parser;
  std::vector<Frame> frames;
  for (std::uint8_t b : stream) ASSERT_FALSE(parser.feed({&b, 1}, frames));
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].type, frameHello);
  EXPECT_EQ(frames[1].payload, bytesOf("abc"));
  EXPECT_EQ(frames[2].id, 7u);
  EXPECT_EQ(frames[2].payload, big);
  EXPECT_EQ(frames[3].type, frameExit);
  EXPECT_EQ(parser.pending(), 0u);
}

TEST(PeerFrames, OversizedLengthBreaksTheParser) {
  Bytes header = encodeFrame(frameData, 1);
  header[5] = 0x00;
  header[6] = 0x01;
  header[7] = 0x00;
  header[8] = 0x01;  // 65537
  FrameParser parser;
  std::vector<Frame> frames;
  EXPECT_TRUE(parser.feed(header, frames));
  EXPECT_TRUE(frames.empty());
  EXPECT_TRUE(parser.feed(encodeFrame(frameExit, 0), frames));
  EXPECT_TRUE(frames.empty());
}

// Decodes a wire packet back to (offset, payload) with the relay's checks.
std::pair<std::uint64_t, Bytes> unpack(const Bytes& wire) {
  auto p = parsePacket(std::span(wire).first(wire.size() - 1));
  if (!p) return {~0ull, {}};
  return {p->isProbe() ? ~0ull : p->offset(), Bytes(p->payload().begin(), p->payload().end())};
}

TEST(PeerSender, CutsWithinPayloadAndWindowAndTrimsOnAck) {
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

TEST(PeerSender, ResendsTheSamePacketsFromTheAcknowledgedOffset) {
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

TEST(PeerLossy, SeededFaultsAreRepeatableAndLoseNothingButDrops) {
  FaultConfig cfg;
  cfg.drop = 0.1;
  cfg.duplicate = 0.1;
  cfg.reorder = 0.2;
  cfg.corrupt = 0.1;
  cfg.seed = 42;
  auto run = [&](const FaultConfig& c) {
    LossyChannel ch(c);
    std::vector<Bytes> out;
    for (std::uint64_t i = 0; i < 500; ++i) {
      for (Bytes& b : ch.pass(encodePacket(i, randomBytes(20, i)))) out.push_back(std::move(b));
    }
    for (Bytes& b : ch.release()) out.push_back(std::move(b));
    return std::make_pair(out, ch.stats());
  };
  auto [first, stats] = run(cfg);
  EXPECT_EQ(run(cfg).first, first);
  cfg.seed = 43;
  EXPECT_NE(run(cfg).first, first);
  EXPECT_EQ(stats.packets, 500u);
  EXPECT_GT(stats.dropped, 0u);
  EXPECT_GT(stats.duplicated, 0u);
  EXPECT_GT(stats.reordered, 0u);
  EXPECT_GT(stats.corrupted, 0u);
  EXPECT_EQ(first.size(), stats.packets - stats.dropped + stats.duplicated);

  std::size_t damaged = 0;
  std::size_t outOfOrder = 0;
  std::uint64_t last = 0;
  for (const Bytes& w : first) {
    // A flipped bit may have cut a packet in two; count it as one damaged packet.
    if (std::count(w.begin(), w.end(), 0) != 1 || w.back() != 0) {
      ++damaged;
      continue;
    }
    auto [offset, payload] = unpack(w);
    if (offset == ~0ull) {
      ++damaged;
      continue;
    }
    EXPECT_EQ(payload, randomBytes(20, offset));
    if (offset < last) ++outOfOrder;
    last = offset;
  }
  // A corrupted packet that was also duplicated arrives damaged twice.
  EXPECT_GE(damaged, stats.corrupted);
  EXPECT_LE(damaged, stats.corrupted + stats.duplicated);
  EXPECT_GT(outOfOrder, 0u);
}

TEST(PeerLossy, WithoutFaultsItIsTheIdentity) {
  LossyChannel ch(FaultConfig{});
  for (std::uint64_t i = 0; i < 50; ++i) {
    const Bytes p = encodePacket(i, randomBytes(5, i));
    EXPECT_EQ(ch.pass(p), std::vector<Bytes>{p});
  }
  EXPECT_TRUE(ch.release().empty());
}

}  // namespace
}  // namespace ptyrelay::e2e
