// The tick thread: ticks start one period apart, never overlap, and none runs after stop().
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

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

// When the next tick is due, from the start and end of the one before (ms on the monotonic clock,
// period 16): a period after the start while the tick is shorter than that, else a period after its
// end.
TEST(TickThread, NextTickIsDueOnePeriodAfterTheStartOrAfterALongTicksEnd) {
  using ms = std::chrono::milliseconds;
  struct Case {
    int start, end, due;
  } cases[] = {
      {1000, 1000, 1016},  // a tick that took no time
      {1000, 1008, 1016},  // an 8 ms read: still 16 ms from start to start, not 24
      {1000, 1015, 1016},  // just within the period
      {1000, 1016, 1032},  // a tick of a whole period: a full period of rest after it
      {1000, 1150, 1166},  // a slow mailbox read: never back to back
  };
  for (const Case& c : cases)
    EXPECT_EQ(next_tick_due(ms(c.start), ms(c.end), ms(16)), ms(c.due))
        << "start " << c.start << ", end " << c.end;
}

TEST(TickThread, TicksAtThePeriodWithoutOverlapAndNotAfterStop) {
  using Clock = std::chrono::steady_clock;
  TickThread ticks;
  std::atomic<int> count{0}, inside{0}, overlaps{0};
  std::atomic<int64_t> shortest_ns{INT64_MAX}, longest_ns{0};  // from the start of a tick to the next
  Clock::time_point last_start{};  // only touched by the ticks
  ASSERT_TRUE(ticks.start(5ms, [&] {
    const auto begin = Clock::now();
    if (inside.fetch_add(1) != 0) ++overlaps;
    if (count > 0) {
      const int64_t gap = std::chrono::duration_cast<std::chrono::nanoseconds>(begin - last_start).count();
      shortest_ns = std::min<int64_t>(shortest_ns, gap);
      longest_ns = std::max<int64_t>(longest_ns, gap);
    }
    last_start = begin;
    std::this_thread::sleep_for(1ms);
    ++count;
    inside.fetch_sub(1);
  }));
  ASSERT_TRUE(moxel::test::wait_for([&] { return count.load(); }, [](int n) { return n >= 20; }));
  ticks.stop();
  EXPECT_FALSE(ticks.running());
  EXPECT_EQ(overlaps.load(), 0);
  // The next tick is due one period after the start of the one before: never sooner. That start
  // is the thread's clock read just before it calls the tick, so two calls may lie apart by a
  // little less than the period when the first call began late after its clock read (tens of
  // microseconds under ThreadSanitizer): 1 ms is allowed for that. A busy machine delays a
  // wake-up now and then, not every one of twenty: the shortest gap is near the period (a timer of
  // 100 ms, or one that ticks back to back, 1 ms apart here, fails).
  EXPECT_GE(shortest_ns.load(), 4'000'000) << "longest " << longest_ns.load() << " ns";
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

// The CPUs a tick runs on and its policy: a real-time tick thread is bound to one CPU, one that is
// not stays free to move (the positive control, on the same machine).
TEST(TickThread, RealTimeTicksStayOnOneCpu) {
  struct Seen {
    int cpus = 0, policy = -1;
  };
  auto seen_in_a_tick = [](bool realtime) {
    TickThread ticks;
    std::atomic<bool> done{false};
    Seen seen;
    EXPECT_TRUE(ticks.start(1ms, [&] {
      if (done) return;
      cpu_set_t set;
      CPU_ZERO(&set);
      pthread_getaffinity_np(pthread_self(), sizeof set, &set);
      sched_param param{};
      pthread_getschedparam(pthread_self(), &seen.policy, &param);
      seen.cpus = CPU_COUNT(&set);
      done = true;
    }, realtime));
    EXPECT_TRUE(moxel::test::wait_for([&] { return done.load(); }, [](bool d) { return d; }));
    ticks.stop();
    return seen;
  };
  cpu_set_t mine;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof mine, &mine), 0);
  if (CPU_COUNT(&mine) < 2) GTEST_SKIP() << "this test runs on one CPU";
  const Seen free_thread = seen_in_a_tick(false);
  EXPECT_EQ(free_thread.policy, SCHED_OTHER);
  EXPECT_EQ(free_thread.cpus, CPU_COUNT(&mine));
  const Seen realtime = seen_in_a_tick(true);
  if (realtime.policy != SCHED_FIFO) GTEST_SKIP() << "this user may not use real-time priorities";
  EXPECT_EQ(realtime.cpus, 1);
}

}  // namespace
}  // namespace vorkey
