// What a mailbox call costs the machine while the CNC does not answer: one Call on a node whose
// boot software never takes a request, until its time-out, with the interface's whole-second clock
// running twelve times as fast as the wall, so the 120 s time-out comes after 10 s. The CPU time
// of this process (getrusage) and of lorandd (/proc/PID/stat) over the wait, as a share of one
// core. The waits back off to their longest pause within the first second, so the share is the
// same as over a real 120 s.
//
// Starts its own lorandd in a temporary root; run it as is.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "cnbusclient/cnbus_client.h"
#include "kestrel/cncitf/cnc_itf.h"
#include "testsupport/test_daemon.h"

namespace {

moxel::test::Daemon* g_daemon = nullptr;

double own_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// utime + stime of a process, from /proc/PID/stat (fields 14 and 15, in clock ticks).
double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const size_t close = line.rfind(") ");
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 2));
  std::string word;
  unsigned long long utime = 0, stime = 0;
  for (int field = 3; fields >> word; ++field) {
    if (field == 14) utime = std::stoull(word);
    if (field == 15) {
      stime = std::stoull(word);
      break;
    }
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

void BM_SilentMailboxWait(benchmark::State& state) {
  cnbus::CCnbusClient client;
  if (!client.IsAvailable() || !client.SelectNode(0)) return state.SkipWithError("no node");
  if (g_daemon->cncsim("fault 0 mailbox-silent on").status != 0) return state.SkipWithError("no fault");
  double own = 0, daemon = 0, wall = 0;
  int64_t passes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto clock = [start] {
      return int64_t(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 12);
    };
    kestrel::CCncItf itf(client, [&] { ++passes; }, clock);
    const double own0 = own_cpu_seconds(), daemon0 = process_cpu_seconds(g_daemon->pid());
    try {
      itf.Call(contract::kFnSelectBoard, 0);
      return state.SkipWithError("the silent CNC answered");
    } catch (const kestrel::CItfErr& e) {
      if (e.code() != 2) return state.SkipWithError("not the time-out");
    }
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    own += own_cpu_seconds() - own0;
    daemon += process_cpu_seconds(g_daemon->pid()) - daemon0;
  }
  g_daemon->cncsim("fault 0 mailbox-silent off");
  state.counters["wall_s"] = wall;
  state.counters["cli_cpu_pct"] = 100 * own / wall;
  state.counters["lorandd_cpu_pct"] = 100 * daemon / wall;
  state.counters["both_cpu_pct"] = 100 * (own + daemon) / wall;
  state.counters["polls_per_s"] = double(passes) / wall;
}
BENCHMARK(BM_SilentMailboxWait)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  moxel::test::Daemon daemon("silent-wait-bench");
  daemon.configure(
      "[Parameters]\nIoPortAddress0=0x300\nCncType0=1\nNodeName0=Bench\n"
      "[Host]\nBoard0=sim\nSocketMode=0600\nStateDir=@STATE@\n[Simulator]\nUnitTime0=0\n");
  if (!daemon.start()) {
    std::fprintf(stderr, "silent_wait_bench: %s\n", daemon.error().c_str());
    return 1;
  }
  g_daemon = &daemon;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
