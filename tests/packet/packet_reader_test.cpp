/*
 * Tests PacketReader, a Reader that turns the raw packet stream back into one byte stream. It
 * calls an acknowledgement callback with the stream offset reached. A packet at the reached offset
 * is acknowledged with the new end, then its payload is handed out. A gap or a probe draws the
 * reached offset and is otherwise dropped. A replay below it must equal one of the last
 * historyLimit accepted packets or the read fails with a conflict. Damaged packets are dropped
 * silently. Harness records every acknowledgement and can fail chosen ones.
 */
#include "packet/packet_reader.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>

#include "base/bytes.h"
#include "packet/packet_format.h"
#include "support/fake_streams.h"
#include "support/packet_builder.h"

namespace ptyrelay {
namespace {

using testing::Bytes;
using testing::bytesOf;
using testing::concat;
using testing::payloadBytes;
using testing::RecordingWriter;
using testing::ScriptedReader;
using Acks = std::vector<std::uint64_t>;

// Error texts are compared in full, so these must match what the reader passes on.
constexpr const char* kWriteError = "write /dev/stdout: input/output error";
constexpr const char* kConflict = "conflicting tunnel packet replay";

// One packet as it appears on the raw input, delimiter included.
Bytes pkt(std::uint64_t offset, const Bytes& payload) {
  return testing::wirePacket(offset, payload);
}

// Half-open range [from, to) of b.
Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(to));
}

// A packet reader over a scripted raw input, recording every acknowledgement it asks for.
class Harness {
 public:
  // The members raw, acks and fail are declared before reader, so they are built before the
  // callback could run.
  explicit Harness(Bytes wire, std::size_t split = 0, Error end = Error::eof())
      : raw(std::move(wire), split, std::move(end)),
        reader(raw, [this](std::uint64_t offset) { return onAck(offset); }) {}

  // One read call with a buffer of n bytes.
  Bytes readOnce(std::size_t n, Error& err) {
    Bytes buf(n);
    ReadResult res = reader.read(buf);
    // A read may return fewer bytes than asked, never more.
    EXPECT_LE(res.count, n);
    err = res.err;
    // A read with room and no error must yield bytes; returning zero would spin readAll forever.
    if (n > 0 && !res.err) {
      EXPECT_GT(res.count, 0u) << "no bytes and no error";
    }
    buf.resize(res.count);
    return buf;
  }

  // Reads until the first error and returns all bytes before it.
  Bytes readAll(Error& err, std::size_t bufSize = 65536) {
    Bytes out;
    for (;;) {
      Bytes got = readOnce(bufSize, err);
      out.insert(out.end(), got.begin(), got.end());
      if (err) return out;
    }
  }

  // Every read call until the end of the input: "<n> bytes" or the error's text.
  std::vector<std::string> trace() {
    std::vector<std::string> out;
    // The call limit ends the trace if the reader never reaches EOF.
    for (int i = 0; i < 100; ++i) {
      Error err;
      Bytes got = readOnce(65536, err);
      out.push_back(err ? err.message() : std::to_string(got.size()) + " bytes");
      // Only EOF stops the trace, so a failed acknowledgement shows as one entry and reading goes
      // on.
      if (err.isEof()) break;
    }
    return out;
  }

  ScriptedReader raw;
  Acks acks;                   // every offset acknowledged, failed writes included
  std::set<std::size_t> fail;  // ack calls (1-based) whose write fails
  PacketReader reader;

 private:
  Error onAck(std::uint64_t offset) {
    acks.push_back(offset);
    // acks.size() after the push is this call's 1-based number, which is what fail holds.
    return fail.contains(acks.size()) ? Error::make(kWriteError) : Error();
  }
};

const std::size_t kReaderSplits[] = {0, 1, 5, readerBufferSize + 3};

TEST(PacketReader, DeliversPacketsInOrderAndAcksEach) {
  const Bytes a = payloadBytes(100, 1), b = payloadBytes(50, 2), c = payloadBytes(65536, 3);
  for (std::size_t split : kReaderSplits) {
    SCOPED_TRACE(split);
    // Each offset starts where the previous payload ended.
    Harness h(concat({pkt(0, a), pkt(100, b), pkt(150, c)}), split);
    Error err;
    EXPECT_EQ(h.readAll(err), concat({a, b, c}));
    EXPECT_TRUE(err.isEof()) << err.message();
    // 0+100, 100+50, and 150+65536 = 65686.
    EXPECT_EQ(h.acks, (Acks{100, 150, 65686}));
  }
}

