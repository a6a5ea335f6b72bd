// Byte streams: readFull's outcomes, the descriptor reader and writer (also on non-blocking
// descriptors), and the read buffer in front of the input.
#include "io/stream.h"
#include "io/buffered_input.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
#include <future>
#include <thread>

#include "support/fake_streams.h"

namespace ptyrelay {
namespace {

using testing::Bytes;
using testing::ScriptedReader;

struct ReadFullCase {
  const char* name;
  std::size_t available;  // bytes in the script
  std::size_t wanted;
  Error end;
  const char* expect;  // "" for success
  bool expectEof;
};

class ReadFullTest : public ::testing::TestWithParam<ReadFullCase> {};

TEST_P(ReadFullTest, Outcome) {
  const ReadFullCase& c = GetParam();
  Bytes data(c.available);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0xa0 + i);
  ScriptedReader r(data, 1, c.end);
  Bytes buf(c.wanted, 0);
  Error err = readFull(r, buf);
  EXPECT_EQ(err.message(), c.expect);
  EXPECT_EQ(err.isEof(), c.expectEof);
  // Whatever the outcome, the bytes that came are in place, in order, and nothing else moved.
  const std::size_t got = std::min(c.available, c.wanted);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got)),
            Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(got)));
  EXPECT_EQ(Bytes(buf.begin() + static_cast<std::ptrdiff_t>(got), buf.end()),
            Bytes(c.wanted - got, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadFullTest,
    ::testing::Values(
        ReadFullCase{"whole", 9, 9, Error::eof(), "", false},
        ReadFullCase{"atStart", 0, 9, Error::eof(), "EOF", true},
        ReadFullCase{"midway", 4, 9, Error::eof(), "unexpected EOF", false},
        ReadFullCase{"otherErrorMidway", 4, 9, Error::make("boom"), "boom", false},
        ReadFullCase{"otherErrorAtStart", 0, 9, Error::make("boom"), "boom", false}),
    [](const auto& info) { return info.param.name; });

// An error that arrives together with the last wanted byte is dropped.
class LastBytesWithError final : public Reader {
 public:
  ReadResult read(std::span<std::uint8_t> buf) override {
    buf[0] = 1;
    buf[1] = 2;
    return {2, Error::make("late failure")};
  }
};

TEST(ReadFull, ErrorWithLastBytesIsDropped) {
  LastBytesWithError r;
  std::uint8_t buf[2] = {0, 0};
  EXPECT_FALSE(readFull(r, buf));
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(buf[1], 2);
}

TEST(FdStreams, ErrorsNameTheStream) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FdReader r(fds[1], "/dev/stdin");  // reading the write end fails
  std::uint8_t b[4];
  ReadResult res = r.read(b);
  EXPECT_EQ(res.count, 0u);
  EXPECT_EQ(res.err.message(), "read /dev/stdin: bad file descriptor");
  FdWriter w(fds[0], "/dev/stdout");
  EXPECT_EQ(w.write(b).message(), "write /dev/stdout: bad file descriptor");
  close(fds[0]);
  close(fds[1]);
}

// A descriptor left non-blocking by whoever started the process: an empty input or a full
// output means waiting, not failing. Pipes and a raw terminal, with the other end slow.
enum class Channel { pipe, pty };

struct Ends {
  int readFd = -1;   // where the stream under test reads
  int writeFd = -1;  // where the stream under test writes
  int farRead = -1;  // the other end: reads what writeFd wrote
  int farWrite = -1; // the other end: writes what readFd reads
  std::vector<int> owned;
  ~Ends() {
    for (int fd : owned) ::close(fd);
  }
};

void openEnds(Channel ch, Ends& e) {
  if (ch == Channel::pipe) {
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    e.readFd = in[0];
    e.farWrite = in[1];
    e.farRead = out[0];
    e.writeFd = out[1];
    e.owned = {in[0], in[1], out[0], out[1]};
  } else {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios t{};
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
    e.readFd = e.writeFd = slave;
    e.farRead = e.farWrite = master;
    e.owned = {master, slave};
  }
  for (int fd : {e.readFd, e.writeFd}) {
    ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
  }
}

class NonBlockingStreams : public ::testing::TestWithParam<Channel> {};

