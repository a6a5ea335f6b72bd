// First-in first-out bytes for a connection's input queue. Large payloads are kept as the
// buffers they arrived in (no copy); small ones are packed into shared chunks, so the memory a
// queue holds stays close to the number of bytes in it however the bytes were split.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace ptyrelay {

class ByteQueue {
 public:
  // Payloads at least this large are queued as they are; smaller ones are packed.
  static constexpr std::size_t packBelow = 4096;         // bytes
  static constexpr std::size_t packedChunkSize = 16384;  // bytes per chunk of packed payloads

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  void push(std::vector<std::uint8_t> bytes);
  // Removes and returns the first min(size(), max) bytes.
  std::vector<std::uint8_t> take(std::size_t max);
  // Heap bytes the queued buffers occupy (their capacities), for memory checks.
  [[nodiscard]] std::size_t reservedBytes() const;

 private:
  void popFront();

  std::deque<std::vector<std::uint8_t>> chunks_;
  std::size_t frontOffset_ = 0;  // bytes of chunks_.front() already taken
  std::size_t size_ = 0;
  bool tailPacked_ = false;  // chunks_.back() is a packed chunk that may take more bytes
};

}  // namespace ptyrelay
