#pragma once
// Waiting in a test: poll a probe until what it returns is accepted or a bound has passed, and say
// what it last returned when the bound passed. A test waits for a condition, never for a time: the
// bound only ends a wait that would otherwise never end, and it is generous because the test may
// run on a machine whose cores are all busy.
#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#if __has_include(<gtest/gtest.h>)
#include <gtest/gtest.h>
#define MOXEL_TEST_HAVE_GTEST 1
#endif

namespace moxel::test {

// The default bound of a wait: long enough for a sanitizer build on two busy cores.
inline constexpr std::chrono::milliseconds kWaitLimit{30000};

struct Waited {
  bool met = false;
  std::string seen;  // what the probe returned last, as text
  std::chrono::milliseconds took{0};
  explicit operator bool() const { return met; }
  // For a failure message: "not met after N ms; last seen: ...".
  std::string message() const {
    return std::string(met ? "met" : "not met") + " after " + std::to_string(took.count()) +
           " ms; last seen: " + seen;
  }
#ifdef MOXEL_TEST_HAVE_GTEST
  // ASSERT_TRUE(wait_for(...)) says what was last seen when the wait failed.
  operator ::testing::AssertionResult() const {
    return met ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << message();
  }
#endif
};

template <typename T>
std::string seen_text(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_convertible_v<T, std::string>) {
    return std::string(value);
  } else {
    std::ostringstream text;
    text << value;
    return text.str();
  }
}

// Calls `probe` until `accept(probe())` holds or `limit` has passed; `between` (if any) runs
// between two polls, e.g. to let an event loop work. The probe's last value is kept as text.
template <typename Probe, typename Accept>
Waited wait_for(Probe probe, Accept accept, std::chrono::milliseconds limit = kWaitLimit,
                const std::function<void()>& between = {}) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + limit;
  Waited result;
  for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(20))) {
    const auto value = probe();
    result.seen = seen_text(value);
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (accept(value)) {
      result.met = true;
      return result;
    }
    if (std::chrono::steady_clock::now() >= deadline) return result;
    if (between) between();
    std::this_thread::sleep_for(pause);
  }
}

// Waits until `condition()` is true; `describe()` says what the test saw, for the failure message.
template <typename Condition, typename Describe>
Waited wait_until(Condition condition, Describe describe, std::chrono::milliseconds limit = kWaitLimit,
                  const std::function<void()>& between = {}) {
  std::string last;
  Waited w = wait_for(
      [&] {
        const bool ok = condition();
        last = describe();
        return ok;
      },
      [](bool ok) { return ok; }, limit, between);
  w.seen = last;
  return w;
}

// Waits like wait_until; when the wait fails, runs `give_up` before returning (e.g. to stop and join
// a helper thread the condition was waiting on), so that the test can fail at once without leaving
// that thread running.
template <typename Condition, typename Describe, typename GiveUp>
Waited wait_until_or(Condition condition, Describe describe, GiveUp give_up,
                     std::chrono::milliseconds limit = kWaitLimit) {
  Waited w = wait_until(condition, describe, limit);
  if (!w) give_up();
  return w;
}

}  // namespace moxel::test
