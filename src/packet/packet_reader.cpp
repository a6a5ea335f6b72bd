#include "packet/packet_reader.h"

#include <algorithm>
#include <optional>

#include "base/bytes.h"
#include "packet/packet_format.h"

namespace ptyrelay {

std::array<std::uint8_t, 8> ackPayload(std::uint64_t offset) {
  std::array<std::uint8_t, 8> p;
  storeBe64(p.data(), offset);
  return p;
}

PacketReader::PacketReader(Reader& raw, AckFn ack) : source_(raw), ack_(std::move(ack)) {}

ReadResult PacketReader::read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return {};
  if (data_.empty()) {
    if (Error err = next()) return {0, std::move(err)};
  }
  const std::size_t n = std::min(buf.size(), data_.size());
  std::copy_n(data_.begin(), n, buf.begin());
  data_ = data_.subspan(n);
  return {n, Error()};
}

Error PacketReader::next() {
  // data_ is empty, so the previous packet is no longer needed while the next one is gathered.
  std::vector<std::uint8_t>().swap(packet_);
  for (;;) {
    Gathered g = gatherPacket(source_, scratch_);
    if (g.err) return g.err;
    std::optional<Packet> p = parsePacket(g.encoded);
    if (!p) continue;

    if (p->isProbe()) {
      if (Error err = ack_(offset_)) return err;
      continue;
    }
    const std::uint64_t at = p->offset();
    if (at > offset_) {
      // Bytes before this packet are missing; the sender has to send it again after them.
      if (Error err = ack_(offset_)) return err;
      continue;
    }
    const std::span<const std::uint8_t> payload = p->payload();
    const auto length = static_cast<std::int64_t>(payload.size());
    const Sha256Digest hash = sha256(payload);
    if (at < offset_) {
      auto it = history_.find(at);
      if (it == history_.end() || it->second.length != length || it->second.hash != hash) {
        return Error::make("conflicting tunnel packet replay");
      }
      if (Error err = ack_(offset_)) return err;
      continue;
    }

    history_.emplace(at, remembered{length, hash});
    order_.push_back(at);
    if (order_.size() > historyLimit) {
      history_.erase(order_.front());
      order_.pop_front();
    }
    offset_ += payload.size();
    // Moving the vector keeps its heap buffer, so the payload view stays valid.
    packet_ = std::move(p->decoded);
    data_ = payload;
    return ack_(offset_);
  }
}

}  // namespace ptyrelay
