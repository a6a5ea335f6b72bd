// Builds inbound packets the way a sender does, independently of the relay's own code: a COBS
// encoder written from the published algorithm, a bitwise CRC-32 (IEEE 802.3) and the packet
// layout magic | offset (BE64) | payload | CRC-32 (BE32), followed by a zero delimiter.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ptyrelay::testing {

using PacketBytes = std::vector<std::uint8_t>;

// Reference CRC-32: reflected polynomial 0xEDB88320, register starts at all ones, final
// complement. One bit at a time, so it shares nothing with a table-driven implementation.
inline std::uint32_t referenceCrc32(std::span<const std::uint8_t> data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// COBS encoding of `data`. Each block is led by a code byte: one more than the number of
// non-zero bytes it carries; a block ends at a zero of the data (which it stands for) or after
// 254 bytes (code 0xFF, standing for no zero). Like the reference encoder, data that ends right
// after a full block gets a final 0x01 block; `trailingAfterFull` false leaves it out.
inline PacketBytes cobsEncode(std::span<const std::uint8_t> data, bool trailingAfterFull = true) {
  PacketBytes out;
  out.push_back(0);  // code byte of the open block, filled in when the block closes
  std::size_t codeAt = 0;
  std::uint8_t code = 1;
  bool openedAfterFull = false;  // the open block follows a full block, not a zero
  auto closeBlock = [&](bool full) {
    out[codeAt] = code;
    codeAt = out.size();
    out.push_back(0);
    code = 1;
    openedAfterFull = full;
  };
  for (std::uint8_t b : data) {
    if (b == 0) {
      closeBlock(false);
      continue;
    }
    out.push_back(b);
    if (++code == 0xFF) closeBlock(true);
  }
  if (!trailingAfterFull && openedAfterFull && code == 1) {
    out.pop_back();
  } else {
    out[codeAt] = code;
  }
  return out;
}

inline void appendBe(PacketBytes& out, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The decoded packet with an arbitrary magic and the CRC over everything before it.
inline PacketBytes decodedPacket(std::uint64_t offset, std::span<const std::uint8_t> payload,
                                 std::string_view magic = "JVQM") {
  PacketBytes out(magic.begin(), magic.end());
  appendBe(out, offset, 8);
  out.insert(out.end(), payload.begin(), payload.end());
  appendBe(out, referenceCrc32(out), 4);
  return out;
}

// Encoded bytes plus delimiter of arbitrary decoded content.
inline PacketBytes onWire(std::span<const std::uint8_t> decoded) {
  PacketBytes out = cobsEncode(decoded);
  out.push_back(0);
  return out;
}

// A valid packet on the wire.
inline PacketBytes wirePacket(std::uint64_t offset, std::span<const std::uint8_t> payload) {
  return onWire(decodedPacket(offset, payload));
}

// A probe on the wire; its offset field carries `offset`, which the receiver ignores.
inline PacketBytes wireProbe(std::uint64_t offset = 0) {
  return wirePacket(offset, {});
}

// `n` payload bytes that differ from one packet to the next with `seed`, zeros included.
inline PacketBytes payloadBytes(std::size_t n, std::uint32_t seed = 1) {
  PacketBytes out(n);
  std::uint32_t x = seed * 2654435761u + 12345u;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return out;
}

}  // namespace ptyrelay::testing
