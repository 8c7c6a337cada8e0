// The commands that users and the nightly timer run, each measured as a whole process: start-up,
// the connection to lorandd, the work, the exit. A simulated node (unit time 0, every simulated
// step at time 0) with one board of 1 MB SRAM. Beside them: the cost of starting a program that
// does nothing (/bin/true), so that what a command itself costs can be told from what any process
// costs; and plain_transfer, a process moving the same 1 MB with the plain block transfers, the
// yardstick of a backup (reads) and a restore (writes). Backup and restore run into a folder on
// disk (argument 0) and on tmpfs (argument 1, where a sync costs nothing: what the disk adds).
//
// Starts its own lorandd in a temporary root; run it as is. Each iteration is one process run;
// a run that fails stops the benchmark with its output.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "testsupport/temp_folder.h"
#include "testsupport/test_daemon.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kSram = 0x100000;
moxel::test::Daemon* g_daemon = nullptr;
fs::path g_folder;         // on disk
fs::path g_memory_folder;  // on tmpfs

const fs::path& folder(const benchmark::State& state) { return state.range(0) == 1 ? g_memory_folder : g_folder; }

// Runs `argv` once per iteration in the daemon's environment.
void run_each(benchmark::State& state, const std::vector<std::string>& argv, int64_t bytes = 0) {
  for (auto _ : state) {
    const moxel::test::ProgramResult r =
        moxel::test::run_program(argv, moxel::test::Stderr::merged, g_daemon->environment());
    if (r.status != 0) {
      state.SkipWithError(("exit " + std::to_string(r.status) + ": " + r.out.substr(0, 300)).c_str());
      return;
    }
  }
  if (bytes) state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

void BM_Process_BinTrue(benchmark::State& state) { run_each(state, {"/bin/true"}); }
BENCHMARK(BM_Process_BinTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

// One byte of shared memory read by the maintenance command.
void BM_Process_LorandctlRead(benchmark::State& state) {
  run_each(state, {moxel::test::lorandctl_program(), "--device", g_daemon->socket_path().string(), "read",
                   "0", "0x20C00000", "1"});
}
BENCHMARK(BM_Process_LorandctlRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// The list of the folder's files.
void BM_Process_KestrelCliFiles(benchmark::State& state) {
  run_each(state, {KESTREL_CLI, "--folder", g_folder.string(), "files"});
}
BENCHMARK(BM_Process_KestrelCliFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1 MB through the transfer buffer by plain block reads, 128 KB at a time, in a process of its own.
void BM_Process_PlainRead_1MB(benchmark::State& state) {
  run_each(state, {PLAIN_TRANSFER, "read", "0", std::to_string(kSram)}, kSram);
}
BENCHMARK(BM_Process_PlainRead_1MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Process_PlainWrite_1MB(benchmark::State& state) {
  run_each(state, {PLAIN_TRANSFER, "write", "0", std::to_string(kSram)}, kSram);
}
BENCHMARK(BM_Process_PlainWrite_1MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The SRAM of the board (1 MB) into the folder, as the nightly timer runs it.
void BM_Process_KestrelCliBackup_1MB(benchmark::State& state) {
  run_each(state, {KESTREL_CLI, "--yes", "--folder", folder(state).string(), "backup"}, kSram);
}
BENCHMARK(BM_Process_KestrelCliBackup_1MB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same backup back into the SRAM.
void BM_Process_KestrelCliRestore_1MB(benchmark::State& state) {
  run_each(state, {KESTREL_CLI, "--yes", "--folder", folder(state).string(), "restore"}, kSram);
}
BENCHMARK(BM_Process_KestrelCliRestore_1MB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Backup and restore side by side with their yardstick, iteration by iteration (bench/paired.h):
// the plain_transfer process, then the kestrel-cli process; the folder's file system synced
// between iterations, untimed.
void paired_processes(benchmark::State& state, const std::vector<std::string>& yardstick,
                      const std::vector<std::string>& command) {
  std::string failure;
  auto run = [&](const std::vector<std::string>& argv) {
    const moxel::test::ProgramResult r =
        moxel::test::run_program(argv, moxel::test::Stderr::merged, g_daemon->environment());
    if (r.status != 0) failure = "exit " + std::to_string(r.status) + ": " + r.out.substr(0, 300);
    return r.status == 0;
  };
  moxel::bench::paired(state, [&] { return run(yardstick); }, [&] { return run(command); },
                       [&] { moxel::bench::sync_file_system(folder(state).c_str()); });
  if (!failure.empty()) state.SkipWithError(failure.c_str());
  state.SetBytesProcessed(int64_t(state.iterations()) * kSram);
}

void BM_Process_KestrelCliBackupPaired_1MB(benchmark::State& state) {
  paired_processes(state, {PLAIN_TRANSFER, "read", "0", std::to_string(kSram)},
                   {KESTREL_CLI, "--yes", "--folder", folder(state).string(), "backup"});
}
BENCHMARK(BM_Process_KestrelCliBackupPaired_1MB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_Process_KestrelCliRestorePaired_1MB(benchmark::State& state) {
  paired_processes(state, {PLAIN_TRANSFER, "write", "0", std::to_string(kSram)},
                   {KESTREL_CLI, "--yes", "--folder", folder(state).string(), "restore"});
}
BENCHMARK(BM_Process_KestrelCliRestorePaired_1MB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  moxel::test::Daemon daemon("commands-bench");
  g_daemon = &daemon;
  daemon.configure(
      "[Parameters]\nIoPortAddress0=0x300\nCncType0=1\nNodeName0=Bench\n"
      "[Host]\nBoard0=sim\nSocketMode=0600\nStateDir=@STATE@\n"
      "[Simulator]\nUnitTime0=0\nBoards0=0,MAIN,xyz,0x800000,0x100000,0\n");
  if (!daemon.start()) {
    std::fprintf(stderr, "commands_bench: %s\n", daemon.error().c_str());
    return 1;
  }
  g_folder = daemon.root() / "files";
  fs::create_directories(g_folder);
  ::setenv("TMPDIR", "/dev/shm", 1);
  moxel::test::TempFolder memory("commands-bench");
  ::unsetenv("TMPDIR");
  if (memory.path.empty()) {
    std::fprintf(stderr, "commands_bench: no folder on /dev/shm\n");
    return 1;
  }
  g_memory_folder = memory.path;
  // The restores need a set to restore.
  for (const fs::path& f : {g_folder, g_memory_folder}) {
    const auto first = moxel::test::run_program({KESTREL_CLI, "--yes", "--folder", f.string(), "backup"},
                                                moxel::test::Stderr::merged, daemon.environment());
    if (first.status != 0) {
      std::fprintf(stderr, "commands_bench: the first backup into %s failed (%d): %s\n", f.c_str(), first.status,
                   first.out.c_str());
      return 1;
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
