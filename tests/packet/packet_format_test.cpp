/*
 * Tests parsePacket and gatherPacket. parsePacket takes one COBS-encoded packet and accepts it
 * only if it decodes, is long enough, and carries the right magic. It also requires a payload of
 * at most 65536 bytes and a matching CRC-32 stored big-endian in the last four bytes. gatherPacket
 * cuts the raw stream on zero delimiters into encoded packets, using a caller-owned scratch vector
 * across calls. It skips empty packets, drops any packet over maxPacketBytes including its
 * delimiter, and drops an unfinished packet when the input ends or fails.
 */
#include "packet/packet_format.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/fake_streams.h"
#include "support/packet_builder.h"

namespace ptyrelay {
namespace {

using testing::Bytes;
using testing::bytesOf;
using testing::concat;
using testing::ScriptedReader;

// ---- checks of a decoded packet ----

Bytes encodedOnly(const Bytes& decoded) {
  // The COBS form without a delimiter, which is what parsePacket takes.
  return testing::cobsEncode(decoded);
}

// Reverses the last four bytes, turning the big-endian CRC into its little-endian form.
Bytes withLittleEndianCrc(Bytes decoded) {
  std::reverse(decoded.end() - 4, decoded.end());
  return decoded;
}

// The packet is built by a function run inside the test, because some builders use EXPECT, which
// needs a running test.
struct ParseCase {
  const char* name;
  std::function<Bytes()> encoded;
  bool valid;
};

class ParsePacketTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParsePacketTest, Checks) {
  // Only acceptance is checked here; FieldsOfAValidPacket checks the parsed fields.
  std::optional<Packet> p = parsePacket(GetParam().encoded());
  EXPECT_EQ(p.has_value(), GetParam().valid);
}

// In the decoded layout, bytes 0 to 3 are the magic and 4 to 11 the offset. The payload starts at
// 12, and the last four bytes are the CRC.
INSTANTIATE_TEST_SUITE_P(
    Table, ParsePacketTest,
    ::testing::Values(
        ParseCase{"probe", [] { return encodedOnly(testing::decodedPacket(5, {})); }, true},
        ParseCase{"maxPayload",
                  [] { return encodedOnly(testing::decodedPacket(0, Bytes(65536, 7))); }, true},
        ParseCase{"payloadOverMax",
                  [] { return encodedOnly(testing::decodedPacket(0, Bytes(65537, 7))); }, false},
        ParseCase{"length15ValidCrc",
                  [] {
                    // The CRC is correct over 11 bytes, giving 15 bytes in all, so only the length
                    // can reject it.
                    Bytes d = bytesOf("JVQM1234567");
                    testing::appendBe(d, testing::referenceCrc32(d), 4);
                    return encodedOnly(d);
                  },
                  false},
        ParseCase{"invalidCobs",
                  [] {
                    // 0x05 claims four data bytes but only two follow.
                    return bytesOf({0x05, 0x41, 0x42});
                  },
                  false},
        ParseCase{"wrongMagicRightCrc",
                  [] { return encodedOnly(testing::decodedPacket(0, bytesOf("hi"), "JVQN")); },
                  false},
        ParseCase{"littleEndianCrc",
                  [] {
                    Bytes d = testing::decodedPacket(0, bytesOf("hello"));
                    // The valid packet carries the CRC big-endian, all four bytes of it; the
                    // reversed one differs from it, so only byte order can reject it.
                    const std::uint32_t crc =
                        testing::referenceCrc32(std::span(d).first(d.size() - 4));
                    Bytes bigEndian;
                    testing::appendBe(bigEndian, crc, 4);
                    EXPECT_EQ(Bytes(d.end() - 4, d.end()), bigEndian);
                    EXPECT_NE(withLittleEndianCrc(d), d);
                    EXPECT_TRUE(parsePacket(encodedOnly(d)).has_value());
                    return encodedOnly(withLittleEndianCrc(d));
                  },
                  false},
        ParseCase{"flippedPayloadBit",
                  [] {
                    Bytes d = testing::decodedPacket(0, bytesOf("hello"));
                    // Byte 13 is the 'e' of "hello", so the stored CRC no longer matches.
                    d[13] ^= 0x01;
                    return encodedOnly(d);
                  },
                  false},
        ParseCase{"flippedOffsetBit",
                  [] {
                    Bytes d = testing::decodedPacket(0, bytesOf("hello"));
                    // Byte 11 is the last byte of the offset field, which the CRC also covers.
                    d[11] ^= 0x01;
                    return encodedOnly(d);
                  },
                  false}),
    [](const auto& info) { return info.param.name; });

TEST(ParsePacket, FieldsOfAValidPacket) {
  // Zeros and 0xFF inside the payload exercise the COBS blocks and the delimiter value.
  const Bytes payload = bytesOf({0x00, 0x01, 0x00, 0xFF});
  std::optional<Packet> p =
      parsePacket(encodedOnly(testing::decodedPacket(0x0102030405060708ull, payload)));
  ASSERT_TRUE(p);
  // Distinct bytes 01 to 08 make any mix-up of offset byte order visible.
  EXPECT_EQ(p->offset(), 0x0102030405060708ull);
  EXPECT_FALSE(p->isProbe());
  EXPECT_EQ(Bytes(p->payload().begin(), p->payload().end()), payload);
}

// ---- gathering from the raw stream ----

struct GatherRun {
  std::vector<Bytes> packets;  // encoded bytes of each packet returned, in order
  Error end;
  // The largest scratch capacity seen over all calls, which bounds the memory gathering needs.
  std::size_t maxScratchCapacity = 0;
};

// Calls gatherPacket until its first error and copies each packet out, since the same scratch is
// handed to the next call.
GatherRun gatherAll(const Bytes& wire, std::size_t split, Error end = Error::eof()) {
  ScriptedReader raw(wire, split, std::move(end));
  BufferedReader source(raw);
  std::vector<std::uint8_t> scratch;
  GatherRun run;
  for (;;) {
    Gathered g = gatherPacket(source, scratch);
    run.maxScratchCapacity = std::max(run.maxScratchCapacity, scratch.capacity());
    if (g.err) {
      run.end = g.err;
      return run;
    }
    run.packets.emplace_back(g.encoded.begin(), g.encoded.end());
  }
}

// Every gather test runs once per split value, so results cannot depend on how the raw input is
// cut into reads.
const std::size_t kSplits[] = {0, 1, 777, readerBufferSize + 1};

TEST(GatherPacket, SkipsEmptyPackets) {
  for (std::size_t split : kSplits) {
    SCOPED_TRACE(split);
    // Leading, repeated and trailing zeros each end an empty packet, and none of those is
    // returned.
    GatherRun run = gatherAll(bytesOf({0, 0, 'a', 0, 0, 0, 'b', 'c', 0, 0}), split);
    EXPECT_EQ(run.packets, (std::vector<Bytes>{bytesOf("a"), bytesOf("bc")}));
    EXPECT_TRUE(run.end.isEof());
  }
}

TEST(GatherPacket, SizeCapCountsTheDelimiter) {
  const Bytes atCap(maxPacketBytes - 1, 0x41);  // 66048 with its delimiter
  const Bytes overCap(maxPacketBytes, 0x42);    // 66049 with its delimiter
  // The oversized packets on both sides are dropped whole, and gathering resumes at the next
  // delimiter, so "ok" still arrives.
  const Bytes wire = concat(
      {overCap, bytesOf({0}), atCap, bytesOf({0}), overCap, bytesOf({0}), bytesOf({'o', 'k', 0})});
  for (std::size_t split : kSplits) {
    SCOPED_TRACE(split);
    GatherRun run = gatherAll(wire, split);
    ASSERT_EQ(run.packets.size(), 2u);
    EXPECT_EQ(run.packets[0], atCap);
    EXPECT_EQ(run.packets[1], bytesOf("ok"));
    EXPECT_TRUE(run.end.isEof());
    // Even while discarding, scratch grows at most to the cap plus one reader buffer.
    EXPECT_LE(run.maxScratchCapacity, maxPacketBytes + readerBufferSize);
  }
}

TEST(GatherPacket, EndlessPacketIsNotStored) {
  // 4 MiB without a delimiter, then a short packet.
  const Bytes wire = concat({Bytes(4 << 20, 0x43), bytesOf({0, 'x', 0})});
  // 4 << 20 is 4194304 bytes, far over the cap, all of which must be skipped.
  GatherRun run = gatherAll(wire, 0);
  EXPECT_EQ(run.packets, std::vector<Bytes>{bytesOf("x")});
  EXPECT_LE(run.maxScratchCapacity, maxPacketBytes + readerBufferSize);
}

TEST(GatherPacket, ReadFailureEndsTheUnfinishedPacket) {
  struct Case {
    const char* name;
    Bytes wire;
  };
  // Each case ends the input inside, or just after, the packet following "a". That tail is
  // dropped, and the end is reported as given.
  const Case cases[] = {
      {"midPacket", bytesOf({'a', 0, 'b', 'c'})},
      {"midLongPacket", concat({bytesOf({'a', 0}), Bytes(20000, 0x41)})},
      {"whileDiscarding", concat({bytesOf({'a', 0}), Bytes(maxPacketBytes + 5, 0x41)})},
      {"afterDelimiter", bytesOf({'a', 0})},
  };
  for (const Case& c : cases) {
    for (std::size_t split : {0u, 1000u}) {
      SCOPED_TRACE(::testing::Message() << c.name << " split " << split);
      GatherRun eof = gatherAll(c.wire, split);
      EXPECT_EQ(eof.packets, std::vector<Bytes>{bytesOf("a")});
      EXPECT_TRUE(eof.end.isEof());
      GatherRun failed =
          gatherAll(c.wire, split, Error::make("read /dev/stdin: input/output error"));
      EXPECT_EQ(failed.packets, std::vector<Bytes>{bytesOf("a")});
      EXPECT_EQ(failed.end.message(), "read /dev/stdin: input/output error");
    }
  }
}

}  // namespace
}  // namespace ptyrelay
