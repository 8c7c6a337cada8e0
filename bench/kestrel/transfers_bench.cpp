// The boot console's transfers end to end: the sequence, CBootFunc, the driver client, a real
// lorandd and the simulated boot software with every step at time 0, files in a PC folder. Each
// next to the plain driver-client block read of the same number of bytes in the same run: what the
// sequence (mailbox calls, file writes and syncs, interleaving) adds to moving the data.
//
// Starts its own lorandd in a temporary root; run it as is.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "bench/paired.h"
#include "cnbusclient/cnbus_client.h"
#include "cnccontract/module_header.h"
#include "kestrel/cncitf/boot_func.h"
#include "kestrel/console/tables.h"
#include "kestrel/console/transfers.h"
#include "testsupport/test_daemon.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kSram = 0x100000;     // 1 MB: two backup parts
constexpr uint32_t kModule = 0x400000;   // 4 MB: 32 F-ROM blocks, interleaved
fs::path g_folder;
fs::path g_memory_folder;  // on tmpfs, where a sync costs nothing: what the disk adds

// Questions answered with their preset button (Yes for every question of these sequences).
struct Console {
  cnbus::CCnbusClient client;
  int64_t hooks = 0;  // wait passes that found the CNC not yet done (and slices of F-ROM blocks)
  std::unique_ptr<kestrel::CCncItf> itf;
  moxel::ScriptedPrompter prompter;
  kestrel::IConsoleView view;
  std::unique_ptr<kestrel::ConsoleContext> ctx;
  bool open() {
    if (!client.IsAvailable() || !client.SelectNode(0)) return false;
    itf = std::make_unique<kestrel::CCncItf>(client, [this] { ++hooks; });
    const auto boards = kestrel::ReadBoards(*itf);
    if (boards.empty()) return false;
    ctx = std::make_unique<kestrel::ConsoleContext>(kestrel::ConsoleContext{*itf, prompter, view, boards[0], 1, {}});
    ctx->store = {0, 0, g_folder.string()};
    itf->Call(0x005, 0);
    return itf->Status() == 0;
  }
};

// The plain client block transfers of `total` bytes: reads of the same 128 KB at the start of the
// shared memory, again and again, or writes of the same 128 KB of the transfer buffer. Neither
// SRAM nor F-ROM is touched: anchors for the byte count of a backup, a restore or a module only,
// which the names say (ShmSame128K..._1MB, _4MB).
struct PlainTransfers {
  cnbus::CCnbusClient client;
  // In double words, the units the boot console's blocks move in.
  std::vector<uint32_t> buffer = std::vector<uint32_t>(kestrel::kFromBlockSize / 4, 0xA5A5A5A5);
  uint32_t buffer_base = 0;
  bool open() {
    if (!client.IsAvailable() || !client.SelectNode(0)) return false;
    buffer_base = kestrel::CCncItf(client).BufferBase();
    return true;
  }
  void read(uint32_t total) {
    for (uint32_t at = 0; at < total; at += kestrel::kFromBlockSize)
      client.ShmReadDwords(0, buffer.data(), int(buffer.size()));
  }
  void write(uint32_t total) {
    for (uint32_t at = 0; at < total; at += kestrel::kFromBlockSize)
      client.ShmWriteDwords(buffer_base, buffer.data(), int(buffer.size()));
  }
};

void plain_read(benchmark::State& state, uint32_t total) {
  PlainTransfers plain;
  if (!plain.open()) return state.SkipWithError("no node");
  for (auto _ : state) plain.read(total);
  state.SetBytesProcessed(int64_t(state.iterations()) * total);
}

void plain_write(benchmark::State& state, uint32_t total) {
  PlainTransfers plain;
  if (!plain.open()) return state.SkipWithError("no node");
  for (auto _ : state) plain.write(total);
  state.SetBytesProcessed(int64_t(state.iterations()) * total);
}

