// What a parameter snapshot of a running CNC costs as the nightly unit runs it: `kestrel-cli
// params snapshot` as a whole process (start-up, the access library, every path's information and
// range reads, the checks, the file written and synced), on a simulated CNC with the simulator's
// parameter space (about 5,000 numbers, 7,000 values on one path of three axes); node 0's units
// take no time, node 1's 2 us each, like a real link. Beside it, `params diff` of the stored
// snapshot against the CNC now (a snapshot's reads plus the stored file read back), and /bin/true,
// what any process costs.
//
// Starts its own lorandd in a temporary root; run it as is. Each iteration is one process run; a
// run that fails stops the benchmark with its output.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/test_daemon.h"

namespace {

namespace fs = std::filesystem;

moxel::test::Daemon* daemon() {
  static std::unique_ptr<moxel::test::Daemon> d = [] {
    auto made = std::make_unique<moxel::test::Daemon>("params-snapshot-bench");
    made->configure(
        "[Parameters]\nIoPortAddress0=0x300\nCncType0=1\nNodeName0=Mill\nIoPortAddress1=0x310\nCncType1=1\n"
        "NodeName1=Lathe\n[Host]\nBoard0=sim\nBoard1=sim\n"
        "[Simulator]\nBootMode0=running\nBootMode1=running\nUnitTime0=0\nUnitTime1=2000\n");
    if (!made->start()) made.reset();
    return made;
  }();
  return d.get();
}

void run_each(benchmark::State& state, const std::vector<std::string>& argv, int expected_status = 0) {
  moxel::test::Daemon* d = daemon();
  if (!d) {
    state.SkipWithError("lorandd did not start");
    return;
  }
  for (auto _ : state) {
    const moxel::test::ProgramResult r =
        moxel::test::run_program(argv, moxel::test::Stderr::merged, d->environment(), std::chrono::seconds(120));
    if (r.status != expected_status) {
      state.SkipWithError(("exit " + std::to_string(r.status) + ": " + r.out.substr(0, 300)).c_str());
      return;
    }
  }
}

std::string folder() { return (daemon()->root() / "params").string(); }

// state.range(0): the unit time in ns, 0 (node 0) or 2000 (node 1).
std::string node_of(const benchmark::State& state) { return state.range(0) == 0 ? "0" : "1"; }

void BM_ParamsSnapshot(benchmark::State& state) {
  run_each(state, {KESTREL_CLI, "--node", node_of(state), "--folder", folder(), "params", "snapshot"});
}
BENCHMARK(BM_ParamsSnapshot)->ArgName("unit_time")->Arg(0)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Against a stored snapshot of the same values: exit 0, nothing changed.
void BM_ParamsDiffLive(benchmark::State& state) {
  if (daemon() && moxel::test::run_program({KESTREL_CLI, "--node", node_of(state), "--folder", folder(), "params",
                                            "snapshot"},
                                           moxel::test::Stderr::merged, daemon()->environment(),
                                           std::chrono::seconds(120))
                          .status != 0) {
    state.SkipWithError("the snapshot to compare with was not stored");
    return;
  }
  run_each(state, {KESTREL_CLI, "--node", node_of(state), "--folder", folder(), "params", "diff"});
}
BENCHMARK(BM_ParamsDiffLive)->ArgName("unit_time")->Arg(0)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Process_BinTrue(benchmark::State& state) { run_each(state, {"/bin/true"}); }
BENCHMARK(BM_Process_BinTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
