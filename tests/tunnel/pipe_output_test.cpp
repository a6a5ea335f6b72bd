// The tunnel writing to a real pipe, as it does when standard output is one: the dispatcher then
// writes an idle connection's bytes to its socket and their credit to the output itself, but
// only when neither can make it wait.
#include <fcntl.h>
#include <unistd.h>

#include <numeric>

#include "tunnel_fixture.h"

namespace ptyrelay::testing {
namespace {

// A pipe as the tunnel's output, and the frames that come out of it. Nothing is read until
// drain() starts the reader, so the output can be left full.
class PipeOutput {
 public:
  PipeOutput() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    readFd_ = fds[0];
    writeFd_ = fds[1];
    writer_ = std::make_unique<FdWriter>(writeFd_, "/dev/stdout");
  }
  ~PipeOutput() {
    drain();
    ::close(writeFd_);
    reader_.join();
    ::close(readFd_);
  }
  PipeOutput(const PipeOutput&) = delete;
  PipeOutput& operator=(const PipeOutput&) = delete;

  Writer& writer() { return *writer_; }

  // Fills the pipe with a frame for an id no test uses, until a write of one more byte would
  // block. Returns the bytes it took.
  std::size_t fill() {
    const int flags = ::fcntl(writeFd_, F_GETFL);
    ::fcntl(writeFd_, F_SETFL, flags | O_NONBLOCK);
    std::size_t total = 0;
    const Bytes filler = frameBytes(frameData, fillerId, Bytes(4096 - frameHeaderLen, 0));
    for (;;) {
      ssize_t n = ::write(writeFd_, filler.data(), filler.size());
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
      EXPECT_EQ(static_cast<std::size_t>(n), filler.size());  // a page at a time, whole
    }
    // The last page may have room for a few bytes still: take them with a frame of no payload
    // for the filler id, so that the pipe is entirely full.
    for (;;) {
      const Bytes header = frameBytes(frameFin, fillerId);
      if (::write(writeFd_, header.data(), header.size()) <= 0) break;
      total += header.size();
    }
    ::fcntl(writeFd_, F_SETFL, flags);
    return total;
  }

  // Starts reading everything the tunnel writes (once).
  void drain() {
    std::call_once(started_, [this] { reader_ = std::thread([this] { readAll(); }); });
  }

  // Waits until pred(frames so far, filler frames left out) holds.
  bool waitUntil(const std::function<bool(const std::vector<WireFrame>&)>& pred) {
    std::unique_lock lock(mu_);
    return cond_.wait_for(lock, 10s, [&] { return pred(frames_); });
  }
  std::vector<WireFrame> frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }

  static constexpr std::uint32_t fillerId = 0xfffffff0;

 private:
  void readAll() {
    Bytes stream;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      ssize_t n = ::read(readFd_, buf.data(), buf.size());
      if (n <= 0) return;
      stream.insert(stream.end(), buf.begin(), buf.begin() + n);
      std::size_t at = 0;
      std::vector<WireFrame> got;
      while (stream.size() - at >= frameHeaderLen) {
        const std::uint32_t len = readBe32(stream.data() + at + 5);
        if (stream.size() - at < frameHeaderLen + len) break;
        WireFrame f{stream[at], readBe32(stream.data() + at + 1), {}};
        f.payload.assign(stream.begin() + static_cast<std::ptrdiff_t>(at + frameHeaderLen),
                         stream.begin() + static_cast<std::ptrdiff_t>(at + frameHeaderLen + len));
        if (f.id != fillerId) got.push_back(std::move(f));
        at += frameHeaderLen + len;
      }
      stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(at));
      std::lock_guard lock(mu_);
      frames_.insert(frames_.end(), got.begin(), got.end());
      cond_.notify_all();
    }
  }

  int readFd_ = -1;
  int writeFd_ = -1;
  std::unique_ptr<FdWriter> writer_;
  std::once_flag started_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cond_;
  std::vector<WireFrame> frames_;  // guarded by mu_
};

std::uint64_t sum(const std::vector<std::uint32_t>& v) {
  return std::accumulate(v.begin(), v.end(), std::uint64_t{0});
}

