// The two digests of the packet format: CRC-32 (IEEE 802.3, as zlib and Ethernet compute it)
// guards each packet against damage, SHA-256 identifies an accepted payload for replay checks.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace ptyrelay {

using Sha256Digest = std::array<std::uint8_t, 32>;

// CRC-32 with the reflected polynomial 0xEDB88320, initial register all ones, final complement.
[[nodiscard]] std::uint32_t crc32Ieee(std::span<const std::uint8_t> data);

[[nodiscard]] Sha256Digest sha256(std::span<const std::uint8_t> data);

}  // namespace ptyrelay
