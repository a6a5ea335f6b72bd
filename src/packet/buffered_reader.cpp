/*
 * Cuts the source stream at a delimiter byte using one fixed buffer whose unread bytes lie between
 * start_ and end_. Each pass searches only bytes not yet searched, then reports a held-back read
 * error or a full buffer, or else moves the unread bytes to the front and reads more.
 */
#include "packet/buffered_reader.h"

#include <algorithm>
#include <cstring>

namespace ptyrelay {

BufferedReader::BufferedReader(Reader& source)
    : source_(source), buf_(std::make_unique<std::uint8_t[]>(readerBufferSize)) {}

Slice BufferedReader::readSlice(std::uint8_t delim) {
  std::uint8_t* const buf = buf_.get();
  std::size_t scanned = start_;  // bytes before this index hold no delimiter
  for (;;) {
    if (const void* hit = std::memchr(buf + scanned, delim, end_ - scanned)) {
      const std::size_t stop =
          static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - buf) + 1;
      Slice s{{buf + start_, stop - start_}, false, Error()};
      start_ = stop;
      return s;
    }
    scanned = end_;
    if (err_) {
      Slice s{{buf + start_, end_ - start_}, false, std::move(err_)};
      err_ = Error();
      start_ = end_ = 0;
      return s;
    }
    if (end_ - start_ == readerBufferSize) {
      Slice s{{buf, readerBufferSize}, true, Error()};
      start_ = end_ = 0;
      return s;
    }
    if (start_ > 0) {
      std::memmove(buf, buf + start_, end_ - start_);
      end_ -= start_;
      scanned = end_;
      start_ = 0;
    }
    ReadResult res = source_.read({buf + end_, readerBufferSize - end_});
    // The count is clamped, so a source that reports more than it was offered cannot push end_
    // past the buffer.
    end_ += std::min(res.count, readerBufferSize - end_);
    err_ = std::move(res.err);
  }
}

}  // namespace ptyrelay
