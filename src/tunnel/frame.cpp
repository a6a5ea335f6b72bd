/*
 * Writes and reads tunnel frames: readFrame reads the header, rejects an oversized length before
 * any payload byte is read, then reads the payload into a new buffer or into the caller's spare
 * one.
 */
#include "tunnel/frame.h"

#include <cstdint>

#include "base/bytes.h"

namespace ptyrelay {

void encodeFrameHeader(std::uint8_t* out, std::uint8_t type, std::uint32_t id,
                       std::uint32_t length) {
  out[0] = type;
  storeBe32(out + 1, id);
  storeBe32(out + 5, length);
}

Result<Frame> readFrame(Reader& in) {
  std::vector<std::uint8_t> none;
  // A reuseFrom of SIZE_MAX is above every valid length, so the empty vector is never taken.
  return readFrame(in, none, SIZE_MAX);
}

Result<Frame> readFrame(Reader& in, std::vector<std::uint8_t>& spare, std::size_t reuseFrom) {
  Result<Frame> res;
  std::uint8_t header[frameHeaderLen];
  if (Error err = readFull(in, header)) {
    res.err = std::move(err);
    return res;
  }
  std::uint32_t length = loadBe32(header + 5);
  if (length > maxFramePayload) {
    res.err = Error::make("oversized tunnel frame");
    return res;
  }
  res.value.type = header[0];
  res.value.id = loadBe32(header + 1);
  if (length >= reuseFrom && length <= spare.capacity()) {
    // Shrinking, or growing within what an earlier payload left filled, zeroes little or nothing.
    res.value.payload = std::move(spare);
    // A moved-from vector is in an unspecified state; this makes spare reliably empty, showing the
    // caller it was taken.
    spare = {};
  }
  res.value.payload.resize(length);
  // A zero-length frame reads nothing past its header.
  if (length != 0) res.err = readFull(in, res.value.payload);
  return res;
}

}  // namespace ptyrelay