TEST_P(NonBlockingStreams, ReadWaitsForSlowInputAndWriteWaitsForASlowReader) {
  Ends e;
  openEnds(GetParam(), e);
  using namespace std::chrono_literals;
  // Reading: nothing there yet; the reader waits until the other end writes.
  FdReader r(e.readFd, "/dev/stdin");
  auto reading = std::async(std::launch::async, [&] {
    std::uint8_t buf[16];
    ReadResult res = r.read(buf);
    return std::make_pair(Bytes(buf, buf + res.count), res.err.message());
  });
  EXPECT_EQ(reading.wait_for(100ms), std::future_status::timeout) << "read did not wait";
  const std::uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_EQ(::write(e.farWrite, hello, sizeof hello), 5);
  auto [got, err] = reading.get();
  EXPECT_EQ(err, "");
  EXPECT_EQ(got, Bytes(hello, hello + 5));

  // Writing: far more than the channel holds, drained slowly; everything arrives.
  Bytes big(1 << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 13 + 1);
  FdWriter w(e.writeFd, "/dev/stdout");
  auto writing = std::async(std::launch::async, [&] { return w.write(big).message(); });
  Bytes out;
  std::vector<std::uint8_t> buf(4096);
  while (out.size() < big.size()) {
    std::this_thread::sleep_for(out.size() % (64 << 10) == 0 ? 5ms : 0ms);
    const ssize_t n = ::read(e.farRead, buf.data(), buf.size());
    ASSERT_GT(n, 0) << errno;
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  EXPECT_EQ(writing.get(), "");
  EXPECT_TRUE(out == big);
}

TEST_P(NonBlockingStreams, AClosedOrHungUpOtherEndIsStillAnEndOrAnError) {
  Ends e;
  openEnds(GetParam(), e);
  FdReader r(e.readFd, "/dev/stdin");
  ::close(e.farWrite);  // for a terminal: the master goes, a hang-up
  std::erase(e.owned, e.farWrite);
  std::uint8_t buf[8];
  ReadResult res = r.read(buf);
  EXPECT_EQ(res.count, 0u);
  if (GetParam() == Channel::pipe) {
    EXPECT_TRUE(res.err.isEof()) << res.err.message();
  } else {
    // A hung-up terminal reads as an end or as an I/O error, depending on the kernel; either
    // ends the read instead of waiting.
    EXPECT_TRUE(res.err.isEof() || res.err.message() == "read /dev/stdin: input/output error")
        << res.err.message();
    // Writing to the hung-up terminal fails instead of waiting for room that never comes.
    FdWriter w(e.writeFd, "/dev/stdout");
    EXPECT_EQ(w.write(Bytes(1 << 16, 1)).message(), "write /dev/stdout: input/output error");
  }
}

INSTANTIATE_TEST_SUITE_P(Channels, NonBlockingStreams,
                         ::testing::Values(Channel::pipe, Channel::pty),
                         [](const auto& info) {
                           return info.param == Channel::pipe ? "Pipe" : "Pty";
                         });

TEST(FdStreams, WriteAllAndReadEof) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Bytes big(200000, 7);
  Bytes got;
  std::thread reader([&] {
    FdReader r(fds[0], "/dev/stdin");
    std::uint8_t buf[4096];
    for (;;) {
      ReadResult res = r.read(buf);
      got.insert(got.end(), buf, buf + res.count);
      if (res.err) {
        EXPECT_TRUE(res.err.isEof());
        break;
      }
    }
  });
  FdWriter w(fds[1], "/dev/stdout");
  EXPECT_FALSE(w.write(big));
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(got, big);
}

}  // namespace
}  // namespace ptyrelay

namespace ptyrelay {
namespace {

// The buffer must hand out exactly the source's bytes, then its ending, whatever the read sizes.
TEST(BufferedInput, PassesBytesAndEndingThroughForAnyReadSizes) {
  testing::Bytes data(300000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  for (std::size_t piece : {1u, 7u, 4096u, 0u}) {
    for (std::size_t want : {1u, 9u, 1000u, 65536u, 100000u}) {
      testing::ScriptedReader src(data, piece, Error::make("boom"));
      BufferedInput in(src, 4096);
      testing::Bytes got;
      std::vector<std::uint8_t> buf(want);
      Error end;
      for (;;) {
        ReadResult r = in.read(buf);
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.count));
        if (r.err) {
          end = r.err;
          break;
        }
        ASSERT_GT(r.count, 0u);
      }
      EXPECT_EQ(got, data) << "piece " << piece << " want " << want;
      EXPECT_EQ(end.message(), "boom");
    }
  }
}

TEST(BufferedInput, ErrorAfterBufferedBytesComesOnce) {
  // A source that delivers bytes together with its end.
  class BytesWithEof final : public Reader {
   public:
    ReadResult read(std::span<std::uint8_t> buf) override {
      if (done_) return {0, Error::eof()};
      done_ = true;
      buf[0] = 'x';
      buf[1] = 'y';
      return {2, Error::eof()};
    }
    bool done_ = false;
  } src;
  BufferedInput in(src, 16);
  std::uint8_t b[1];
  EXPECT_EQ(in.read(b).count, 1u);
  EXPECT_EQ(b[0], 'x');
  EXPECT_EQ(in.read(b).count, 1u);
  EXPECT_EQ(b[0], 'y');
  ReadResult end = in.read(b);
  EXPECT_EQ(end.count, 0u);
  EXPECT_TRUE(end.err.isEof());
}

}  // namespace
}  // namespace ptyrelay
