// Listen mode end to end: the built relay between TCP clients on loopback and the host peer on
// its standard input and output.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <thread>

#include "e2e_support.h"

namespace ptyrelay::e2e {
namespace {

// The relay's standard output must start with these nine bytes, a whole frame with an empty
// payload; the first test compares the first nine bytes of stdoutPrefix with them.
const Bytes helloBytes{0x01, 0, 0, 0, 0, 0, 0, 0, 0};

// Each test gets its own listen-mode relay from SetUp; TearDown then checks that the peer recorded
// no protocol violations and no output error.
class ListenMode : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_ = startListen(relayOptions({}));
    // A fatal failure in SetUp keeps the test body from running, so the bodies may dereference
    // relay_.peer without checking it.
    ASSERT_NE(relay_.peer, nullptr) << relay_.error;
  }
  void TearDown() override {
    // The peer is null when SetUp failed, so the end checks are skipped then.
    if (relay_.peer) {
      EXPECT_EQ(relay_.peer->view().violations, std::vector<std::string>{});
      EXPECT_EQ(relay_.peer->view().outputError, "");
    }
  }
  RelayPeer& peer() { return *relay_.peer; }
  // The returned id stays 0 if the dial or the wait for frameOpen failed, which is why the tests
  // assert a nonzero id first.
  Client connect(int family = AF_INET) { return connectClient(peer(), family, relay_.port); }
  // Ends the run and checks it ended cleanly.
  void expectCleanEnd(const std::optional<ExitStatus>& st) {
    // An empty optional means waitExit reached its deadline; the ASSERT returns early, so the
    // later lines never read a missing status.
    ASSERT_TRUE(st.has_value()) << "the relay did not end";
    EXPECT_FALSE(st->signaled) << st->describe();
    EXPECT_EQ(st->code, 0);
    EXPECT_EQ(peer().view().stderrText, "");
  }

  ListenRelay relay_;
};

TEST_F(ListenMode, HelloIsTheFirstFrameAndAnInputEndAtABoundaryEndsCleanly) {
  const PeerView v = peer().view();
  ASSERT_GE(v.stdoutPrefix.size(), 9u);
  EXPECT_EQ(Bytes(v.stdoutPrefix.begin(), v.stdoutPrefix.begin() + 9), helloBytes);
  ASSERT_TRUE(peer().closeInput().ok());
  expectCleanEnd(peer().waitExit(stepDeadline()));
  // Nine bytes in all: only the hello was written, with no exit frame or anything else after the
  // input ended.
  EXPECT_EQ(peer().view().stdoutBytes, 9u);
}

