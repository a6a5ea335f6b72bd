// Single connections through ptyrelay-host and the relay, with the test's own sockets at both
// ends: a target that refuses, a target that stops reading beside a busy connection, half-close
// and reset in each direction, and a relay killed under a live connection.
#include <signal.h>

#include <atomic>

#include "tests/hosttool/harness.h"

namespace ptyrelay::hosttool {
namespace {

// One connection carried by the tool: `client` dialled in (in the guest for -R, on the host for
// -L), `server` is the end the tool or the relay dialled out to.
struct Carried {
  UniqueFd client;
  UniqueFd server;
};

class ConnectionTest : public HostToolTest {
 protected:
  // Dials `port` and takes the far end from `listener` (the target by default).
  Carried open(int port, int listener = -1) {
    Carried c;
    const Deadline deadline = stepDeadline();
    c.client = dialLoopback(port, deadline);
    EXPECT_TRUE(c.client.valid()) << "cannot dial " << port;
    if (c.client.valid()) c.server = acceptOne(listener < 0 ? target_.get() : listener, deadline);
    EXPECT_TRUE(c.server.valid()) << "the connection never reached its target";
    return c;
  }

  // A few bytes each way: both ends are wired through.
  static void roundTrip(const Carried& c) {
    const Deadline deadline = stepDeadline();
    ASSERT_FALSE(sendAll(c.client.get(), bytesOf("ping"), deadline));
    EXPECT_EQ(readToEnd(c.server.get(), deadline, 4).data, bytesOf("ping"));
    ASSERT_FALSE(sendAll(c.server.get(), bytesOf("pong"), deadline));
    EXPECT_EQ(readToEnd(c.client.get(), deadline, 4).data, bytesOf("pong"));
  }

  int targetPort() const { return localPort(target_.get()); }

