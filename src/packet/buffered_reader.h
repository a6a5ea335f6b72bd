// A buffered reader that cuts a byte stream at a delimiter byte, the way packets are gathered
// from the raw input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "io/stream.h"

namespace ptyrelay {

inline constexpr std::size_t readerBufferSize = 8192;  // bytes buffered from the raw input

struct Slice {
  // A view into the reader's buffer, valid until the next readSlice call.
  std::span<const std::uint8_t> bytes;
  // The buffer filled up without a delimiter; more of the same run follows.
  bool full = false;
  // The read error (or Error::eof()) that ended the stream; `bytes` are what came before it.
  Error err;
};

class BufferedReader {
 public:
  // Reads from `source`, which must outlive the reader and is never closed by it.
  explicit BufferedReader(Reader& source);

  // Returns the bytes up to and including the next `delim`; or, when the buffer fills before a
  // delimiter comes, the whole buffer with `full` set; or whatever came before a read error
  // together with that error. Bytes that arrived together with an error are all sliced first;
  // the error is reported once, when nothing buffered is left before it.
  [[nodiscard]] Slice readSlice(std::uint8_t delim);

 private:
  Reader& source_;
  std::unique_ptr<std::uint8_t[]> buf_;  // readerBufferSize bytes
  std::size_t start_ = 0;                // first unread byte
  std::size_t end_ = 0;                  // one past the last buffered byte
  Error err_;                            // error of the last read, reported after the bytes
};

}  // namespace ptyrelay
