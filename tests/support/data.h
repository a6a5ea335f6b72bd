// Test data for the system tests: reproducible byte streams and SHA-256 digests of what was
// sent and received, so that both ends of a transfer can be compared without keeping it.
#pragma once

#include <nettle/sha2.h>

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "host/wire/frame.h"

namespace ptyrelay::support {

using host::Bytes;

inline Bytes bytesOf(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// An endless reproducible byte stream (splitmix64), produced piece by piece.
class ByteStream {
 public:
  explicit ByteStream(std::uint64_t seed) : state_(seed) {}
  void fill(std::span<std::uint8_t> out) {
    for (std::uint8_t& b : out) {
      if (left_ == 0) {
        word_ = nextWord();
        left_ = 8;
      }
      b = static_cast<std::uint8_t>(word_);
      word_ >>= 8;
      --left_;
    }
  }

 private:
  std::uint64_t nextWord() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint64_t state_;
  std::uint64_t word_ = 0;
  int left_ = 0;
};

// The first n bytes of the stream of `seed`.
inline Bytes randomBytes(std::size_t n, std::uint64_t seed) {
  Bytes out(n);
  ByteStream(seed).fill(out);
  return out;
}

// SHA-256, fed piece by piece.
class Digest {
 public:
  Digest() { sha256_init(&ctx_); }
  void update(std::span<const std::uint8_t> b) { sha256_update(&ctx_, b.size(), b.data()); }
  // The hex digest of everything so far (the running state is kept).
  [[nodiscard]] std::string hex() const {
    sha256_ctx copy = ctx_;
    std::uint8_t d[SHA256_DIGEST_SIZE];
    sha256_digest(&copy, sizeof d, d);
    std::string out;
    char two[3];
    for (std::uint8_t b : d) {
      std::snprintf(two, sizeof two, "%02x", b);
      out += two;
    }
    return out;
  }

 private:
  sha256_ctx ctx_;
};

inline std::string sha256Hex(std::span<const std::uint8_t> data) {
  Digest d;
  d.update(data);
  return d.hex();
}

}  // namespace ptyrelay::support
