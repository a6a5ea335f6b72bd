// The inbound packet format. On the wire a packet is its COBS-encoded bytes followed by one zero
// delimiter; decoded it is
//
//   magic "JVQM" (4) | offset, big-endian (8) | payload (0 to 65536) | CRC-32, big-endian (4)
//
// where the offset is the frame-stream position of the first payload byte and the CRC covers
// magic, offset and payload. A packet with an empty payload is a probe; its offset means nothing.
// Damaged packets are dropped without a word.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "packet/buffered_reader.h"

namespace ptyrelay {

inline constexpr std::size_t maxPacketPayload = 65536;  // bytes; the largest frame payload too
inline constexpr std::size_t packetHeaderLen = 12;      // magic and offset
inline constexpr std::size_t packetTrailerLen = 4;      // CRC-32
inline constexpr std::size_t packetOverhead = packetHeaderLen + packetTrailerLen;
// Encoded bytes plus delimiter of the largest packet gathered. A valid packet encodes to at most
// 65811 bytes, so the 512 bytes over the payload limit leave room for any COBS encoder.
inline constexpr std::size_t maxPacketBytes = maxPacketPayload + 512;
inline constexpr std::array<std::uint8_t, 4> packetMagic = {'J', 'V', 'Q', 'M'};

// The gathering buffer never holds more than one reader piece past the cap.
static_assert(readerBufferSize <= maxPacketBytes);

// A decoded packet that passed every check.
struct Packet {
  std::vector<std::uint8_t> decoded;  // the whole decoded packet

  [[nodiscard]] std::span<const std::uint8_t> payload() const {
    return std::span(decoded).subspan(packetHeaderLen, decoded.size() - packetOverhead);
  }
  [[nodiscard]] bool isProbe() const { return decoded.size() == packetOverhead; }
  [[nodiscard]] std::uint64_t offset() const;
};

// Decodes one packet's encoded bytes (without the delimiter) and checks, in this order, the
// decoding, the length, the magic and the CRC. Nothing when a check fails.
[[nodiscard]] std::optional<Packet> parsePacket(std::span<const std::uint8_t> encoded);

struct Gathered {
  // The encoded bytes of the packet without its delimiter: a view into the source's buffer or
  // into the scratch buffer, valid until either is used again.
  std::span<const std::uint8_t> encoded;
  Error err;  // a read failure of the source, unchanged; the unfinished packet is lost
};

// Reads the next packet from `source`. Empty packets are skipped. A packet longer than
// maxPacketBytes with its delimiter is consumed up to its delimiter without being stored and
// skipped as well. `scratch` collects a packet that spans several reader pieces; it never grows
// past maxPacketBytes + readerBufferSize.
[[nodiscard]] Gathered gatherPacket(BufferedReader& source, std::vector<std::uint8_t>& scratch);

}  // namespace ptyrelay