void BM_ShmSame128KRead_1MB(benchmark::State& state) { plain_read(state, kSram); }
BENCHMARK(BM_ShmSame128KRead_1MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ShmSame128KWrite_1MB(benchmark::State& state) { plain_write(state, kSram); }
BENCHMARK(BM_ShmSame128KWrite_1MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The SRAM blocks of a backup through CBootFunc alone, no files: what the block calls cost.
void BM_SramBlocks_BootFunc_1MB(benchmark::State& state) {
  Console c;
  if (!c.open()) return state.SkipWithError("no console");
  kestrel::CBootFunc boot(*c.itf);
  std::vector<uint8_t> block(kestrel::kSramBlockSize);
  for (auto _ : state)
    for (uint32_t at = 0; at < kSram; at += kestrel::kSramBlockSize)
      boot.ReadSramBlock(0, block.data(), int(at / kestrel::kSramBlockSize));
  state.SetBytesProcessed(int64_t(state.iterations()) * kSram);
}
BENCHMARK(BM_SramBlocks_BootFunc_1MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The SRAM blocks of a restore through CBootFunc alone, no files.
void BM_SramBlockWrites_BootFunc_1MB(benchmark::State& state) {
  Console c;
  if (!c.open()) return state.SkipWithError("no console");
  kestrel::CBootFunc boot(*c.itf);
  std::vector<uint8_t> block(kestrel::kSramBlockSize, 0x3C);
  for (auto _ : state)
    for (uint32_t at = 0; at < kSram; at += kestrel::kSramBlockSize)
      boot.WriteSramBlock(0, block.data(), int(at / kestrel::kSramBlockSize));
  state.SetBytesProcessed(int64_t(state.iterations()) * kSram);
}
BENCHMARK(BM_SramBlockWrites_BootFunc_1MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bytes of a 1 MB SRAM sequence and its wait passes that found the CNC not yet done, per 32 KB
// block.
void report_sram_sequence(benchmark::State& state, const Console& c) {
  state.counters["polls"] = benchmark::Counter(double(c.hooks) / (kSram / kestrel::kSramBlockSize),
                                               benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(int64_t(state.iterations()) * kSram);
}

// The overlapped block runs of a backup and a restore through CBootFunc alone, no files: what the
// sequences cost before any file work (ReadSramBlocks and WriteSramBlocks with overlap).
void BM_SramBlockRun_BootFunc_1MB(benchmark::State& state) {
  Console c;
  if (!c.open()) return state.SkipWithError("no console");
  kestrel::CBootFunc boot(*c.itf);
  for (auto _ : state)
    boot.ReadSramBlocks(0, 0, int(kSram / kestrel::kSramBlockSize), true, [](const uint8_t*) { return true; });
  report_sram_sequence(state, c);
}
BENCHMARK(BM_SramBlockRun_BootFunc_1MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SramBlockWriteRun_BootFunc_1MB(benchmark::State& state) {
  Console c;
  if (!c.open()) return state.SkipWithError("no console");
  kestrel::CBootFunc boot(*c.itf);
  for (auto _ : state)
    boot.WriteSramBlocks(0, 0, int(kSram / kestrel::kSramBlockSize), true, [](uint8_t* block) {
      std::memset(block, 0x5A, kestrel::kSramBlockSize);
      return true;
    });
  report_sram_sequence(state, c);
}
BENCHMARK(BM_SramBlockWriteRun_BootFunc_1MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SramBackup_1MB(benchmark::State& state) {
  Console c;
  if (!c.open()) return state.SkipWithError("no console");
  if (state.range(0) == 1) {
    if (g_memory_folder.empty()) return state.SkipWithError("no tmpfs folder");
    c.ctx->store.folder = g_memory_folder.string();
  }
  for (auto _ : state) {
    if (kestrel::BackupSram(*c.ctx) != kestrel::TransferOutcome::done) return state.SkipWithError("backup failed");
    state.PauseTiming();
    c.prompter.clear();
    state.ResumeTiming();
  }
  report_sram_sequence(state, c);
}
// Argument 0: the folder on disk; 1: on tmpfs.
BENCHMARK(BM_SramBackup_1MB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SramRestore_1MB(benchmark::State& state) {
  Console c;
  if (!c.open()) return state.SkipWithError("no console");
  if (kestrel::BackupSram(*c.ctx) != kestrel::TransferOutcome::done) return state.SkipWithError("no backup");
  for (auto _ : state) {
    if (kestrel::RestoreSram(*c.ctx) != kestrel::TransferOutcome::done) return state.SkipWithError("restore failed");
    state.PauseTiming();
    c.prompter.clear();
    state.ResumeTiming();
  }
  report_sram_sequence(state, c);
}
BENCHMARK(BM_SramRestore_1MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// Backup and restore side by side with their yardstick, iteration by iteration (bench/paired.h):
// the plain reads or writes of 1 MB, then the sequence; the folder's file system synced between
// iterations, untimed.
void BM_SramBackupPaired_1MB(benchmark::State& state) {
  Console c;
  PlainTransfers plain;
  if (!c.open() || !plain.open()) return state.SkipWithError("no console");
  if (state.range(0) == 1) {
    if (g_memory_folder.empty()) return state.SkipWithError("no tmpfs folder");
    c.ctx->store.folder = g_memory_folder.string();
  }
  moxel::bench::paired(
      state, [&] { return plain.read(kSram), true; },
      [&] { return kestrel::BackupSram(*c.ctx) == kestrel::TransferOutcome::done; },
      [&] {
        c.prompter.clear();
        moxel::bench::sync_file_system(c.ctx->store.folder.c_str());
      });
  state.SetBytesProcessed(int64_t(state.iterations()) * kSram);
}
BENCHMARK(BM_SramBackupPaired_1MB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_SramRestorePaired_1MB(benchmark::State& state) {
  Console c;
  PlainTransfers plain;
  if (!c.open() || !plain.open()) return state.SkipWithError("no console");
  if (kestrel::BackupSram(*c.ctx) != kestrel::TransferOutcome::done) return state.SkipWithError("no backup");
  c.prompter.clear();
  moxel::bench::paired(
      state, [&] { return plain.write(kSram), true; },
      [&] { return kestrel::RestoreSram(*c.ctx) == kestrel::TransferOutcome::done; }, [&] { c.prompter.clear(); });
  state.SetBytesProcessed(int64_t(state.iterations()) * kSram);
}
BENCHMARK(BM_SramRestorePaired_1MB)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_ShmSame128KRead_4MB(benchmark::State& state) { plain_read(state, kModule); }
BENCHMARK(BM_ShmSame128KRead_4MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ShmSame128KWrite_4MB(benchmark::State& state) { plain_write(state, kModule); }
BENCHMARK(BM_ShmSame128KWrite_4MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The load file of the 4 MB module, made once.
bool make_module_file() {
  const auto head = contract::make_module_header({"BENCH", kModule, true, 0, "B"});
  std::ofstream out(g_folder / "bench.rom", std::ios::binary);
  out.write(reinterpret_cast<const char*>(head.data()), std::streamsize(head.size()));
  std::vector<uint8_t> data(kModule);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + (i >> 9));
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  return bool(out);
}

// The F-ROM block writes of a 4 MB load through CBootFunc alone, no file.
void BM_FromBlockWrites_BootFunc_4MB(benchmark::State& state) {
  Console c;
  if (!c.open()) return state.SkipWithError("no console");
  kestrel::CBootFunc boot(*c.itf);
  std::vector<uint8_t> block(kestrel::kFromBlockSize, 0x5A);
  for (auto _ : state)
    for (int b = 0; b < int(kModule / kestrel::kFromBlockSize); ++b)
      if (boot.WriteBlock(32 + b, block.data()) != 1) return state.SkipWithError("write refused");
  state.SetBytesProcessed(int64_t(state.iterations()) * kModule);
}
BENCHMARK(BM_FromBlockWrites_BootFunc_4MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ModuleLoad_4MB(benchmark::State& state) {
  Console c;
  if (!c.open() || !make_module_file()) return state.SkipWithError("no console");
  for (auto _ : state)
    if (!kestrel::LoadModuleFile(*c.ctx, kestrel::ReadModules(*c.itf), "bench.rom"))
      return state.SkipWithError("load failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * kModule);
}
BENCHMARK(BM_ModuleLoad_4MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ModuleSave_4MB(benchmark::State& state) {
  Console c;
  if (!c.open() || !make_module_file()) return state.SkipWithError("no console");
  if (!kestrel::LoadModuleFile(*c.ctx, kestrel::ReadModules(*c.itf), "bench.rom")) return state.SkipWithError("no module");
  const auto modules = kestrel::ReadModules(*c.itf);
  if (modules.empty()) return state.SkipWithError("no module");
  for (auto _ : state) {
    const auto plan = kestrel::PrepareSave(*c.ctx, &modules[0]);
    if (!plan || !kestrel::SaveModule(*c.ctx, *plan)) return state.SkipWithError("save failed");
    state.PauseTiming();
    fs::remove(g_folder / plan->target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kModule);
}
BENCHMARK(BM_ModuleSave_4MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  moxel::test::Daemon daemon("transfers-bench");
  daemon.configure(
      "[Parameters]\nIoPortAddress0=0x300\nCncType0=1\nNodeName0=Bench\n"
      "[Host]\nBoard0=sim\nSocketMode=0600\nStateDir=@STATE@\n"
      "[Simulator]\nUnitTime0=0\nBoards0=0,MAIN,xyz,0x800000,0x100000,0\n");
  if (!daemon.start()) {
    std::fprintf(stderr, "transfers_bench: %s\n", daemon.error().c_str());
    return 1;
  }
  g_folder = daemon.root() / "files";
  fs::create_directories(g_folder);
  char memory[] = "/dev/shm/transfers-bench-XXXXXX";
  if (::mkdtemp(memory)) g_memory_folder = memory;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_memory_folder.empty()) fs::remove_all(g_memory_folder);
  return 0;
}
