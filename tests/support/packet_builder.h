// Builds inbound packets the way the host side sends them, independently of the relay's own
// code: the host library's COBS encoder and packet layout (magic | offset (BE64) | payload |
// CRC-32 (BE32), then a zero delimiter), a bitwise CRC-32 (IEEE 802.3) as the reference, and the
// test powers on top: the encoder's other valid form, forged magics, arbitrary decoded content.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "host/wire/packet.h"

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

// COBS encoding of `data`: the host library's encoder, which ends data that ends right after a
// full block without another block. `trailingAfterFull` adds the final 0x01 block that the
// reference encoder of the published algorithm writes there, a form a decoder must accept too.
inline PacketBytes cobsEncode(std::span<const std::uint8_t> data, bool trailingAfterFull = true) {
  PacketBytes out = host::cobsEncode(data);
  // The data after its last zero (all of it when there is none) filled whole blocks.
  const auto lastZero = std::find(data.rbegin(), data.rend(), std::uint8_t{0});
  const auto tail = static_cast<std::size_t>(lastZero - data.rbegin());
  if (trailingAfterFull && tail > 0 && tail % 254 == 0) out.push_back(0x01);
  return out;
}

inline void appendBe(PacketBytes& out, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The decoded packet: the host library's layout, or with another magic (a forgery) and the CRC
// over everything before it, which the bitwise reference recomputes.
inline PacketBytes decodedPacket(std::uint64_t offset, std::span<const std::uint8_t> payload,
                                 std::string_view magic = "JVQM") {
  PacketBytes out = host::packetLayout(offset, payload);
  if (magic == "JVQM") return out;
  out.erase(out.begin(), out.begin() + 4);
  out.insert(out.begin(), magic.begin(), magic.end());
  out.resize(out.size() - 4);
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
