// The packet side of the host peer: the outbound frame stream cut into resumable packets.
//
// A packet on the wire is COBS(magic "JVQM" | offset BE64 | payload | CRC-32 BE32) followed by
// one zero byte. The offset is the frame-stream position of the first payload byte; an empty
// payload is a probe, which the relay answers with the offset it has reached. The relay
// acknowledges every packet it handles with that offset (frameAck), accepts a packet only at
// exactly that offset, and accepts a repeat only as an identical copy of a packet it accepted
// recently. So the sender keeps every unacknowledged byte, remembers where it cut each packet,
// and resends the same packets from the acknowledged offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "host/wire/frame.h"

namespace ptyrelay::host {

inline constexpr std::size_t maxPacketPayload = 65536;  // bytes of frame stream per packet

// COBS encoding (the published algorithm): blocks of at most 254 non-zero bytes, each led by a
// code byte of one more than its length; a block that ends at a zero of the data stands for that
// zero, a full block (code 0xFF) for none. No zero byte in the output; no delimiter added.
[[nodiscard]] Bytes cobsEncode(std::span<const std::uint8_t> data);
// The same, appended to out.
void cobsEncodeTo(std::span<const std::uint8_t> data, Bytes& out);

// The decoded layout, CRC included.
[[nodiscard]] Bytes packetLayout(std::uint64_t offset, std::span<const std::uint8_t> payload);
// A whole packet on the wire: encoded layout and the zero delimiter.
[[nodiscard]] Bytes encodePacket(std::uint64_t offset, std::span<const std::uint8_t> payload);
// The same, appended to out.
void appendPacket(Bytes& out, std::uint64_t offset, std::span<const std::uint8_t> payload);
// A probe on the wire.
[[nodiscard]] Bytes encodeProbe();

// Go-back retransmission of the outbound frame stream. Not thread-safe; its owner drives it
// from one thread or under its own lock.
class PacketSender {
 public:
  // maxPayload: largest packet payload. window: most unacknowledged bytes in flight, so that a
  // resent packet is still among those the relay remembers when it arrives; less while packets
  // get lost.
  PacketSender(std::size_t maxPayload, std::size_t window);

  // Frame-stream bytes to deliver, after everything appended before.
  void append(std::span<const std::uint8_t> bytes);
  // The next packet to put on the wire: a resend after a rewind, else a new cut within the
  // window. Nothing when everything is sent and in flight, or the window is full.
  [[nodiscard]] std::optional<Bytes> next();
  // The relay reached `offset`. Progress drops the acknowledged bytes. An acknowledgement that
  // shows no progress while packets are in flight means something went missing: the second such
  // one for an offset not yet rewound to, or the answer to a probe, rewinds to resend from that
  // offset. Later ones for the same offset come from packets sent before the rewind and are
  // ignored; if the resend is lost too, only a probe finds out.
  void onAck(std::uint64_t offset);
  // A probe; the next acknowledgement without progress rewinds.
  [[nodiscard]] Bytes probe();

  [[nodiscard]] std::uint64_t acked() const { return base_; }
  [[nodiscard]] std::uint64_t appended() const { return base_ + buf_.size(); }
  // The end of the furthest packet put on the wire: no acknowledgement can be beyond it.
  [[nodiscard]] std::uint64_t sentEnd() const { return next_; }
  [[nodiscard]] bool allAcked() const { return buf_.empty(); }
  // Every appended byte has been put on the wire at least once and no resend is due.
  [[nodiscard]] bool allSent() const;
  [[nodiscard]] bool inFlight() const { return !sent_.empty(); }
  [[nodiscard]] std::uint64_t packetsResent() const { return resent_; }
  // Acknowledgements that claimed bytes never sent.
  [[nodiscard]] std::uint64_t bogusAcks() const { return bogusAcks_; }

 private:
  struct Cut {
    std::uint64_t offset;
    std::size_t len;
  };
  [[nodiscard]] Bytes packetAt(const Cut& c) const;

  std::size_t maxPayload_;
  std::size_t maxWindow_;
  // Bytes that may be in flight now: halved at each loss, about one packet more for each
  // window acknowledged, between one packet and maxWindow_. Cuts once made never change, so a resend
  // is always the packet first sent at its offset.
  std::size_t window_;
  bool lossSeen_ = false;
  std::uint64_t base_ = 0;        // acknowledged offset: stream position of buf_.front()
  std::deque<std::uint8_t> buf_;  // unacknowledged bytes, sent or not
  std::deque<Cut> sent_;          // packets on the wire and not yet acknowledged, in order
  std::size_t resendAt_ = 0;      // index into sent_ of the next resend; sent_.size(): none due
  std::uint64_t next_ = 0;        // end of the last packet cut
  int dups_ = 0;                  // acknowledgements without progress since the last progress
  bool rewound_ = false;          // rewound to base_ since the last progress
  bool probing_ = false;          // a probe is out: its answer rewinds
  std::uint64_t resent_ = 0;
  std::uint64_t bogusAcks_ = 0;
};

}  // namespace ptyrelay::host
