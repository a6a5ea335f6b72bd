#include "host/wire/packet.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "host/core/bytes.h"

namespace ptyrelay::host {

namespace {

constexpr std::uint8_t packetMagic[4] = {'J', 'V', 'Q', 'M'};
constexpr std::size_t packetHeaderLen = 12;  // magic and offset

}  // namespace

void cobsEncodeTo(std::span<const std::uint8_t> in, Bytes& out) {
  const std::size_t need = out.size() + in.size() + in.size() / 254 + 2;
  if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
  std::size_t pos = 0;
  for (;;) {
    const std::size_t codeAt = out.size();
    out.push_back(0);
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
    // A full block of 254 non-zero bytes implies no zero; the next block starts right away,
    // unless the data ends here.
    if (pos == in.size()) return;
  }
}

Bytes cobsEncode(std::span<const std::uint8_t> data) {
  Bytes out;
  cobsEncodeTo(data, out);
  return out;
}

Bytes packetLayout(std::uint64_t offset, std::span<const std::uint8_t> payload) {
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
  Bytes out;
  appendPacket(out, offset, payload);
  return out;
}

void appendPacket(Bytes& out, std::uint64_t offset, std::span<const std::uint8_t> payload) {
  cobsEncodeTo(packetLayout(offset, payload), out);
  out.push_back(0);
}

Bytes encodeProbe() {
  return encodePacket(0, {});
}

PacketSender::PacketSender(std::size_t maxPayload, std::size_t window)
    : maxPayload_(std::clamp<std::size_t>(maxPayload, 1, maxPacketPayload)),
      maxWindow_(std::max<std::size_t>(window, 1)),
      window_(maxWindow_) {}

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
    // Resends keep to the window too: on a line that drops what overflows it, a burst of them
    // would only be lost again.
    const Cut& c = sent_[resendAt_];
    if (resendAt_ > 0 && c.offset + c.len - base_ > window_) return std::nullopt;
    ++resent_;
    return packetAt(sent_[resendAt_++]);
  }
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
  if (offset > next_) {
    ++bogusAcks_;
    return;
  }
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
    // Delivery works: about a packet more in flight for each window's worth acknowledged (at
    // once while nothing has been lost yet), up to the limit.
    const std::size_t grow = lossSeen_ ? popped * maxPayload_ * maxPayload_ / window_
                                       : popped * maxPayload_;
    window_ = std::min(maxWindow_, window_ + std::max<std::size_t>(grow, popped > 0 ? 1 : 0));
    return;
  }
  if (offset < base_ || sent_.empty()) return;  // stale, or nothing to lose
  ++dups_;
  if (probing_ || (dups_ >= 2 && !rewound_)) {
    resendAt_ = 0;
    rewound_ = true;
    probing_ = false;
    // Something was lost: half as much in flight, down to one packet.
    window_ = std::max<std::size_t>(maxPayload_, window_ / 2);
    lossSeen_ = true;
  }
}

Bytes PacketSender::probe() {
  probing_ = true;
  return encodeProbe();
}

}  // namespace ptyrelay::host
