// The reader and writer pumps, driven by real loopback clients and scripted inbound frames.
#include <numeric>

#include "tunnel_fixture.h"

namespace ptyrelay::testing {
namespace {

std::uint64_t sum(const std::vector<std::uint32_t>& v) {
  return std::accumulate(v.begin(), v.end(), std::uint64_t{0});
}

using Pumps = TunnelTest;

// The client pushes more than a window; the reader pump sends exactly what the credit allows.
TEST_F(Pumps, ReaderSendsExactlyTheCreditItHas) {
  start();
  auto c = admit();
  const Bytes sent = patternBytes(5 << 20, 7);
  background([c, sent] {
    if (!c->writeAll(sent)) (void)c->closeWrite();
  });

  ASSERT_TRUE(out.waitData(1, window));
  EXPECT_EQ(FrameRecorder::dataTotal(out.frames(), 1), window);
  EXPECT_EQ(tunnel->peerState(1)->allow, 0);
  // Without credit the reader pump waits; it does not spin.
  EXPECT_TRUE(eventually([] { return otherThreadsRunning() == 0; })) << otherThreadsRunning();

  feedAll(frameBytes(frameCredit, 1, be32(100)));
  ASSERT_TRUE(out.waitData(1, window + 100));
  EXPECT_EQ(FrameRecorder::dataTotal(out.frames(), 1), window + 100);
  EXPECT_EQ(tunnel->peerState(1)->allow, 0);

  feedAll(frameBytes(frameCredit, 1, be32(window)));  // the whole window back at once
  ASSERT_TRUE(out.waitFrame(frameFin, 1));
  std::vector<WireFrame> mine = framesFor(out.frames(), 1);
  EXPECT_EQ(payloadsOf(mine, frameData, 1), sent);
  for (const WireFrame& f : mine) {
    if (f.type == frameData) {
      EXPECT_GE(f.payload.size(), 1u);
      EXPECT_LE(f.payload.size(), 65536u);
    }
  }
  EXPECT_EQ(mine.front(), (WireFrame{frameOpen, 1, {}}));
  EXPECT_EQ(mine.back(), (WireFrame{frameFin, 1, {}}));
  EXPECT_EQ(tunnel->peerState(1)->allow,
            static_cast<std::int64_t>(window - (sent.size() - window - 100)));
}

TEST_F(Pumps, BytesThenEndOfStreamAreDataThenFin) {
  start();
  auto c = admit();
  ASSERT_FALSE(c->writeAll(bytesOf("0123456789")));
  ASSERT_FALSE(c->closeWrite());
  ASSERT_TRUE(out.waitFrame(frameFin, 1));
  std::vector<WireFrame> mine = framesFor(out.frames(), 1);
  ASSERT_GE(mine.size(), 3u);
  EXPECT_EQ(mine.front().type, frameOpen);
  EXPECT_EQ(payloadsOf(mine, frameData, 1), bytesOf("0123456789"));
  EXPECT_EQ(mine.back(), (WireFrame{frameFin, 1, {}}));
  EXPECT_EQ(countOf(mine, frameFin, 1), 1u);
  // Only the read side has ended: the connection stays and still carries the host's bytes.
  EXPECT_EQ(tunnel->peerCount(), 1u);
  feedAll(frameBytes(frameData, 1, bytesOf("still here")));
  EXPECT_EQ(readN(*c, 10).data, bytesOf("still here"));
}

class ClientReset : public TunnelTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ClientReset, ClosesAbortivelyAndReportsOnce) {
  bool forward = GetParam();
  start(forward);
  auto c = admit();
  c->closeAbortive();
  ASSERT_TRUE(out.waitFrame(frameReset, 1));
  ASSERT_TRUE(pumpsEnd());
  EXPECT_EQ(framesFor(out.frames(), 1),
            (std::vector<WireFrame>{{frameOpen, 1, {}}, {frameReset, 1, {}}}));
  EXPECT_EQ(tunnel->peerCount(), 0u);
  EXPECT_EQ(tunnel->done().fired(), forward);
}

INSTANTIATE_TEST_SUITE_P(Pumps, ClientReset, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Forward" : "Listen";
                         });

// The queue is split into socket writes of at most 65536 bytes, each credited after it.
struct ChunkCase {
  std::string name;
  std::vector<std::size_t> frames;     // frameData sizes queued while the pump is busy
  std::vector<std::uint32_t> credits;  // the chunks written, as their frameCredit counts
};

class WriterChunks : public TunnelTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(WriterChunks, WritesCreditsThenHalfCloses) {
  const ChunkCase& p = GetParam();
  start();
  auto c = admit();
  parkWriter(1);  // 1 byte out, its credit held
  Bytes queued;
  Bytes stream;
  for (std::size_t i = 0; i < p.frames.size(); ++i) {
    Bytes b = patternBytes(p.frames[i], static_cast<std::uint32_t>(i + 10));
    queued = concat({queued, b});
    stream = concat({stream, frameBytes(frameData, 1, b)});
  }
  feedAll(concat({stream, frameBytes(frameFin, 1)}));
  std::optional<PeerState> s = tunnel->peerState(1);
  EXPECT_EQ(s->queued, queued.size());
  EXPECT_EQ(s->recvAllow, static_cast<std::int64_t>(window - queued.size()));
  EXPECT_TRUE(s->finReceived);
  out.release();

