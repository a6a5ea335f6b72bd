// A relay session driven by a scripted relay: the test holds the far end of a socket pair that
// stands in for the channel, writes the relay's frames into it and reads the host's frames back.
#include "host/relay/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/core/bytes.h"
#include "host/wire/frame.h"

namespace ptyrelay::host {
namespace {

using namespace std::chrono_literals;

// Wraps encodeFrame. The payload defaults to empty, which is what control frames such as hello,
// open and fin carry here.
Bytes frame(std::uint8_t type, std::uint32_t id, Bytes payload = {}) {
  return encodeFrame(type, id, payload);
}

// The count is encoded by creditPayload; hostCredit reads it back with loadBe32.
Bytes credit(std::uint32_t id, std::uint32_t count) {
  return frame(frameCredit, id, creditPayload(count));
}

// Joins whole frames into one script, so several frames can arrive in a single run of writes.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Writes everything to a non-blocking descriptor while the loop runs, so neither side stalls.
class ScriptedRelay : public ::testing::Test {
 protected:
  // sv[0] stays with the test as the relay's end and is made non-blocking. sv[1] goes to the
  // Channel twice, once as itself for reading and once as a CLOEXEC duplicate for writing, so
  // adopt receives two descriptors it owns separately. The hooks are set before start(), and they
  // write into the test's records.
  void start(SessionOptions o = {}) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    relay_ = UniqueFd(sv[0]);
    ASSERT_FALSE(setNonBlocking(relay_.get()));
    auto ch = std::make_unique<Channel>(io_);
    UniqueFd readSide(sv[1]);
    UniqueFd writeSide(::fcntl(sv[1], F_DUPFD_CLOEXEC, 0));
    ASSERT_FALSE(ch->adopt(std::move(readSide), std::move(writeSide)));
    o.label = "-R test";
    session_ = std::make_shared<Session>(io_, std::move(ch), o, Session::Hooks{});
    Session::Hooks h;
    h.open = [this](std::uint32_t id) {
      opened_.push_back(id);
      if (onOpen_) onOpen_(id);
    };
    h.connEnded = [this](const ConnEnd& e) { connEnds_.push_back(e); };
    h.ended = [this](const Status& s) { ended_ = s; };
    session_->setHooks(std::move(h));
    session_->start();
  }

  // The relay writes bytes.
  void relaySends(const Bytes& bytes) {
    // Each pass writes what the socket takes, runs the loop for 1 ms, and reads back the host's
    // frames. Without that drain, the host's output could fill the pair and stall the session
    // before it reads the rest. The loop gives up after 10 s.
    std::size_t at = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (at < bytes.size() && std::chrono::steady_clock::now() < deadline) {
      const ssize_t n = ::write(relay_.get(), bytes.data() + at, bytes.size() - at);
      if (n > 0) at += static_cast<std::size_t>(n);
      io_.run_for(1ms);
      drainHost();
    }
    ASSERT_EQ(at, bytes.size()) << "the session stopped reading";
    // A last short run lets the session act on the final bytes before the caller checks the
    // records.
    io_.run_for(5ms);
    drainHost();
  }

  // Reads what the host has written so far and parses it.
  void drainHost() {
    std::uint8_t buf[65536];
    for (;;) {
      // Reads until the socket has nothing more (n < 0) or is closed (n == 0). Every chunk goes
      // through one FrameParser, so a frame cut across reads is still parsed whole, and a parse
      // failure fails the test.
      const ssize_t n = ::read(relay_.get(), buf, sizeof buf);
      if (n <= 0) return;
      ASSERT_FALSE(parser_.feed(std::span(buf, static_cast<std::size_t>(n)), hostFrames_));
    }
  }

