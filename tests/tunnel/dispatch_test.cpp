// The inbound dispatcher: its checks, in order and with their messages, and what valid frames do.
#include <cerrno>

#include "tunnel_fixture.h"

namespace ptyrelay::testing {
namespace {

// A credit frame whose payload is v as a 4-byte big-endian count; the malformed credits in the
// Refused cases are built with frameBytes instead, so their payload can have any length.
Bytes credit(std::uint32_t id, std::uint32_t v) {
  return frameBytes(frameCredit, id, be32(v));
}

// The state a connection is brought to before the frame under test arrives.
enum class State {
  fresh,        // both windows whole
  afterFin,     // frameFin received; the writer pump is parked so it cannot half-close yet
  windowAt100,  // 100 bytes of receive window left; the writer pump is parked
  sent1000,     // the reader pump has sent 1000 bytes, so 1000 bytes of credit may come back
};

class Dispatch : public TunnelTest {
 protected:
  // Admits connection 1 and brings it to `setup`; its counters then hold still.
  void prepare(State setup) {
    // admit() returns the client side of the newly accepted connection; the tests address it as id
    // 1, and a second admit() as id 2.
    client = admit();
    switch (setup) {
      case State::fresh:
        break;
      case State::afterFin:
        parkWriter(1);
        feedAll(frameBytes(frameFin, 1));
        break;
      case State::windowAt100:
        parkWriter(1);
        // Filling with window - 100 bytes of value 1 leaves exactly 100 bytes of receive window,
        // and the parked writer keeps them queued so no credit hands any back.
        feedAll(dataFrames(1, Bytes(window - 100, 1)));
        break;
      case State::sent1000:
        // writeAll returns an Error, so ASSERT_FALSE means it succeeded; waiting until the output
        // holds 1000 frameData bytes makes sure every byte was charged to the send allowance
        // before any credit is fed.
        ASSERT_FALSE(client->writeAll(patternBytes(1000)));
        ASSERT_TRUE(out.waitData(1, 1000));
        break;
    }
  }