  // Everything queued, then the half-close; every credit is out before it.
  ReadOutcome r = readToEnd(*c);
  EXPECT_TRUE(r.err.isEof()) << r.err.message();
  EXPECT_EQ(r.data, concat({bytesOf({0x2a}), queued}));
  std::vector<std::uint32_t> want{1};
  want.insert(want.end(), p.credits.begin(), p.credits.end());
  EXPECT_EQ(countsOf(out.frames(), frameCredit, 1), want);

  // The read side ends too: the connection leaves the table without a reset.
  ASSERT_FALSE(c->closeWrite());
  ASSERT_TRUE(pumpsEnd());
  EXPECT_EQ(tunnel->peerCount(), 0u);
  std::vector<WireFrame> mine = framesFor(out.frames(), 1);
  EXPECT_EQ(countOf(mine, frameReset, 1), 0u);
  EXPECT_EQ(mine.back(), (WireFrame{frameFin, 1, {}}));
}

INSTANTIATE_TEST_SUITE_P(
    Pumps, WriterChunks,
    ::testing::Values(ChunkCase{"WholeChunkThenRemainder", {65536, 100}, {65536, 100}},
                      ChunkCase{"PiecesJoinedUpToAChunk", {40000, 40000}, {65536, 14464}},
                      ChunkCase{"ChunkSpansThreePayloads", {100, 65000, 1000}, {65536, 564}},
                      ChunkCase{"SmallPayloadsMakeOneWrite", {1, 2, 3}, {6}}),
    [](const ::testing::TestParamInfo<ChunkCase>& info) { return info.param.name; });

// A fin that arrives alone, while the writer pump waits, wakes it: the client reads the end.
TEST_F(Pumps, FinAloneWakesTheWaitingWriter) {
  start();
  auto c = admit();
  ASSERT_TRUE(eventually([] { return otherThreadsRunning() == 0; }));  // both pumps wait
  feedAll(frameBytes(frameFin, 1));
  ReadOutcome r = readToEnd(*c);
  EXPECT_TRUE(r.data.empty());
  EXPECT_TRUE(r.err.isEof()) << r.err.message();
}

TEST_F(Pumps, CreditPayloadIsTheChunkSizeBigEndian) {
  start();
  auto c = admit();
  feedAll(frameBytes(frameData, 1, patternBytes(65536)));
  EXPECT_EQ(readN(*c, 65536).data.size(), 65536u);
  ASSERT_TRUE(out.waitFrame(frameCredit, 1));
  std::vector<Bytes> w = out.writes();
  ASSERT_EQ(w.size(), 3u);  // frameOpen; frameCredit header, payload
  EXPECT_EQ(w[1], bytesOf({6, 0, 0, 0, 1, 0, 0, 0, 4}));
  EXPECT_EQ(w[2], bytesOf({0x00, 0x01, 0x00, 0x00}));
}

// Marked closed while bytes are queued: the writer pump drops them, does not half-close and
// does not end its side.
TEST_F(Pumps, ClosedWhileBytesQueuedWritesNothingMore) {
  start();
  auto c = admit();
  ASSERT_FALSE(c->writeAll(patternBytes(window)));  // the reader then waits for credit
  ASSERT_TRUE(out.waitData(1, window));
  parkWriter(1);
  feedAll(concat({frameBytes(frameData, 1, patternBytes(1000)), frameBytes(frameFin, 1)}));
  tunnel->stop();
  out.release();
  ASSERT_TRUE(pumpsEnd());

  std::vector<WireFrame> mine = framesFor(out.frames(), 1);
  EXPECT_EQ(countsOf(mine, frameCredit, 1), std::vector<std::uint32_t>{1});
  EXPECT_EQ(countOf(mine, frameReset, 1), 0u);
  ReadOutcome r = readToEnd(*c);
  EXPECT_EQ(r.data, bytesOf({0x2a}));
  EXPECT_TRUE(r.err.isEof()) << r.err.message();
  std::optional<PeerState> s = tunnel->peerState(1);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->closed);
  EXPECT_FALSE(s->writeEnded);
  EXPECT_EQ(s->queued, 1000u);
}

// stop closes sockets under pumps that are inside a read and inside a write: both end, and each
// connection, still in the table, is reported with one frameReset.
TEST_F(Pumps, StopFreesPumpsInsideSocketCalls) {
  start();
  auto idle = admit();          // id 1: its reader sits in a read
  auto stalled = admitTight();  // id 2: its writer sits in a write the client never reads
  feedAll(dataFrames(2, patternBytes(window)));
  ASSERT_TRUE(eventually([] { return threadsInPoll() == 3; })) << threadsInPoll();
  tunnel->stop();
  ASSERT_TRUE(pumpsEnd());
  std::vector<WireFrame> frames = out.frames();
  EXPECT_EQ(countOf(frames, frameReset, 1), 1u);
  EXPECT_EQ(countOf(frames, frameReset, 2), 1u);
  EXPECT_EQ(countOf(frames, frameCredit, 2), 0u);
  EXPECT_EQ(tunnel->peerCount(), 0u);
}

