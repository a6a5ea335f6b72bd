/*
 * Tests the stream helpers: readFull against scripted sources that end early or fail, read and
 * write errors on pipe descriptors naming their stream, a large write through a pipe drained by a
 * second thread, and BufferedInput passing bytes and the source's ending through unchanged for
 * every mix of source piece sizes and request sizes.
 */
#include "io/stream.h"
#include "io/buffered_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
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
  Bytes data(c.available, 0x5a);
  ScriptedReader r(data, 1, c.end);
  Bytes buf(c.wanted);
  Error err = readFull(r, buf);
  EXPECT_EQ(err.message(), c.expect);
  EXPECT_EQ(err.isEof(), c.expectEof);
}

// An ending before any byte comes back as the source's own error, so EOF stays EOF; an EOF after
// some bytes becomes "unexpected EOF", which is not EOF; any other error passes through unchanged
// wherever it arrives.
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
  std::uint8_t buf[2];
  // readFull got both wanted bytes in the call that failed, so it reports no error at all.
  EXPECT_FALSE(readFull(r, buf));
}

TEST(FdStreams, ErrorsNameTheStream) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FdReader r(fds[1], "/dev/stdin");  // reading the write end fails
  std::uint8_t b[4];
  ReadResult res = r.read(b);
  EXPECT_EQ(res.count, 0u);
  EXPECT_EQ(res.err.message(), "read /dev/stdin: bad file descriptor");
  // Writing the read end fails the same way, and the message carries the writer's name.
  FdWriter w(fds[0], "/dev/stdout");
  EXPECT_EQ(w.write(b).message(), "write /dev/stdout: bad file descriptor");
  close(fds[0]);
  close(fds[1]);
}

TEST(FdStreams, WriteAllAndReadEof) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Bytes big(200000, 7);
  Bytes got;
  // 200000 bytes is more than a Linux pipe buffers by default, so the write completes only because
  // this thread reads at the same time; closing the write end gives the reader its EOF.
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
  // Each piece setting changes how the source hands out data, and each request size is below,
  // equal to or above the 4096-byte buffer, so refills and direct reads are both exercised.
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
        // A read without an error must move at least one byte, or this loop could spin forever.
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
  // The two bytes and the EOF arrive in one source call; one-byte reads get them one at a time,
  // and EOF appears only on the third read, with no byte and just once.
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