  // The client end of connection 1, kept so tests can read what the relay delivered or write more.
  std::shared_ptr<TcpConn> client;
};

// One refusal: the setup, the raw bytes of the bad frame, and the exact message input() must
// return.
struct RefusedCase {
  std::string name;
  State setup;
  Bytes frame;
  std::string message;
};

class Refused : public Dispatch, public ::testing::WithParamInterface<RefusedCase> {};

// The frame is refused with its message, nothing after it is read, and it changes nothing.
TEST_P(Refused, WithItsMessageAndNoEffect) {
  const RefusedCase& p = GetParam();
  start();
  prepare(p.setup);
  std::optional<PeerState> before = tunnel->peerState(1);
  ASSERT_TRUE(before);
  std::size_t written = out.frames().size();

  // A valid data frame follows the bad one; consumed() equal to the bad frame's size shows that
  // input() stops right after it and never reads the "z".
  ScriptedReader in(concat({p.frame, frameBytes(frameData, 1, bytesOf("z"))}));
  Error err = tunnel->input(in);
  EXPECT_EQ(err.message(), p.message);
  EXPECT_FALSE(err.isEof());
  EXPECT_EQ(in.consumed(), p.frame.size());
  // peerState is compared whole, so any counter the refused frame moved fails here, and no frame
  // may have been written back.
  EXPECT_EQ(tunnel->peerState(1), before);
  EXPECT_EQ(out.frames().size(), written);
}

// Several cases pin the order of the checks: a fin with a payload is "bad fin" even after a fin, a
// three-byte credit is "bad credit" even when it holds zero, and a credit of 1 on a whole window
// is "credit overflow" because nothing was sent. The last argument turns each case name into its
// test name.
INSTANTIATE_TEST_SUITE_P(
    Dispatch, Refused,
    ::testing::Values(
        RefusedCase{"FinWithPayload", State::fresh, frameBytes(frameFin, 1, {0}), "bad fin"},
        RefusedCase{"FinWithPayloadAfterFin", State::afterFin, frameBytes(frameFin, 1, {0}),
                    "bad fin"},
        RefusedCase{"SecondFin", State::afterFin, frameBytes(frameFin, 1),
                    "receive window overflow"},
        RefusedCase{"DataAfterFin", State::afterFin, frameBytes(frameData, 1, {7}),
                    "receive window overflow"},
        RefusedCase{"EmptyDataAfterFin", State::afterFin, frameBytes(frameData, 1),
                    "receive window overflow"},
        RefusedCase{"DataOneByteOverTheWindow", State::windowAt100,
                    frameBytes(frameData, 1, Bytes(101, 3)), "receive window overflow"},
        RefusedCase{"DataOfAFullFrameOverTheWindow", State::windowAt100,
                    frameBytes(frameData, 1, Bytes(65536, 3)), "receive window overflow"},
        RefusedCase{"CreditEmpty", State::fresh, frameBytes(frameCredit, 1), "bad credit"},
        RefusedCase{"CreditOfThreeBytes", State::sent1000, frameBytes(frameCredit, 1, {0, 0, 1}),
                    "bad credit"},
        RefusedCase{"CreditOfZeroInThreeBytes", State::sent1000,
                    frameBytes(frameCredit, 1, {0, 0, 0}), "bad credit"},
        RefusedCase{"CreditOfFiveBytes", State::sent1000,
                    frameBytes(frameCredit, 1, {0, 0, 0, 0, 1}), "bad credit"},
        RefusedCase{"CreditOfZero", State::sent1000, credit(1, 0), "credit overflow"},
        RefusedCase{"CreditOnAWholeWindow", State::fresh, credit(1, 1), "credit overflow"},
        RefusedCase{"CreditOneOverWhatWasSent", State::sent1000, credit(1, 1001),
                    "credit overflow"},
        RefusedCase{"CreditLargest", State::sent1000, credit(1, 0xffffffff), "credit overflow"},
        RefusedCase{"ResetWithPayload", State::fresh, frameBytes(frameReset, 1, {0}), "bad reset"},
        RefusedCase{"TypeZero", State::fresh, frameBytes(0, 1), "unknown tunnel frame"},
        RefusedCase{"Hello", State::fresh, frameBytes(frameHello, 1), "unknown tunnel frame"},
        RefusedCase{"Open", State::fresh, frameBytes(frameOpen, 1), "unknown tunnel frame"},
        RefusedCase{"Exit", State::fresh, frameBytes(frameExit, 1), "unknown tunnel frame"},
        RefusedCase{"ExitWithPayload", State::fresh, frameBytes(frameExit, 1, {0}),
                    "unknown tunnel frame"},
        RefusedCase{"Ack", State::fresh, frameBytes(frameAck, 1, Bytes(8, 0)),
                    "unknown tunnel frame"},
        RefusedCase{"TypeNine", State::afterFin, frameBytes(9, 1), "unknown tunnel frame"},
        RefusedCase{"Type200", State::windowAt100, frameBytes(200, 1, {1, 2}),
                    "unknown tunnel frame"},
        RefusedCase{"Type255", State::sent1000, frameBytes(255, 1), "unknown tunnel frame"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

TEST_F(Dispatch, DataExactlyAsLongAsTheWindowIsAccepted) {
  start();
  prepare(State::windowAt100);
  feedAll(frameBytes(frameData, 1, Bytes(100, 4)));
  std::optional<PeerState> s = tunnel->peerState(1);
  // After the final 100 bytes the receive window is 0 and the queue holds exactly one window, so a
  // single further byte is refused.
  EXPECT_EQ(s->recvAllow, 0);
  EXPECT_EQ(s->queued, static_cast<std::size_t>(window));
  EXPECT_EQ(feed(frameBytes(frameData, 1, {5})).message(), "receive window overflow");

  // Once the writer pump runs, the client gets every byte in order and the window comes back.
  out.release();
  // The client must see 0x2a first, then window - 100 bytes of 1, then 100 bytes of 4; each resize
  // fills only the new tail, so with a window of 1000 that would be 1 + 900 + 100 bytes.
  Bytes want{0x2a};
  want.resize(1 + window - 100, 1);
  want.resize(1 + window, 4);
  EXPECT_EQ(readN(*client, 1 + window).data, want);
  // Credit comes back for every byte the client got, the 0x2a one included, so the counts must sum
  // to 1 + window; summing them keeps the check independent of how credit is split into frames.
  ASSERT_TRUE(out.waitUntil([](const std::vector<WireFrame>& fs) {
    std::uint64_t total = 0;
    for (std::uint32_t v : countsOf(fs, frameCredit, 1)) total += v;
    return total == 1 + window;
  }));
  // With the window whole again, a byte like the one refused above is accepted and delivered.
  EXPECT_EQ(tunnel->peerState(1)->recvAllow, window);
  feedAll(frameBytes(frameData, 1, {5}));
  EXPECT_EQ(readN(*client, 1).data, Bytes{5});
}

TEST_F(Dispatch, EmptyDataIsAcceptedAndChangesNothing) {
  start();
  prepare(State::fresh);
  std::optional<PeerState> before = tunnel->peerState(1);
  // Two zero-length data frames pass the window checks and change no counter.
  feedAll(concat({frameBytes(frameData, 1), frameBytes(frameData, 1)}));
  EXPECT_EQ(tunnel->peerState(1), before);
}

TEST_F(Dispatch, CreditUpToWhatWasSentIsAccepted) {
  start();
  prepare(State::sent1000);
  // Sending 1000 bytes lowered the send allowance by 1000; credits of 999 and 1 return exactly
  // that, the boundary that CreditOneOverWhatWasSent crosses by one.
  EXPECT_EQ(tunnel->peerState(1)->allow, window - 1000);
  feedAll(concat({credit(1, 999), credit(1, 1)}));
  EXPECT_EQ(tunnel->peerState(1)->allow, window);
}

TEST_F(Dispatch, FinIsRecordedWhileBytesAreStillQueued) {
  start();
  prepare(State::fresh);
  parkWriter(1);
  feedAll(concat({frameBytes(frameData, 1, bytesOf("abc")), frameBytes(frameFin, 1)}));
  std::optional<PeerState> s = tunnel->peerState(1);
  EXPECT_TRUE(s->finReceived);
  EXPECT_EQ(s->queued, 3u);
  out.release();
  // After release the client reads the leading '*' and "abc" before the orderly end, so the
  // half-close waits until the queue has drained.
  ReadOutcome r = readToEnd(*client);
  EXPECT_EQ(r.data, bytesOf("*abc"));
  EXPECT_TRUE(r.err.isEof()) << r.err.message();
}

// Frames for ids not in the table are dropped whatever they carry, even ones that would be
// refused for a live connection, and no window is charged for them.
TEST_F(Dispatch, FramesForUnknownIdsAreDropped) {
  start();
  prepare(State::fresh);
  // Connection 2 is admitted and then reset by the host, so id 2 is one that existed and is gone.
  auto gone = admit();  // id 2, then reset by the host
  feedAll(frameBytes(frameReset, 2));
  Bytes junk;
  // None of these ids is in the table: 0, the reset 2, the unused 3 and the largest id; each gets
  // known and unknown types with empty, one-byte and four-byte payloads, plus a full 65536-byte
  // data frame.
  for (std::uint32_t id : {0u, 2u, 3u, 0xffffffffu}) {
    for (int type : {0, 1, 2, 3, 4, 5, 6, 8, 9, 200, 255}) {
      for (const Bytes& payload : {Bytes{}, Bytes{1}, be32(0), be32(0xffffffff)}) {
        append(junk, frameBytes(static_cast<std::uint8_t>(type), id, payload));
      }
    }
    append(junk, frameBytes(frameData, id, Bytes(65536, 9)));
  }
  // Exit frames on id 0 with a payload and on id 2 are dropped like the rest, so the stream runs
  // on to plain EOF.
  append(junk, frameBytes(frameExit, 0, {1}));
  append(junk, frameBytes(frameExit, 2));
  // A frame for the live connection after all the junk shows the dispatcher is still reading in
  // step with the frame boundaries.
  append(junk, frameBytes(frameData, 1, bytesOf("ok")));
  ScriptedReader in(junk);
  Error err = tunnel->input(in);
  EXPECT_TRUE(err.isEof()) << err.message();
  EXPECT_EQ(in.consumed(), junk.size());
  EXPECT_EQ(readN(*client, 2).data, bytesOf("ok"));
  EXPECT_EQ(tunnel->peerIds(), std::vector<std::uint32_t>{1});
  // Id 1's allowance is still whole, so none of the credits aimed at other ids reached it.
  EXPECT_EQ(tunnel->peerState(1)->allow, window);
  EXPECT_EQ(tunnel->peerCount(), 1u);
}

TEST_F(Dispatch, ExitEndsCleanlyAndLeavesConnectionsOpen) {
  start();
  prepare(State::fresh);
  // A bare frameExit on id 0 ends input() with no error, not even EOF, after its 9-byte header;
  // the data frame behind it stays unread.
  ScriptedReader in(concat({frameBytes(frameExit, 0), frameBytes(frameData, 1, bytesOf("x"))}));
  Error err = tunnel->input(in);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(in.consumed(), 9u);
  std::optional<PeerState> s = tunnel->peerState(1);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->closed);
  EXPECT_FALSE(tunnel->done().fired());
  // The client-to-host direction is still relayed after the exit.
  ASSERT_FALSE(client->writeAll(bytesOf("y")));  // still relayed
  ASSERT_TRUE(out.waitData(1, 1));
}

// A valid reset in listen mode: the client sees a reset, nothing is written back, and the
// dispatcher reads on.
TEST_F(Dispatch, ResetDropsTheConnectionAndReadingGoesOn) {
  start();
  prepare(State::fresh);
  auto other = admit();
  // After the first reset id 1 is gone, so the second reset and the credit fall under the
  // unknown-id rule and are dropped, while the data for id 2 still arrives.
  feedAll(concat({frameBytes(frameReset, 1), frameBytes(frameData, 2, bytesOf("after")),
                  frameBytes(frameReset, 1), credit(1, 5)}));
  EXPECT_EQ(readToEnd(*client).err.sysErrno(), ECONNRESET);
  EXPECT_EQ(readN(*other, 5).data, bytesOf("after"));
  EXPECT_EQ(tunnel->peerIds(), std::vector<std::uint32_t>{2});
  EXPECT_FALSE(tunnel->done().fired());
  // Closing the other connection lets the pumps finish, so the whole output can be checked: the
  // host's reset of id 1 is not echoed back.
  other->closeAbortive();
  ASSERT_TRUE(pumpsEnd());
  EXPECT_EQ(countOf(out.frames(), frameReset, 1), 0u);
}

TEST_F(Dispatch, ResetInForwardModeEndsTheDispatcher) {
  // start(true) selects the mode in which a single reset ends input() without an error, empties
  // the table, and leaves the following data frame unread.
  start(true);
  prepare(State::fresh);
  ScriptedReader in(concat({frameBytes(frameReset, 1), frameBytes(frameData, 1, bytesOf("x"))}));
  Error err = tunnel->input(in);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(in.consumed(), 9u);
  EXPECT_EQ(readToEnd(*client).err.sysErrno(), ECONNRESET);
  EXPECT_EQ(tunnel->peerCount(), 0u);
  ASSERT_TRUE(pumpsEnd());
  EXPECT_EQ(countOf(out.frames(), frameReset, 1), 0u);
}

struct StreamEndCase {
  std::string name;
  Bytes tail;  // after a frame that is applied
  Error end;
  std::string message;
  // Whether the returned Error reports isEof(); of these cases only the end at a frame boundary
  // and the end right after a complete header do.
  bool eof;
};

class StreamEnd : public Dispatch, public ::testing::WithParamInterface<StreamEndCase> {};

TEST_P(StreamEnd, ReadFrameOutcomeIsReturnedUnchanged) {
  const StreamEndCase& p = GetParam();
  start();
  prepare(State::fresh);
  // The leading "ok" frame is applied before the tail is read, so every case also checks that
  // earlier frames took effect however the stream ends.
  ScriptedReader in(concat({frameBytes(frameData, 1, bytesOf("ok")), p.tail}), 0, p.end);
  Error err = tunnel->input(in);
  EXPECT_EQ(err.message(), p.message);
  EXPECT_EQ(err.isEof(), p.eof);
  EXPECT_EQ(readN(*client, 2).data, bytesOf("ok"));
}

// Each tail starts a type-3 header for id 1 with a 4-byte length. A complete header announcing 4
// bytes with nothing after it still gives plain EOF, while a cut header or a cut payload gives
// "unexpected EOF"; length bytes 0,1,0,1 make 65537, one more than the full data frame accepted in
// FramesForUnknownIdsAreDropped, and are refused as oversized.
INSTANTIATE_TEST_SUITE_P(
    Dispatch, StreamEnd,
    ::testing::Values(StreamEndCase{"AtFrameBoundary", {}, Error::eof(), "EOF", true},
                      StreamEndCase{"AfterAHeaderWithPayloadDue", Bytes{3, 0, 0, 0, 1, 0, 0, 0, 4},
                                    Error::eof(), "EOF", true},
                      StreamEndCase{"InsideAHeader", Bytes{3, 0, 0}, Error::eof(), "unexpected EOF",
                                    false},
                      StreamEndCase{"InsideAPayload", Bytes{3, 0, 0, 0, 1, 0, 0, 0, 4, 'a'},
                                    Error::eof(), "unexpected EOF", false},
                      StreamEndCase{"Oversized", Bytes{3, 0, 0, 0, 1, 0, 1, 0, 1}, Error::eof(),
                                    "oversized tunnel frame", false},
                      StreamEndCase{"ReadError",
                                    {},
                                    Error::make("read /dev/stdin: input/output error"),
                                    "read /dev/stdin: input/output error",
                                    false}),
    [](const ::testing::TestParamInfo<StreamEndCase>& info) { return info.param.name; });

}  // namespace
}  // namespace ptyrelay::testing
