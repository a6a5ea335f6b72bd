// Forward mode end to end: the built relay dials a server of the test's own on loopback and
// carries that one connection to the host peer.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "e2e_support.h"

namespace ptyrelay::e2e {
namespace {

const Bytes helloThenOpen{0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 1, 0, 0, 0, 0};

// A server on one loopback address, and the relay dialling its port.
class ForwardMode : public ::testing::Test {
 protected:
  // Listens at a free port on `family` and starts the relay; accepts its connection.
  void start(int family = AF_INET) {
    for (int attempt = 0; attempt < 5 && !server_.valid(); ++attempt) {
      port_ = freePort();
      server_ = listenLoopback(family, port_);
    }
    ASSERT_TRUE(server_.valid());
    peer_ = std::make_unique<RelayPeer>(relayOptions({"-forward", "-port", std::to_string(port_)}));
    ASSERT_TRUE(peer_->start().ok());
    conn_ = acceptOne(server_.get(), stepDeadline());
    ASSERT_TRUE(conn_.valid()) << "the relay did not dial";
    ASSERT_TRUE(
        peer_->waitUntil([](const PeerView& v) { return v.stdoutBytes >= 18; }, stepDeadline()));
  }
  void TearDown() override {
    if (peer_) {
      EXPECT_EQ(peer_->view().violations, std::vector<std::string>{});
      EXPECT_EQ(peer_->view().outputError, "");
    }
  }
  std::optional<ExitStatus> waitExit() { return peer_->waitExit(stepDeadline()); }
  void expectStatus(const std::optional<ExitStatus>& st, int code) {
    ASSERT_TRUE(st.has_value()) << "the relay did not end";
    EXPECT_FALSE(st->signaled) << st->describe();
    EXPECT_EQ(st->code, code);
  }

  int port_ = 0;
  UniqueFd server_;
  UniqueFd conn_;  // the server's side of the relay's connection
  std::unique_ptr<RelayPeer> peer_;
};

TEST_F(ForwardMode, HelloOpenThenBothHalfClosesEndTheRunWithExit) {
  start();
  const PeerView first = peer_->view();
  EXPECT_EQ(Bytes(first.stdoutPrefix.begin(), first.stdoutPrefix.begin() + 18), helloThenOpen);
  // The server speaks first and shuts its side.
  const Bytes greeting = randomBytes(150'000, 5);
  ASSERT_TRUE(writeAll(conn_.get(), greeting, stepDeadline()).ok());
  ASSERT_EQ(::shutdown(conn_.get(), SHUT_WR), 0);
  ASSERT_TRUE(peer_->waitUntil([](const PeerView& v) { return v.conn(1).fin; }, stepDeadline()));
  EXPECT_TRUE(peer_->takeData(1, greeting.size() + 1, stepDeadline()) == greeting);
  EXPECT_EQ(peer_->view().typeCount[frameExit], 0u);  // one direction is still open
  // The host answers and finishes; the run ends once the answer is written.
  const Bytes answer = randomBytes(90'000, 6);
  ASSERT_TRUE(peer_->sendData(1, answer, stepDeadline()).ok());
  peer_->sendFrame(frameFin, 1);
  ReadEnd end = readToEnd(conn_.get(), stepDeadline());
  EXPECT_TRUE(end.ended);
  EXPECT_EQ(end.err, 0);
  EXPECT_TRUE(end.data == answer);
  expectStatus(waitExit(), 0);
  const PeerView v = peer_->view();
  EXPECT_EQ(v.stderrText, "");
  EXPECT_EQ(v.typeCount[frameExit], 1u);
  EXPECT_EQ(v.typeCount[frameReset], 0u);
  EXPECT_EQ(v.conn(1).creditIn, answer.size());
  EXPECT_EQ(v.lastType, frameExit);  // and it is the last frame of the run
}

TEST_F(ForwardMode, HostResetEndsTheRunWithoutAReplyAndResetsTheServer) {
  start();
  peer_->sendFrame(frameReset, 1);
  ReadEnd end = readToEnd(conn_.get(), stepDeadline());
  EXPECT_TRUE(end.ended);
  EXPECT_EQ(end.err, ECONNRESET);
  expectStatus(waitExit(), 0);
  const PeerView v = peer_->view();
  EXPECT_EQ(v.stderrText, "");
  EXPECT_EQ(v.typeCount[frameReset], 0u);
  EXPECT_EQ(v.typeCount[frameExit], 0u);
}

TEST_F(ForwardMode, ServerResetBecomesFrameResetAndEndsTheRun) {
  start();
  resetClose(conn_);
  expectStatus(waitExit(), 0);
  const PeerView v = peer_->view();
  EXPECT_EQ(v.stderrText, "");
  EXPECT_TRUE(v.conn(1).reset);
  EXPECT_EQ(v.typeCount[frameExit], 0u);
}

TEST_F(ForwardMode, DialsIPv6WhenIPv4IsRefused) {
  if (!haveIpv6()) GTEST_SKIP() << "no IPv6 on this machine";
  start(AF_INET6);
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ASSERT_EQ(::getsockname(conn_.get(), reinterpret_cast<sockaddr*>(&local), &len), 0);
  EXPECT_EQ(local.ss_family, AF_INET6);
  ASSERT_TRUE(peer_->sendData(1, bytesOf("via six"), stepDeadline()).ok());
  EXPECT_EQ(readExactly(conn_.get(), 7, stepDeadline()), bytesOf("via six"));
  ASSERT_TRUE(peer_->closeInput().ok());
  expectStatus(waitExit(), 0);
}

class ForwardSignal : public ForwardMode, public ::testing::WithParamInterface<int> {};

TEST_P(ForwardSignal, EndsTheProcessBySignalWithoutClosingFrames) {
  start();
  ASSERT_TRUE(peer_->signal(GetParam()).ok());
  auto st = waitExit();
  ASSERT_TRUE(st.has_value()) << "the relay did not end";
  EXPECT_TRUE(st->signaled) << st->describe();
  EXPECT_EQ(st->signal, GetParam());
  const PeerView v = peer_->view();
  EXPECT_EQ(v.typeCount[frameExit], 0u);
  EXPECT_EQ(v.typeCount[frameReset], 0u);
  EXPECT_EQ(v.stdoutBytes, 18u);
}

INSTANTIATE_TEST_SUITE_P(Signals, ForwardSignal, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "Int" : "Term"; });

}  // namespace
}  // namespace ptyrelay::e2e
