#pragma once
// A sequence measured side by side with its yardstick. Every iteration runs the yardstick (the
// plain transfer of the same bytes) and the sequence right after it, each timed on its own; the
// benchmark's time is the sequence's (UseManualTime). The counter `paired_ratio` is the median,
// over the iterations, of the sequence's time over the yardstick's just before it, and
// `yardstick_ms` the yardstick's mean. On a shared virtual machine the speed of both moves by
// tens of percent within minutes; a ratio of two benchmarks' medians, run at different moments,
// carries that drift, a ratio of neighbours does not.
//
// `settle` runs after the sequence, untimed: work the sequence leaves to the kernel (the disk's
// writeback and the freeing of old files) must not fall into the next iteration's yardstick.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace moxel::bench {

inline void paired(benchmark::State& state, const std::function<bool()>& yardstick,
                   const std::function<bool()>& sequence, const std::function<void()>& settle = {}) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> ratios;
  double yardstick_seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!yardstick()) return state.SkipWithError("the yardstick failed");
    const auto t1 = Clock::now();
    if (!sequence()) return state.SkipWithError("the sequence failed");
    const auto t2 = Clock::now();
    if (settle) settle();
    const double y = std::chrono::duration<double>(t1 - t0).count();
    const double s = std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(s);
    yardstick_seconds += y;
    ratios.push_back(s / y);
  }
  if (ratios.empty()) return;
  std::sort(ratios.begin(), ratios.end());
  const size_t n = ratios.size();
  state.counters["paired_ratio"] = n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
  state.counters["yardstick_ms"] = yardstick_seconds * 1000 / double(n);
}

// Writes back everything of the file system that holds `path` (a settle step).
inline void sync_file_system(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
}

}  // namespace moxel::bench
