// The boot console's transfers against the floor the link itself sets: every unit of the register
// protocol is one board transaction, so N units at T each take N x T whatever program asks for
// them. Node 0's simulated board takes T = 2 us per unit (a real link's time, as the demo sets it),
// node 1's none: there what is measured is the programs' own work (lorandd's and the command's
// CPU), which no unit time hides.
//
// Every benchmark runs its processes one after the other in each iteration, the yardstick first,
// and times each on its own: wall time, the process's CPU and lorandd's CPU. The counters are the
// medians over the iterations of the ratios of neighbours (bench/paired.h says why), beside the
// floor N x T where the link sets one, and the load average at the start.
//
//   BM_PlainUnits/NODE/WRITE/UNIT   plain_transfer of 1 MB in units of UNIT bytes, against N x T
//   BM_Backup/NODE, BM_Restore/NODE kestrel-cli backup (restore) of 1 MB against the plain dword
//                                   transfer of the same bytes, and the plain byte transfer beside
//   BM_ModuleSave/NODE, BM_ModuleLoad/NODE   kestrel-cli save (load) of a 1 MB module, the same
//
// Starts its own lorandd in a temporary root; run it as is.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "cnccontract/module_header.h"
#include "testsupport/test_daemon.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kBytes = 0x100000;  // 1 MB: the SRAM of the board, the size of the module
constexpr double kUnitSeconds[2] = {2e-6, 0};  // per node
moxel::test::Daemon* g_daemon = nullptr;
fs::path g_folder;

struct Cost {
  // Seconds: elapsed, the process's CPU, lorandd's CPU, and of that the simulated CNCs' software's.
  double wall = 0, cpu = 0, lorandd = 0, cnc = 0;
  // What the PC spent: on a machine the CNC's software runs in the CNC.
  double pc() const { return cpu + lorandd - cnc; }
};

double seconds_of(const timespec& t) { return double(t.tv_sec) + double(t.tv_nsec) * 1e-9; }