  // Polls in 2 ms slices, draining the host's frames after each one, and returns false if the
  // limit passes first. Predicates may do their own socket I/O.
  bool runUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      io_.run_for(2ms);
      drainHost();
    }
    return true;
  }

  // Bytes of data the host has sent for id, and credit it has given.
  std::uint64_t hostData(std::uint32_t id) const {
    // The total covers every frame seen since start(), not just those since the last check.
    std::uint64_t n = 0;
    for (const Frame& f : hostFrames_) {
      if (f.type == frameData && f.id == id) n += f.payload.size();
    }
    return n;
  }
  std::uint64_t hostCredit(std::uint32_t id) const {
    std::uint64_t n = 0;
    for (const Frame& f : hostFrames_) {
      // Each credit payload's count is read as a big-endian 32-bit value and summed over the whole
      // session.
      if (f.type == frameCredit && f.id == id) n += loadBe32(f.payload.data());
    }
    return n;
  }
  bool hostSent(std::uint8_t type, std::uint32_t id) const {
    for (const Frame& f : hostFrames_) {
      if (f.type == type && f.id == id) return true;
    }
    return false;
  }

  asio::io_context io_;
  UniqueFd relay_;
  std::shared_ptr<Session> session_;
  // Stays empty until the session's ended hook fires.
  std::optional<Status> ended_;
  std::vector<std::uint32_t> opened_;
  std::vector<ConnEnd> connEnds_;
  // Runs inside the open hook, so a test can attach or refuse the connection as soon as it opens.
  std::function<void(std::uint32_t)> onOpen_;
  FrameParser parser_;
  std::vector<Frame> hostFrames_;
};

// The relay's hello, with id 0 and no payload; every breach script below follows it.
const Bytes hello = frame(frameHello, 0);

struct BreachCase {
  const char* name;
  // The name becomes the test-name suffix through the generator at the end of the table.
  Bytes script;  // after the hello
  std::string message;
};

class Breach : public ScriptedRelay, public ::testing::WithParamInterface<BreachCase> {};

