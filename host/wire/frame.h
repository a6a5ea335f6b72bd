// The tunnel's frame format as the host side sees it: a 9-byte header (type, connection id,
// payload length, all big-endian) and a payload of at most 65536 bytes, back to back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "host/core/status.h"

namespace ptyrelay::host {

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

// The relay's first frame; the stream starts here, whatever came before it on the channel.
inline constexpr std::array<std::uint8_t, frameHeaderLen> helloBytes = {frameHello, 0, 0, 0, 0,
                                                                        0,          0, 0, 0};

using FrameHeader = std::array<std::uint8_t, frameHeaderLen>;

// "hello", "data", ...; "type N" for values outside the table.
[[nodiscard]] std::string frameTypeName(std::uint8_t type);

struct Frame {
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  Bytes payload;
};

[[nodiscard]] FrameHeader frameHeader(std::uint8_t type, std::uint32_t id, std::uint32_t len);
// Header and payload of one frame. The payload is not checked against maxFramePayload, so tests
// can build oversized frames.
[[nodiscard]] Bytes encodeFrame(std::uint8_t type, std::uint32_t id,
                                std::span<const std::uint8_t> payload = {});
// Appends one whole frame to out.
void appendFrame(Bytes& out, std::uint8_t type, std::uint32_t id,
                 std::span<const std::uint8_t> payload = {});
// Appends a whole frameCredit for `count` bytes.
void appendCredit(Bytes& out, std::uint32_t id, std::uint32_t count);
// The 4-byte payload of a frameCredit.
[[nodiscard]] Bytes creditPayload(std::uint32_t count);

// Receives what FrameDecoder finds.
class FrameHandler {
 public:
  virtual ~FrameHandler() = default;
  // One piece of a frameData payload, in place; the pieces of one frame arrive in order, the
  // last with `last` set. An empty payload arrives as one empty piece.
  virtual Status onData(std::uint32_t id, std::span<const std::uint8_t> piece, bool last) = 0;
  // Any other frame, with its whole payload.
  virtual Status onControl(std::uint8_t type, std::uint32_t id,
                           std::span<const std::uint8_t> payload) = 0;
};

// Cuts a byte stream into frames however the reads cut it, passing data payloads on without a
// copy. It holds at most one header and one control payload, so no input makes it allocate.
// A length over maxFramePayload, or a control frame longer than any control payload, fails it
// for good: there is no way to find the next frame. A handler's error is returned as it is.
class FrameDecoder {
 public:
  [[nodiscard]] Status feed(std::span<const std::uint8_t> bytes, FrameHandler& h);
  // True between frames.
  [[nodiscard]] bool atBoundary() const { return headerHave_ == 0 && !inPayload_; }
  // Bytes of the unfinished frame seen so far.
  [[nodiscard]] std::size_t pending() const;

  static constexpr std::size_t maxControlPayload = 8;  // bytes: frameAck carries the most

 private:
  FrameHeader header_{};
  std::size_t headerHave_ = 0;
  bool inPayload_ = false;
  bool failed_ = false;
  std::uint8_t type_ = 0;
  std::uint32_t id_ = 0;
  std::uint32_t len_ = 0;
  std::uint32_t left_ = 0;  // payload bytes still to come
  std::array<std::uint8_t, maxControlPayload> control_{};
  std::size_t controlHave_ = 0;
};

// Whole frames, for callers that want each frame as a value (tests, tools).
class FrameParser {
 public:
  // Appends the frames completed by `bytes` to `out`.
  Status feed(std::span<const std::uint8_t> bytes, std::vector<Frame>& out);
  // Bytes of an unfinished frame.
  [[nodiscard]] std::size_t pending() const { return decoder_.pending(); }

 private:
  FrameDecoder decoder_;
  Bytes data_;  // the frameData being assembled
};

}  // namespace ptyrelay::host
