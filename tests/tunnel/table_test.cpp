// The connection table: remove, ended, stop, and admission by accepted.
#include <latch>
#include <thread>

#include "tunnel_fixture.h"

namespace ptyrelay::testing {
namespace {

const WireFrame exitFrame{frameExit, 0, {}};

// The frames of one id with consecutive frameData joined, so that how the kernel split the
// client's bytes into reads does not matter.
std::vector<WireFrame> joined(const std::vector<WireFrame>& all, std::uint32_t id) {
  std::vector<WireFrame> out;
  for (const WireFrame& f : framesFor(all, id)) {
    if (f.type == frameData && !out.empty() && out.back().type == frameData) {
      out.back().payload.insert(out.back().payload.end(), f.payload.begin(), f.payload.end());
    } else {
      out.push_back(f);
    }
  }
  return out;
}

class Table : public TunnelTest {
 protected:
  // The client sends exactly one window of bytes; once they are all out as frameData the reader
  // pump waits for credit instead of sitting in a socket read, so closing the connection ends
  // both pumps quietly.
  void exhaustCredit(TcpConn& c, std::uint32_t id) {
    ASSERT_FALSE(c.writeAll(patternBytes(window, id)));
    ASSERT_TRUE(out.waitData(id, window));
    EXPECT_EQ(tunnel->peerState(id)->allow, 0);
  }
};

TEST_F(Table, RemoveOfAnIdNotInTheTableDoesNothing) {
  start();
  auto c = admit();
  tunnel->remove(0, ResetFrame::send, Closing::abortive);
  tunnel->remove(2, ResetFrame::send, Closing::abortive);
  tunnel->remove(0xffffffff, ResetFrame::none, Closing::orderly);
  EXPECT_EQ(tunnel->peerIds(), std::vector<std::uint32_t>{1});
  EXPECT_FALSE(tunnel->peerState(1)->closed);
  ASSERT_FALSE(c->writeAll(bytesOf("ping")));  // still relayed
  ASSERT_TRUE(out.waitData(1, 4));

  tunnel->remove(1, ResetFrame::none, Closing::orderly);
  ReadOutcome r = readToEnd(*c);
  EXPECT_TRUE(r.err.isEof()) << r.err.message();  // an ordinary close
  tunnel->remove(1, ResetFrame::send, Closing::abortive);                  // removed before
  ASSERT_TRUE(pumpsEnd());
  EXPECT_EQ(joined(out.frames(), 1),
            (std::vector<WireFrame>{{frameOpen, 1, {}}, {frameData, 1, bytesOf("ping")}}));
  EXPECT_EQ(out.frames().size(), joined(out.frames(), 1).size());
}

// Both pumps meet the client's reset while inside their socket calls; each calls remove with
// sendReset, and only one frameReset goes out.
TEST_F(Table, BothPumpsFailingResetOnce) {
  start();
  auto c = admitTight();
  feedAll(dataFrames(1, patternBytes(window)));
  // The reader is in its read, the writer in a write that cannot finish.
  ASSERT_TRUE(eventually([] { return threadsInPoll() == 2; })) << threadsInPoll();
  c->closeAbortive();
  ASSERT_TRUE(pumpsEnd());
  EXPECT_EQ(countOf(out.frames(), frameReset, 1), 1u);
  EXPECT_EQ(tunnel->peerCount(), 0u);
  EXPECT_FALSE(tunnel->done().fired());
}

TEST_F(Table, RemoveFromManyThreadsResetsOnce) {
  start();
  auto c = admit();
  constexpr int callers = 8;
  std::latch go(callers);
  std::vector<std::thread> ts;
  for (int i = 0; i < callers; ++i) {
    ts.emplace_back([&] {
      go.arrive_and_wait();
      tunnel->remove(1, ResetFrame::send, Closing::abortive);
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_TRUE(pumpsEnd());
  EXPECT_EQ(joined(out.frames(), 1),
            (std::vector<WireFrame>{{frameOpen, 1, {}}, {frameReset, 1, {}}}));
  EXPECT_EQ(readToEnd(*c).err.sysErrno(), ECONNRESET);
}

// remove writes frameReset only after the socket has been reset.
TEST_F(Table, ResetFrameFollowsTheAbortiveClose) {
  start();
  auto c = admit();
  out.hold(frameReset);
  background([this] { tunnel->remove(1, ResetFrame::send, Closing::abortive); });
  ASSERT_TRUE(out.waitHeld(1));
  EXPECT_EQ(readToEnd(*c).err.sysErrno(), ECONNRESET);
  out.release();
  ASSERT_TRUE(out.waitFrame(frameReset, 1));
}

struct EndedCase {
  bool forward;
  bool readFirst;
};

class Ended : public Table, public ::testing::WithParamInterface<EndedCase> {};

TEST_P(Ended, BothSidesEndWithAnOrdinaryClose) {
  const EndedCase& p = GetParam();
  start(p.forward);
  auto c = admit();
  exhaustCredit(*c, 1);
  std::size_t before = out.frames().size();

  tunnel->ended(1, p.readFirst);
  std::optional<PeerState> s = tunnel->peerState(1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->readEnded, p.readFirst);
  EXPECT_EQ(s->writeEnded, !p.readFirst);
  EXPECT_FALSE(s->closed);
  EXPECT_EQ(out.frames().size(), before);
  EXPECT_FALSE(tunnel->done().fired());

  tunnel->ended(1, !p.readFirst);
  EXPECT_EQ(tunnel->peerCount(), 0u);
  ReadOutcome r = readToEnd(*c);
  EXPECT_TRUE(r.err.isEof()) << r.err.message();  // not a reset
  ASSERT_TRUE(pumpsEnd());
  std::vector<WireFrame> frames = out.frames();
  EXPECT_EQ(countOf(frames, frameReset, 1), 0u);
  if (p.forward) {
    EXPECT_TRUE(tunnel->done().fired());
    ASSERT_EQ(frames.size(), before + 1);
    EXPECT_EQ(frames.back(), exitFrame);
    EXPECT_EQ(out.writes().back(), bytesOf({7, 0, 0, 0, 0, 0, 0, 0, 0}));
  } else {
    EXPECT_FALSE(tunnel->done().fired());
    EXPECT_EQ(frames.size(), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Ended,
                         ::testing::Values(EndedCase{false, true}, EndedCase{false, false},
                                           EndedCase{true, true}, EndedCase{true, false}),
                         [](const ::testing::TestParamInfo<EndedCase>& info) {
                           return std::string(info.param.forward ? "Forward" : "Listen") +
                                  (info.param.readFirst ? "ReadSideFirst" : "WriteSideFirst");
                         });

TEST_F(Table, ForwardStopsEvenWhenExitCannotBeWritten) {
  start(true);
  auto c = admit();
  exhaustCredit(*c, 1);
  out.failType(frameExit);
  tunnel->ended(1, true);
  tunnel->ended(1, false);
  EXPECT_EQ(out.attempts(frameExit), 1u);
  EXPECT_TRUE(tunnel->done().fired());
  EXPECT_EQ(tunnel->peerCount(), 0u);
}

TEST_F(Table, EndedAfterAResetDoesNothing) {
  start(true);
  auto c = admit();
  exhaustCredit(*c, 1);
  tunnel->remove(1, ResetFrame::send, Closing::abortive);
  tunnel->ended(1, true);
  tunnel->ended(1, false);
  ASSERT_TRUE(pumpsEnd());
  EXPECT_EQ(out.attempts(frameExit), 0u);
  EXPECT_FALSE(tunnel->done().fired());
  EXPECT_EQ(countOf(out.frames(), frameReset, 1), 1u);
}

// stop from many threads at once: none returns before the shutdown is complete. Many listeners
// make the first caller's shutdown long enough for an early return to be seen.
TEST_F(Table, StopRunsOnceAndConcurrentCallersWaitForIt) {
  std::vector<std::shared_ptr<TcpListener>> listeners;
  for (int i = 0; i < 64; ++i) {
    auto l = listenTcp(Family::v4, "127.0.0.1", 0);
    ASSERT_FALSE(l.err) << l.err.message();
    listeners.push_back(l.value);
  }
  start(false, listeners);
  std::vector<std::shared_ptr<TcpConn>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(admit());
  Error acceptErr;
  std::thread acceptor([&] { acceptErr = listeners.back()->accept().err; });

  constexpr int callers = 8;
  std::latch go(callers);
  std::vector<std::thread> ts;
  std::atomic<int> early{0};
  for (int i = 0; i < callers; ++i) {
    ts.emplace_back([&] {
      go.arrive_and_wait();
      tunnel->stop();
      // Every connection is closed by now (or already gone through its pump's reset).
      for (std::uint32_t id = 1; id <= 3; ++id) {
        std::optional<PeerState> s = tunnel->peerState(id);
        if (s && !s->closed) ++early;
      }
    });
  }
  for (auto& t : ts) t.join();
  acceptor.join();
  EXPECT_EQ(early.load(), 0);
  EXPECT_TRUE(tunnel->done().fired());
  EXPECT_EQ(acceptErr.message(), "use of closed network connection");
  for (auto& l : listeners)
    EXPECT_EQ(l->accept().err.message(), "use of closed network connection");
  tunnel->stop();
  ASSERT_TRUE(pumpsEnd());
  for (auto& c : clients) EXPECT_TRUE(readToEnd(*c).err);
}

TEST_F(Table, AfterStopEntriesStayAndResetCanStillBeWritten) {
  start();
  auto c1 = admit();
  auto c2 = admit();
  exhaustCredit(*c1, 1);
  exhaustCredit(*c2, 2);
  std::size_t before = out.frames().size();

  tunnel->stop();
  ASSERT_TRUE(pumpsEnd());
  EXPECT_TRUE(tunnel->done().fired());
  EXPECT_EQ(out.frames().size(), before);  // stop writes nothing
  EXPECT_EQ(tunnel->peerIds(), (std::vector<std::uint32_t>{1, 2}));
  for (std::uint32_t id : {1u, 2u}) EXPECT_TRUE(tunnel->peerState(id)->closed) << id;
  EXPECT_TRUE(readToEnd(*c1).err.isEof());  // an ordinary close
  EXPECT_TRUE(readToEnd(*c2).err.isEof());

  // The dispatcher still applies frames to the stopped connections.
  feedAll(frameBytes(frameCredit, 2, be32(100)));
  EXPECT_EQ(tunnel->peerState(2)->allow, 100);

  tunnel->remove(1, ResetFrame::send, Closing::abortive);
  EXPECT_EQ(out.frames().back(), (WireFrame{frameReset, 1, {}}));
  EXPECT_EQ(tunnel->peerIds(), std::vector<std::uint32_t>{2});

  // A connection that arrives now is closed at once, and nothing is written for it.
  before = out.frames().size();
  auto late = admit();
  EXPECT_TRUE(readToEnd(*late).err.isEof());
  EXPECT_EQ(out.frames().size(), before);
  EXPECT_EQ(tunnel->peerIds(), std::vector<std::uint32_t>{2});
}

// accepted racing stop: the connection is either swept by stop or refused; it never stays open.
TEST_F(Table, ConnectionArrivingDuringStopIsClosedEitherWay) {
  for (int round = 0; round < 20; ++round) {
    FrameRecorder rec;
    auto t = Tunnel::create(rec, {}, false);
    ConnPair p = connectPair();
    std::latch go(2);
    std::thread a([&] {
      go.arrive_and_wait();
      t->accepted(p.server);
    });
    std::thread b([&] {
      go.arrive_and_wait();
      t->stop();
    });
    a.join();
    b.join();
    std::optional<PeerState> s = t->peerState(1);
    bool escaped = s && !s->closed;
    EXPECT_FALSE(escaped) << "round " << round << ": admitted and left open";
    if (!escaped) {
      ReadOutcome r = readToEnd(*p.client);  // returns once the server side is closed
      EXPECT_TRUE(r.err) << round;
      EXPECT_NE(r.err.message(), closedSocketMessage) << round;  // not the watchdog's close
    }
    if (countOf(rec.frames(), frameOpen, 1) == 0) {
      EXPECT_EQ(t->peerCount(), 0u) << round;
    }
    for (std::uint32_t id : t->peerIds()) t->remove(id, ResetFrame::none, Closing::abortive);
    t->waitPumps();
    if (HasFailure()) break;
  }
}

// --- admission ---

TEST_F(Table, At128ConnectionsTheNextIsRefusedWithoutUsingAnId) {
  start();
  std::vector<std::shared_ptr<TcpConn>> clients;
  for (std::size_t i = 0; i < maxPeers; ++i) clients.push_back(admit());
  // One side of connection 1 ends; it still counts.
  ASSERT_FALSE(clients[0]->closeWrite());
  ASSERT_TRUE(out.waitFrame(frameFin, 1));
  std::size_t before = out.frames().size();
  ASSERT_EQ(before, maxPeers + 1);

  auto refused = admit();
  EXPECT_TRUE(readToEnd(*refused).err.isEof());
  EXPECT_EQ(out.frames().size(), before);
  EXPECT_EQ(tunnel->peerCount(), maxPeers);

  tunnel->remove(5, ResetFrame::none, Closing::orderly);
  auto next = admit();
  EXPECT_EQ(out.frames().back(), (WireFrame{frameOpen, 129, {}}));
  EXPECT_EQ(tunnel->peerCount(), maxPeers);
  EXPECT_TRUE(tunnel->peerState(129));
}

TEST_F(Table, AfterTheLastIdEveryConnectionIsRefused) {
  start();
  tunnel->setNextForTest(0xfffffffe);
  auto last = admit();
  EXPECT_EQ(out.writes().back(), bytesOf({2, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}));
  auto refused = admit();
  EXPECT_TRUE(readToEnd(*refused).err.isEof());
  tunnel->remove(0xffffffff, ResetFrame::none, Closing::orderly);
  auto alsoRefused = admit();
  EXPECT_TRUE(readToEnd(*alsoRefused).err.isEof());
  EXPECT_EQ(out.frames(), (std::vector<WireFrame>{{frameOpen, 0xffffffff, {}}}));
  EXPECT_EQ(tunnel->peerCount(), 0u);
}

TEST_F(Table, FailedOpenStopsTheTunnelAndStartsNoPumps) {
  start();
  auto c1 = admit();
  out.failType(frameOpen);
  auto c2 = admit();
  EXPECT_TRUE(tunnel->done().fired());
  // stop closed both; connection 1's reader, inside a read, then resets and removes it.
  EXPECT_TRUE(readToEnd(*c2).err.isEof());
  EXPECT_TRUE(readToEnd(*c1).err);

  // Nothing ever moves for it: the host's bytes stay queued, no pump takes them.
  feedAll(concat({frameBytes(frameData, 2, bytesOf("hello")), frameBytes(frameFin, 2)}));
  ASSERT_TRUE(pumpsEnd());
  EXPECT_EQ(framesFor(out.frames(), 2), std::vector<WireFrame>{});
  EXPECT_EQ(out.attempts(frameOpen), 2u);
  std::optional<PeerState> s = tunnel->peerState(2);
  ASSERT_TRUE(s);  // stop leaves it in the table, closed
  EXPECT_TRUE(s->closed);
  EXPECT_EQ(s->queued, 5u);
  EXPECT_FALSE(s->writeEnded);
}

// The entry exists before frameOpen goes out, and the pumps start only after it.
TEST_F(Table, OpenIsTheFirstFrameOfItsId) {
  start();
  ConnPair p = connectPair();
  ASSERT_FALSE(p.client->writeAll(bytesOf("early")));
  out.hold(frameOpen);
  background([this, server = p.server] { tunnel->accepted(server); });
  ASSERT_TRUE(out.waitHeld(1));
  EXPECT_EQ(tunnel->peerIds(), std::vector<std::uint32_t>{1});
  feedAll(frameBytes(frameData, 1, bytesOf("reply")));  // the host's answer finds the entry
  // No pump runs yet: the client's bytes are unread and the host's stay queued.
  std::optional<PeerState> s = tunnel->peerState(1);
  EXPECT_EQ(s->allow, window);
  EXPECT_EQ(s->queued, 5u);
  out.release();

  ASSERT_TRUE(out.waitData(1, 5));
  EXPECT_EQ(readN(*p.client, 5).data, bytesOf("reply"));
  ASSERT_TRUE(out.waitFrame(frameCredit, 1));
  std::vector<WireFrame> mine = joined(out.frames(), 1);
  ASSERT_GE(mine.size(), 3u);
  EXPECT_EQ(mine[0], (WireFrame{frameOpen, 1, {}}));
}

}  // namespace
}  // namespace ptyrelay::testing
