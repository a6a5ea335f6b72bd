// The tunnel's frame format as the host side sees it: a 9-byte header (type, connection id,
// payload length, all big-endian) and a payload of at most 65536 bytes, back to back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "hostpeer/status.h"

namespace ptyrelay::hostpeer {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t frameHello = 1;
inline constexpr std::uint8_t frameOpen = 2;
inline constexpr std::uint8_t frameData = 3;
inline constexpr std::uint8_t frameFin = 4;
inline constexpr std::uint8_t frameReset = 5;
inline constexpr std::uint8_t frameCredit = 6;
inline constexpr std::uint8_t frameExit = 7;
inline constexpr std::uint8_t frameAck = 8;

inline constexpr std::size_t frameHeaderLen = 9;
inline constexpr std::size_t maxFramePayload = 65536;  // bytes; larger lengths are refused
inline constexpr std::int64_t windowSize = 4 << 20;  // bytes of credit per direction per connection

struct Frame {
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  Bytes payload;
};

// Header and payload of one frame. The payload is not checked against maxFramePayload, so tests
// can build oversized frames.
[[nodiscard]] Bytes encodeFrame(std::uint8_t type, std::uint32_t id,
                                std::span<const std::uint8_t> payload = {});
// The 4-byte payload of a frameCredit.
[[nodiscard]] Bytes creditPayload(std::uint32_t count);

// Cuts a byte stream into frames, whatever pieces it arrives in. A length over maxFramePayload
// fails the parser for good: there is no way to find the next frame.
class FrameParser {
 public:
  // Appends the frames completed by `bytes` to `out`.
  Status feed(std::span<const std::uint8_t> bytes, std::vector<Frame>& out);
  // Bytes of an unfinished frame.
  [[nodiscard]] std::size_t pending() const { return buf_.size(); }

 private:
  Bytes buf_;
  bool failed_ = false;
};

}  // namespace ptyrelay::hostpeer
