/*
 * Tests the Error value: a default one is false, ok and has an empty message; EOF is still
 * recognised after two wraps, while a made error with the same words is not; errors built from
 * errno read in lower case and keep their errno through wrapping.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace ptyrelay {
namespace {

TEST(Error, NoneIsFalseAndEmpty) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.message(), "");
  EXPECT_FALSE(e.isEof());
}

TEST(Error, EofIsRecognisedThroughWrapping) {
  Error eof = Error::eof();
  EXPECT_TRUE(eof);
  EXPECT_TRUE(eof.isEof());
  Error wrapped = Error::wrap("outer", Error::wrap("inner", eof));
  EXPECT_TRUE(wrapped.isEof());
  EXPECT_EQ(wrapped.message(), "outer: inner: EOF");
  EXPECT_FALSE(Error::make("unexpected EOF").isEof());
  // Wrapping a value that holds no error yields no error, not a message with an empty cause.
  EXPECT_FALSE(Error::wrap("x", Error()));
}

TEST(Error, SystemErrorsReadLowerCase) {
  Error e = Error::fromErrno("read /dev/stdin", EIO);
  EXPECT_EQ(e.message(), "read /dev/stdin: input/output error");
  EXPECT_EQ(e.sysErrno(), EIO);
  Error dial = Error::wrap("dial tcp4 127.0.0.1:8080", Error::fromErrno("connect", ECONNREFUSED));
  EXPECT_EQ(dial.message(), "dial tcp4 127.0.0.1:8080: connect: connection refused");
  EXPECT_EQ(dial.sysErrno(), ECONNREFUSED);
  EXPECT_EQ(Error::fromErrno("bind", EADDRINUSE).message(), "bind: address already in use");
}

}  // namespace
}  // namespace ptyrelay