double lorandd_cpu() {
  clockid_t clock;
  timespec t{};
  if (clock_getcpuclockid(g_daemon->pid(), &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
  return seconds_of(t);
}

// CPU of lorandd's threads that run the simulated CNCs' own software (the simulator names them
// cnc-node<N>), from the scheduler's own run time of each; nullopt when lorandd has none, so that a
// renamed thread cannot make the figure silently count everything.
std::optional<double> simulated_cnc_cpu() {
  double total = 0;
  bool found = false;
  std::error_code ec;
  const fs::path tasks = "/proc/" + std::to_string(g_daemon->pid()) + "/task";
  for (fs::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name;
    std::getline(std::ifstream(it->path() / "comm"), name);
    if (name.rfind("cnc-node", 0) != 0) continue;
    uint64_t ns = 0;
    std::ifstream(it->path() / "schedstat") >> ns;
    total += double(ns) * 1e-9;
    found = true;
  }
  if (!found) return std::nullopt;
  return total;
}

double children_cpu() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Runs `argv` once; false with `failure` set when it did not exit 0.
bool timed(const std::vector<std::string>& argv, Cost* cost, std::string* failure) {
  const std::optional<double> n0 = simulated_cnc_cpu();
  if (!n0) {
    *failure = "lorandd runs no thread named cnc-node<N>: the simulated CNC's software cannot be told apart";
    return false;
  }
  const double c0 = children_cpu(), l0 = lorandd_cpu();
  timespec w0{}, w1{};
  clock_gettime(CLOCK_MONOTONIC, &w0);
  const moxel::test::ProgramResult r =
      moxel::test::run_program(argv, moxel::test::Stderr::merged, g_daemon->environment());
  clock_gettime(CLOCK_MONOTONIC, &w1);
  *cost = {seconds_of(w1) - seconds_of(w0), children_cpu() - c0, lorandd_cpu() - l0,
           simulated_cnc_cpu().value_or(*n0) - *n0};
  if (r.status != 0) *failure = argv[0] + ": exit " + std::to_string(r.status) + ": " + r.out.substr(0, 300);
  return r.status == 0;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  return load;
}

std::vector<std::string> plain(int node, bool write, int unit) {
  return {PLAIN_TRANSFER, write ? "write" : "read", std::to_string(node), std::to_string(kBytes), std::to_string(unit)};
}

std::vector<std::string> cli(int node, std::vector<std::string> args) {
  std::vector<std::string> argv{KESTREL_CLI, "--node", std::to_string(node), "--yes", "--folder", g_folder.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Runs the programs one after the other in every iteration; the benchmark's time is the last
// one's. Counters, each the median over the iterations: NAME_ms (wall), NAME_cpu_ms,
// NAME_lorandd_ms and NAME_cnc_ms (of lorandd's, the simulated CNC's software) per program, and for
// the last one its ratios to each program before it (wall_over_NAME; cpu_over_NAME: the PC's CPU,
// the program's and lorandd's less the simulated CNC's, over theirs; lorandd_cpu_over_NAME the
// same with the CNC's counted in). `settle` runs untimed after each iteration.
void side_by_side(benchmark::State& state, const std::vector<std::pair<std::string, std::vector<std::string>>>& runs,
                  const std::function<void()>& settle = {}) {
  state.counters["load_average"] = load_average();
  std::vector<std::vector<Cost>> costs(runs.size());
  std::string failure;
  for (auto _ : state) {
    for (size_t i = 0; i < runs.size(); ++i) {
      Cost c;
      if (!timed(runs[i].second, &c, &failure)) return state.SkipWithError(failure.c_str());
      costs[i].push_back(c);
    }
    state.SetIterationTime(costs.back().back().wall);
    if (settle) settle();
  }
  const std::vector<Cost>& last = costs.back();
  for (size_t i = 0; i < runs.size(); ++i) {
    const std::string& name = runs[i].first;
    std::vector<double> wall, cpu, lorandd, cnc, wall_ratio, cpu_ratio, all_ratio;
    for (size_t k = 0; k < costs[i].size(); ++k) {
      const Cost& c = costs[i][k];
      wall.push_back(c.wall * 1e3);
      cpu.push_back(c.cpu * 1e3);
      lorandd.push_back(c.lorandd * 1e3);
      cnc.push_back(c.cnc * 1e3);
      wall_ratio.push_back(last[k].wall / c.wall);
      cpu_ratio.push_back(last[k].pc() / std::max(c.pc(), 1e-9));
      all_ratio.push_back((last[k].cpu + last[k].lorandd) / std::max(c.cpu + c.lorandd, 1e-9));
    }
    state.counters[name + "_ms"] = median(wall);
    state.counters[name + "_cpu_ms"] = median(cpu);
    state.counters[name + "_lorandd_ms"] = median(lorandd);
    state.counters[name + "_cnc_ms"] = median(cnc);
    if (i + 1 < runs.size()) {
      state.counters["wall_over_" + name] = median(wall_ratio);
      state.counters["cpu_over_" + name] = median(cpu_ratio);
      state.counters["lorandd_cpu_over_" + name] = median(all_ratio);
    }
  }
}

void floor_counter(benchmark::State& state, int node, int unit) {
  state.counters["floor_ms"] = double(kBytes / unit) * kUnitSeconds[node] * 1e3;
}

// 1 MB of plain transfers in units of 1 or 4 bytes: what the link alone costs.
void BM_PlainUnits(benchmark::State& state) {
  const int node = int(state.range(0)), unit = int(state.range(2));
  const bool write = state.range(1) != 0;
  side_by_side(state, {{"plain", plain(node, write, unit)}});
  floor_counter(state, node, unit);
  if (node == 0) state.counters["plain_over_floor"] = state.counters["plain_ms"] / state.counters["floor_ms"];
}
BENCHMARK(BM_PlainUnits)
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 4}})
    ->ArgNames({"node", "write", "unit"})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

void settle() { moxel::bench::sync_file_system(g_folder.c_str()); }

// The SRAM's backup (reads) or restore (writes), beside the plain transfers of the same bytes.
void sram_command(benchmark::State& state, bool restore) {
  const int node = int(state.range(0));
  const char* verb = restore ? "restore" : "backup";
  // The set was made on node 1: restored onto node 0 it is another node's set, which kestrel-cli
  // asks about, so --force answers that question yes as well.
  const std::vector<std::string> args = restore ? std::vector<std::string>{"--force", verb} : std::vector<std::string>{verb};
  side_by_side(state, {{"bytes", plain(node, restore, 1)}, {"dwords", plain(node, restore, 4)}, {verb, cli(node, args)}},
               settle);
  floor_counter(state, node, 4);
}

void BM_Backup(benchmark::State& state) { sram_command(state, false); }
BENCHMARK(BM_Backup)->Arg(0)->Arg(1)->ArgName("node")->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_Restore(benchmark::State& state) { sram_command(state, true); }
BENCHMARK(BM_Restore)->Arg(0)->Arg(1)->ArgName("node")->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_ModuleSave(benchmark::State& state) {
  const int node = int(state.range(0));
  side_by_side(state, {{"dwords", plain(node, false, 4)}, {"save", cli(node, {"save", "BENCH"})}}, [] {
    for (const auto& e : fs::directory_iterator(g_folder))
      if (e.path().stem() == "BENCH") fs::remove(e.path());
    settle();
  });
  floor_counter(state, node, 4);
}
BENCHMARK(BM_ModuleSave)->Arg(0)->Arg(1)->ArgName("node")->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_ModuleLoad(benchmark::State& state) {
  const int node = int(state.range(0));
  side_by_side(state, {{"dwords", plain(node, true, 4)}, {"load", cli(node, {"load", "bench.rom"})}}, settle);
  floor_counter(state, node, 4);
}
BENCHMARK(BM_ModuleLoad)->Arg(0)->Arg(1)->ArgName("node")->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();

// The load file of the 1 MB module (8 F-ROM blocks, not interleaved).
bool make_module_file() {
  const auto head = contract::make_module_header({"BENCH", uint32_t(kBytes), false, 0, "B"});
  std::ofstream out(g_folder / "bench.rom", std::ios::binary);
  out.write(reinterpret_cast<const char*>(head.data()), std::streamsize(head.size()));
  std::vector<uint8_t> data(kBytes);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + (i >> 9));
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  moxel::test::Daemon daemon("link-speed-bench");
  g_daemon = &daemon;
  daemon.configure(
      "[Parameters]\nIoPortAddress0=0x300\nCncType0=1\nNodeName0=Link\nIoPortAddress1=0x310\nCncType1=1\nNodeName1=Fast\n"
      "[Host]\nBoard0=sim\nBoard1=sim\nSocketMode=0600\nStateDir=@STATE@\n"
      "[Simulator]\nUnitTime0=2000\nUnitTime1=0\n"
      "Boards0=0,MAIN,xyz,0x800000,0x100000,0\nBoards1=0,MAIN,xyz,0x800000,0x100000,0\n");
  if (!daemon.start()) {
    std::fprintf(stderr, "link_speed_bench: %s\n", daemon.error().c_str());
    return 1;
  }
  g_folder = daemon.root() / "files";
  fs::create_directories(g_folder);
  if (!make_module_file()) {
    std::fprintf(stderr, "link_speed_bench: cannot write the module file\n");
    return 1;
  }
  // The restores need a set, the saves a module: made once through the fast node.
  for (const std::vector<std::string>& argv :
       {cli(1, {"backup"}), cli(0, {"load", "bench.rom"}), cli(1, {"load", "bench.rom"})}) {
    const auto r = moxel::test::run_program(argv, moxel::test::Stderr::merged, daemon.environment(),
                                            std::chrono::seconds(120));
    if (r.status != 0) {
      std::fprintf(stderr, "link_speed_bench: %s failed (%d): %s\n", argv.back().c_str(), r.status, r.out.c_str());
      return 1;
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
