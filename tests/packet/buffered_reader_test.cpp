/*
 * Checks that BufferedReader's readSlice with delimiter 0 cuts its input just after each zero
 * byte, whatever sizes the ScriptedReader underneath reads in. take turns each slice into a Piece
 * (bytes, full flag, error message) so a whole outcome compares with one EXPECT_EQ. A run longer
 * than readerBufferSize with no delimiter comes out as a full buffer flagged full, then the rest.
 * Bytes that arrive together with an error are sliced before that error is reported, and the error
 * value itself is passed through.
 */
#include "packet/buffered_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_streams.h"

namespace ptyrelay {
namespace {

using testing::Bytes;
using testing::bytesOf;
using testing::concat;
using testing::ScriptedReader;

// One readSlice outcome as a plain value; the defaulted == and the printer below let gtest compare
// and show mismatches.
struct Piece {
  Bytes bytes;
  bool full = false;
  std::string err;  // message, "" for none

  bool operator==(const Piece&) const = default;
};

Piece piece(Bytes bytes, bool full = false, std::string err = "") {
  return {std::move(bytes), full, std::move(err)};
}

std::ostream& operator<<(std::ostream& os, const Piece& p) {
  return os << "{" << p.bytes.size() << " bytes, full " << p.full << ", err '" << p.err << "'}";
}

// Delimiter 0 throughout; the slice's bytes are copied into owned Bytes and only the error's
// message is kept.
Piece take(BufferedReader& r) {
  Slice s = r.readSlice(0);
  return {Bytes(s.bytes.begin(), s.bytes.end()), s.full, s.err.message()};
}

// Delivers all of its bytes together with an error in one read call, then only the error.
class BytesWithError final : public Reader {
 public:
  BytesWithError(Bytes data, Error err) : data_(std::move(data)), err_(std::move(err)) {}
  // Copies min(buf size, remaining) bytes and returns err_ on every call: five bytes into a
  // 4096-byte buffer give {5, err}, the next call {0, err}.
  ReadResult read(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return {n, err_};
  }

 private:
  Bytes data_;
  Error err_;
  std::size_t pos_ = 0;
};

TEST(BufferedReader, CutsAtDelimitersWhateverTheReadSizes) {
  const Bytes input = bytesOf({'a', 'b', 0, 'c', 0, 0, 'd', 'e', 'f'});
  // "def" has no zero after it, so it comes with EOF, and asking again gives an empty slice with
  // EOF once more.
  const std::vector<Piece> want = {piece(bytesOf({'a', 'b', 0})), piece(bytesOf({'c', 0})),
                                   piece(bytesOf({0})), piece(bytesOf("def"), false, "EOF"),
                                   piece({}, false, "EOF")};
  for (std::size_t split : {0u, 1u, 2u, 4u}) {
    SCOPED_TRACE(split);
    ScriptedReader raw(input, split);
    BufferedReader r(raw);
    for (const Piece& p : want) EXPECT_EQ(take(r), p);
  }
}

TEST(BufferedReader, FullBufferWithoutDelimiter) {
  const Bytes run(readerBufferSize + 100, 0x41);
  for (std::size_t split : {0u, 1000u}) {
    SCOPED_TRACE(split);
    ScriptedReader raw(concat({run, bytesOf({0})}), split);
    BufferedReader r(raw);
    // readerBufferSize + 100 bytes of 0x41: the first slice is exactly readerBufferSize bytes,
    // flagged full with no error; the other 100 follow with the zero.
    EXPECT_EQ(take(r), piece(Bytes(readerBufferSize, 0x41), true, ""));
    EXPECT_EQ(take(r), piece(concat({Bytes(100, 0x41), bytesOf({0})})));
    EXPECT_EQ(take(r), piece({}, false, "EOF"));
  }
}

TEST(BufferedReader, DelimiterAsLastByteOfFullBuffer) {
  // The zero lands as the last byte the buffer holds, so that slice is ordinary, not flagged full.
  ScriptedReader raw(concat({Bytes(readerBufferSize - 1, 0x41), bytesOf({0, 'x', 0})}));
  BufferedReader r(raw);
  EXPECT_EQ(take(r), piece(concat({Bytes(readerBufferSize - 1, 0x41), bytesOf({0})})));
  EXPECT_EQ(take(r), piece(bytesOf({'x', 0})));
}

TEST(BufferedReader, BytesThatCameWithAnErrorAreSlicedFirst) {
  BytesWithError raw(bytesOf({'a', 0, 'b', 0, 'c'}), Error::make("read /dev/stdin: boom"));
  BufferedReader r(raw);
  EXPECT_EQ(take(r), piece(bytesOf({'a', 0})));
  EXPECT_EQ(take(r), piece(bytesOf({'b', 0})));
  EXPECT_EQ(take(r), piece(bytesOf("c"), false, "read /dev/stdin: boom"));
}

TEST(BufferedReader, PassesTheErrorValueThrough) {
  ScriptedReader raw(bytesOf("ab"), 0, Error::eof());
  BufferedReader r(raw);
  Slice s = r.readSlice(0);
  EXPECT_TRUE(s.err.isEof());
  EXPECT_EQ(s.bytes.size(), 2u);
}

}  // namespace
}  // namespace ptyrelay