TEST_P(Breach, EndsTheSessionWithWhatTheRelayDid) {
  start();
  relaySends(concat({hello, GetParam().script}));
  ASSERT_TRUE(runUntil([&] { return ended_.has_value(); }));
  // The session must end with an error Status, not a clean one, and its message is the breach
  // prefixed with "relay broke the protocol: ".
  ASSERT_TRUE(*ended_) << "the session ended cleanly";
  EXPECT_EQ(ended_->message(), "relay broke the protocol: " + GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Breach,
    ::testing::Values(
        BreachCase{"SecondHello", hello, "a second hello"},
        BreachCase{"DataNeverOpened", frame(frameData, 5, {1}),
                   "data for conn 5, which the relay never opened"},
        BreachCase{"FinNeverOpened", frame(frameFin, 9),
                   "fin frame for conn 9, which the relay "
                   "never opened"},
        BreachCase{"SecondOpen", concat({frame(frameOpen, 1), frame(frameOpen, 1)}),
                   "a second open for conn 1"},
        BreachCase{"EmptyData", concat({frame(frameOpen, 1), frame(frameData, 1)}),
                   "empty data frame for conn 1"},
        BreachCase{"DataAfterFin",
                   concat({frame(frameOpen, 1), frame(frameFin, 1), frame(frameData, 1, {7})}),
                   "data for conn 1 after its fin"},
        BreachCase{"SecondFin",
                   concat({frame(frameOpen, 1), frame(frameFin, 1), frame(frameFin, 1)}),
                   "second fin for conn 1"},
        BreachCase{"CreditNeverEarned", concat({frame(frameOpen, 1), credit(1, 1)}),
                   "credit for conn 1 beyond the bytes sent (1 bytes over)"},
        BreachCase{"CreditBeyondOneWrite", concat({frame(frameOpen, 1), credit(1, 65537)}),
                   "credit of 65537 bytes for conn 1, more than one write of the relay"},
        BreachCase{"ZeroCredit", concat({frame(frameOpen, 1), credit(1, 0)}),
                   "zero credit for conn 1"},
        BreachCase{"ShortCredit", concat({frame(frameOpen, 1), frame(frameCredit, 1, {0, 1})}),
                   "a credit frame of 2 bytes"},
        BreachCase{"ExitInListenMode", frame(frameExit, 0),
                   "an exit frame from a relay in listen mode"},
        BreachCase{"AckWithoutPackets", frame(frameAck, 0, Bytes(8)),
                   "an acknowledgement, but no packets were sent"},
        BreachCase{"UnknownType", concat({frame(frameOpen, 1), frame(9, 1)}),
                   "type 9 frame for conn 1"},
        BreachCase{"OversizedFrame",
                   {frameData, 0, 0, 0, 1, 0, 1, 0, 1},
                   "oversized frame: data with a length of 65537 bytes"},
        BreachCase{"LongControlFrame", frame(frameFin, 1, Bytes(9)),
                   "bad fin frame: 9 payload bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScriptedRelay, DataBeyondTheWindowIsABreach) {
  // The loop appends maxFramePayload-byte frames while fewer than windowSize bytes have gone out.
  // The final 1-byte frame is then one byte past the window, matching "(1 bytes over)".
  start();
  // Nothing takes the connection's bytes, so no credit goes back: the window is all there is.
  Bytes script = concat({hello, frame(frameOpen, 1)});
  const Bytes chunk(maxFramePayload, 0x5a);
  for (std::int64_t sent = 0; sent < windowSize; sent += maxFramePayload) {
    const Bytes f = frame(frameData, 1, chunk);
    script.insert(script.end(), f.begin(), f.end());
  }
  const Bytes over = frame(frameData, 1, {1});
  script.insert(script.end(), over.begin(), over.end());
  relaySends(script);
  ASSERT_TRUE(runUntil([&] { return ended_.has_value(); }));
  ASSERT_TRUE(*ended_);
  EXPECT_EQ(ended_->message(),
            "relay broke the protocol: data for conn 1 beyond the credit given (1 bytes over)");
}

TEST_F(ScriptedRelay, TextBeforeTheHelloIsSkippedEvenWhenTheHelloIsCutAcrossReads) {
  // The banner is raw text before any frame. The hello is then split after its 4th byte, and while
  // it is incomplete helloSeen must stay false; the rest of the hello and an open must then go
  // through.
  start();
  const std::string banner = "Welcome to the guest\r\nlast login: never\r\n";
  relaySends(Bytes(banner.begin(), banner.end()));
  relaySends(Bytes(hello.begin(), hello.begin() + 4));
  EXPECT_FALSE(session_->helloSeen());
  relaySends(concat({Bytes(hello.begin() + 4, hello.end()), frame(frameOpen, 1)}));
  ASSERT_TRUE(runUntil([&] { return opened_.size() == 1; }));
  EXPECT_EQ(opened_[0], 1u);
  EXPECT_FALSE(ended_.has_value());
}

TEST_F(ScriptedRelay, FramesAfterTheRelaysResetAreDropped) {
  // After the relay resets conn 1, its data, fin and credit are ignored, not treated as breaches.
  // A fixed 20 ms run is used because the test checks that nothing happens.
  start();
  relaySends(concat({hello, frame(frameOpen, 1), frame(frameReset, 1), frame(frameData, 1, {1}),
                     frame(frameFin, 1), credit(1, 5)}));
  io_.run_for(20ms);
  EXPECT_FALSE(ended_.has_value()) << ended_->message();
  ASSERT_EQ(connEnds_.size(), 1u);
  EXPECT_EQ(connEnds_[0].how, "reset by the relay");
  EXPECT_FALSE(hostSent(frameReset, 1)) << "a reset is not answered with a reset";
}

TEST_F(ScriptedRelay, ARefusedConnectionIsResetAndItsLateFramesDropped) {
  // The open hook refuses conn 1 straight away. The host answers with a reset, the late data frame
  // is dropped, the session carries on, and the refusal text becomes the ConnEnd reason.
  start();
  onOpen_ = [this](std::uint32_t id) { session_->refuse(id, "dial x:1 failed: refused"); };
  relaySends(concat({hello, frame(frameOpen, 1), frame(frameData, 1, {1, 2, 3})}));
  ASSERT_TRUE(runUntil([&] { return hostSent(frameReset, 1); }));
  EXPECT_FALSE(ended_.has_value());
  ASSERT_EQ(connEnds_.size(), 1u);
  EXPECT_EQ(connEnds_[0].how, "dial x:1 failed: refused");
}

TEST_F(ScriptedRelay, TheChannelEndingUnaskedIsAFailureAndAnExitIsClean) {
  // Closing the test's end gives the channel end-of-file while the relay is still running, and the
  // session reports that as an error Status.
  start();
  relaySends(hello);
  relay_.reset();
  ASSERT_TRUE(runUntil([&] { return ended_.has_value(); }));
  ASSERT_TRUE(*ended_);
  EXPECT_EQ(ended_->message(), "the channel ended while the relay was running");
}

TEST_F(ScriptedRelay, ExitSendsTheExitFrameAndEndsCleanlyWhenTheRelayGoes) {
  // exit() makes the host send an exit frame with id 0. Once the relay's end closes, the session
  // ends with a Status that tests false, meaning clean.
  start();
  relaySends(hello);
  session_->exit(5s);
  ASSERT_TRUE(runUntil([&] { return hostSent(frameExit, 0); }));
  relay_.reset();
  ASSERT_TRUE(runUntil([&] { return ended_.has_value(); }));
  EXPECT_FALSE(*ended_) << ended_->message();
}

// A connected TCP pair on loopback: the session gets one end, the test keeps the other.
struct TcpPair {
  asio::ip::tcp::socket sessionEnd;
  UniqueFd testEnd;
};

// smallBuffers: both ends hold little, so what the client does not read stays with the session.
TcpPair tcpPair(asio::io_context& io, bool smallBuffers = false) {
  // Port 0 lets the system pick a free port. The blocking connect completes from the listen
  // backlog before accept runs, and the client end is released to the test and made non-blocking
  // so predicate reads never block.
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  client.open(asio::ip::tcp::v4());
  // With 16 KiB buffers, data the client leaves unread backs up into the session instead of into
  // the kernel.
  if (smallBuffers) client.set_option(asio::socket_base::receive_buffer_size(16 << 10));
  client.connect(acc.local_endpoint());
  asio::ip::tcp::socket server(io);
  acc.accept(server);
  if (smallBuffers) server.set_option(asio::socket_base::send_buffer_size(16 << 10));
  UniqueFd fd(client.release());
  EXPECT_FALSE(setNonBlocking(fd.get()));
  return {std::move(server), std::move(fd)};
}

TEST_F(ScriptedRelay, CreditBothWays) {
  // In the first half, credit for the relay's 1000 bytes must total 1000 and come back only after
  // they reach the socket.
  start();
  TcpPair tcp = tcpPair(io_);
  onOpen_ = [&](std::uint32_t id) { session_->attach(id, std::move(tcp.sessionEnd)); };
  relaySends(concat({hello, frame(frameOpen, 1), frame(frameData, 1, Bytes(1000, 'g'))}));

  // The relay's bytes reach the socket, and credit for them goes back only once written.
  std::uint64_t got = 0;
  ASSERT_TRUE(runUntil([&] {
    std::uint8_t buf[4096];
    const ssize_t n = ::read(tcp.testEnd.get(), buf, sizeof buf);
    if (n > 0) got += static_cast<std::uint64_t>(n);
    return got == 1000 && hostCredit(1) == 1000;
  }));

  // The socket's bytes go to the relay within its credit: a window's worth, then nothing more.
  const Bytes lots(1 << 20, 'h');
  std::uint64_t written = 0;
  // The client offers windowSize plus 1 MiB, more than the window. The extra 50 ms run then
  // confirms the host stopped at exactly windowSize.
  const std::uint64_t want = windowSize + (1 << 20);
  runUntil(
      [&] {
        const ssize_t n = ::write(tcp.testEnd.get(), lots.data(),
                                  std::min<std::uint64_t>(lots.size(), want - written));
        if (n > 0) written += static_cast<std::uint64_t>(n);
        return hostData(1) >= static_cast<std::uint64_t>(windowSize) && written == want;
      },
      5s);
  io_.run_for(50ms);
  drainHost();
  EXPECT_EQ(hostData(1), static_cast<std::uint64_t>(windowSize));
  // Credit from the relay (a frame per 64 KiB written, as the relay writes) lets exactly that
  // much more through.
  Bytes credits;
  // Sixteen credits of 65536 bytes add up to 1 MiB, so the host may send windowSize + 1048576
  // bytes in total, and no more.
  for (int i = 0; i < 16; ++i) {
    const Bytes c = credit(1, 1 << 16);
    credits.insert(credits.end(), c.begin(), c.end());
  }
  relaySends(credits);
  ASSERT_TRUE(
      runUntil([&] { return hostData(1) == static_cast<std::uint64_t>(windowSize) + (1 << 20); }));
  io_.run_for(20ms);
  drainHost();
  EXPECT_EQ(hostData(1), static_cast<std::uint64_t>(windowSize) + (1 << 20));
  EXPECT_FALSE(ended_.has_value());
}

TEST_F(ScriptedRelay, HalfClosesTravelBothWays) {
  start();
  TcpPair tcp = tcpPair(io_);
  onOpen_ = [&](std::uint32_t id) { session_->attach(id, std::move(tcp.sessionEnd)); };
  // The relay's fin arrives after "ab", so the client must read both bytes and then end-of-file.
  relaySends(
      concat({hello, frame(frameOpen, 1), frame(frameData, 1, {'a', 'b'}), frame(frameFin, 1)}));
  // The relay's fin shuts the socket's sending side after its bytes.
  std::string got;
  bool eof = false;
  ASSERT_TRUE(runUntil([&] {
    char buf[16];
    const ssize_t n = ::read(tcp.testEnd.get(), buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    if (n == 0) eof = true;
    return eof;
  }));
  EXPECT_EQ(got, "ab");
  // The other direction still works, and its end becomes the host's fin.
  ASSERT_EQ(::write(tcp.testEnd.get(), "xyz", 3), 3);
  ASSERT_EQ(::shutdown(tcp.testEnd.get(), SHUT_WR), 0);
  ASSERT_TRUE(runUntil([&] { return hostSent(frameFin, 1); }));
  EXPECT_EQ(hostData(1), 3u);
  ASSERT_TRUE(runUntil([&] { return connEnds_.size() == 1; }));
  EXPECT_EQ(connEnds_[0].how, "fin");
  EXPECT_EQ(connEnds_[0].up, 2u);
  EXPECT_EQ(connEnds_[0].down, 3u);
}

}  // namespace
}  // namespace ptyrelay::host

namespace ptyrelay::host {
namespace {

TEST_F(ScriptedRelay, AfterTheRelaysExitItsLastBytesStillReachASlowClient) {
  SessionOptions o;
  // With forward set, the session accepts an exit frame, which the ExitInListenMode breach shows
  // is refused under the default options.
  o.forward = true;
  start(o);
  TcpPair tcp = tcpPair(io_, true);
  onOpen_ = [&](std::uint32_t id) { session_->attach(id, std::move(tcp.sessionEnd)); };
  relaySends(concat({hello, frame(frameOpen, 1)}));
  // The client has said all it will: the host's fin goes to the relay.
  ASSERT_EQ(::shutdown(tcp.testEnd.get(), SHUT_WR), 0);
  // Once the client's write side is shut, the host must send its fin before the relay's answer
  // arrives.
  ASSERT_TRUE(runUntil([&] { return hostSent(frameFin, 1); }));
  // The relay answers with more than the socket holds, its fin and its exit, and is gone.
  Bytes script;
  const Bytes chunk(maxFramePayload, 'z');
  // 48 frames of maxFramePayload bytes, far more than the two 16 KiB buffers hold. Most of it must
  // therefore wait in the session after the relay has exited and closed.
  for (int i = 0; i < 48; ++i) {  // 3 MiB
    const Bytes f = frame(frameData, 1, chunk);
    script.insert(script.end(), f.begin(), f.end());
  }
  for (const Bytes& f : {frame(frameFin, 1), frame(frameExit, 0)}) {
    script.insert(script.end(), f.begin(), f.end());
  }
  relaySends(script);
  relay_.reset();
  // Only now does the client read.
  std::uint64_t got = 0;
  bool eof = false;
  // The client reads everything to end-of-file, and only after that must the session end cleanly,
  // with all 48 × maxFramePayload bytes delivered.
  ASSERT_TRUE(runUntil([&] {
    std::uint8_t buf[65536];
    const ssize_t n = ::read(tcp.testEnd.get(), buf, sizeof buf);
    if (n > 0) got += static_cast<std::uint64_t>(n);
    if (n == 0) eof = true;
    return eof && ended_.has_value();
  }));
  EXPECT_EQ(got, 48u * maxFramePayload);
  EXPECT_FALSE(*ended_) << ended_->message();
}

}  // namespace
}  // namespace ptyrelay::host

namespace ptyrelay::host {
namespace {

// A client accepted in the moment before the relay wrote its hello has its open frame first.
TEST_F(ScriptedRelay, AnOpenWrittenJustBeforeTheHelloCounts) {
  // Opens for conns 1 and 2 come after the banner but before the hello. Both must be reported in
  // order, and data for conn 1 after the hello must not end the session.
  start();
  const std::string banner = "motd\n";
  relaySends(concat({Bytes(banner.begin(), banner.end()), frame(frameOpen, 1),
                     frame(frameOpen, 2), hello, frame(frameData, 1, {'h', 'i'})}));
  ASSERT_TRUE(runUntil([&] { return opened_.size() == 2; }));
  EXPECT_EQ(opened_, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_FALSE(ended_.has_value()) << ended_->message();
}

}  // namespace
}  // namespace ptyrelay::host
