// The tunnel frame: a 9-byte header (type, connection id, payload length, all big-endian)
// followed by at most 65536 payload bytes. Frames follow one another with nothing between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "io/stream.h"

namespace ptyrelay {

inline constexpr std::size_t frameHeaderLen = 9;
inline constexpr std::uint32_t maxFramePayload = 65536;  // bytes; 65536 itself is valid

enum FrameType : std::uint8_t {
  frameHello = 1,   // id 0, empty: once per run
  frameOpen = 2,    // a new connection
  frameData = 3,    // 1 to 65536 bytes of a connection's stream
  frameFin = 4,     // the connection's sender has finished
  frameReset = 5,   // the connection was dropped abortively
  frameCredit = 6,  // 4 bytes: receive window handed back, in bytes
  frameExit = 7,    // id 0, empty: the run is over
  frameAck = 8,     // id 0, 8 bytes: the inbound packet stream offset reached
};

struct Frame {
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  std::vector<std::uint8_t> payload;
};

// Fills the 9 header bytes.
void encodeFrameHeader(std::uint8_t* out, std::uint8_t type, std::uint32_t id,
                       std::uint32_t length);

// Reads one whole frame. Ends: Error::eof() at a frame boundary or right after a header that
// announces a payload; "unexpected EOF" inside a header or a payload; "oversized tunnel frame"
// for a length above 65536 (nothing after the header is read); other read errors unchanged.
// Type and id are returned as read.
Result<Frame> readFrame(Reader& in);
// The same, with a buffer to reuse: a payload of at least `reuseFrom` bytes that fits in
// spare's capacity is read into spare (taken, spare is left empty), so that its bytes are
// neither allocated nor zeroed anew; other payloads get a buffer of their own.
Result<Frame> readFrame(Reader& in, std::vector<std::uint8_t>& spare, std::size_t reuseFrom);

}  // namespace ptyrelay
