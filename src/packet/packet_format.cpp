#include "packet/packet_format.h"

#include <algorithm>

#include "base/bytes.h"
#include "packet/checksum.h"
#include "packet/cobs.h"

namespace ptyrelay {
namespace {

constexpr std::size_t scratchLimit = maxPacketBytes + readerBufferSize;

// Appends with doubling growth capped at scratchLimit, so the capacity stays within the bound.
void appendBounded(std::vector<std::uint8_t>& v, std::span<const std::uint8_t> bytes) {
  const std::size_t need = v.size() + bytes.size();
  if (need > v.capacity()) v.reserve(std::min(std::max(need, 2 * v.capacity()), scratchLimit));
  v.insert(v.end(), bytes.begin(), bytes.end());
}

}  // namespace

std::uint64_t Packet::offset() const {
  return loadBe64(decoded.data() + packetMagic.size());
}

std::optional<Packet> parsePacket(std::span<const std::uint8_t> encoded) {
  CobsResult res = cobsDecode(encoded);
  if (res.err) return std::nullopt;
  const std::vector<std::uint8_t>& b = res.bytes;
  const std::size_t len = b.size();
  // The payload length is compared unsigned: a packet shorter than 16 bytes wraps around to a
  // huge length and fails like one that is too long.
  if (len - packetOverhead > maxPacketPayload) return std::nullopt;
  if (!std::equal(packetMagic.begin(), packetMagic.end(), b.begin())) return std::nullopt;
  const std::size_t crcAt = len - packetTrailerLen;
  if (crc32Ieee(std::span(b).first(crcAt)) != loadBe32(b.data() + crcAt)) return std::nullopt;
  return Packet{std::move(res.bytes)};
}

Gathered gatherPacket(BufferedReader& source, std::vector<std::uint8_t>& scratch) {
  scratch.clear();
  bool discarding = false;
  for (;;) {
    Slice piece = source.readSlice(0);
    const bool delimited = !piece.full && !piece.err;
    if (!discarding) {
      if (delimited && scratch.empty()) {
        // The whole packet is in one piece: hand it on without copying. An empty packet (the
        // delimiter alone) is skipped.
        if (piece.bytes.size() < 2) continue;
        return {piece.bytes.first(piece.bytes.size() - 1), Error()};
      }
      appendBounded(scratch, piece.bytes);
      if (scratch.size() > maxPacketBytes) {
        // Too long: release what was gathered and throw the rest away up to the delimiter.
        std::vector<std::uint8_t>().swap(scratch);
        discarding = true;
      }
    }
    if (piece.full) continue;
    if (piece.err) return {{}, std::move(piece.err)};
    if (discarding) {
      discarding = false;
      continue;
    }
    if (scratch.size() < 2) {
      scratch.clear();
      continue;
    }
    return {std::span(scratch).first(scratch.size() - 1), Error()};
  }
}

}  // namespace ptyrelay