TEST(PacketReader, GapIsAckedAndDroppedUntilFilled) {
  const Bytes a = payloadBytes(100, 1), b = payloadBytes(100, 2), c = payloadBytes(100, 3);
  for (std::size_t split : kReaderSplits) {
    SCOPED_TRACE(split);
    // Traced: a gives 100, c at 200 is a gap acked at 100, b gives 200, and c again gives 300.
    Harness h(concat({pkt(0, a), pkt(200, c), pkt(100, b), pkt(200, c)}), split);
    Error err;
    EXPECT_EQ(h.readAll(err), concat({a, b, c}));
    EXPECT_TRUE(err.isEof());
    EXPECT_EQ(h.acks, (Acks{100, 100, 200, 300}));
  }
}

TEST(PacketReader, ProbesAndEarlyPacketsDrawTheReachedOffset) {
  const Bytes five = bytesOf("fives"), early = bytesOf("early");
  for (std::size_t split : kReaderSplits) {
    SCOPED_TRACE(split);
    Harness h(
        concat({testing::wireProbe(12345), pkt(7, early), pkt(0, five),
                pkt(6, early),  // one byte ahead is a gap all the same
                testing::wireProbe(0),
                testing::wireProbe(std::numeric_limits<std::uint64_t>::max()), pkt(5, early)}),
        split);
    Error err;
    EXPECT_EQ(h.readAll(err), concat({five, early}));
    EXPECT_TRUE(err.isEof());
    // Traced: probe 12345 gives 0, gap at 7 gives 0, fives gives 5, and gap at 6 gives 5. Probes 0
    // and max give 5, since a probe's own offset is ignored. early at 5 gives 10.
    EXPECT_EQ(h.acks, (Acks{0, 0, 5, 5, 5, 5, 10}));
  }
}

// After the packets at 0 (100 bytes) and 100 (50 bytes), one packet arrives again.
struct ReplayCase {
  const char* name;
  Bytes again;
  // True if the replay must end the read with the conflict error.
  bool conflicts;
};

class ReplayTest : public ::testing::TestWithParam<ReplayCase> {};

const Bytes kFirst = payloadBytes(100, 11);
const Bytes kSecond = payloadBytes(50, 12);
const Bytes kThird = payloadBytes(10, 13);

Bytes flipped(Bytes b, std::size_t at) {
  b[at] ^= 0x80;
  return b;
}

TEST_P(ReplayTest, MatchesHistoryOrFails) {
  const ReplayCase& c = GetParam();
  // The replay arrives with 150 reached, before the third packet.
  Harness h(concat({pkt(0, kFirst), pkt(100, kSecond), c.again, pkt(150, kThird)}));
  Error err;
  if (c.conflicts) {
    EXPECT_EQ(h.readAll(err), concat({kFirst, kSecond}));
    EXPECT_EQ(err.message(), kConflict);
    // No bytes after the conflict; kThird is never delivered.
    EXPECT_EQ(h.acks, (Acks{100, 150}));  // none for the conflicting packet
  } else {
    EXPECT_EQ(h.readAll(err), concat({kFirst, kSecond, kThird}));
    EXPECT_TRUE(err.isEof());
    // A matching replay is acked at 150, the offset already reached, and adds no data.
    EXPECT_EQ(h.acks, (Acks{100, 150, 150, 160}));
  }
}

// A replay matches only if it equals a remembered packet in offset and whole payload. Bytes that
// agree with the stream but are cut or joined differently conflict, such as a slice of the first
// packet or both packets in one.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplayTest,
    ::testing::Values(
        ReplayCase{"firstAgain", pkt(0, kFirst), false},
        ReplayCase{"secondAgain", pkt(100, kSecond), false},
        ReplayCase{"sameLengthOtherBytes", pkt(0, flipped(kFirst, 99)), true},
        ReplayCase{"shorter", pkt(0, slice(kFirst, 0, 99)), true},
        // The same bytes as the stream holds from 0, but not the packet that was accepted there.
        ReplayCase{"longer", pkt(0, concat({kFirst, kSecond})), true},
        ReplayCase{"insideFirst", pkt(50, slice(kFirst, 50, 100)), true},
        ReplayCase{"lastByteOfFirst", pkt(99, slice(kFirst, 99, 100)), true}),
    [](const auto& info) { return info.param.name; });

