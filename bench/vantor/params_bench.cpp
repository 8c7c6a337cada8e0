// What reading every parameter of a running CNC costs through libvantor and lorandd: the range
// read (many values per request), the parameter information beside it as a snapshot reads both,
// and one cnc_rdparam per value as the yardstick. Node 0's units take no time, node 1's 2 us each,
// like a real link. One path, three axes: about 5,000 numbers, 7,000 values.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "testsupport/test_daemon.h"
#include "vantor/vantor.h"

namespace {

moxel::test::Daemon& daemon() {
  static std::unique_ptr<moxel::test::Daemon> d = [] {
    auto made = std::make_unique<moxel::test::Daemon>("params-bench");
    made->configure(
        "[Parameters]\nIoPortAddress0=0x300\nCncType0=1\nIoPortAddress1=0x310\nCncType1=1\n"
        "[Host]\nBoard0=sim\nBoard1=sim\n"
        "[Simulator]\nBootMode0=running\nBootMode1=running\nUnitTime0=0\nUnitTime1=2000\n");
    if (!made->start()) made.reset();
    return made;
  }();
  return *d;
}

// A handle on the node whose unit time is `unit_time_ns`, opened once.
uint16_t handle(int64_t unit_time_ns) {
  static uint16_t handles[2] = {};
  const int node = unit_time_ns == 0 ? 0 : 1;
  if (handles[node] == 0 && cnc_allclibhndl2(node, &handles[node]) != 0) handles[node] = 0;
  return handles[node];
}

bool ready(benchmark::State& state, uint16_t* h) {
  if (!daemon().running()) {
    state.SkipWithError("lorandd did not start");
    return false;
  }
  *h = handle(state.range(0));
  if (*h == 0) state.SkipWithError("no handle on the node");
  return *h != 0;
}

// Every value from 0 up: returns how many, or -1 on a failure.
int32_t read_all(uint16_t h, std::vector<VANTOR_PARAM_VALUE>& out) {
  int32_t count = int32_t(out.size()), next = 0;
  return cnc_rdparamrange(h, 0, 32767, out.data(), &count, &next) == 0 && next == 32768 ? count : -1;
}

// Every number and type, 1000 a call; returns how many, or -1 on a failure.
int32_t read_information(uint16_t h) {
  std::vector<uint8_t> buffer(6 + 4 * 1000);
  int32_t numbers = 0;
  for (int16_t first = 0;;) {
    if (cnc_rdparainfo(h, first, 1000, buffer.data()) != 0) return -1;
    int16_t count = 0, last = 0;
    std::memcpy(&count, buffer.data(), 2);
    numbers += count;
    if (count < 1000) return numbers;
    std::memcpy(&last, buffer.data() + 6 + 4 * (count - 1), 2);
    first = int16_t(last + 1);
  }
}

void BM_RangeReadAll(benchmark::State& state) {
  uint16_t h = 0;
  if (!ready(state, &h)) return;
  std::vector<VANTOR_PARAM_VALUE> out(20000);
  int32_t values = 0;
  for (auto _ : state) {
    values = read_all(h, out);
    if (values < 0) {
      state.SkipWithError("range read failed");
      return;
    }
  }
  state.counters["values"] = values;
}
BENCHMARK(BM_RangeReadAll)->ArgName("unit_time")->Arg(0)->Arg(2000)->UseRealTime()->Unit(benchmark::kMillisecond);

// What a snapshot reads: the information of every number, then every value.
void BM_SnapshotReads(benchmark::State& state) {
  uint16_t h = 0;
  if (!ready(state, &h)) return;
  std::vector<VANTOR_PARAM_VALUE> out(20000);
  int32_t numbers = 0, values = 0;
  for (auto _ : state) {
    numbers = read_information(h);
    values = read_all(h, out);
    if (numbers < 0 || values < 0) {
      state.SkipWithError("a read failed");
      return;
    }
  }
  state.counters["numbers"] = numbers;
  state.counters["values"] = values;
}
BENCHMARK(BM_SnapshotReads)->ArgName("unit_time")->Arg(0)->Arg(2000)->UseRealTime()->Unit(benchmark::kMillisecond);

// The yardstick: the same values one request each.
void BM_SingleReadsAll(benchmark::State& state) {
  uint16_t h = 0;
  if (!ready(state, &h)) return;
  std::vector<VANTOR_PARAM_VALUE> all(20000);
  const int32_t values = read_all(h, all);
  if (values < 0) {
    state.SkipWithError("range read failed");
    return;
  }
  for (auto _ : state) {
    for (int32_t i = 0; i < values; ++i) {
      VANTOR_PARAM record{};
      if (cnc_rdparam(h, all[size_t(i)].number, all[size_t(i)].axis, 8, &record) != 0) {
        state.SkipWithError("single read failed");
        return;
      }
    }
  }
  state.counters["values"] = values;
}
BENCHMARK(BM_SingleReadsAll)->ArgName("unit_time")->Arg(0)->Arg(2000)->UseRealTime()->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
