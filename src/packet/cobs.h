// COBS (Consistent Overhead Byte Stuffing) decoding of one zero-delimited input packet.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace ptyrelay {

// The decoded bytes (empty on failure) or the error. Kept apart from Result<T> because code
// outside the relay (the host peer's tests and the benchmarks) reads its `bytes` by name.
struct CobsResult {
  std::vector<std::uint8_t> bytes;  // empty on failure
  Error err;
};

// Decodes the encoded bytes of one packet, given without its delimiter.
// Precondition: `encoded` holds no zero byte. The delimiter search that cut the packet out
// guarantees it, so block bytes are copied without a check; a zero inside a block would come out
// as data instead of failing.
// The output is allocated once, at the input's size, and is never longer than the input. A code
// byte of 0, or one that points past the end of the input, fails with "invalid COBS packet". A
// 0xFF block implies no zero byte, and neither does the last block, so a trailing 0x01 block
// adds nothing.
[[nodiscard]] CobsResult cobsDecode(std::span<const std::uint8_t> encoded);

}  // namespace ptyrelay