class PipeOutputTest : public TunnelTest {
 protected:
  void startOnPipe() {
    ASSERT_GE(pipe.writer().pipeDescriptor(), 0);
    tunnel = Tunnel::create(pipe.writer(), {}, false);
  }
  void TearDown() override {
    pipe.drain();  // pumps inside a frame write get out of it
    TunnelTest::TearDown();
  }

  // Every credit for id comes after its frameOpen, none is larger than a frame, and together
  // they hand back `total`.
  static void expectCredits(const std::vector<WireFrame>& frames, std::uint32_t id,
                            std::uint64_t total) {
    std::vector<WireFrame> mine = framesFor(frames, id);
    ASSERT_FALSE(mine.empty());
    EXPECT_EQ(mine.front(), (WireFrame{frameOpen, id, {}}));
    std::vector<std::uint32_t> credits = countsOf(mine, frameCredit, id);
    for (std::uint32_t c : credits) {
      EXPECT_GE(c, 1u);
      EXPECT_LE(c, 65536u);
    }
    EXPECT_EQ(sum(credits), total);
  }

  PipeOutput pipe;
};

// Messages that come one at a time to idle connections reach their clients in order, and every
// byte comes back as credit once its socket has taken it.
TEST_F(PipeOutputTest, EveryMessageReachesItsClientAndIsCredited) {
  startOnPipe();
  pipe.drain();
  auto a = admit();
  auto b = admit();
  Bytes wantA, wantB;
  for (int i = 0; i < 200; ++i) {
    Bytes m = patternBytes(1 + (i * 37) % 300, static_cast<std::uint32_t>(i));
    const std::uint32_t id = i % 2 == 0 ? 1 : 2;
    append(id == 1 ? wantA : wantB, m);
    feedAll(frameBytes(frameData, id, m));
  }
  EXPECT_EQ(readN(*a, wantA.size()).data, wantA);
  EXPECT_EQ(readN(*b, wantB.size()).data, wantB);
  ASSERT_TRUE(pipe.waitUntil([&](const std::vector<WireFrame>& fs) {
    return sum(countsOf(fs, frameCredit, 1)) == wantA.size() &&
           sum(countsOf(fs, frameCredit, 2)) == wantB.size();
  }));
  std::vector<WireFrame> frames = pipe.frames();
  expectCredits(frames, 1, wantA.size());
  expectCredits(frames, 2, wantB.size());
  EXPECT_EQ(tunnel->peerState(1)->recvAllow, window);
  EXPECT_EQ(tunnel->peerState(2)->recvAllow, window);
}

// A full output never holds the dispatcher: with the host not reading, a message for each of
// two idle connections still reaches its client and the input is read to its end; the credit
// waits for room and then comes out whole.
TEST_F(PipeOutputTest, AFullOutputHoldsBackTheCreditButNotTheDispatcher) {
  startOnPipe();
  auto a = admit();
  auto b = admit();
  ASSERT_GT(pipe.fill(), 0u);
  const Bytes toA = patternBytes(5000, 1);
  const Bytes toB = patternBytes(65536, 2);
  feedAll(concat({frameBytes(frameData, 1, toA), frameBytes(frameData, 2, toB)}));
  EXPECT_EQ(readN(*a, toA.size()).data, toA);
  EXPECT_EQ(readN(*b, toB.size()).data, toB);
  EXPECT_EQ(pipe.frames(), std::vector<WireFrame>{});

  pipe.drain();
  ASSERT_TRUE(pipe.waitUntil([&](const std::vector<WireFrame>& fs) {
    return sum(countsOf(fs, frameCredit, 1)) == toA.size() &&
           sum(countsOf(fs, frameCredit, 2)) == toB.size();
  }));
  std::vector<WireFrame> frames = pipe.frames();
  expectCredits(frames, 1, toA.size());
  expectCredits(frames, 2, toB.size());
  EXPECT_EQ(tunnel->peerState(1)->recvAllow, window);
  EXPECT_EQ(tunnel->peerState(2)->recvAllow, window);
}