TEST(PacketReader, HistoryKeepsThe256MostRecentPackets) {
  Bytes wire;
  // Offsets 0 to 255, one byte each, fill the history exactly.
  for (std::uint32_t i = 0; i < historyLimit; ++i) {
    const Bytes p = pkt(i, payloadBytes(1, i));
    wire.insert(wire.end(), p.begin(), p.end());
  }
  const Bytes first = payloadBytes(1, 0), second = payloadBytes(1, 1);
  wire = concat({wire, pkt(0, first),                      // still remembered
                 pkt(historyLimit, payloadBytes(1, 999)),  // the 257th evicts the first
                 pkt(1, second),                           // the second is still remembered
                 pkt(0, first)});                          // the first is not
  Harness h(wire);
  Error err;
  // 256 one-byte packets plus the 257th give 257 bytes before the conflict.
  EXPECT_EQ(h.readAll(err).size(), historyLimit + 1);
  EXPECT_EQ(err.message(), kConflict);
  Acks want;
  for (std::uint64_t i = 1; i <= historyLimit; ++i) want.push_back(i);
  // Acks 1 to 256, then 256 for the remembered replay, 257 for the new packet, and 257 for the
  // second's replay.
  want.insert(want.end(), {historyLimit, historyLimit + 1, historyLimit + 1});
  EXPECT_EQ(h.acks, want);
}

// A damaged packet is dropped before any of the reader's rules apply: no ack, no conflict.
struct DropCase {
  const char* name;
  Bytes wire;
};

class DroppedPacketTest : public ::testing::TestWithParam<DropCase> {};

// Flips the last bit of the CRC, so only the CRC check can reject it.
Bytes damaged(std::uint64_t offset, const Bytes& payload) {
  Bytes d = testing::decodedPacket(offset, payload);
  d.back() ^= 0x01;
  return testing::onWire(d);
}

TEST_P(DroppedPacketTest, DrawsNoAckAndReadingGoesOn) {
  for (std::size_t split : {0u, 1u}) {
    SCOPED_TRACE(split);
    Harness h(concat({pkt(0, kFirst), GetParam().wire, pkt(100, kSecond)}), split);
    Error err;
    EXPECT_EQ(h.readAll(err), concat({kFirst, kSecond}));
    EXPECT_TRUE(err.isEof()) << err.message();
    // Only the two good packets draw acknowledgements, wherever the damaged one would have fallen:
    // in order, as a conflicting replay, as a probe or as a gap.
    EXPECT_EQ(h.acks, (Acks{100, 150}));
  }
}

Bytes littleEndianCrc(std::uint64_t offset, const Bytes& payload) {
  Bytes d = testing::decodedPacket(offset, payload);
  const Bytes valid = d;
  // Swaps the big-endian CRC into little-endian order.
  std::reverse(d.end() - 4, d.end());
  // Only the byte order is wrong: a CRC that reads the same both ways would be no test.
  EXPECT_NE(d, valid);
  return testing::onWire(d);
}

// The oversized packet is maxPacketBytes bytes before its delimiter, one more than gatherPacket
// keeps.
INSTANTIATE_TEST_SUITE_P(
    Table, DroppedPacketTest,
    ::testing::Values(DropCase{"threeZeros", bytesOf({0, 0, 0})},
                      DropCase{"invalidCobs", bytesOf({0x05, 0x41, 0x42, 0x00})},
                      DropCase{"oversized", concat({Bytes(maxPacketBytes, 0x41), bytesOf({0})})},
                      DropCase{"payloadOverMax", pkt(100, payloadBytes(65537, 4))},
                      DropCase{"wrongMagic",
                               testing::onWire(testing::decodedPacket(100, kSecond, "MQVJ"))},
                      DropCase{"littleEndianCrc", littleEndianCrc(100, kSecond)},
                      DropCase{"damagedInOrder", damaged(100, kSecond)},
                      DropCase{"damagedConflictingReplay", damaged(0, kSecond)},
                      DropCase{"damagedProbe", damaged(0, {})},
                      DropCase{"damagedGap", damaged(500, kSecond)}),
    [](const auto& info) { return info.param.name; });

TEST(PacketReader, FrameSpreadOverThreePacketsReadsWhole) {
  // A 29-byte frame: byte 0 is 3, bytes 5 to 8 hold the big-endian length 20, and 20 payload bytes
  // follow. The cuts at 5 and 17 split both header and payload across packets.
  const Bytes frame = concat({bytesOf({0x03, 0, 0, 0, 1, 0, 0, 0, 20}), payloadBytes(20, 5)});
  for (std::size_t split : kReaderSplits) {
    SCOPED_TRACE(split);
    Harness h(concat({pkt(0, slice(frame, 0, 5)), pkt(5, slice(frame, 5, 17)),
                      pkt(17, slice(frame, 17, 29))}),
              split);
    Bytes header(9);
    ASSERT_FALSE(readFull(h.reader, header));
    EXPECT_EQ(header, slice(frame, 0, 9));
    // loadBe32 reads the length 20 from bytes 5 to 8.
    Bytes payload(loadBe32(header.data() + 5));
    ASSERT_FALSE(readFull(h.reader, payload));
    EXPECT_EQ(payload, slice(frame, 9, 29));
    // EOF right at a frame boundary reads as a clean end.
    EXPECT_TRUE(readFull(h.reader, header).isEof());  // a clean end at the frame boundary
    EXPECT_EQ(h.acks, (Acks{5, 17, 29}));
  }
}

