// The host peer's own test power, the lossy channel, checked through the relay's packet decoder.
// (The host library's codecs it is built on are tested in tests/hostlib.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_support.h"
#include "hostpeer/lossy.h"
#include "packet/packet_format.h"

namespace ptyrelay::e2e {
namespace {

// Decodes a wire packet back to (offset, payload) with the relay's checks.
std::pair<std::uint64_t, Bytes> unpack(const Bytes& wire) {
  auto p = parsePacket(std::span(wire).first(wire.size() - 1));
  if (!p) return {~0ull, {}};
  return {p->isProbe() ? ~0ull : p->offset(), Bytes(p->payload().begin(), p->payload().end())};
}

TEST(PeerLossy, SeededFaultsAreRepeatableAndLoseNothingButDrops) {
  FaultConfig cfg;
  cfg.drop = 0.1;
  cfg.duplicate = 0.1;
  cfg.reorder = 0.2;
  cfg.corrupt = 0.1;
  cfg.seed = 42;
  auto run = [&](const FaultConfig& c) {
    LossyChannel ch(c);
    std::vector<Bytes> out;
    for (std::uint64_t i = 0; i < 500; ++i) {
      for (Bytes& b : ch.pass(encodePacket(i, randomBytes(20, i)))) out.push_back(std::move(b));
    }
    for (Bytes& b : ch.release()) out.push_back(std::move(b));
    return std::make_pair(out, ch.stats());
  };
  auto [first, stats] = run(cfg);
  EXPECT_EQ(run(cfg).first, first);
  cfg.seed = 43;
  EXPECT_NE(run(cfg).first, first);
  EXPECT_EQ(stats.packets, 500u);
  EXPECT_GT(stats.dropped, 0u);
  EXPECT_GT(stats.duplicated, 0u);
  EXPECT_GT(stats.reordered, 0u);
  EXPECT_GT(stats.corrupted, 0u);
  EXPECT_EQ(first.size(), stats.packets - stats.dropped + stats.duplicated);

  std::size_t damaged = 0;
  std::size_t outOfOrder = 0;
  std::uint64_t last = 0;
  for (const Bytes& w : first) {
    // A flipped bit may have cut a packet in two; count it as one damaged packet.
    if (std::count(w.begin(), w.end(), 0) != 1 || w.back() != 0) {
      ++damaged;
      continue;
    }
    auto [offset, payload] = unpack(w);
    if (offset == ~0ull) {
      ++damaged;
      continue;
    }
    EXPECT_EQ(payload, randomBytes(20, offset));
    if (offset < last) ++outOfOrder;
    last = offset;
  }
  // A corrupted packet that was also duplicated arrives damaged twice.
  EXPECT_GE(damaged, stats.corrupted);
  EXPECT_LE(damaged, stats.corrupted + stats.duplicated);
  EXPECT_GT(outOfOrder, 0u);
}

TEST(PeerLossy, WithoutFaultsItIsTheIdentity) {
  LossyChannel ch(FaultConfig{});
  for (std::uint64_t i = 0; i < 50; ++i) {
    const Bytes p = encodePacket(i, randomBytes(5, i));
    EXPECT_EQ(ch.pass(p), std::vector<Bytes>{p});
  }
  EXPECT_TRUE(ch.release().empty());
}

}  // namespace
}  // namespace ptyrelay::e2e
