// The resumable packet reader: turns the inbound packet stream back into the exact frame stream,
// every byte once and in order, and acknowledges the stream offset it has reached so that the
// sender can send lost packets again.
//
// For each valid packet, with R the reached offset and P the packet's offset:
//   probe (empty payload)   ack(R)
//   gap, P > R              ack(R), packet dropped (never stored)
//   replay, P < R           must match a remembered packet at P in length and SHA-256:
//                           then ack(R) and dropped; otherwise "conflicting tunnel packet replay"
//   next in order, P = R    remembered, R advances by the payload length, ack(R), delivered
// Only the historyLimit most recently accepted packets are remembered, and of each only its
// length and digest. The ack of an accepted packet is written before any of its payload is
// returned. The reader has no lock: only one thread may read from it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <span>
#include <vector>

#include "base/error.h"
#include "io/stream.h"
#include "packet/buffered_reader.h"
#include "packet/checksum.h"

namespace ptyrelay {

inline constexpr std::size_t historyLimit = 256;  // accepted packets remembered for replays

// What is kept of an accepted packet: 40 bytes, never its payload.
struct remembered {
  std::int64_t length;  // payload bytes
  Sha256Digest hash;    // of the payload
};

// Writes the acknowledgement of `offset`; returns the write's error.
using AckFn = std::function<Error(std::uint64_t offset)>;

// The 8-byte payload of the acknowledgement frame: the offset, unsigned big-endian.
[[nodiscard]] std::array<std::uint8_t, 8> ackPayload(std::uint64_t offset);

class PacketReader final : public Reader {
 public:
  // Reads packets from `raw` (which must outlive the reader and is never closed by it) and
  // acknowledges through `ack`. Creating the reader reads and writes nothing.
  PacketReader(Reader& raw, AckFn ack);

  // Copies pending payload of one packet into buf; reads packets only when none is pending and
  // buf is not empty. A read failure of the raw input (its end included), a conflicting replay
  // or a failed acknowledgement comes back with 0 bytes.
  ReadResult read(std::span<std::uint8_t> buf) override;
  // The current packet's payload not yet handed out.
  [[nodiscard]] std::size_t pending() const override { return data_.size(); }

 private:
  // Reads, checks and files packets until one delivers payload into data_, or a failure.
  [[nodiscard]] Error next();

  BufferedReader source_;
  // Gathers packets that span several reader pieces; its contents never outlive one packet, its
  // allocation (at most maxPacketBytes + readerBufferSize) is reused.
  std::vector<std::uint8_t> scratch_;
  std::vector<std::uint8_t> packet_;             // decoded packet that data_ views
  std::span<const std::uint8_t> data_;           // payload not yet handed out
  std::uint64_t offset_ = 0;                     // frame-stream bytes accepted so far
  std::map<std::uint64_t, remembered> history_;  // by packet offset
  std::deque<std::uint64_t> order_;              // offsets in history_, oldest first
  AckFn ack_;
};

}  // namespace ptyrelay