// A client that never reads stalls only its own connection.
TEST_F(Pumps, SlowClientHoldsBackOnlyItsOwnConnection) {
  start();
  auto slow = admitTight();  // id 1
  auto fast = admit();       // id 2
  // The dispatcher queues the slow connection's whole window and goes on.
  feedAll(dataFrames(1, patternBytes(window, 1)));
  ASSERT_TRUE(eventually([] { return threadsInPoll() == 3; })) << threadsInPoll();
  std::optional<PeerState> stuck = tunnel->peerState(1);
  EXPECT_EQ(stuck->recvAllow, 0);
  // Out of the queue: one chunk in a write that cannot finish, and what the socket took at once
  // when the first frame came to an idle connection (less than a frame).
  EXPECT_LE(stuck->queued, window - 65536);
  EXPECT_GT(stuck->queued, window - 2 * 65536);
  EXPECT_EQ(feed(frameBytes(frameData, 1, {1})).message(), "receive window overflow");

  // Meanwhile the other connection moves a mebibyte each way.
  const Bytes down = patternBytes(1 << 20, 2);
  const Bytes up = patternBytes(1 << 20, 3);
  feedAll(dataFrames(2, down));
  EXPECT_EQ(readN(*fast, down.size()).data, down);
  ASSERT_FALSE(fast->writeAll(up));
  ASSERT_TRUE(out.waitData(2, up.size()));
  EXPECT_EQ(payloadsOf(out.frames(), frameData, 2), up);
  ASSERT_TRUE(out.waitUntil([&](const std::vector<WireFrame>& fs) {
    return sum(countsOf(fs, frameCredit, 2)) == down.size();
  }));

  EXPECT_EQ(tunnel->peerState(1), stuck);
  EXPECT_EQ(countOf(out.frames(), frameCredit, 1), 0u);
}

// A frame that cannot be written stops the whole tunnel, whichever writer met the failure.
class FailedWrite : public TunnelTest, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(FailedWrite, StopsTheTunnel) {
  std::uint8_t type = GetParam();
  start();
  auto c = admit();
  out.failType(type);
  switch (type) {
    case frameData:
      ASSERT_FALSE(c->writeAll(bytesOf("x")));
      break;
    case frameFin:
      ASSERT_FALSE(c->closeWrite());
      break;
    case frameCredit:
      feedAll(frameBytes(frameData, 1, bytesOf("x")));
      EXPECT_EQ(readN(*c, 1).data, bytesOf("x"));
      break;
    case frameReset:
      tunnel->remove(1, ResetFrame::send, Closing::abortive);
      break;
  }
  ASSERT_TRUE(pumpsEnd());  // only stop ends the pumps of this connection
  EXPECT_TRUE(tunnel->done().fired());
  EXPECT_EQ(out.attempts(type), 1u);
  EXPECT_EQ(out.frames().front(), (WireFrame{frameOpen, 1, {}}));
  if (type == frameFin) {
    // The read side counts as ended all the same.
    std::optional<PeerState> s = tunnel->peerState(1);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->readEnded);
  }
}

INSTANTIATE_TEST_SUITE_P(Pumps, FailedWrite,
                         ::testing::Values(frameData, frameFin, frameCredit, frameReset),
                         [](const ::testing::TestParamInfo<std::uint8_t>& info) {
                           switch (info.param) {
                             case frameData:
                               return "Data";
                             case frameFin:
                               return "Fin";
                             case frameCredit:
                               return "Credit";
                             default:
                               return "Reset";
                           }
                         });

// Forward mode: the one connection ends in both directions, then frameExit closes the run.
TEST_F(Pumps, ForwardConnectionEndsWithExit) {
  start(true);
  auto c = admit();
  ASSERT_FALSE(c->writeAll(bytesOf("hello")));
  ASSERT_FALSE(c->closeWrite());
  ASSERT_TRUE(out.waitFrame(frameFin, 1));
  feedAll(concat({frameBytes(frameData, 1, bytesOf("world")), frameBytes(frameFin, 1)}));
  ReadOutcome r = readToEnd(*c);
  EXPECT_EQ(r.data, bytesOf("world"));
  EXPECT_TRUE(r.err.isEof()) << r.err.message();
  ASSERT_TRUE(pumpsEnd());
  EXPECT_TRUE(tunnel->done().fired());
  std::vector<WireFrame> frames = out.frames();
  EXPECT_EQ(frames.back(), (WireFrame{frameExit, 0, {}}));
  EXPECT_EQ(countOf(frames, frameExit, 0), 1u);
  EXPECT_EQ(countOf(frames, frameReset, 1), 0u);
  EXPECT_EQ(payloadsOf(frames, frameData, 1), bytesOf("hello"));
  EXPECT_EQ(countsOf(frames, frameCredit, 1), std::vector<std::uint32_t>{5});
}

}  // namespace
}  // namespace ptyrelay::testing