  UniqueFd target_ = bindLoopback(0);
};

TEST_F(ConnectionTest, ARefusedDialResetsItsClientIsLoggedAndTheRelayServesOn) {
  // Bound but not listening: connections are refused, and the port stays ours.
  UniqueFd closed = bindLoopback(0, false);
  ASSERT_TRUE(closed.valid());
  const std::string target = "127.0.0.1:" + std::to_string(localPort(closed.get()));
  const int port = startForward(Mode::remote, localPort(closed.get()));
  ASSERT_NE(port, 0);

  UniqueFd refused = dialLoopback(port, stepDeadline());
  ASSERT_TRUE(refused.valid());
  const Received r = readToEnd(refused.get(), stepDeadline());
  EXPECT_FALSE(r.timedOut()) << "the guest client was left hanging";
  EXPECT_TRUE(r.data.empty());
  const std::string line = awaitLine(tool_, {spec_, "dial " + target + " failed", "refused"});
  EXPECT_NE(line, "") << tool_.errText();

  // The same relay goes on serving once the target listens.
  ASSERT_EQ(::listen(closed.get(), 16), 0);
  const Carried c = open(port, closed.get());
  ASSERT_TRUE(c.server.valid());
  roundTrip(c);
  EXPECT_TRUE(tool_.running());
}

TEST_F(ConnectionTest, ATargetThatStopsReadingHoldsBackOnlyItsOwnConnection) {
  const int port = startForward(Mode::remote, targetPort());
  ASSERT_NE(port, 0);
  Carried stalled = open(port);
  Carried busy = open(port);
  ASSERT_TRUE(stalled.server.valid() && busy.server.valid());
  // Small socket buffers at the stalled ends, so what can pile up is the tool's and the
  // relay's window, far less than the bytes sent.
  const int small = 128 << 10;
  ::setsockopt(stalled.server.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::setsockopt(stalled.client.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

  const Bytes heavy = randomBytes(32 << 20, 1);
  const Bytes light = randomBytes(8 << 20, 2);
  host::WakeFd stop;
  std::atomic<bool> heavySent{false};
  host::Status heavyStatus;
  std::jthread writer([&] {
    heavyStatus = sendAll(stalled.client.get(), heavy, host::after(2 * stepTime), stop.get());
    heavySent = true;
    ::shutdown(stalled.client.get(), SHUT_WR);
  });
  const WakeOnExit stopWriter{stop};

  const Received got = carry(busy.client.get(), busy.server.get(), light, stepDeadline());
  EXPECT_TRUE(got.eof) << "the busy connection did not finish beside the stalled one";
  EXPECT_EQ(got.data.size(), light.size());
  EXPECT_EQ(sha256Hex(got.data), sha256Hex(light));
  EXPECT_FALSE(heavySent) << "all of the stalled connection's bytes went: nothing held them";

  // The target reads again: every byte held back arrives.
  const Received late = readToEnd(stalled.server.get(), host::after(2 * stepTime));
  writer.join();
  EXPECT_FALSE(heavyStatus) << heavyStatus.message();
  EXPECT_TRUE(late.eof);
  EXPECT_EQ(late.data.size(), heavy.size());
  EXPECT_EQ(sha256Hex(late.data), sha256Hex(heavy));
}

// ---- half-close and reset, each way, through -R and -L ----

struct DirectionCase {
  const char* name;
  Mode mode;
  bool clientActs;  // the client half-closes or resets (else the server does)
};

class DirectionTest : public ConnectionTest,
                      public ::testing::WithParamInterface<DirectionCase> {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    const int port = startForward(GetParam().mode, targetPort());
    ASSERT_NE(port, 0);
    c_ = open(port);
    ASSERT_TRUE(c_.server.valid());
    acting_ = GetParam().clientActs ? c_.client.get() : c_.server.get();
    other_ = GetParam().clientActs ? c_.server.get() : c_.client.get();
  }
  Carried c_;
  int acting_ = -1;
  int other_ = -1;
};

const auto directions = ::testing::Values(DirectionCase{"RemoteClient", Mode::remote, true},
                                          DirectionCase{"RemoteServer", Mode::remote, false},
                                          DirectionCase{"LocalClient", Mode::local, true},
                                          DirectionCase{"LocalServer", Mode::local, false});
const auto directionName = [](const auto& info) { return std::string(info.param.name); };

using HalfCloseTest = DirectionTest;

TEST_P(HalfCloseTest, TheAnswerStillFlowsAfterTheQuestionEnds) {
  // A question, then the end of the asker's sending side; the answer comes after that.
  const Bytes question = randomBytes(300 << 10, 3);
  const Bytes answer = randomBytes(2 << 20, 4);
  const Received q = carry(acting_, other_, question, stepDeadline());
  EXPECT_TRUE(q.eof) << "the fin did not arrive (error " << q.err << ")";
  EXPECT_EQ(sha256Hex(q.data), sha256Hex(question));
  const Received a = carry(other_, acting_, answer, stepDeadline());
  EXPECT_TRUE(a.eof) << "the answer did not end cleanly (error " << a.err << ")";
  EXPECT_EQ(a.data.size(), answer.size());
  EXPECT_EQ(sha256Hex(a.data), sha256Hex(answer));
  // A clean end both ways is logged as one (looked for only after one: else it never comes).
  if (a.eof) {
    EXPECT_NE(awaitLine(tool_, {spec_, "end:", ", fin"}), "") << tool_.errText();
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, HalfCloseTest, directions, directionName);

using ResetTest = DirectionTest;

TEST_P(ResetTest, AResetReachesTheOtherEndAsAReset) {
  roundTrip(c_);
  if (GetParam().clientActs) {
    resetSocket(c_.client);
  } else {
    resetSocket(c_.server);
  }
  const Received r = readToEnd(other_, stepDeadline());
  EXPECT_EQ(r.err, ECONNRESET) << (r.eof ? "a clean end instead" : "no end at all");
  EXPECT_TRUE(r.data.empty());
}

INSTANTIATE_TEST_SUITE_P(Ends, ResetTest, directions, directionName);

// ---- SIGINT under a stream that keeps both directions of the channel busy ----

class InterruptStreamTest : public ConnectionTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(InterruptStreamTest, SigintWithAStreamUnderWayEndsWithStatusZero) {
  const int port = startForward(GetParam(), targetPort());
  ASSERT_NE(port, 0);
  const Carried c = open(port);
  ASSERT_TRUE(c.server.valid());
  // The guest end sends without a pause and the host end reads: the relay's data comes in and
  // the tool's credit goes out all the time.
  const bool remote = GetParam() == Mode::remote;
  const int guestEnd = remote ? c.client.get() : c.server.get();
  const int hostEnd = remote ? c.server.get() : c.client.get();
  host::WakeFd stop;
  std::atomic<std::uint64_t> received{0};
  std::jthread writer([&] {
    const Bytes chunk = randomBytes(64 << 10, 5);
    while (!sendAll(guestEnd, chunk, host::after(2 * stepTime), stop.get())) {
    }
  });
  std::jthread reader([&] {
    std::vector<std::uint8_t> buf(256 << 10);
    while (host::waitFd(hostEnd, POLLIN, host::after(2 * stepTime), stop.get()) ==
           host::Wait::ready) {
      const ssize_t n = ::recv(hostEnd, buf.data(), buf.size(), 0);
      if (n > 0) {
        received += static_cast<std::uint64_t>(n);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        return;
      }
    }
  });
  const WakeOnExit stopThreads{stop};
  const Deadline deadline = stepDeadline();
  while (received < (16u << 20)) {
    ASSERT_LT(host::Clock::now(), deadline) << "the stream did not get going";
    pause(10ms);
  }

  const std::optional<host::ExitStatus> st = interruptTool();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->describe(), "status 0") << tool_.errText();
}

INSTANTIATE_TEST_SUITE_P(Forwards, InterruptStreamTest,
                         ::testing::Values(Mode::remote, Mode::local),
                         [](const auto& info) { return std::string(modeName(info.param)); });

// ---- a relay killed under a live connection ----

class KilledRelayTest : public ConnectionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KilledRelayTest, EndsWithStatusOneNamingTheSignalAndCutsTheTarget) {
  const int port =
      startForward(Mode::remote, targetPort(), GetParam() ? std::vector<std::string>{"--pty"}
                                                          : std::vector<std::string>{});
  ASSERT_NE(port, 0);
  const Carried c = open(port);
  ASSERT_TRUE(c.server.valid());
  roundTrip(c);
  const std::vector<pid_t> relays = childrenOf(tool_.child.pid());
  ASSERT_EQ(relays.size(), 1u) << "expected the tool to run exactly one relay";
  ASSERT_EQ(::kill(relays.front(), SIGKILL), 0);

  const std::optional<host::ExitStatus> st = tool_.wait();
  ASSERT_TRUE(st) << "ptyrelay-host did not end when its relay died";
  EXPECT_EQ(st->describe(), "status 1");
  EXPECT_NE(lineWith(tool_.errText(), {spec_, "signal 9"}), "") << tool_.errText();
  // The target must not take the cut stream for a whole one.
  const Received r = readToEnd(c.server.get(), stepDeadline());
  EXPECT_EQ(r.err, ECONNRESET) << (r.eof ? "a clean end instead" : "no end at all");
}

INSTANTIATE_TEST_SUITE_P(Channels, KilledRelayTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Pty" : "Pipes"; });

}  // namespace
}  // namespace ptyrelay::hosttool
