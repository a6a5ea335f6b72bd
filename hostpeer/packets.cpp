/*
 * Turns a byte stream into delimited packets and sends them reliably. packetLayout adds a marker,
 * the stream offset and a CRC-32, and cobsEncode removes every zero byte so that a trailing zero
 * can end each packet. PacketSender cuts buffered bytes into packets within a window, resends from
 * the oldest unacknowledged cut on repeated or probed acknowledgements, and drops bytes once they
 * are acknowledged. LossyChannel damages, repeats, delays and drops encoded packets, all driven by
 * one seeded generator.
 */
#include "hostpeer/packets.h"

#include <zlib.h>

#include <algorithm>

#include "base/bytes.h"

namespace ptyrelay::hostpeer {

namespace {

constexpr std::uint8_t packetMagic[4] = {'J', 'V', 'Q', 'M'};
constexpr std::size_t packetHeaderLen = 12;  // magic and offset

}  // namespace

// Consistent overhead byte stuffing: each block starts with a code byte one more than its count of
// non-zero bytes, and a zero in the input ends a block. For {0x11, 0x00, 0x22} the output is 02 11
// 02 22; an empty input gives 01.
Bytes cobsEncode(std::span<const std::uint8_t> data) {
  Bytes out;
  out.reserve(data.size() + data.size() / 254 + 2);
  std::size_t codeAt = out.size();
  out.push_back(0);  // code byte of the open block, set when it closes
  std::uint8_t code = 1;
  for (std::uint8_t b : data) {
    if (b == 0) {
      out[codeAt] = code;
      codeAt = out.size();
      out.push_back(0);
      code = 1;
      continue;
    }
    out.push_back(b);
    // After 254 non-zero bytes the block closes with code 0xFF, which implies no zero, so long
    // runs still fit one byte's count.
    if (++code == 0xFF) {
      out[codeAt] = code;
      codeAt = out.size();
      out.push_back(0);
      code = 1;
    }
  }
  out[codeAt] = code;
  return out;
}

Bytes packetLayout(std::uint64_t offset, std::span<const std::uint8_t> payload) {
  // For a 10-byte payload: 4 marker bytes, 8 offset bytes, the payload and 4 CRC bytes, 26 in all;
  // the CRC covers everything before it.
  Bytes out(packetHeaderLen + payload.size() + 4);
  std::copy(std::begin(packetMagic), std::end(packetMagic), out.begin());
  storeBe64(&out[4], offset);
  std::copy(payload.begin(), payload.end(), out.begin() + packetHeaderLen);
  const std::size_t crcLen = packetHeaderLen + payload.size();
  const uLong crc = ::crc32_z(::crc32_z(0, nullptr, 0), out.data(), crcLen);
  storeBe32(&out[crcLen], static_cast<std::uint32_t>(crc));
  return out;
}

Bytes encodePacket(std::uint64_t offset, std::span<const std::uint8_t> payload) {
  Bytes out = cobsEncode(packetLayout(offset, payload));
  // The encoded bytes contain no zero, so this zero marks the packet's end.
  out.push_back(0);
  return out;
}

Bytes encodeProbe() {
  return encodePacket(0, {});
}

PacketSender::PacketSender(std::size_t maxPayload, std::size_t window)
    : maxPayload_(std::clamp<std::size_t>(maxPayload, 1, maxPacketPayload)),
      window_(std::max<std::size_t>(window, 1)) {}

void PacketSender::append(std::span<const std::uint8_t> bytes) {
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

bool PacketSender::allSent() const {
  return resendAt_ >= sent_.size() && next_ == appended();
}

Bytes PacketSender::packetAt(const Cut& c) const {
  const auto from = buf_.begin() + static_cast<std::ptrdiff_t>(c.offset - base_);
  const Bytes payload(from, from + static_cast<std::ptrdiff_t>(c.len));
  return encodePacket(c.offset, payload);
}

std::optional<Bytes> PacketSender::next() {
  if (resendAt_ < sent_.size()) {
    ++resent_;
    return packetAt(sent_[resendAt_++]);
  }
  // For window 100, base_ 0, next_ 80, 420 bytes unsent and maxPayload_ 64, the cut is min(64,
  // 420, 20) = 20 bytes.
  const std::uint64_t inFlight = next_ - base_;
  if (next_ == appended() || inFlight >= window_) return std::nullopt;
  const std::uint64_t len =
      std::min<std::uint64_t>({maxPayload_, appended() - next_, window_ - inFlight});
  sent_.push_back({next_, static_cast<std::size_t>(len)});
  resendAt_ = sent_.size();
  next_ += len;
  return packetAt(sent_.back());
}

void PacketSender::onAck(std::uint64_t offset) {
  // An acknowledgement beyond anything sent is counted and ignored.
  if (offset > next_) {
    ++bogusAcks_;
    return;
  }
  // Progress: cuts wholly covered by the acknowledgement go, resendAt_ shifts back by as many
  // places, acknowledged bytes leave buf_, and the duplicate and probe state starts over.
  if (offset > base_) {
    std::size_t popped = 0;
    while (!sent_.empty() && sent_.front().offset + sent_.front().len <= offset) {
      sent_.pop_front();
      ++popped;
    }
    resendAt_ = resendAt_ > popped ? resendAt_ - popped : 0;
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(offset - base_));
    base_ = offset;
    dups_ = 0;
    rewound_ = false;
    probing_ = false;
    return;
  }
  if (offset < base_ || sent_.empty()) return;  // stale, or nothing to lose
  ++dups_;
  // A repeat of the current acknowledgement rewinds to resend from the oldest cut on its second
  // arrival, or on the first one after a probe. It does so only once until progress is made.
  if (probing_ || (dups_ >= 2 && !rewound_)) {
    resendAt_ = 0;
    rewound_ = true;
    probing_ = false;
  }
}

Bytes PacketSender::probe() {
  probing_ = true;
  return encodeProbe();
}

LossyChannel::LossyChannel(const FaultConfig& config) : config_(config), rng_(config.seed) {}

bool LossyChannel::roll(double p) {
  if (p <= 0) return false;
  // 53 random bits as a fraction in [0, 1): the same on every platform for a seed.
  const double u = static_cast<double>(rng_() >> 11) * 0x1.0p-53;
  return u < p;
}

std::vector<Bytes> LossyChannel::pass(Bytes packet) {
  ++stats_.packets;
  // Packets held back before this one move one place closer to their turn.
  for (Held& h : held_) --h.after;
  std::vector<Bytes> out;
  if (roll(config_.garbage)) {
    ++stats_.garbage;
    Bytes junk(1 + rng_() % std::max<std::size_t>(config_.garbageMax, 1));
    const bool zeroFree = (rng_() & 1) != 0;
    for (std::uint8_t& b : junk) {
      b = static_cast<std::uint8_t>(rng_());
      // A zero-free run has no delimiter, so the receiver reads it as part of the packet that
      // follows.
      if (zeroFree && b == 0) b = 0x5A;
    }
    out.push_back(std::move(junk));
  }
  if (roll(config_.drop)) {
    ++stats_.dropped;
  } else {
    if (roll(config_.corrupt) && packet.size() > 1) {
      ++stats_.corrupted;
      const std::size_t bit = rng_() % ((packet.size() - 1) * 8);  // never the delimiter
      packet[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    }
    if (roll(config_.truncate) && packet.size() > 1) {
      ++stats_.truncated;
      const bool keepDelimiter = (rng_() & 1) != 0;
      // The new size is below size minus 1, so at least the delimiter and the last encoded byte
      // go.
      packet.resize(rng_() % (packet.size() - 1));  // at least the last encoded byte goes
      if (keepDelimiter) packet.push_back(0);
    }
    if (roll(config_.duplicate)) {
      ++stats_.duplicated;
      out.push_back(packet);
    }
    if (roll(config_.reorder)) {
      ++stats_.reordered;
      const int depth = std::max(config_.reorderDepth, 1);
      // Held for 1 to depth later packets; with after 1, the next call lowers it to 0 and sends it
      // after that call's own packets.
      held_.push_back({std::move(packet), 1 + static_cast<int>(rng_() % depth)});
    } else {
      out.push_back(std::move(packet));
    }
  }
  // Held packets go out behind the packets that overtook them.
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->after <= 0) {
      out.push_back(std::move(it->packet));
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::vector<Bytes> LossyChannel::release() {
  std::vector<Bytes> out;
  for (Held& h : held_) out.push_back(std::move(h.packet));
  held_.clear();
  return out;
}

}  // namespace ptyrelay::hostpeer