TEST(PacketReader, OneReadNeverSpansTwoPackets) {
  const Bytes big = payloadBytes(1000, 6), small = payloadBytes(10, 7);
  Harness h(concat({pkt(0, big), pkt(1000, small)}));
  Error err;
  Bytes got;
  // The 1000-byte packet yields 300, 300, 300, then only the 100 left, though the next packet
  // could fill the buffer.
  for (std::size_t want : {300u, 300u, 300u, 100u}) {
    Bytes part = h.readOnce(300, err);
    ASSERT_FALSE(err);
    EXPECT_EQ(part.size(), want);
    got.insert(got.end(), part.begin(), part.end());
    EXPECT_EQ(h.acks, Acks{1000});  // acknowledged before the first byte came out
  }
  EXPECT_EQ(got, big);
  EXPECT_EQ(h.readOnce(300, err), small);
  EXPECT_EQ(h.acks, (Acks{1000, 1010}));
}

// A zero-length read returns at once, before any raw read or acknowledgement.
TEST(PacketReader, ZeroLengthReadReadsNothing) {
  const Bytes a = payloadBytes(100, 8);
  Harness h(pkt(0, a));
  Error err;
  EXPECT_TRUE(h.readOnce(0, err).empty());
  EXPECT_FALSE(err);
  EXPECT_EQ(h.raw.calls(), 0u);
  EXPECT_TRUE(h.acks.empty());

  const Bytes head = h.readOnce(10, err);
  // A zero-length read mid-packet also leaves the pending bytes in place.
  EXPECT_TRUE(h.readOnce(0, err).empty());
  EXPECT_FALSE(err);
  EXPECT_EQ(concat({head, h.readAll(err)}), a);
  EXPECT_EQ(h.acks, Acks{100});
}

TEST(PacketReader, ReadFailureInsidePacketPassesUnchanged) {
  const Bytes a = payloadBytes(100, 1);
  const Bytes second = pkt(100, payloadBytes(50, 2));
  // The second packet is cut in half with no delimiter, so it is dropped at the end and only a's
  // acknowledgement appears.
  const Bytes wire = concat({pkt(0, a), slice(second, 0, second.size() / 2)});
  for (std::size_t split : kReaderSplits) {
    SCOPED_TRACE(split);
    Harness eof(wire, split);
    Error err;
    EXPECT_EQ(eof.readAll(err), a);
    EXPECT_TRUE(err.isEof());
    EXPECT_EQ(eof.acks, Acks{100});

    Harness failed(wire, split, Error::make("read /dev/stdin: input/output error"));
    EXPECT_EQ(failed.readAll(err), a);
    EXPECT_EQ(err.message(), "read /dev/stdin: input/output error");
    EXPECT_EQ(failed.acks, Acks{100});
  }
}

// Delivers all of its bytes together with the end of the input, in one read call.
class BytesThenEof final : public Reader {
 public:
  explicit BytesThenEof(Bytes data) : data_(std::move(data)) {}
  // Copies what fits and reports EOF on every call, even one that carries bytes.
  ReadResult read(std::span<std::uint8_t> buf) override {
    // Once all bytes are out, n is 0.
    const std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return {n, Error::eof()};
  }

 private:
  Bytes data_;
  std::size_t pos_ = 0;
};

// Though EOF arrives with the first raw read, the reader must hand out both payloads before
// reporting it.
TEST(PacketReader, InputEndingAfterADelimiterDeliversEveryPacketFirst) {
  const Bytes a = payloadBytes(100, 1), b = payloadBytes(50, 2);
  BytesThenEof raw(concat({pkt(0, a), testing::wireProbe(), pkt(100, b)}));
  Acks acks;
  PacketReader reader(raw, [&](std::uint64_t offset) {
    acks.push_back(offset);
    return Error();
  });
  Bytes got(200);
  ReadResult r1 = reader.read(got);
  ASSERT_FALSE(r1.err);
  ReadResult r2 = reader.read(std::span(got).subspan(r1.count));
  ASSERT_FALSE(r2.err);
  got.resize(r1.count + r2.count);
  EXPECT_EQ(got, concat({a, b}));
  EXPECT_TRUE(reader.read(got).err.isEof());
  // The probe between the packets is acked at 100.
  EXPECT_EQ(acks, (Acks{100, 100, 150}));
}

