/*
 * Serves reads from buf_ while it holds bytes and refills it from the source only when it is
 * empty. An error that arrives together with filled bytes waits in err_ until those bytes have
 * been handed out.
 */
#include "io/buffered_input.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ptyrelay {

ReadResult BufferedInput::read(std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  if (start_ == end_) {
    if (err_) return {0, std::exchange(err_, Error())};
    if (out.size() >= buf_.size()) return source_.read(out);
    ReadResult fill = source_.read(buf_);
    start_ = 0;
    end_ = fill.count;
    // An empty fill returns its error at once and stores nothing.
    if (end_ == 0) return {0, fill.err};
    err_ = std::move(fill.err);
  }
  std::size_t n = std::min(out.size(), end_ - start_);
  std::memcpy(out.data(), buf_.data() + start_, n);
  start_ += n;
  return {n, Error()};
}

}  // namespace ptyrelay
