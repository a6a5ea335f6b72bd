// The bytes every run moves: a deterministic pseudo-random pattern, a different stream for each
// seed, checked on arrival, so that a relay that drops, repeats, reorders, mixes up or corrupts
// bytes fails the run instead of looking fast.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "host/core/status.h"

namespace ptyrelay::bench {

class Pattern {
 public:
  static constexpr std::size_t period = 1048573;  // bytes; prime, so no frame size lines up
  static constexpr std::size_t maxRun = 1 << 20;  // bytes that at() serves contiguously

  static const Pattern& get();

  // The bytes of stream `seed` from stream offset `offset` on; maxRun of them are contiguous.
  [[nodiscard]] const std::uint8_t* at(std::uint32_t seed, std::uint64_t offset) const {
    return bytes_.data() + (offset + std::uint64_t{seed} * seedStride) % period;
  }

 private:
  static constexpr std::uint64_t seedStride = 40503;  // bytes between the starts of two seeds

  Pattern();
  std::vector<std::uint8_t> bytes_;  // period + maxRun bytes: the tail repeats the head
};

// Seeds of the two directions, so that bytes reflected back the wrong way never verify.
[[nodiscard]] inline std::uint32_t seedGuestToHost(std::uint32_t conn) {
  return 1 + conn;
}
[[nodiscard]] inline std::uint32_t seedHostToGuest(std::uint32_t conn) {
  return 5001 + conn;
}

// Checks that one stream carries exactly `expected` bytes of pattern `seed`, in order.
class StreamCheck {
 public:
  StreamCheck() = default;
  StreamCheck(std::uint32_t seed, std::uint64_t expected) : seed_(seed), expected_(expected) {}

  // Checks the next bytes of the stream. Fails on the first wrong byte and on bytes beyond the
  // expected count; after a failure the check stays failed.
  [[nodiscard]] host::Status feed(std::span<const std::uint8_t> bytes);
  [[nodiscard]] bool complete() const { return received_ == expected_; }
  [[nodiscard]] std::uint64_t received() const { return received_; }
  [[nodiscard]] std::uint64_t expected() const { return expected_; }

 private:
  std::uint32_t seed_ = 0;
  std::uint64_t expected_ = 0;
  std::uint64_t received_ = 0;
  bool failed_ = false;
};

}  // namespace ptyrelay::bench
