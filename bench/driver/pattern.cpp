/*
 * Builds one shared pattern table and checks arriving bytes against it. Pattern::get hands out a
 * single table built on first use, and StreamCheck::feed walks the incoming bytes in runs of at
 * most maxRun, comparing each run with the table at the stream's current offset through
 * Pattern::at.
 */
#include "pattern.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace ptyrelay::bench {

const Pattern& Pattern::get() {
  static const Pattern pattern;
  return pattern;
}

Pattern::Pattern() : bytes_(period + maxRun) {
  std::uint64_t x = 0x9e3779b97f4a7c15u;  // xorshift64*, fixed seed: every run moves the same bytes
  for (std::size_t i = 0; i < period; ++i) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    bytes_[i] = static_cast<std::uint8_t>((x * 0x2545f4914f6cdd1du) >> 56);
  }
  // Copying the first maxRun bytes after the period lets at() return any start below period with
  // maxRun contiguous bytes behind it, so no compare ever has to wrap.
  std::copy_n(bytes_.begin(), maxRun, bytes_.begin() + period);
}

host::Status StreamCheck::feed(std::span<const std::uint8_t> bytes) {
  if (failed_) return host::Status::fail("stream " + std::to_string(seed_) + ": already failed");
  if (bytes.size() > expected_ - received_) {
    failed_ = true;
    return host::Status::fail("stream " + std::to_string(seed_) + ": " +
                              std::to_string(received_ + bytes.size()) + " bytes arrived, " +
                              std::to_string(expected_) + " were sent");
  }
  const Pattern& p = Pattern::get();
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), Pattern::maxRun);
    const std::uint8_t* want = p.at(seed_, received_);
    if (std::memcmp(bytes.data(), want, n) != 0) {
      // memcmp found a difference within these n bytes, so this scan stops inside the run.
      std::size_t i = 0;
      while (bytes[i] == want[i]) ++i;
      failed_ = true;
      return host::Status::fail("stream " + std::to_string(seed_) + ": wrong byte at offset " +
                                std::to_string(received_ + i));
    }
    received_ += n;
    bytes = bytes.subspan(n);
  }
  return {};
}

}  // namespace ptyrelay::bench
