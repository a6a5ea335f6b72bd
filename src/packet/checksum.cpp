/*
 * Computes the packet format's two digests: CRC-32 through zlib and SHA-256 through nettle.
 */
#include "packet/checksum.h"

#include <nettle/sha2.h>
#include <zlib.h>

#include <algorithm>
#include <limits>

namespace ptyrelay {

std::uint32_t crc32Ieee(std::span<const std::uint8_t> data) {
  // With a null buffer, zlib's crc32 returns the register's starting value, 0.
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes a uInt length; feed larger inputs in pieces.
  constexpr std::size_t maxPiece = std::numeric_limits<uInt>::max();
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), maxPiece);
    crc = crc32(crc, data.data(), static_cast<uInt>(n));
    data = data.subspan(n);
  }
  return static_cast<std::uint32_t>(crc);
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  // Nettle takes a size_t length, so the whole input goes through one update without the piecewise
  // feeding zlib needs.
  sha256_update(&ctx, data.size(), data.data());
  Sha256Digest digest;
  sha256_digest(&ctx, digest.size(), digest.data());
  return digest;
}

}  // namespace ptyrelay
