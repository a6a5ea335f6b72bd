#include "hostpeer/lossy.h"

#include <algorithm>

namespace ptyrelay::hostpeer {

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
