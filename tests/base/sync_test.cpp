/*
 * Tests Event, OneSlot and waitFirst: an event fires once and stays fired, a slot holds one value
 * and refuses a second until taken, and waitFirst returns nullopt when the event fires first or
 * the value when one is put.
 */
#include "base/sync.h"

#include <thread>

#include <gtest/gtest.h>

namespace ptyrelay {
namespace {

TEST(Event, FiresOnceAndStaysFired) {
  Event e;
  EXPECT_FALSE(e.fired());
  std::thread waiter([&] { e.wait(); });
  e.fire();
  e.fire();
  waiter.join();
  EXPECT_TRUE(e.fired());
  e.wait();  // returns at once
}

TEST(OneSlot, HoldsOneValueAndDropsTheRest) {
  OneSlot<int> s;
  EXPECT_TRUE(s.tryPut(1));
  EXPECT_FALSE(s.tryPut(2));
  EXPECT_EQ(s.tryTake(), 1);
  EXPECT_EQ(s.tryTake(), std::nullopt);
  std::thread putter([&] { s.tryPut(3); });
  EXPECT_EQ(s.take(), 3);
  putter.join();
}

TEST(WaitFirst, ReturnsOnEventOrValue) {
  {
    Event e;
    OneSlot<int> s;
    std::thread t([&] { e.fire(); });
    EXPECT_EQ(waitFirst(e, s), std::nullopt);
    t.join();
  }
  {
    Event e;
    OneSlot<int> s;
    std::thread t([&] { s.tryPut(7); });
    EXPECT_EQ(waitFirst(e, s), 7);
    t.join();
  }
}

// Two thousand rounds alternate firing and putting from a new thread that races the wait, to show
// that neither wake-up is lost.
TEST(WaitFirst, ManyRoundsLoseNoWakeUp) {
  for (int i = 0; i < 2000; ++i) {
    Event e;
    OneSlot<int> s;
    std::thread t([&] {
      if (i % 2) {
        e.fire();
      } else {
        s.tryPut(i);
      }
    });
    auto got = waitFirst(e, s);
    t.join();
    if (i % 2) {
      EXPECT_EQ(got, std::nullopt);
    } else {
      EXPECT_EQ(got, i);
    }
  }
}

}  // namespace
}  // namespace ptyrelay
