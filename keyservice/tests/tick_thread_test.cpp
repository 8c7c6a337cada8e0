// The tick thread: ticks come one period apart, never overlap, and none runs after stop().
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <thread>

#include "keyservice/tick_thread.h"
#include "testsupport/wait.h"

namespace vorkey {
namespace {

using namespace std::chrono_literals;

TEST(TickTiming, SixteenMillisecondsWithAnEightMillisecondResolution) {
  const TickTiming t = tick_timing();
  EXPECT_EQ(t.resolution_ms, 8);
  EXPECT_EQ(t.period_ms, 16);
}

TEST(TickThread, TicksAtThePeriodWithoutOverlapAndNotAfterStop) {
  using Clock = std::chrono::steady_clock;
  TickThread ticks;
  std::atomic<int> count{0}, inside{0}, overlaps{0};
  std::atomic<int64_t> shortest_ns{INT64_MAX}, longest_ns{0};  // from the end of a tick to the next
  Clock::time_point last_end{};  // only touched by the ticks
  ASSERT_TRUE(ticks.start(5ms, [&] {
    const auto begin = Clock::now();
    if (inside.fetch_add(1) != 0) ++overlaps;
    if (count > 0) {
      const int64_t gap = std::chrono::duration_cast<std::chrono::nanoseconds>(begin - last_end).count();
      shortest_ns = std::min<int64_t>(shortest_ns, gap);
      longest_ns = std::max<int64_t>(longest_ns, gap);
    }
    std::this_thread::sleep_for(1ms);
    ++count;
    inside.fetch_sub(1);
    last_end = Clock::now();
  }));
  ASSERT_TRUE(moxel::test::wait_for([&] { return count.load(); }, [](int n) { return n >= 20; }));
  ticks.stop();
  EXPECT_FALSE(ticks.running());
  EXPECT_EQ(overlaps.load(), 0);
  // The next tick is due one period after the end of the one before: never sooner. A busy machine
  // delays a wake-up now and then, not every one of twenty: the shortest gap is near the period
  // (a timer of 100 ms, or one that ticks back to back, fails here).
  EXPECT_GE(shortest_ns.load(), 5'000'000) << "longest " << longest_ns.load() << " ns";
  EXPECT_LT(shortest_ns.load(), 100'000'000) << "longest " << longest_ns.load() << " ns";

  // None after stop(): a second timer of the same period ticks six times meanwhile (the control:
  // the time the first would have ticked in has passed).
  const int after_stop = count;
  std::atomic<int> control{0};
  TickThread other;
  ASSERT_TRUE(other.start(5ms, [&] { ++control; }));
  ASSERT_TRUE(moxel::test::wait_for([&] { return control.load(); }, [](int n) { return n >= 6; }));
  other.stop();
  EXPECT_EQ(count.load(), after_stop);
}

TEST(TickThread, StopWaitsForTheTickUnderWay) {
  TickThread ticks;
  std::atomic<bool> in_tick{false}, finished{false};
  ASSERT_TRUE(ticks.start(1ms, [&] {
    in_tick = true;
    std::this_thread::sleep_for(100ms);  // a long tick
    finished = true;
  }));
  ASSERT_TRUE(moxel::test::wait_for([&] { return in_tick.load(); }, [](bool in) { return in; }));
  ticks.stop();
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace vorkey