TEST_F(ListenMode, ClientBytesStopAtTheWindowUntilCreditComesBack) {
  Client c = connect();
  ASSERT_NE(c.id, 0u);
  // More than one window: the relay may send 4 MiB and then must wait for credit.
  const Bytes sent = randomBytes(windowSize + 300'000, 1);
  // The writer runs on its own thread because writeAll blocks once the relay stops reading at the
  // window; the jthread is joined before the data is compared.
  std::jthread writer([&] { EXPECT_TRUE(writeAll(c.fd.get(), sent, stepDeadline()).ok()); });
  const std::uint32_t id = c.id;
  // The wait is for exactly windowSize bytes; if the relay sent past the window, dataIn would
  // exceed it and the wait would time out.
  ASSERT_TRUE(peer().waitUntil(
      [&](const PeerView& v) { return v.conn(id).dataIn == std::uint64_t(windowSize); },
      stepDeadline()));
  Bytes got = peer().takeData(id, windowSize, stepDeadline());
  // Credit back in uneven pieces; each may release exactly that many more bytes.
  for (std::uint32_t piece : {1u, 1000u, 65536u, 200'000u, 33'463u}) {
    // The pieces add up to 1 + 1000 + 65536 + 200000 + 33463 = 300000, exactly the bytes sent
    // beyond the window, so the rest can only arrive if every credit is honoured.
    peer().sendFrame(frameCredit, id, creditPayload(piece));
  }
  Bytes rest = peer().takeData(id, sent.size() - got.size(), stepDeadline());
  got.insert(got.end(), rest.begin(), rest.end());
  writer.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
  EXPECT_FALSE(peer().view().conn(id).fin);
}

TEST_F(ListenMode, HostBytesReachTheClientAndComeBackAsExactCredit) {
  Client c = connect();
  ASSERT_NE(c.id, 0u);
  const Bytes sent = randomBytes(windowSize + 700'000, 2);
  Bytes got;
  // The client is drained on a second thread while sendData pushes more than a window, so neither
  // side waits for the other to finish first.
  std::jthread reader([&] { got = readExactly(c.fd.get(), sent.size(), stepDeadline()); });
  EXPECT_TRUE(peer().sendData(c.id, sent, stepDeadline()).ok());
  reader.join();
  EXPECT_EQ(sha256Hex(got), sha256Hex(sent));
  const std::uint32_t id = c.id;
  // The relay returns credit for every byte it writes to the client, so the total must reach the
  // number of bytes sent.
  ASSERT_TRUE(peer().waitUntil(
      [&](const PeerView& v) { return v.conn(id).creditIn == sent.size(); }, stepDeadline()));
  peer().sendFrame(frameExit, 0);
  expectCleanEnd(peer().waitExit(stepDeadline()));
  // Checked again after the exit: the credit total stayed put and nothing was granted twice.
  EXPECT_EQ(peer().view().conn(id).creditIn, sent.size());  // not a byte more
}

TEST_F(ListenMode, HalfClosesTravelBothWays) {
  Client c = connect();
  ASSERT_NE(c.id, 0u);
  const std::uint32_t id = c.id;
  // Client to host: bytes, then the client's shutdown becomes frameFin after them.
  ASSERT_TRUE(writeAll(c.fd.get(), bytesOf("ping"), stepDeadline()).ok());
  // SHUT_WR half-closes only the client's sending side, so the reply can still be read afterwards.
  ASSERT_EQ(::shutdown(c.fd.get(), SHUT_WR), 0);
  ASSERT_TRUE(peer().waitUntil([&](const PeerView& v) { return v.conn(id).fin; }, stepDeadline()));
  EXPECT_EQ(peer().takeData(id, 100, stepDeadline()), bytesOf("ping"));
  // Host to client: queued bytes, then frameFin; the client reads them all, then the end.
  const Bytes reply = randomBytes(200'000, 3);
  ASSERT_TRUE(peer().sendData(id, reply, stepDeadline()).ok());
  // The fin follows the data, so the client must read all 200,000 bytes before its end of stream.
  peer().sendFrame(frameFin, id);
  ReadEnd end = readToEnd(c.fd.get(), stepDeadline());
  EXPECT_TRUE(end.ended);
  EXPECT_EQ(end.err, 0);
  EXPECT_TRUE(end.data == reply);
  // Both sides ended: the connection leaves quietly, and the run goes on.
  Client second = connect();
  // Connection ids count up, so the next client gets the finished connection's id plus one.
  EXPECT_EQ(second.id, id + 1);
  peer().sendFrame(frameExit, 0);
  expectCleanEnd(peer().waitExit(stepDeadline()));
  // The second connection may be reset by the shutdown; the finished one never is.
  EXPECT_FALSE(peer().view().conn(id).reset);
}

TEST_F(ListenMode, ResetsTravelBothWays) {
  Client a = connect();
  Client b = connect();
  ASSERT_NE(a.id, 0u);
  ASSERT_NE(b.id, 0u);
  // The client resets: the relay reports frameReset for its id.
  resetClose(a.fd);
  const std::uint32_t aid = a.id;
  ASSERT_TRUE(
      peer().waitUntil([&](const PeerView& v) { return v.conn(aid).reset; }, stepDeadline()));
  // The host resets: the client's connection is reset, and nothing is written back for it.
  peer().sendFrame(frameReset, b.id);
  ReadEnd end = readToEnd(b.fd.get(), stepDeadline());
  EXPECT_TRUE(end.ended);
  EXPECT_EQ(end.err, ECONNRESET);
  // Frames for the gone ids are dropped, not errors.
  peer().sendFrame(frameCredit, b.id, creditPayload(5));
  // aid was reset by the client and b.id by the host, so both frames target ids the relay no
  // longer has.
  peer().sendFrame(frameData, aid, bytesOf("late"));
  peer().sendFrame(frameExit, 0);
  expectCleanEnd(peer().waitExit(stepDeadline()));
  // Only the client's reset produced a frameReset; the host's reset of b is not echoed back.
  EXPECT_EQ(peer().view().typeCount[frameReset], 1u);
}

TEST_F(ListenMode, IPv6TwinAcceptsAtTheSamePort) {
  if (!haveIpv6()) GTEST_SKIP() << "no IPv6 on this machine";
  Client c = connect(AF_INET6);
  ASSERT_NE(c.id, 0u);
  ASSERT_TRUE(writeAll(c.fd.get(), bytesOf("over six"), stepDeadline()).ok());
  EXPECT_EQ(peer().takeData(c.id, 8, stepDeadline()), bytesOf("over six"));
  ASSERT_TRUE(peer().sendData(c.id, bytesOf("and back"), stepDeadline()).ok());
  EXPECT_EQ(readExactly(c.fd.get(), 8, stepDeadline()), bytesOf("and back"));
  ASSERT_TRUE(peer().closeInput().ok());
  expectCleanEnd(peer().waitExit(stepDeadline()));
}

// How a run ends, for inputs that end it. Each case has a client connected as connection `id`.
struct Ending {
  const char* name;
  // Sends the input that should end the run, given the id of the connected client.
  std::function<void(RelayPeer&, std::uint32_t id)> act;
  int status;
  // The exact text the relay must print on standard error, empty for a clean end.
  const char* stderrText;
};

// Gives gtest the case name to print for a parameter instead of the struct's raw bytes.
void PrintTo(const Ending& e, std::ostream* os) {
  *os << e.name;
}

// Takes an empty frame from encodeFrame and writes a length big-endian into bytes 5 to 8, so the
// header claims a payload that is never sent; 65537 gives 0, 1, 0, 1.
Bytes headerWithLength(std::uint8_t type, std::uint32_t id, std::uint32_t len) {
  Bytes h = encodeFrame(type, id);
  h[5] = static_cast<std::uint8_t>(len >> 24);
  h[6] = static_cast<std::uint8_t>(len >> 16);
  h[7] = static_cast<std::uint8_t>(len >> 8);
  h[8] = static_cast<std::uint8_t>(len);
  return h;
}

const Ending endings[] = {
    {"ExitFrame", [](RelayPeer& p, std::uint32_t) { p.sendFrame(frameExit, 0); }, 0, ""},
    {"InputEndsAtAFrameBoundary",
     [](RelayPeer& p, std::uint32_t id) {
       // The whole data frame goes out before the close, so the input ends exactly at a boundary.
       p.sendFrame(frameData, id, bytesOf("x"));
       (void)p.closeInput();
     },
     0, ""},
    {"InputEndsAfterAWholeHeader",
     [](RelayPeer& p, std::uint32_t id) {
       // A complete header claiming 10 payload bytes, then the end of input; the table expects a
       // clean end.
       p.sendStream(headerWithLength(frameData, id, 10));
       (void)p.closeInput();
     },
     0, ""},
    {"InputEndsInsideAHeader",
     [](RelayPeer& p, std::uint32_t) {
       // Only three bytes, fewer than a full header, before the end of input.
       p.sendStream(Bytes{frameData, 0, 0});
       (void)p.closeInput();
     },
     1, "unexpected EOF\n"},
    {"InputEndsInsideAPayload",
     [](RelayPeer& p, std::uint32_t id) {
       // Ten payload bytes are promised but only three follow, so the input ends inside the
       // payload.
       Bytes b = headerWithLength(frameData, id, 10);
       b.insert(b.end(), {1, 2, 3});
       p.sendStream(b);
       (void)p.closeInput();
     },
     1, "unexpected EOF\n"},
    {"OversizedFrame",
     [](RelayPeer& p, std::uint32_t id) { p.sendStream(headerWithLength(frameData, id, 65537)); },
     1, "oversized tunnel frame\n"},
    {"ShortCredit",
     [](RelayPeer& p, std::uint32_t id) {
       // A credit payload of three bytes, rejected as bad credit.
       p.sendFrame(frameCredit, id, Bytes{0, 0, 1});
     },
     1, "bad credit\n"},
    {"CreditBeyondTheWindow",
     [](RelayPeer& p, std::uint32_t id) { p.sendFrame(frameCredit, id, creditPayload(1)); }, 1,
     "credit overflow\n"},
    {"FinWithPayload",
     [](RelayPeer& p, std::uint32_t id) { p.sendFrame(frameFin, id, bytesOf("!")); }, 1,
     "bad fin\n"},
    {"SecondFin",
     [](RelayPeer& p, std::uint32_t id) {
       p.sendFrame(frameFin, id);
       // The table expects the second fin for the same id to end the run with a receive window
       // overflow.
       p.sendFrame(frameFin, id);
     },
     1, "receive window overflow\n"},
    {"ResetWithPayload",
     [](RelayPeer& p, std::uint32_t id) { p.sendFrame(frameReset, id, bytesOf("!")); }, 1,
     "bad reset\n"},
    {"HelloForALiveConnection",
     [](RelayPeer& p, std::uint32_t id) {
       p.sendFrame(frameHello, 0);               // id 0: dropped
       p.sendFrame(frameExit, 0, bytesOf("?"));  // with a payload: dropped
       // A hello carrying a live connection's id ends the run, unlike the two frames above it.
       p.sendFrame(frameHello, id);
     },
     1, "unknown tunnel frame\n"},
};

class ListenEnding : public ::testing::TestWithParam<Ending> {};

TEST_P(ListenEnding, EndsWithTheRightStatusAndMessage) {
  const Ending& e = GetParam();
  ListenRelay relay = startListen(relayOptions({}));
  ASSERT_NE(relay.peer, nullptr) << relay.error;
  RelayPeer& peer = *relay.peer;
  Client c = connectClient(peer, AF_INET, relay.port);
  ASSERT_NE(c.id, 0u);
  // Each case acts on a fresh relay with one connected client.
  e.act(peer, c.id);
  auto st = peer.waitExit(stepDeadline());
  ASSERT_TRUE(st.has_value()) << "the relay did not end";
  EXPECT_FALSE(st->signaled) << st->describe();
  EXPECT_EQ(st->code, e.status);
  EXPECT_EQ(peer.view().stderrText, e.stderrText);
  // Even the failing endings must not show up as protocol violations in the relay's output.
  EXPECT_EQ(peer.view().violations, std::vector<std::string>{});
  // Whatever the ending, the client's connection is closed with the run.
  EXPECT_TRUE(readToEnd(c.fd.get(), stepDeadline()).ended);
}

INSTANTIATE_TEST_SUITE_P(Inputs, ListenEnding, ::testing::ValuesIn(endings),
                         [](const auto& info) { return std::string(info.param.name); });

class ListenSignal : public ::testing::TestWithParam<int> {};

TEST_P(ListenSignal, EndsTheRunCleanlyAndClosesEverything) {
  ListenRelay relay = startListen(relayOptions({}));
  ASSERT_NE(relay.peer, nullptr) << relay.error;
  RelayPeer& peer = *relay.peer;
  Client c = connectClient(peer, AF_INET, relay.port);
  ASSERT_NE(c.id, 0u);
  ASSERT_TRUE(peer.signal(GetParam()).ok());
  auto st = peer.waitExit(stepDeadline());
  ASSERT_TRUE(st.has_value()) << "the relay did not end";
  // The relay handles the signal and exits with status 0 instead of being killed by it.
  EXPECT_FALSE(st->signaled) << st->describe();
  EXPECT_EQ(st->code, 0);
  EXPECT_EQ(peer.view().stderrText, "");
  EXPECT_TRUE(readToEnd(c.fd.get(), stepDeadline()).ended);
  // After the run the port refuses connections, which shows the listener was closed.
  EXPECT_EQ(dial(AF_INET, relay.port, stepDeadline()).err, ECONNREFUSED);
}

// The names turn into test names such as
// Signals/ListenSignal.EndsTheRunCleanlyAndClosesEverything/Int.
INSTANTIATE_TEST_SUITE_P(Signals, ListenSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "Int" : "Term"; });

}  // namespace
}  // namespace ptyrelay::e2e
