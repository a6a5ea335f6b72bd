// A deterministic (seeded) faulty channel for packets on their way to the relay: it drops,
// repeats, reorders, damages and cuts them and puts garbage between them, so tests can show that
// the packet sender and the relay's reader lose nothing but what was dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "host/wire/frame.h"

namespace ptyrelay::hostpeer {

using host::Bytes;

// What the lossy channel does to packets, each a probability per packet.
struct FaultConfig {
  double drop = 0;
  double duplicate = 0;
  double reorder = 0;  // held back behind 1 to reorderDepth later packets
  double corrupt = 0;  // one bit of the encoded bytes flipped
  // Cut short: a random tail of the encoded bytes lost, and with it, half of the time, the
  // delimiter (the rest then runs into the next packet and spoils it too).
  double truncate = 0;
  // Garbage on the wire before the packet: 1 to garbageMax random bytes, half of the time
  // without any zero byte (so they run into the packet that follows).
  double garbage = 0;
  std::size_t garbageMax = 100;
  int reorderDepth = 3;
  std::uint64_t seed = 1;
};

struct FaultStats {
  std::uint64_t packets = 0;
  std::uint64_t dropped = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t reordered = 0;
  std::uint64_t corrupted = 0;
  std::uint64_t truncated = 0;
  std::uint64_t garbage = 0;  // runs of garbage inserted
};

// A deterministic (seeded) faulty channel between the packet encoder and the relay.
class LossyChannel {
 public:
  explicit LossyChannel(const FaultConfig& config);
  // What reaches the wire now for one packet: nothing, it, a copy of it, and packets held back
  // earlier whose turn has come.
  [[nodiscard]] std::vector<Bytes> pass(Bytes packet);
  // Everything held back, now.
  [[nodiscard]] std::vector<Bytes> release();
  [[nodiscard]] const FaultStats& stats() const { return stats_; }

 private:
  bool roll(double p);
  struct Held {
    Bytes packet;
    int after;  // packets still to pass before this one
  };
  FaultConfig config_;
  std::mt19937_64 rng_;
  std::vector<Held> held_;
  FaultStats stats_;
};

}  // namespace ptyrelay::hostpeer
