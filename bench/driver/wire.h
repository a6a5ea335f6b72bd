// The host side's view of the channel: frames (9-byte header of type, connection id and payload
// length, big-endian, then the payload) and, for -packets input, the COBS packets that carry the
// host's frame stream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace ptyrelay::bench {

inline constexpr std::uint8_t frameHello = 1;
inline constexpr std::uint8_t frameOpen = 2;
inline constexpr std::uint8_t frameData = 3;
inline constexpr std::uint8_t frameFin = 4;
inline constexpr std::uint8_t frameReset = 5;
inline constexpr std::uint8_t frameCredit = 6;
inline constexpr std::uint8_t frameExit = 7;
inline constexpr std::uint8_t frameAck = 8;

inline constexpr std::size_t frameHeaderLen = 9;
inline constexpr std::size_t maxFramePayload = 65536;  // bytes
inline constexpr std::int64_t windowSize = 4 << 20;  // bytes of credit per direction and connection

using FrameHeader = std::array<std::uint8_t, frameHeaderLen>;

[[nodiscard]] FrameHeader frameHeader(std::uint8_t type, std::uint32_t id, std::uint32_t len);
// A whole frameCredit (header and 4-byte count), appended to out.
void appendCredit(std::vector<std::uint8_t>& out, std::uint32_t id, std::uint32_t count);
// A whole frame without payload, appended to out.
void appendEmpty(std::vector<std::uint8_t>& out, std::uint8_t type, std::uint32_t id);

// Receives what FrameParser finds.
class FrameHandler {
 public:
  virtual ~FrameHandler() = default;
  // One piece of a frameData payload; the pieces of one frame arrive in order, the last with
  // `last` set. An empty payload arrives as one empty piece.
  virtual Error onData(std::uint32_t id, std::span<const std::uint8_t> piece, bool last) = 0;
  // Any other frame, with its whole payload.
  virtual Error onControl(std::uint8_t type, std::uint32_t id,
                          std::span<const std::uint8_t> payload) = 0;
};

// Splits a byte stream into frames, however the reads cut it. Data payloads are passed on in
// place, without a copy.
class FrameParser {
 public:
  // Fails on a payload longer than 65536 bytes, on a control frame whose payload is longer than
  // any control payload, and with the handler's first error.
  [[nodiscard]] Error feed(std::span<const std::uint8_t> bytes, FrameHandler& h);
  // True between frames.
  [[nodiscard]] bool atBoundary() const { return headerHave_ == 0 && !inPayload_; }

 private:
  static constexpr std::size_t maxControlPayload = 8;  // bytes: frameAck carries the most

  FrameHeader header_{};
  std::size_t headerHave_ = 0;
  bool inPayload_ = false;
  std::uint8_t type_ = 0;
  std::uint32_t id_ = 0;
  std::uint32_t left_ = 0;  // payload bytes still to come
  std::array<std::uint8_t, maxControlPayload> control_{};
  std::size_t controlHave_ = 0;
};

inline constexpr std::size_t maxPacketPayload = 65536;  // bytes of frame stream per packet

// COBS-encodes `in` and appends it to out, without the delimiter.
void cobsEncode(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out);

// Cuts the host's frame stream into packets: "JVQM", the 64-bit stream offset of the payload, up
// to 65536 payload bytes and the CRC-32 of all that, each COBS-encoded and followed by a zero.
class PacketWriter {
 public:
  // Adds frame-stream bytes; every full packet is encoded into the output at once.
  void append(std::span<const std::uint8_t> bytes);
  // Encodes what is staged as a shorter packet.
  void flush();
  // Encoded bytes ready for the channel; the caller writes them and clears them.
  [[nodiscard]] std::vector<std::uint8_t>& output() { return out_; }
  // The stream offsets at which the packets encoded so far end, oldest first; the caller takes
  // them.
  [[nodiscard]] std::vector<std::uint64_t>& packetEnds() { return ends_; }
  [[nodiscard]] std::uint64_t offset() const { return offset_ + staged(); }

 private:
  static constexpr std::size_t headLen = 12;  // bytes: magic and offset before the payload

  [[nodiscard]] std::size_t staged() const { return packet_.size() - headLen; }
  void emit();

  std::uint64_t offset_ = 0;  // stream offset of the first staged byte
  // The packet being filled, decoded: head, then the staged payload. The head is written at emit.
  std::vector<std::uint8_t> packet_ = std::vector<std::uint8_t>(headLen);
  std::vector<std::uint8_t> out_;
  std::vector<std::uint64_t> ends_;
};

}  // namespace ptyrelay::bench