// A failed acknowledgement ends the read with the write's error; an accepted packet stays
// accepted, the others leave the reader as it was.
struct AckFailureCase {
  const char* name;
  Bytes wire;
  // The 1-based number of the acknowledgement call that fails.
  std::size_t failingAck;
  std::vector<std::string> reads;
  Acks acks;  // asked for, the failing one included
};

class AckFailureTest : public ::testing::TestWithParam<AckFailureCase> {};

TEST_P(AckFailureTest, EndsTheReadWithTheWriteError) {
  const AckFailureCase& c = GetParam();
  Harness h(c.wire);
  h.fail.insert(c.failingAck);
  EXPECT_EQ(h.trace(), c.reads);
  EXPECT_EQ(h.acks, c.acks);
}

// In "gap", the packet at 100 draws ack 0, which fails. That read returns the write error, and
// reading goes on with the packet at 0. In "matchingReplay", the replay's ack fails without
// changing state, and kSecond still follows.
INSTANTIATE_TEST_SUITE_P(
    Table, AckFailureTest,
    ::testing::Values(AckFailureCase{"probe",
                                     concat({testing::wireProbe(), pkt(0, kFirst)}),
                                     1,
                                     {kWriteError, "100 bytes", "EOF"},
                                     {0, 100}},
                      AckFailureCase{"gap",
                                     concat({pkt(100, kSecond), pkt(0, kFirst)}),
                                     1,
                                     {kWriteError, "100 bytes", "EOF"},
                                     {0, 100}},
                      AckFailureCase{"matchingReplay",
                                     concat({pkt(0, kFirst), pkt(0, kFirst), pkt(100, kSecond)}),
                                     2,
                                     {"100 bytes", kWriteError, "50 bytes", "EOF"},
                                     {100, 100, 150}},
                      // The payload stays pending and the offset has moved on: the replay matches.
                      AckFailureCase{"accepted",
                                     concat({pkt(0, kFirst), pkt(0, kFirst)}),
                                     1,
                                     {kWriteError, "100 bytes", "EOF"},
                                     {100, 100}}),
    [](const auto& info) { return info.param.name; });

TEST(PacketReader, AckIsOneFrameAckOnTheWire) {
  // The offset goes out as 8 bytes, big-endian.
  EXPECT_EQ(ackPayload(0x0102030405060708ull),
            (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));

  RecordingWriter out;
  // The tunnel's send: header and payload as two writes.
  auto sendAck = [&](std::uint64_t offset) {
    // A 9-byte frame header: byte 0 is 0x08, and the length 8 is big-endian in bytes 5 to 8.
    const Bytes header = bytesOf({0x08, 0, 0, 0, 0, 0, 0, 0, 8});
    if (Error err = out.write(header)) return err;
    return out.write(ackPayload(offset));
  };
  ScriptedReader raw(concat({pkt(0, payloadBytes(100, 1)), pkt(100, payloadBytes(65536, 2))}));
  PacketReader reader(raw, sendAck);
  Error err;
  Bytes sink(65536);
  while (!(err = reader.read(sink).err)) {
  }
  EXPECT_TRUE(err.isEof());
  // 100 is 0x64, and 100+65536 = 65636 is 0x00010064.
  EXPECT_EQ(out.all(), bytesOf({0x08, 0, 0, 0, 0, 0, 0, 0, 0x08, 0, 0, 0, 0, 0, 0,    0, 0x64,  //
                                0x08, 0, 0, 0, 0, 0, 0, 0, 0x08, 0, 0, 0, 0, 0, 0x01, 0, 0x64}));
  // Two writes per acknowledgement, header and payload, none merged.
  EXPECT_EQ(out.writes().size(), 4u);

  RecordingWriter broken;
  broken.failFrom(1);
  ScriptedReader raw2(testing::wireProbe());
  PacketReader failing(raw2, [&](std::uint64_t offset) {
    const Bytes header = bytesOf({0x08, 0, 0, 0, 0, 0, 0, 0, 8});
    if (Error e = broken.write(header)) return e;
    return broken.write(ackPayload(offset));
  });
  // The probe's acknowledgement fails before any byte is delivered, so the read returns count 0
  // with the write's error.
  ReadResult res = failing.read(sink);
  EXPECT_EQ(res.count, 0u);
  EXPECT_EQ(res.err.message(), kWriteError);
}

}  // namespace
}  // namespace ptyrelay