// A client that takes its bytes slowly: the dispatcher writes what the socket takes at once,
// the writer pump the rest, in order, and the credits add up to exactly what was sent.
TEST_F(PipeOutputTest, WhatTheSocketDoesNotTakeAtOnceFollowsInOrder) {
  startOnPipe();
  pipe.drain();
  auto slow = admitTight();
  const Bytes sent = patternBytes(3 * 65536 + 123, 9);
  feedAll(dataFrames(1, sent));
  EXPECT_EQ(readN(*slow, sent.size()).data, sent);
  ASSERT_TRUE(pipe.waitUntil([&](const std::vector<WireFrame>& fs) {
    return sum(countsOf(fs, frameCredit, 1)) == sent.size();
  }));
  expectCredits(pipe.frames(), 1, sent.size());
  EXPECT_EQ(tunnel->peerState(1)->recvAllow, window);
}

// The host's fin after bytes the dispatcher wrote itself: the half-close comes after them.
TEST_F(PipeOutputTest, FinAfterDirectBytesHalfClosesAfterThem) {
  startOnPipe();
  pipe.drain();
  auto c = admit();
  feedAll(frameBytes(frameData, 1, bytesOf("last words")));
  feedAll(frameBytes(frameFin, 1));
  ReadOutcome r = readToEnd(*c);
  EXPECT_EQ(r.data, bytesOf("last words"));
  EXPECT_TRUE(r.err.isEof()) << r.err.message();
  ASSERT_TRUE(pipe.waitUntil([&](const std::vector<WireFrame>& fs) {
    return sum(countsOf(fs, frameCredit, 1)) == 10;
  }));
}

// A client's bulk goes to the output without a copy once reads come large; every byte arrives
// once, in order, within the credit, in frames of at most 65536 bytes; small messages after it
// still come out whole.
TEST_F(PipeOutputTest, BulkFromTheClientArrivesWholeAndInOrder) {
  startOnPipe();
  pipe.drain();
  auto c = admit();
  const Bytes bulk = patternBytes(window + 3 * 65536 + 17, 5);
  background([c, bulk] { (void)c->writeAll(bulk); });
  ASSERT_TRUE(pipe.waitUntil([&](const std::vector<WireFrame>& fs) {
    return FrameRecorder::dataTotal(fs, 1) >= window;
  }));
  // The window is used up; nothing beyond it came.
  EXPECT_EQ(FrameRecorder::dataTotal(pipe.frames(), 1), window);
  EXPECT_EQ(tunnel->peerState(1)->allow, 0);
  feedAll(frameBytes(frameCredit, 1, be32(window)));
  ASSERT_TRUE(pipe.waitUntil([&](const std::vector<WireFrame>& fs) {
    return FrameRecorder::dataTotal(fs, 1) == bulk.size();
  }));
  for (const Bytes& m : {bytesOf("after"), bytesOf("the bulk")}) {
    const std::size_t before = FrameRecorder::dataTotal(pipe.frames(), 1);
    ASSERT_FALSE(c->writeAll(m));
    ASSERT_TRUE(pipe.waitUntil([&](const std::vector<WireFrame>& fs) {
      return FrameRecorder::dataTotal(fs, 1) == before + m.size();
    }));
  }
  ASSERT_FALSE(c->closeWrite());
  ASSERT_TRUE(pipe.waitUntil(
      [&](const std::vector<WireFrame>& fs) { return countOf(fs, frameFin, 1) == 1; }));
  std::vector<WireFrame> mine = framesFor(pipe.frames(), 1);
  EXPECT_EQ(payloadsOf(mine, frameData, 1), concat({bulk, bytesOf("afterthe bulk")}));
  for (const WireFrame& f : mine) {
    if (f.type == frameData) {
      EXPECT_GE(f.payload.size(), 1u);
      EXPECT_LE(f.payload.size(), 65536u);
    }
  }
  EXPECT_EQ(mine.back(), (WireFrame{frameFin, 1, {}}));
}

}  // namespace
}  // namespace ptyrelay::testing
