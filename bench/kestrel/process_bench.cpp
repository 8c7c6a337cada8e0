// The whole kestrel-cli backup and restore processes (what the nightly timer runs) next to a
// process that moves the same bytes with the plain block transfers (plain_transfer), in one run
// against a lorandd of its own with a 1 MB SRAM board, every simulated step at time 0. Each
// iteration starts the program and waits for it to end.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/test_daemon.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kSram = 0x100000;
moxel::test::Daemon* g_daemon = nullptr;
fs::path g_folder;         // on disk
fs::path g_memory_folder;  // on tmpfs, where a sync costs nothing: what the disk adds

const fs::path& folder(benchmark::State& state) { return state.range(0) == 1 ? g_memory_folder : g_folder; }

void run(benchmark::State& state, const std::vector<std::string>& argv) {
  for (auto _ : state) {
    const auto r = moxel::test::run_program(argv, moxel::test::Stderr::merged, g_daemon->environment());
    if (r.status != 0) return state.SkipWithError((argv[0] + " failed: " + r.out).c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSram);
}

void BM_Process_PlainRead_1MB(benchmark::State& state) {
  run(state, {PLAIN_TRANSFER, "read", "0", std::to_string(kSram)});
}
BENCHMARK(BM_Process_PlainRead_1MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// Argument 0: the folder on disk; 1: on tmpfs.
void BM_Process_Backup_1MB(benchmark::State& state) {
  run(state, {KESTREL_CLI, "--yes", "--folder", folder(state).string(), "backup"});
}
BENCHMARK(BM_Process_Backup_1MB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Process_PlainWrite_1MB(benchmark::State& state) {
  run(state, {PLAIN_TRANSFER, "write", "0", std::to_string(kSram)});
}
BENCHMARK(BM_Process_PlainWrite_1MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Process_Restore_1MB(benchmark::State& state) {
  run(state, {KESTREL_CLI, "--yes", "--folder", folder(state).string(), "restore"});
}
BENCHMARK(BM_Process_Restore_1MB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  moxel::test::Daemon daemon("process-bench");
  daemon.configure(
      "[Parameters]\nIoPortAddress0=0x300\nCncType0=1\nNodeName0=Bench\n"
      "[Host]\nBoard0=sim\nSocketMode=0600\n"
      "[Simulator]\nUnitTime0=0\nBoards0=0,MAIN,xyz,0x800000,0x100000,0\n");
  if (!daemon.start()) {
    std::fprintf(stderr, "process_bench: %s\n", daemon.error().c_str());
    return 1;
  }
  g_daemon = &daemon;
  g_folder = daemon.root() / "files";
  fs::create_directories(g_folder);
  char memory[] = "/dev/shm/process-bench-XXXXXX";
  if (!::mkdtemp(memory)) {
    std::fprintf(stderr, "process_bench: no folder on /dev/shm\n");
    return 1;
  }
  g_memory_folder = memory;
  // The restores need a set.
  for (const fs::path& f : {g_folder, g_memory_folder}) {
    const auto first = moxel::test::run_program({KESTREL_CLI, "--yes", "--folder", f.string(), "backup"},
                                                moxel::test::Stderr::merged, daemon.environment());
    if (first.status != 0) {
      std::fprintf(stderr, "process_bench: the first backup failed: %s\n", first.out.c_str());
      return 1;
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(g_memory_folder);
  return 0;
}
