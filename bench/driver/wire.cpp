/*
 * Frame and packet encoding for the host side of the channel. frameHeader lays out a 9-byte
 * header, and the append helpers add whole frames to a buffer. FrameParser keeps a partial header,
 * the remaining payload length and a partly gathered control payload between feed calls, so frames
 * may be cut anywhere. PacketWriter stages payload after a 12-byte head; each time 65536 bytes are
 * staged, or on flush, it completes the head, adds a CRC-32, COBS-encodes the packet into out_
 * followed by a zero, and records the packet's end offset in ends_.
 */
#include "wire.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/bytes.h"

namespace ptyrelay::bench {

// Byte 0 is the type, bytes 1 to 4 the id and bytes 5 to 8 the payload length, both big-endian.
FrameHeader frameHeader(std::uint8_t type, std::uint32_t id, std::uint32_t len) {
  FrameHeader h;
  h[0] = type;
  storeBe32(h.data() + 1, id);
  storeBe32(h.data() + 5, len);
  return h;
}

void appendCredit(std::vector<std::uint8_t>& out, std::uint32_t id, std::uint32_t count) {
  const FrameHeader h = frameHeader(frameCredit, id, 4);
  out.insert(out.end(), h.begin(), h.end());
  std::uint8_t c[4];
  storeBe32(c, count);
  out.insert(out.end(), c, c + 4);
}

void appendEmpty(std::vector<std::uint8_t>& out, std::uint8_t type, std::uint32_t id) {
  const FrameHeader h = frameHeader(type, id, 0);
  out.insert(out.end(), h.begin(), h.end());
}

Error FrameParser::feed(std::span<const std::uint8_t> bytes, FrameHandler& h) {
  while (!bytes.empty()) {
    if (!inPayload_) {
      // The header may arrive over several calls; break keeps headerHave_ so the next feed resumes
      // it.
      const std::size_t n = std::min(bytes.size(), frameHeaderLen - headerHave_);
      std::memcpy(header_.data() + headerHave_, bytes.data(), n);
      headerHave_ += n;
      bytes = bytes.subspan(n);
      if (headerHave_ < frameHeaderLen) break;
      headerHave_ = 0;
      type_ = header_[0];
      id_ = loadBe32(header_.data() + 1);
      left_ = loadBe32(header_.data() + 5);
      // Both limits are checked before any payload is consumed, so the control_ copy below never
      // takes more than 8 bytes.
      if (left_ > maxFramePayload) {
        return Error::make("frame of " + std::to_string(left_) + " bytes");
      }
      if (type_ != frameData && left_ > maxControlPayload) {
        return Error::make("frame type " + std::to_string(type_) + " with " +
                           std::to_string(left_) + " payload bytes");
      }
      controlHave_ = 0;
      // A frame without payload is handed over at once; a data frame gets one empty piece with
      // last set.
      if (left_ == 0) {
        Error err = type_ == frameData ? h.onData(id_, {}, true) : h.onControl(type_, id_, {});
        if (err) return err;
        continue;
      }
      inPayload_ = true;
    }
    // Data pieces point straight into the caller's bytes, while control bytes are gathered in
    // control_ until the whole payload is in.
    const std::size_t n = std::min<std::size_t>(bytes.size(), left_);
    left_ -= static_cast<std::uint32_t>(n);
    const bool last = left_ == 0;
    // Cleared before the handler runs, so a handler error still leaves the parser between frames.
    if (last) inPayload_ = false;
    if (type_ == frameData) {
      if (Error err = h.onData(id_, bytes.first(n), last)) return err;
    } else {
      std::memcpy(control_.data() + controlHave_, bytes.data(), n);
      controlHave_ += n;
      if (last) {
        if (Error err = h.onControl(type_, id_, std::span(control_.data(), controlHave_))) {
          return err;
        }
      }
    }
    bytes = bytes.subspan(n);
  }
  return Error();
}

void cobsEncode(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
  // Worst case: one code byte per 254 input bytes plus one leading code byte; the slack of 2
  // covers rounding.
  const std::size_t need = out.size() + in.size() + in.size() / 254 + 2;
  if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
  std::size_t pos = 0;
  for (;;) {
    const std::size_t codeAt = out.size();
    out.push_back(0);
    // Each block is a code byte of k + 1 followed by k non-zero bytes. {1,2,0,3} gives {3,1,2}
    // then {2,3}. A trailing zero, as in {1,0}, gives {2,1} and then a final block {1}, so empty
    // input encodes as {1}.
    const std::size_t run = std::min<std::size_t>(254, in.size() - pos);
    const auto* zero =
        run == 0 ? nullptr : static_cast<const std::uint8_t*>(std::memchr(in.data() + pos, 0, run));
    const std::size_t k = zero ? static_cast<std::size_t>(zero - (in.data() + pos)) : run;
    out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(pos),
               in.begin() + static_cast<std::ptrdiff_t>(pos + k));
    out[codeAt] = static_cast<std::uint8_t>(k + 1);
    pos += k;
    if (zero) {
      ++pos;  // the zero is implied by the block's code; a block always follows it
      continue;
    }
    // Input that ends exactly after a full 254-byte block needs no further block.
    if (pos == in.size()) return;
    // A full block of 254 non-zero bytes implies no zero; the next block starts right away.
  }
}

void PacketWriter::append(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // Takes only what fits before the packet reaches 65536 staged bytes; the rest goes into the
    // next packet.
    const std::size_t n = std::min(bytes.size(), maxPacketPayload - staged());
    packet_.insert(packet_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    if (staged() == maxPacketPayload) emit();
  }
}

void PacketWriter::flush() {
  if (staged() > 0) emit();
}

void PacketWriter::emit() {
  static constexpr std::uint8_t magic[4] = {'J', 'V', 'Q', 'M'};
  const std::size_t payload = staged();
  std::memcpy(packet_.data(), magic, 4);
  // offset_ is the stream offset of this packet's first payload byte.
  storeBe64(packet_.data() + 4, offset_);
  // The CRC covers the head and payload, and is appended before encoding, so it is encoded with
  // them.
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), packet_.data(), static_cast<uInt>(packet_.size()));
  std::uint8_t c[4];
  storeBe32(c, static_cast<std::uint32_t>(crc));
  packet_.insert(packet_.end(), c, c + 4);
  cobsEncode(packet_, out_);
  out_.push_back(0);
  offset_ += payload;
  ends_.push_back(offset_);
  // Keeps the 12 head bytes as room for the next packet's head.
  packet_.resize(headLen);
}

}  // namespace ptyrelay::bench
