// A read buffer in front of a Reader, so that a stream of small frames costs one system call per
// buffer-full instead of two per frame. Reads at least as large as the buffer bypass it when it
// is empty, and the buffer is small, so a large payload is copied through it only for the few
// bytes that came in with its header; the rest is read straight into the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "io/stream.h"

namespace ptyrelay {

class BufferedInput final : public Reader {
 public:
  static constexpr std::size_t defaultCapacity = 4096;  // bytes

  explicit BufferedInput(Reader& source, std::size_t capacity = defaultCapacity)
      : source_(source), buf_(capacity) {}

  ReadResult read(std::span<std::uint8_t> out) override;
  [[nodiscard]] std::size_t pending() const override { return end_ - start_; }

 private:
  Reader& source_;
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;  // first unread byte
  std::size_t end_ = 0;    // one past the last buffered byte
  Error err_;              // error that came with the last fill, reported once the bytes are out
};

}  // namespace ptyrelay
