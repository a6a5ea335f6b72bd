// Helpers shared by the fuzz targets: a cursor that reads a fuzz input as small fields, a
// pseudo-random sequence for piece sizes, and the check that ends the run on a broken property.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace ptyrelay::fuzz {

// A broken property is a bug: print what broke and abort, so that the fuzzer keeps the input
// (and a replay fails).
inline void require(bool ok, std::string_view what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// With PTYRELAY_FUZZ_SHOW set in the environment the targets print how each input ended, to
// check what a seed reaches.
inline bool showOutcomes() {
  static const bool on = std::getenv("PTYRELAY_FUZZ_SHOW") != nullptr;
  return on;
}

// Reads a fuzz input front to back as fields. Past the end every field reads as zero and every
// byte run as empty, so any input, however short, is a complete description.
class FuzzInput {
 public:
  explicit FuzzInput(std::span<const std::uint8_t> data) : data_(data) {}

  [[nodiscard]] bool empty() const { return pos_ >= data_.size(); }

  std::uint8_t byte() { return empty() ? 0 : data_[pos_++]; }

  std::uint16_t u16() {
    const std::uint16_t hi = byte();
    return static_cast<std::uint16_t>((hi << 8) | byte());
  }

  std::uint32_t u32() {
    const std::uint32_t hi = u16();
    return (hi << 16) | u16();
  }

  std::uint64_t u64() {
    const std::uint64_t hi = u32();
    return (hi << 32) | u32();
  }

  // Up to n bytes, fewer when the input runs out.
  std::span<const std::uint8_t> bytes(std::size_t n) {
    const std::size_t k = empty() ? 0 : std::min(n, data_.size() - pos_);
    std::span<const std::uint8_t> out = data_.subspan(pos_, k);
    pos_ += k;
    return out;
  }

  // Everything not yet read.
  std::span<const std::uint8_t> rest() { return bytes(data_.size()); }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Piece sizes for readers that hand out a stream in arbitrary pieces: 1 to `max` bytes, varying
// with `seed`; a max of 0 means "as much as was asked for".
class PieceSizes {
 public:
  PieceSizes(std::size_t max, std::uint32_t seed) : max_(max), state_(seed * 2654435761u + 1) {}

  [[nodiscard]] std::size_t next(std::size_t wanted) {
    if (max_ == 0) return wanted;
    state_ = state_ * 1103515245u + 12345u;
    const std::size_t piece = 1 + (state_ >> 8) % max_;
    return std::min(piece, wanted);
  }

 private:
  std::size_t max_;
  std::uint32_t state_;
};

}  // namespace ptyrelay::fuzz
