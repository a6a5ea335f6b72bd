/*
 * Implements ByteQueue: push appends a payload of packBelow bytes or more as its own chunk, and
 * copies smaller ones into a packed tail chunk with at least packedChunkSize bytes reserved. take
 * reads from frontOffset_ across chunks, drops each chunk it empties, and moves an exactly fitting
 * front chunk out whole. size_ always equals the bytes pushed minus the bytes taken.
 */
#include "base/byte_queue.h"

#include <algorithm>
#include <cstring>

namespace ptyrelay {

void ByteQueue::push(std::vector<std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  if (n == 0) return;
  size_ += n;
  if (n >= packBelow) {
    chunks_.push_back(std::move(bytes));
    // Clearing the flag stops later small payloads from being appended to, and so reallocating,
    // this large buffer.
    tailPacked_ = false;
    return;
  }
  // A tail with 16000 of 16384 reserved bytes used has 384 free, so a 500-byte payload starts a
  // new chunk instead of reallocating.
  if (!tailPacked_ || chunks_.back().capacity() - chunks_.back().size() < n) {
    chunks_.emplace_back().reserve(packedChunkSize);
    tailPacked_ = true;
  }
  std::vector<std::uint8_t>& tail = chunks_.back();
  tail.insert(tail.end(), bytes.begin(), bytes.end());
}

void ByteQueue::popFront() {
  chunks_.pop_front();
  frontOffset_ = 0;
  // With no chunks left, the next small push must not touch back(), so it opens a fresh chunk.
  if (chunks_.empty()) tailPacked_ = false;
}

std::vector<std::uint8_t> ByteQueue::take(std::size_t max) {
  const std::size_t n = std::min(size_, max);
  if (n == 0) return {};
  size_ -= n;
  // A whole buffer that fits is handed over without a copy.
  if (frontOffset_ == 0 && chunks_.front().size() == n) {
    std::vector<std::uint8_t> out = std::move(chunks_.front());
    popFront();
    return out;
  }
  std::vector<std::uint8_t> out(n);
  std::size_t filled = 0;
  while (filled < n) {
    const std::vector<std::uint8_t>& front = chunks_.front();
    const std::size_t k = std::min(front.size() - frontOffset_, n - filled);
    std::memcpy(out.data() + filled, front.data() + frontOffset_, k);
    filled += k;
    frontOffset_ += k;
    // The front reference is not used again after popFront, because each loop pass looks it up
    // anew.
    if (frontOffset_ == front.size()) popFront();
  }
  return out;
}

std::size_t ByteQueue::reservedBytes() const {
  std::size_t total = 0;
  for (const auto& c : chunks_) total += c.capacity();
  return total;
}

}  // namespace ptyrelay
