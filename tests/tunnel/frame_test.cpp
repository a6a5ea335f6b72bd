/*
 * Checks the tunnel's frame codec and its sender. A frame is a nine-byte header (one type byte,
 * then the id and the payload length as big-endian 32-bit values) followed by the payload. The
 * readFrame tests drive readers that hand out bytes in chosen pieces and end with a chosen error,
 * then check the error text, whether it counts as plain end of input, the decoded frame and how
 * many bytes were taken. Tunnel::send is checked for writing the header and a non-empty payload as
 * two separate writes, for giving up after a failed write without holding its lock, and for
 * keeping frames from several threads whole.
 */
#include "tunnel/frame.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <string>
#include <thread>

#include "support/fake_streams.h"
#include "support/frame_recorder.h"
#include "tunnel/tunnel.h"

namespace ptyrelay {
namespace {

using testing::be32;
using testing::Bytes;
using testing::bytesOf;
using testing::concat;
using testing::frameBytes;
using testing::FrameRecorder;
using testing::patternBytes;
using testing::RecordingWriter;
using testing::ScriptedReader;
using namespace std::chrono_literals;

// An error other than end of input, so that the tests can show readFrame returns such errors with
// their text unchanged.
const Error ioError = Error::make("read /dev/stdin: input/output error");

// Builds the nine header bytes: header(3, 1, 5) gives {3, 0, 0, 0, 1, 0, 0, 0, 5}.
Bytes header(int type, std::uint32_t id, std::uint32_t length) {
  return concat({bytesOf({type}), be32(id), be32(length)});
}

// First n bytes of b; n must not exceed b.size().
Bytes prefix(const Bytes& b, std::size_t n) {
  return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

// Expected outcome of one readFrame: an error text (empty for none), whether it is the plain
// end of input, and the frame when there is one.
struct ReadCase {
  std::string name;
  Bytes stream;
  std::size_t piece;  // bytes per read; 0: as many as asked for
  Error end;          // how the stream ends after its bytes
  std::string error;  // "" for none
  // Expected value of err.isEof(): true only for a plain end, never for "unexpected EOF" or
  // another error.
  bool eof;
  // Compared only when error is empty.
  testing::WireFrame frame;
  std::size_t consumed;  // bytes taken off the stream
};

void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

class ReadFrameOutcome : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadFrameOutcome, MatchesTheTable) {
  const ReadCase& c = GetParam();
  ScriptedReader in(c.stream, c.piece, c.end);
  Result<Frame> r = readFrame(in);
  EXPECT_EQ(r.err.message(), c.error);
  EXPECT_EQ(r.err.isEof(), c.eof);
  // A failed read carries no frame worth checking, so the fields are compared only on success.
  if (c.error.empty()) {
    EXPECT_EQ(r.value.type, c.frame.type);
    EXPECT_EQ(r.value.id, c.frame.id);
    EXPECT_EQ(r.value.payload, c.frame.payload);
  }
  // Shows readFrame stops at the frame's end: in LengthAtLimitReadWhole the trailing "next" stays
  // unread, and an oversized length stops it right after the header.
  EXPECT_EQ(in.consumed(), c.consumed);
}

// 65536 bytes, the largest length readFrame accepts; 65537 is refused.
const Bytes big = patternBytes(65536);

// End of input at a frame boundary, or right after a full header before any payload byte, is a
// plain EOF. Ending partway through the header or the payload becomes "unexpected EOF", which
// isEof() does not report. Other errors pass through unchanged, and any type byte, including 0 and
// 200, is returned as it came.
INSTANTIATE_TEST_SUITE_P(
    Codec, ReadFrameOutcome,
    ::testing::Values(
        ReadCase{"EndAtFrameBoundary", {}, 0, Error::eof(), "EOF", true, {}, 0},
        ReadCase{"EndAfterOneHeaderByte", {3}, 0, Error::eof(), "unexpected EOF", false, {}, 1},
        ReadCase{"EndAfterEightHeaderBytes",
                 prefix(header(3, 1, 5), 8),
                 0,
                 Error::eof(),
                 "unexpected EOF",
                 false,
                 {},
                 8},
        ReadCase{"EndRightAfterHeaderWithPayloadDue",
                 header(3, 1, 5),
                 0,
                 Error::eof(),
                 "EOF",
                 true,
                 {},
                 9},
        ReadCase{"EndInsidePayload",
                 concat({header(3, 1, 5), bytesOf("ab")}),
                 1,
                 Error::eof(),
                 "unexpected EOF",
                 false,
                 {},
                 11},
        ReadCase{"EndOneBytePayloadShort",
                 concat({header(3, 1, 5), bytesOf("abcd")}),
                 0,
                 Error::eof(),
                 "unexpected EOF",
                 false,
                 {},
                 13},
        ReadCase{"ErrorAtBoundaryUnchanged", {}, 0, ioError, ioError.message(), false, {}, 0},
        ReadCase{
            "ErrorInsideHeaderUnchanged", {3, 0, 0}, 1, ioError, ioError.message(), false, {}, 3},
        ReadCase{"ErrorAfterHeaderUnchanged",
                 header(3, 1, 5),
                 0,
                 ioError,
                 ioError.message(),
                 false,
                 {},
                 9},
        ReadCase{"ErrorInsidePayloadUnchanged",
                 concat({header(3, 1, 5), bytesOf("abc")}),
                 0,
                 ioError,
                 ioError.message(),
                 false,
                 {},
                 12},
        ReadCase{"LengthAtLimitReadWhole",
                 concat({header(3, 9, 65536), big, bytesOf("next")}),
                 0,
                 Error::eof(),
                 "",
                 false,
                 {3, 9, big},
                 9 + 65536},
        ReadCase{"LengthOverLimitNothingMoreConsumed",
                 concat({header(3, 9, 65537), Bytes(65537, 0x55)}),
                 0,
                 Error::eof(),
                 "oversized tunnel frame",
                 false,
                 {},
                 9},
        ReadCase{"LargestLengthRefused",
                 concat({header(3, 9, 0xffffffff), Bytes(100, 0x55)}),
                 0,
                 Error::eof(),
                 "oversized tunnel frame",
                 false,
                 {},
                 9},
        ReadCase{"TypeZeroAnyIdReturned",
                 concat({header(0, 0xffffffff, 0), header(3, 1, 1)}),
                 0,
                 Error::eof(),
                 "",
                 false,
                 {0, 0xffffffff, {}},
                 9},
        ReadCase{"Type200Returned",
                 concat({header(200, 7, 1), bytesOf("x")}),
                 0,
                 Error::eof(),
                 "",
                 false,
                 {200, 7, bytesOf("x")},
                 10},
        ReadCase{"HeaderOneBytePerRead",
                 concat({header(6, 0x01020304, 4), be32(65536)}),
                 1,
                 Error::eof(),
                 "",
                 false,
                 {6, 0x01020304, be32(65536)},
                 13}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

// Every cut inside the header, with the bytes arriving one per read.
TEST(Codec, EndInsideHeaderAfterSomeBytes) {
  // Cuts 1 to 8, so every header length short of the full nine bytes is tried.
  for (std::size_t cut = 1; cut < frameHeaderLen; ++cut) {
    ScriptedReader in(prefix(header(3, 1, 2), cut), 1);
    Result<Frame> r = readFrame(in);
    EXPECT_EQ(r.err.message(), "unexpected EOF") << cut;
    EXPECT_FALSE(r.err.isEof()) << cut;
  }
}

// Hands out scripted (bytes, error) steps, one per read call.
class StepReader final : public Reader {
 public:
  struct Step {
    Bytes bytes;
    Error err;
  };
  explicit StepReader(std::deque<Step> steps) : steps_(std::move(steps)) {}
  // Copies as much of the front step as buf holds. The step's error comes only with the call that
  // empties its bytes, so the last bytes and an error can arrive together. Once the steps run out,
  // each call gives 0 bytes and EOF.
  ReadResult read(std::span<std::uint8_t> buf) override {
    ++calls_;
    if (steps_.empty()) return {0, Error::eof()};
    Step& s = steps_.front();
    std::size_t n = std::min(buf.size(), s.bytes.size());
    std::copy_n(s.bytes.begin(), n, buf.begin());
    s.bytes.erase(s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(n));
    ReadResult r{n, Error()};
    if (s.bytes.empty()) {
      r.err = s.err;
      steps_.pop_front();
    }
    return r;
  }
  std::size_t calls() const { return calls_; }

 private:
  std::deque<Step> steps_;
  std::size_t calls_ = 0;
};

// EOF comes in the same call as the final two payload bytes; since nothing more was wanted, the
// frame is returned without error.
TEST(Codec, ErrorTogetherWithTheLastWantedBytesIsDropped) {
  StepReader in({{header(3, 5, 2), Error()}, {bytesOf("hi"), Error::eof()}});
  Result<Frame> r = readFrame(in);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value.payload, bytesOf("hi"));
}

// The header asks for 4 payload bytes but only "hi" comes, together with ioError; that error is
// returned rather than "unexpected EOF".
TEST(Codec, OtherErrorAfterSomeBytesIsUnchanged) {
  StepReader in({{header(3, 5, 4), Error()}, {bytesOf("hi"), ioError}});
  EXPECT_EQ(readFrame(in).err.message(), ioError.message());
}

TEST(Codec, EmptyPayloadMakesNoPayloadRead) {
  StepReader in({{header(4, 1, 0), Error()}, {header(3, 1, 1), Error()}});
  Result<Frame> r = readFrame(in);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value.type, 4);
  EXPECT_TRUE(r.value.payload.empty());
  // One call means a zero-length payload triggers no further read, and the second step's header is
  // left in the reader.
  EXPECT_EQ(in.calls(), 1u);
}

TEST(Codec, FramesFollowBackToBack) {
  // The last two frames have ids with the high bit set and 0, and reads of two bytes split headers
  // and payloads across calls. The loop stops at the plain EOF after the final frame.
  Bytes stream = concat({frameBytes(2, 1), frameBytes(3, 1, bytesOf("abc")),
                         frameBytes(6, 0x80000000, be32(7)), frameBytes(7, 0)});
  ScriptedReader in(stream, 2);
  std::vector<testing::WireFrame> got;
  for (;;) {
    Result<Frame> r = readFrame(in);
    if (r.err) {
      EXPECT_TRUE(r.err.isEof()) << r.err.message();
      break;
    }
    got.push_back({r.value.type, r.value.id, r.value.payload});
  }
  EXPECT_EQ(got, (std::vector<testing::WireFrame>{
                     {2, 1, {}}, {3, 1, bytesOf("abc")}, {6, 0x80000000, be32(7)}, {7, 0, {}}}));
}

// A spare buffer is used for a large enough payload that fits it, whatever it held before, and
// left alone otherwise; either way the payload is exactly what came.
struct SpareCase {
  std::string name;
  std::size_t spareSize;  // bytes the spare holds (its capacity is at least that)
  std::size_t payload;    // bytes of the frame's payload
  bool taken;             // the spare became the payload
};

class ReadFrameSpare : public ::testing::TestWithParam<SpareCase> {};

TEST_P(ReadFrameSpare, TakesTheSpareOnlyForALargePayloadThatFits) {
  const SpareCase& c = GetParam();
  // Payloads shorter than this get their own buffer even when the spare could hold them, as in
  // SmallPayloadGetsItsOwnBuffer with 100 bytes.
  constexpr std::size_t reuseFrom = 4096;
  std::vector<std::uint8_t> spare(c.spareSize, 0xee);  // stale bytes from an earlier payload
  const std::uint8_t* storage = spare.data();
  const Bytes payload = patternBytes(c.payload, 3);
  ScriptedReader in(frameBytes(3, 9, payload), 1000);
  Result<Frame> r = readFrame(in, spare, reuseFrom);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value.id, 9u);
  EXPECT_EQ(r.value.payload, payload);
  // Guarded by payload > 0 because an empty vector's data pointer says nothing about where storage
  // came from.
  EXPECT_EQ(r.value.payload.data() == storage && c.payload > 0, c.taken);
  // Taken means gone from the caller; not taken, still there for the next frame.
  EXPECT_EQ(spare.size(), c.taken ? 0u : c.spareSize);
}

INSTANTIATE_TEST_SUITE_P(
    Codec, ReadFrameSpare,
    ::testing::Values(SpareCase{"FullFrameIntoFullSpare", 65536, 65536, true},
                      SpareCase{"ShorterPayloadShrinksTheSpare", 65536, 5000, true},
                      SpareCase{"LongerThanWhatTheSpareHeld", 5000, 6000, false},
                      SpareCase{"SmallPayloadGetsItsOwnBuffer", 65536, 100, false},
                      SpareCase{"NoSpare", 0, 65536, false}),
    [](const ::testing::TestParamInfo<SpareCase>& info) { return info.param.name; });

TEST(Codec, HeaderEncoding) {
  std::uint8_t h[frameHeaderLen];
  // The id 0xfedcba98 lands as fe dc ba 98 and the length 0x00010000 as 00 01 00 00, both most
  // significant byte first.
  encodeFrameHeader(h, 6, 0xfedcba98, 0x00010000);
  EXPECT_EQ(Bytes(h, h + frameHeaderLen), bytesOf({6, 0xfe, 0xdc, 0xba, 0x98, 0, 1, 0, 0}));
}

// --- send ---

class Send : public ::testing::Test {
 protected:
  RecordingWriter out;
  std::shared_ptr<Tunnel> tunnel = Tunnel::create(out, {}, false);
};

TEST_F(Send, EmptyPayloadIsOneWriteOfNineBytes) {
  // A frame with no payload goes out as the header alone, in one write, with no empty second
  // write.
  ASSERT_FALSE(tunnel->send(frameFin, 0x01020304, {}));
  EXPECT_EQ(out.writes(), std::vector<Bytes>{bytesOf({4, 1, 2, 3, 4, 0, 0, 0, 0})});
}

TEST_F(Send, PayloadIsASecondWriteAfterTheHeader) {
  ASSERT_FALSE(tunnel->send(frameData, 1, bytesOf("abc")));
  EXPECT_EQ(out.writes(),
            (std::vector<Bytes>{bytesOf({3, 0, 0, 0, 1, 0, 0, 0, 3}), bytesOf("abc")}));
  // Concatenated, the two writes give the header followed by the payload's ASCII bytes.
  EXPECT_EQ(out.all(), bytesOf({0x03, 0, 0, 0, 0x01, 0, 0, 0, 0x03, 0x61, 0x62, 0x63}));
}

TEST_F(Send, LengthIsThePayloadsLength) {
  ASSERT_FALSE(tunnel->send(frameData, 0xffffffff, big));
  std::vector<Bytes> w = out.writes();
  ASSERT_EQ(w.size(), 2u);
  // A length of 65536 encodes as 00 01 00 00, and id 0xffffffff is sent as it is.
  EXPECT_EQ(w[0], bytesOf({3, 0xff, 0xff, 0xff, 0xff, 0, 1, 0, 0}));
  EXPECT_EQ(w[1], big);
}

// Runs fn on another thread; false if it does not return in time (a lock left held).
bool returnsInTime(std::function<void()> fn) {
  auto task = std::make_shared<std::packaged_task<void()>>(std::move(fn));
  std::future<void> f = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  return f.wait_for(10s) == std::future_status::ready;
}

TEST_F(Send, FailedHeaderSkipsPayloadAndReleasesTheLock) {
  // The first write call fails, and that call is the header.
  out.failCall(1);
  Error err = tunnel->send(frameData, 1, bytesOf("abc"));
  EXPECT_EQ(err.message(), "write /dev/stdout: input/output error");
  EXPECT_EQ(out.calls(), 1u);  // no payload write
  Error next;
  ASSERT_TRUE(returnsInTime([&] { next = tunnel->send(frameCredit, 2, be32(5)); }));
  EXPECT_FALSE(next) << next.message();
  // The failed header added nothing to the output, so only the credit frame is in it.
  EXPECT_EQ(out.all(), frameBytes(6, 2, be32(5)));
}

TEST_F(Send, FailedPayloadIsReturnedAndTheNextSendWorks) {
  // The second write call, the payload, fails; the header has already gone out.
  out.failCall(2);
  EXPECT_EQ(tunnel->send(frameData, 1, bytesOf("abc")).message(),
            "write /dev/stdout: input/output error");
  Error next;
  ASSERT_TRUE(returnsInTime([&] { next = tunnel->send(frameFin, 1, {}); }));
  EXPECT_FALSE(next);
  // The output holds the lone header of the failed frame and then the fin frame whole.
  EXPECT_EQ(out.all(), concat({header(3, 1, 3), frameBytes(4, 1)}));
}

// Frames sent from many threads at once arrive whole, each thread's in its own order.
TEST(SendConcurrency, FramesNeverInterleave) {
  FrameRecorder out;
  auto tunnel = Tunnel::create(out, {}, false);
  constexpr int threads = 4;
  constexpr std::uint32_t perThread = 300;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < perThread; ++i) {
        Bytes payload = patternBytes(1 + (i * 37) % 2000, i);
        payload[0] = static_cast<std::uint8_t>(i);
        ASSERT_FALSE(tunnel->send(frameData, static_cast<std::uint32_t>(t + 1), payload));
      }
    });
  }
  for (auto& t : ts) t.join();
  // No faults means the recorder found a clean sequence of frames, with no header or payload split
  // by another thread's write.
  EXPECT_EQ(out.faults(), std::vector<std::string>{});
  std::vector<testing::WireFrame> frames = out.frames();
  ASSERT_EQ(frames.size(), threads * perThread);
  for (int t = 0; t < threads; ++t) {
    std::vector<testing::WireFrame> mine =
        testing::framesFor(frames, static_cast<std::uint32_t>(t + 1));
    ASSERT_EQ(mine.size(), perThread);
    for (std::uint32_t i = 0; i < perThread; ++i) {
      Bytes want = patternBytes(1 + (i * 37) % 2000, i);
      want[0] = static_cast<std::uint8_t>(i);
      ASSERT_EQ(mine[i].payload, want) << "thread " << t << " frame " << i;
    }
  }
}

}  // namespace
}  // namespace ptyrelay
