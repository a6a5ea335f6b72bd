#include "base/byte_queue.h"

#include <deque>
#include <random>

#include <gtest/gtest.h>

namespace ptyrelay {
namespace {

std::vector<std::uint8_t> run(std::size_t n, std::uint8_t& next) {
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = next++;
  return v;
}

// Random pushes and takes against a plain deque of bytes: order and counts must agree.
TEST(ByteQueue, KeepsOrderAcrossPackedAndWholePayloads) {
  std::mt19937 rng(7);
  ByteQueue q;
  std::deque<std::uint8_t> model;
  std::uint8_t next = 0;
  for (int step = 0; step < 5000; ++step) {
    if (rng() % 3 != 0) {
      std::size_t n = rng() % 2 ? rng() % 64 : rng() % 70000;
      auto v = run(n, next);
      model.insert(model.end(), v.begin(), v.end());
      q.push(std::move(v));
    } else {
      std::size_t max = rng() % 2 ? 65536 : rng() % 5000;
      auto got = q.take(max);
      ASSERT_EQ(got.size(), std::min(max, model.size()));
      for (std::uint8_t b : got) {
        ASSERT_EQ(b, model.front());
        model.pop_front();
      }
    }
    ASSERT_EQ(q.size(), model.size());
  }
}

TEST(ByteQueue, WholePayloadComesBackWithoutACopy) {
  ByteQueue q;
  std::vector<std::uint8_t> payload(65536, 9);
  const std::uint8_t* data = payload.data();
  q.push(std::move(payload));
  auto got = q.take(65536);
  EXPECT_EQ(got.data(), data);
  EXPECT_TRUE(q.empty());
}

// One-byte payloads must not cost a heap block each: a full window of them stays close to the
// window in memory.
TEST(ByteQueue, SmallPayloadsAreHeldCompactly) {
  ByteQueue q;
  constexpr std::size_t window = 4 << 20;
  for (std::size_t i = 0; i < window; ++i) q.push({static_cast<std::uint8_t>(i)});
  EXPECT_EQ(q.size(), window);
  EXPECT_LE(q.reservedBytes(), window + ByteQueue::packedChunkSize);
  auto first = q.take(65536);
  ASSERT_EQ(first.size(), 65536u);
  for (std::size_t i = 0; i < first.size(); ++i) {
    ASSERT_EQ(first[i], static_cast<std::uint8_t>(i));
  }
}

TEST(ByteQueue, EmptyPushAndTakeChangeNothing) {
  ByteQueue q;
  q.push({});
  EXPECT_TRUE(q.empty());
  EXPECT_TRUE(q.take(100).empty());
  q.push({1, 2, 3});
  EXPECT_TRUE(q.take(0).empty());
  EXPECT_EQ(q.size(), 3u);
}

}  // namespace
}  // namespace ptyrelay
