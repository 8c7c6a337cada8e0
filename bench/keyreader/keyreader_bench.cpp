// Timing of the MDI keyboard service on the shared machine:
//   BM_TickJitter      the tick thread alone: how late each tick starts against its due time, and
//                      the spacing of tick starts, over 10,000 ticks of 16 ms; at normal and at
//                      the service's raised priority (the second run keeps it raised)
//   BM_ReaderTick      one reader tick through lorandd (driver path), per way, with its round trips
//   BM_PressToWord     vorkeyd: from the key bitmap changing in the CNC to the injected word
//   BM_IdleCpu         vorkeyd's CPU while it ticks with no key down
//   BM_IdleFloor       for comparison: a bare 16 ms SCHED_FIFO sleeper, then one that also does
//                      one socket round trip per tick: what each wake-up costs this machine
//   BM_MachineStalls   one spinning SCHED_FIFO thread per CPU: the time the machine itself takes
//                      away (gaps in the thread's run), against which no tick goal can be met
//   BM_TickUnderLoad   the service's tick as vorkeyd runs it (SCHED_FIFO 1, one reader tick through
//                      lorandd on the chain way): spacing of tick starts over 60 s, alone and next
//                      to two CPU hogs (one per core, nice 0)
//   BM_PressToXEvent   vorkey95 under a private Xvfb: from the key press sent to the simulator to
//                      the KeyPress event in an X client, per way
// Starts its own lorandd with a simulated node 0; run it as is.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "keyservice/mdi_key_reader.h"
#include "keyservice/tests/control_memory.h"
#include "keyservice/tests/host_process.h"
#include "keyservice/tick_thread.h"
#include "testsupport/test_daemon.h"

// Xlib last: its macros clash with the headers above.
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using cncsim::MdiKeyboard;
using cncsim::MdiWay;

moxel::test::Daemon* g_daemon = nullptr;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

void report(benchmark::State& state, const std::string& name, const std::vector<double>& v) {
  state.counters[name + "_p50"] = percentile(v, 0.50);
  state.counters[name + "_p99"] = percentile(v, 0.99);
  state.counters[name + "_max"] = percentile(v, 1.0);
}

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Arg 0: ticks; arg 1: 0 normal priority, 1 the process's priority raised (nice -10), 2 the tick
// thread at real-time priority (SCHED_FIFO 1); 1 and 2 need root.
void BM_TickJitter(benchmark::State& state) {
  const int ticks = int(state.range(0));
  if (state.range(1) == 1 && !vorkey::raise_priority()) {
    state.SkipWithError("the priority cannot be raised here");
    return;
  }
  for (auto _ : state) {
    std::vector<Clock::time_point> starts, ends;
    starts.reserve(ticks);
    ends.reserve(ticks);
    std::atomic<bool> done{false};
    vorkey::TickThread thread;
    thread.start(
        16ms,
        [&] {
          starts.push_back(Clock::now());
          if (int(starts.size()) >= ticks) done = true;
          ends.push_back(Clock::now());
        },
        state.range(1) == 2);
    while (!done) std::this_thread::sleep_for(50ms);
    thread.stop();
    std::vector<double> late, spacing;
    for (size_t i = 1; i < std::min(starts.size(), ends.size()); ++i) {
      const auto due = vorkey::next_tick_due(starts[i - 1].time_since_epoch(),
                                             ends[i - 1].time_since_epoch(), 16ms);
      late.push_back(us(starts[i] - Clock::time_point(due)));
      spacing.push_back(us(starts[i] - starts[i - 1]));
    }
    report(state, "late_us", late);
    report(state, "spacing_us", spacing);
  }
}
BENCHMARK(BM_TickJitter)->Args({10000, 0})->Args({10000, 2})->Args({10000, 1})->Iterations(1)
    ->Unit(benchmark::kSecond)->UseRealTime();

// Lays out `way` in node 0 and lets the reader do the handshake.
std::unique_ptr<vorkey::CMdiKeyReader> ready_reader(MdiWay way) {
  vorkey::test::ControlMemory memory(*g_daemon, 0);
  MdiKeyboard keyboard(way);
  keyboard.start(memory);
  auto reader = std::make_unique<vorkey::CMdiKeyReader>(
      vorkey::open_driver_bus(g_daemon->socket_path().string(), nullptr));
  reader->Read();
  return reader;
}

void BM_ReaderTick(benchmark::State& state) {
  const MdiWay way = MdiWay(state.range(0));
  auto reader = ready_reader(way);
  state.SetLabel(cncsim::mdi_way_name(way));
  const uint64_t before = reader->bus().transactions();
  int failed = 0;
  for (auto _ : state) failed += reader->Read() == 1 ? 0 : 1;
  state.counters["round_trips"] =
      double(reader->bus().transactions() - before) / double(state.iterations());
  state.counters["failed"] = failed;
}
BENCHMARK(BM_ReaderTick)->Arg(int(MdiWay::kChain))->Arg(int(MdiWay::kBlock))
    ->Unit(benchmark::kMicrosecond)->UseRealTime();

// One command on the simulator's control socket, in this process (no cncsim process per poke);
// the answer in *reply when given.
bool control(const std::string& line, std::string* reply_text = nullptr) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, g_daemon->control_socket_path().c_str(), sizeof addr.sun_path - 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  const std::string text = line + "\n";
  ok = ok && send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
  shutdown(fd, SHUT_WR);
  char reply[256];
  ssize_t n = ok ? read(fd, reply, sizeof reply) : -1;
  close(fd);
  if (reply_text) reply_text->assign(reply, size_t(std::max<ssize_t>(n, 0)));
  return n >= 2 && reply[0] == 'O' && reply[1] == 'K';
}

// vorkeyd recording its words, with the chain way laid out and the handshake done.
struct Service {
  Service() {
    moxel::test::run_program({VORKEYD_PROGRAM, "-RegServer"}, moxel::test::Stderr::merged,
                             g_daemon->environment(), 30s);
    vorkey::test::ControlMemory memory(*g_daemon, 0);
    keyboard.start(memory);
    host = std::make_unique<vorkey::test::HostProcess>(
        std::vector<std::string>{VORKEYD_PROGRAM, "--dry-run"}, g_daemon->environment(),
        g_daemon->root(), "bench-vorkeyd");
    const auto deadline = Clock::now() + 20s;
    while (!keyboard.handshake_done() && Clock::now() < deadline) {
      keyboard.serve(memory);
      std::this_thread::sleep_for(20ms);
    }
    // Where the chain's key bytes lie: R + 8.
    key_bytes = 0x20C00000 + MdiKeyboard::kDescriptor + 0x200 + 8;
  }
  MdiKeyboard keyboard{MdiWay::kChain};
  std::unique_ptr<vorkey::test::HostProcess> host;
  uint32_t key_bytes = 0;
};

std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%x", v);
  return b;
}

// The words vorkeyd --dry-run printed since the last call: only what was added to its output file
// is read (the whole file, read and parsed again every 200 µs, costs the machine more as the run
// goes on).
class WordTail {
 public:
  explicit WordTail(std::filesystem::path file) : file_(std::move(file)) {}
  std::vector<uint32_t> next() {
    std::ifstream in(file_, std::ios::binary);
    in.seekg(std::streamoff(offset_));
    std::string added((std::istreambuf_iterator<char>(in)), {});
    // Only whole lines; a line still being written is read next time.
    const size_t end = added.rfind('\n');
    if (end == std::string::npos) return {};
    added.resize(end + 1);
    offset_ += added.size();
    return vorkey::test::recorded_words(added);
  }

 private:
  std::filesystem::path file_;
  size_t offset_ = 0;
};

// Presses keys 0 and 1 in turn (bits 0 and 1 of key byte 0), each let go once its make word came.
// The CNC keeps no key buffer and the service reads the bitmap once a tick, so a key let go and
// pressed again within one tick is never seen to go up: pressing the same key each time would, at
// the next press, wait for a repeat of the key still taken as held instead of its new make word.
// With two keys each press is a change the next read sees, whether it also saw the release or not.
void BM_PressToWord(benchmark::State& state) {
  Service service;
  WordTail words(g_daemon->root() / "bench-vorkeyd.out");
  std::vector<double> latency;
  // The first make word (break bit clear) printed from now on.
  auto wait_make = [&] {
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      for (uint32_t word : words.next())
        if (!(word & 0x10000)) return true;
      std::this_thread::sleep_for(200us);
    }
    return false;
  };
  words.next();
  for (auto _ : state) {
    const int key = int(latency.size() % 2);
    control("poke 0 " + hex(service.key_bytes) + (key == 0 ? " 01" : " 02"));
    const auto t0 = Clock::now();
    if (!wait_make()) {
      state.SkipWithError("no word");
      break;
    }
    latency.push_back(us(Clock::now() - t0) / 1000.0);
    control("poke 0 " + hex(service.key_bytes) + " 00");
    std::this_thread::sleep_for(std::chrono::milliseconds(7 + latency.size() % 11));
    words.next();  // the break words of the stroke
  }
  report(state, "ms", latency);
  service.host->stop();
}
BENCHMARK(BM_PressToWord)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

double load_average() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  return load;
}

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const size_t close = text.rfind(')');
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoul(f);
    if (i == 15) stime = std::stoul(f);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

void BM_IdleCpu(benchmark::State& state) {
  Service service;
  for (auto _ : state) {
    const pid_t pid = service.host->pid();
    const double c0 = cpu_seconds(pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(state.range(0)));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["cpu_percent"] = 100.0 * (cpu_seconds(pid) - c0) / wall;
  }
  service.host->stop();
}
BENCHMARK(BM_IdleCpu)->Arg(30)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// CPU of a thread of this process, precise (the scheduler's own run time of the thread).
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// What an idle tick costs this machine at the least: a thread at SCHED_FIFO 1 that sleeps to a
// deadline every 16 ms and does nothing else, or the same with one round trip of 40 bytes per tick
// to an echo process over a socket (vorkeyd's idle tick is one such round trip to lorandd). Each
// wake-up has a kernel cost of its own, large on a virtual machine, and larger the idler the
// machine; a wake-up of another, idle CPU costs most. With `one_cpu` the tick thread and the echo
// process keep to the CPU the thread starts on, as the key service's tick and lorandd's thread
// serving it do. CPU of the ticking thread and of the echo process, % of one CPU over `seconds`.
struct FloorCpu {
  double tick = 0, echo = 0;
};
std::optional<FloorCpu> idle_floor(int seconds, bool round_trip, bool one_cpu = false) {
  cpu_set_t here;
  CPU_ZERO(&here);
  CPU_SET(std::max(sched_getcpu(), 0), &here);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
  const pid_t echo = fork();
  if (echo == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (one_cpu) sched_setaffinity(0, sizeof here, &here);
    close(pair[0]);
    char buffer[256];
    for (ssize_t n; (n = recv(pair[1], buffer, sizeof buffer, 0)) > 0;) send(pair[1], buffer, size_t(n), 0);
    _exit(0);
  }
  close(pair[1]);
  auto echo_cpu = [echo] {
    clockid_t clock;
    timespec t{};
    if (clock_getcpuclockid(echo, &clock) != 0 || clock_gettime(clock, &t) != 0) return 0.0;
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
  };
  FloorCpu cpu;
  const double e0 = echo_cpu();
  std::thread ticks([&] {
    sched_param param{};
    param.sched_priority = 1;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (one_cpu) pthread_setaffinity_np(pthread_self(), sizeof here, &here);
    const double c0 = thread_cpu_seconds();
    timespec due{};
    clock_gettime(CLOCK_MONOTONIC, &due);
    for (long i = 0; i < seconds * 1000L / 16; ++i) {
      due.tv_nsec += 16'000'000;
      if (due.tv_nsec >= 1'000'000'000) {
        due.tv_nsec -= 1'000'000'000;
        due.tv_sec += 1;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
      if (round_trip) {
        char buffer[64] = {};
        send(pair[0], buffer, 40, 0);
        recv(pair[0], buffer, sizeof buffer, 0);
      }
    }
    cpu.tick = 100.0 * (thread_cpu_seconds() - c0) / double(seconds);
  });
  ticks.join();
  cpu.echo = 100.0 * (echo_cpu() - e0) / double(seconds);
  close(pair[0]);  // the echo process reads the end and leaves
  waitpid(echo, nullptr, 0);
  return cpu;
}

// The floor next to BM_IdleCpu: the bare tick, then the tick with its round trip. Arg 0: seconds of
// each of the two runs.
void BM_IdleFloor(benchmark::State& state) {
  for (auto _ : state) {
    const auto sleep_only = idle_floor(int(state.range(0)), false);
    const auto round_trip = idle_floor(int(state.range(0)), true);
    if (!sleep_only || !round_trip) return state.SkipWithError("no socket pair");
    state.counters["sleep_cpu_percent"] = sleep_only->tick;
    state.counters["round_trip_cpu_percent"] = round_trip->tick;
    state.counters["round_trip_echo_cpu_percent"] = round_trip->echo;
    state.counters["load_average"] = load_average();
  }
}
BENCHMARK(BM_IdleFloor)->Arg(15)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The total of one column of the "cpu" line of /proc/stat (USER_HZ ticks); `column` 8 is steal, the
// time the hypervisor says it ran something else while this machine's CPUs wanted to run.
double proc_stat_cpu(int column) {
  std::ifstream in("/proc/stat");
  std::string label;
  double value = 0;
  in >> label;
  for (int i = 1; i <= column && in >> value; ++i) {
  }
  return value;
}

// The run-queue wait of the calling thread so far, in ns (/proc/thread-self/schedstat, second
// field): time the system's own scheduler gave its CPU to something else.
double run_delay_ns() {
  std::ifstream in("/proc/thread-self/schedstat");
  double run = 0, delay = 0;
  in >> run >> delay;
  return delay;
}

// How much time this machine itself takes away from a thread that wants to run: one thread per CPU,
// pinned to it at SCHED_FIFO 1, reads the monotonic clock in a loop for N seconds; a gap of more
// than 1 ms between two reads is time the thread did not run. Counters: the share of time lost in
// such gaps, the gaps over one tick (16 ms), the longest; the same for the part of each gap in
// which the system's scheduler had the thread on its CPU (not waiting in its run queue), which only
// the hypervisor or interrupts take (the rest is the share the scheduler keeps for ordinary work
// while real-time threads spin on every CPU, which a tick that sleeps between reads never meets);
// and the steal time the hypervisor reported meanwhile. No tick can keep to 16 ms where the machine
// itself takes whole ticks away. Arg 0: seconds.
struct Stalls {
  double lost_ms = 0, lost_running_ms = 0, longest_ms = 0, longest_running_ms = 0;
  int over_tick = 0, over_tick_running = 0;
  bool realtime = true;
};

void BM_MachineStalls(benchmark::State& state) {
  const int cpus = std::max(1, int(sysconf(_SC_NPROCESSORS_ONLN)));
  const auto seconds = std::chrono::seconds(state.range(0));
  for (auto _ : state) {
    std::vector<Stalls> stalls(size_t(cpus), Stalls{});
    std::vector<std::thread> threads;
    const double steal0 = proc_stat_cpu(8);
    const auto start = Clock::now();
    for (int cpu = 0; cpu < cpus; ++cpu) {
      threads.emplace_back([&stalls, cpu, end = start + seconds] {
        Stalls& s = stalls[size_t(cpu)];
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
        sched_param param{};
        param.sched_priority = 1;
        s.realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
        double waited_before = run_delay_ns();
        for (auto last = Clock::now(); last < end;) {
          const auto now = Clock::now();
          const double gap = us(now - last) / 1000;
          last = now;
          if (gap <= 1.0) continue;
          const double waited = run_delay_ns();
          const double queued = std::min(gap, (waited - waited_before) / 1e6);
          waited_before = waited;
          const double running = gap - std::max(0.0, queued);
          s.lost_ms += gap;
          s.lost_running_ms += running;
          s.longest_ms = std::max(s.longest_ms, gap);
          s.longest_running_ms = std::max(s.longest_running_ms, running);
          s.over_tick += gap > 16.0;
          s.over_tick_running += running > 16.0;
          last = Clock::now();  // the schedstat read is not a gap of the machine's
        }
      });
    }
    for (std::thread& t : threads) t.join();
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    Stalls all;
    for (const Stalls& s : stalls) {
      all.lost_ms += s.lost_ms;
      all.lost_running_ms += s.lost_running_ms;
      all.longest_ms = std::max(all.longest_ms, s.longest_ms);
      all.longest_running_ms = std::max(all.longest_running_ms, s.longest_running_ms);
      all.over_tick += s.over_tick;
      all.over_tick_running += s.over_tick_running;
      all.realtime = all.realtime && s.realtime;
    }
    if (!all.realtime) {
      state.SkipWithError("SCHED_FIFO refused (needs root or CAP_SYS_NICE)");
      return;
    }
    state.counters["lost_percent"] = 100.0 * all.lost_ms / (wall * cpus);
    state.counters["lost_running_percent"] = 100.0 * all.lost_running_ms / (wall * cpus);
    state.counters["gaps_over_16ms"] = all.over_tick;
    state.counters["longest_ms"] = all.longest_ms;
    state.counters["gaps_over_16ms_running"] = all.over_tick_running;
    state.counters["longest_running_ms"] = all.longest_running_ms;
    // USER_HZ ticks (1/100 s) of steal over the CPUs' time.
    state.counters["steal_percent"] =
        100.0 * (proc_stat_cpu(8) - steal0) * (1000.0 / double(sysconf(_SC_CLK_TCK))) / (wall * cpus);
    state.counters["load_average"] = load_average();
  }
}
BENCHMARK(BM_MachineStalls)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Two processes that spin on a CPU each until killed.
struct Hogs {
  explicit Hogs(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (volatile unsigned long n = 0;; n = n + 1) {
        }
      }
      if (pid > 0) pids.push_back(pid);
    }
  }
  ~Hogs() {
    for (pid_t pid : pids) kill(pid, SIGKILL);
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  }
  std::vector<pid_t> pids;
};

// The load, the time between tick starts and the number of ticks of a tick run.
void report_ticks(benchmark::State& state, const std::vector<Clock::time_point>& starts) {
  state.counters["load_average"] = load_average();
  std::vector<double> spacing;
  for (size_t i = 1; i < starts.size(); ++i) spacing.push_back(us(starts[i] - starts[i - 1]) / 1000);
  report(state, "interval_ms", spacing);
  state.counters["ticks"] = double(starts.size());
}

// Arg 0: CPU hogs beside the ticks; arg 1: seconds.
void BM_TickUnderLoad(benchmark::State& state) {
  auto reader = ready_reader(MdiWay::kChain);
  for (auto _ : state) {
    Hogs hogs(int(state.range(0)));
    std::vector<Clock::time_point> starts;
    std::vector<double> reads;
    starts.reserve(size_t(state.range(1)) * 70);
    reads.reserve(size_t(state.range(1)) * 70);
    int failed = 0;
    vorkey::TickThread thread;
    thread.start(
        16ms,
        [&] {
          const auto start = Clock::now();
          starts.push_back(start);
          failed += reader->Read() == 1 ? 0 : 1;
          reads.push_back(us(Clock::now() - start) / 1000);
        },
        true);
    std::this_thread::sleep_for(std::chrono::seconds(state.range(1)));
    thread.stop();
    report_ticks(state, starts);
    report(state, "read_ms", reads);  // the reader's round trip through lorandd within the tick
    state.counters["failed"] = failed;
  }
}
// Registered in main: the seconds come from --load_seconds.

// The same real-time tick with nothing in it (no read, no lorandd): how late this machine wakes a
// SCHED_FIFO thread on its own. The tick's goal cannot be met where this alone misses it.
// Arg 0: CPU hogs beside the ticks; arg 1: seconds.
void BM_BareTick(benchmark::State& state) {
  for (auto _ : state) {
    Hogs hogs(int(state.range(0)));
    std::vector<Clock::time_point> starts;
    starts.reserve(size_t(state.range(1)) * 70);
    vorkey::TickThread thread;
    thread.start(16ms, [&] { starts.push_back(Clock::now()); }, true);
    std::this_thread::sleep_for(std::chrono::seconds(state.range(1)));
    thread.stop();
    report_ticks(state, starts);
  }
}

// The words a host with --dry-run prints, each stamped when it appeared in its output file: a
// thread at SCHED_FIFO 2 (above the host's tick) blocks on inotify for the file and reads what
// was added, so the stamp is the write's time, not when a busy machine lets a polling thread run.
class WordWatch {
 public:
  struct Word {
    Clock::time_point at;
    uint32_t word;
  };
  explicit WordWatch(const std::filesystem::path& file) : tail_(file) {
    fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ >= 0) inotify_add_watch(fd_, file.c_str(), IN_MODIFY);
    thread_ = std::thread([this] { run(); });
  }
  ~WordWatch() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  // The words seen since the last call.
  std::vector<Word> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(words_, {});
  }
  // Waits up to `bound` for a make word (break bit clear); its stamp, or nothing.
  std::optional<Clock::time_point> next_make(Clock::duration bound) {
    std::unique_lock lock(mutex_);
    std::optional<Clock::time_point> at;
    seen_.wait_for(lock, bound, [&] {
      for (size_t i = 0; i < words_.size() && !at; ++i)
        if (!(words_[i].word & 0x10000)) at = words_[i].at;
      return at.has_value();
    });
    words_.clear();
    return at;
  }

 private:
  void run() {
    sched_param param{};
    param.sched_priority = 2;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    char events[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        while (read(fd_, events, sizeof events) > 0) {
        }
      }
      const auto now = Clock::now();
      std::vector<uint32_t> added = tail_.next();
      if (added.empty()) continue;
      std::lock_guard lock(mutex_);
      for (uint32_t w : added) words_.push_back({now, w});
      seen_.notify_all();
    }
  }
  WordTail tail_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable seen_;
  std::vector<Word> words_;
  std::thread thread_;
};

// Key byte to make word beside the bare tick, in one run: vorkeyd as in BM_PressToWord, and in
// this process the real-time tick with nothing in it (BM_BareTick) for the same time, so both see
// the same machine. The word's time is stamped as it is written (WordWatch); the press is timed
// from the simulator's answer that the byte is in memory. Each press is also handed to the bare
// tick at the same moment, which notes when its next tick sees it: the same wait for a tick at a
// random moment, on the same machine at the same instant, with nothing else in the way. A stall
// of the machine (a virtual machine's CPU taken away by its host) delays a press whenever it falls
// anywhere in the press's wait but stretches only the one tick interval it falls in, so the
// intervals' p99 is no floor for the presses' p99; the bare press meets the stalls of its own
// thread's CPU, the service's press those of every thread it passes (tick, lorandd, the stamp).
// The goal is the press's p99 less the bare press's. Arg 0: CPU hogs beside; arg 1: presses.
void BM_PressToWordBesideBareTick(benchmark::State& state) {
  Service service;
  WordWatch words(g_daemon->root() / "bench-vorkeyd.out");
  std::vector<double> latency, bare_latency;
  latency.reserve(size_t(state.range(1)));
  bare_latency.reserve(size_t(state.range(1)));
  std::vector<Clock::time_point> starts;
  starts.reserve(size_t(state.range(1)) * 4);
  // The time of the press the bare tick has not seen yet (since the clock's epoch), or 0.
  std::atomic<int64_t> bare_press{0};
  Hogs hogs(int(state.range(0)));
  vorkey::TickThread bare;
  bare.start(
      16ms,
      [&] {
        const auto now = Clock::now();
        starts.push_back(now);
        if (const int64_t at = bare_press.exchange(0); at != 0)
          bare_latency.push_back(us(now - Clock::time_point(Clock::duration(at))) / 1000.0);
      },
      true);
  for (auto _ : state) {
    for (int k = 0; k < state.range(1); ++k) {
      const int key = k % 2;
      words.take();
      control("poke 0 " + hex(service.key_bytes) + (key == 0 ? " 01" : " 02"));
      const auto t0 = Clock::now();
      bare_press.store(t0.time_since_epoch().count());
      const std::optional<Clock::time_point> at = words.next_make(5s);
      if (!at) {
        state.SkipWithError("no word");
        break;
      }
      latency.push_back(us(*at - t0) / 1000.0);
      control("poke 0 " + hex(service.key_bytes) + " 00");
      // Apart by more than a tick, and not in step with the ticks.
      std::this_thread::sleep_for(std::chrono::milliseconds(23 + k % 11));
    }
  }
  bare.stop();
  report_ticks(state, starts);
  report(state, "ms", latency);
  report(state, "bare_ms", bare_latency);
  state.counters["beyond_bare_p99_ms"] = state.counters["ms_p99"] - state.counters["bare_ms_p99"];
  service.host->stop();
}

// A held key's repeats through vorkeyd at DelayTime 250 and RepeatRate arg 0: the first repeat
// after the make word, and the rate over the repeats of arg 1 seconds (the count of repeats less
// one over the time from the first to the last), each stamped as written (WordWatch).
void BM_RepeatRate(benchmark::State& state) {
  const int rate = int(state.range(0));
  std::ofstream(g_daemon->root() / "etc" / "vorkey.conf")
      << "[VORKEY]\nOneTouchShift=0\nDelayTime=250\nRepeatRate=" << rate << "\n";
  {
    Service service;
    WordWatch words(g_daemon->root() / "bench-vorkeyd.out");
    for (auto _ : state) {
      words.take();
      control("poke 0 " + hex(service.key_bytes) + " 01");
      std::this_thread::sleep_for(std::chrono::seconds(state.range(1)));
      control("poke 0 " + hex(service.key_bytes) + " 00");
      std::this_thread::sleep_for(100ms);
      std::vector<Clock::time_point> makes;
      for (const WordWatch::Word& w : words.take())
        if (!(w.word & 0x10000)) makes.push_back(w.at);
      if (makes.size() < 3) {
        state.SkipWithError("too few repeats");
        break;
      }
      state.counters["first_repeat_ms"] = us(makes[1] - makes[0]) / 1000;
      state.counters["repeats"] = double(makes.size() - 1);
      state.counters["rate_per_s"] = double(makes.size() - 2) / (us(makes.back() - makes[1]) / 1e6);
      state.counters["rate_error_percent"] = 100.0 * (state.counters["rate_per_s"] - rate) / rate;
    }
    service.host->stop();
  }
  std::filesystem::remove(g_daemon->root() / "etc" / "vorkey.conf");
}

// CPU of the key service and of lorandd together while nothing is pressed, over arg 1 seconds:
// arg 0 = 0 vorkeyd (driver path), 1 vorkey95 (direct path) in an X session of its own (Xvfb).
// Beside it, measured just before for as long, the floor: the bare tick with one round trip a tick
// to an echo process, its thread's CPU and the echo's together, on one CPU and on two.
void BM_IdleHostCpu(benchmark::State& state) {
  const bool x = state.range(0) == 1;
  state.SetLabel(x ? "vorkey95" : "vorkeyd");
  // The floor first, on the machine as idle as it will be for the key service: the bare tick with
  // one round trip to an echo process, both sides' CPU, both on one CPU (as the service and lorandd
  // run) and, for comparison, where the scheduler puts them.
  const auto floor = idle_floor(int(state.range(1)), true, true);
  const auto spread_floor = idle_floor(int(state.range(1)), true);
  if (!floor || !spread_floor) return state.SkipWithError("no socket pair");
  state.counters["floor_cpu_percent"] = floor->tick + floor->echo;
  state.counters["two_cpu_floor_percent"] = spread_floor->tick + spread_floor->echo;
  vorkey::test::ControlMemory memory(*g_daemon, 0);
  MdiKeyboard keyboard(MdiWay::kChain);
  keyboard.start(memory);
  auto env = g_daemon->environment();
  std::unique_ptr<vorkey::test::HostProcess> xvfb;
  if (x) {
    const std::string display_name = ":" + std::to_string(900 + (getpid() + 45) % 90);
    xvfb = std::make_unique<vorkey::test::HostProcess>(
        std::vector<std::string>{"/usr/bin/Xvfb", display_name, "-nolisten", "tcp"}, env, g_daemon->root(), "idle-xvfb");
    Display* display = nullptr;
    for (auto deadline = Clock::now() + 20s; !display && Clock::now() < deadline; std::this_thread::sleep_for(50ms))
      display = XOpenDisplay(display_name.c_str());
    if (!display) return state.SkipWithError("no Xvfb");
    XCloseDisplay(display);
    env.push_back("DISPLAY=" + display_name);
  } else {
    moxel::test::run_program({VORKEYD_PROGRAM, "-RegServer"}, moxel::test::Stderr::merged, env, 30s);
  }
  // vorkeyd records its words (no uinput needed; with no key down it types nothing either way),
  // vorkey95 types into the X session as it does at a desk.
  vorkey::test::HostProcess host(x ? std::vector<std::string>{VORKEY95_PROGRAM}
                                   : std::vector<std::string>{VORKEYD_PROGRAM, "--dry-run"},
                                 env, g_daemon->root(), "idle-host");
  for (auto deadline = Clock::now() + 20s; !keyboard.handshake_done() && Clock::now() < deadline;
       std::this_thread::sleep_for(20ms))
    keyboard.serve(memory);
  if (!keyboard.handshake_done()) return state.SkipWithError(("no handshake: " + host.output()).c_str());
  std::this_thread::sleep_for(1s);  // past the start's reads
  for (auto _ : state) {
    const double h0 = cpu_seconds(host.pid()), l0 = cpu_seconds(g_daemon->pid());
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(state.range(1)));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["host_cpu_percent"] = 100.0 * (cpu_seconds(host.pid()) - h0) / wall;
    state.counters["lorandd_cpu_percent"] = 100.0 * (cpu_seconds(g_daemon->pid()) - l0) / wall;
    state.counters["both_cpu_percent"] = state.counters["host_cpu_percent"] + state.counters["lorandd_cpu_percent"];
    state.counters["beyond_floor_percent"] = state.counters["both_cpu_percent"] - state.counters["floor_cpu_percent"];
    state.counters["load_average"] = load_average();
  }
  host.stop();
}

// Arg 0: the way (MdiWay); presses per run: the iterations.
void BM_PressToXEvent(benchmark::State& state) {
  const MdiWay way = MdiWay(state.range(0));
  state.SetLabel(cncsim::mdi_way_name(way));
  moxel::test::Daemon daemon("keyservice-bench-x");
  daemon.configure(std::string("[Parameters]\nIoPortAddress0=0x300\nCncType0=1\nNodeName0=Bench\n"
                               "[Host]\nBoard0=sim\nSocketMode=0600\nStateDir=@STATE@\n"
                               "[Simulator]\nUnitTime0=0\nBootMode0=running\nMdiWay0=") +
                   cncsim::mdi_way_name(way) + "\n");
  if (!daemon.start()) {
    state.SkipWithError("no daemon");
    return;
  }
  std::ofstream(daemon.root() / "etc" / "vorkey.conf") << "[VORKEY]\nDelayTime=1000\n";
  const std::string display_name = ":" + std::to_string(900 + getpid() % 90);
  vorkey::test::HostProcess xvfb({"/usr/bin/Xvfb", display_name, "-nolisten", "tcp"},
                                 daemon.environment(), daemon.root(), "xvfb");
  Display* display = nullptr;
  for (auto deadline = Clock::now() + 20s; !display && Clock::now() < deadline;
       std::this_thread::sleep_for(50ms))
    display = XOpenDisplay(display_name.c_str());
  if (!display) {
    state.SkipWithError("no Xvfb");
    return;
  }
  const Window window =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 100, 100, 0, 0, 0);
  XSelectInput(display, window, KeyPressMask | StructureNotifyMask);
  XMapWindow(display, window);
  for (XEvent e;;) {
    XNextEvent(display, &e);
    if (e.type == MapNotify) break;
  }
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);
  auto env = daemon.environment();
  env.push_back("DISPLAY=" + display_name);
  {
    vorkey::test::HostProcess host({VORKEY95_PROGRAM}, env, daemon.root(), "bench-vorkey95");
    bool ready = false;
    for (auto deadline = Clock::now() + 20s; !ready && Clock::now() < deadline;
         std::this_thread::sleep_for(50ms))
      ready = daemon.cncsim("status 0").out.find("mdi-handshake done") != std::string::npos;
    if (!ready) {
      state.SkipWithError("no handshake");
    } else {
      std::vector<double> latency;
      auto control_here = [&](const std::string& line, std::string* reply = nullptr) {
        moxel::test::Daemon* saved = g_daemon;
        g_daemon = &daemon;
        const bool ok = control(line, reply);
        g_daemon = saved;
        return ok;
      };
      // Keys 1 and 2 in turn: a key let go and pressed again before the next read is never seen
      // to go up (the CNC keeps no key buffer), and its next KeyPress would be the service's
      // repeat a second later; a press of the other key is a change whatever the read saw.
      for (auto _ : state) {
        const std::string key = latency.size() % 2 ? "2" : "1";
        const auto t0 = Clock::now();
        control_here("key 0 press " + key);
        bool seen = false;
        for (auto deadline = t0 + 5s; !seen && Clock::now() < deadline;) {
          while (XPending(display)) {
            XEvent e;
            XNextEvent(display, &e);
            if (e.type == KeyPress) seen = true;
          }
          if (!seen) std::this_thread::sleep_for(100us);
        }
        if (!seen) {
          state.SkipWithError("no key press event");
          break;
        }
        latency.push_back(us(Clock::now() - t0) / 1000);
        control_here("key 0 release " + key);
        // The release must be read before the next press (the mailbox way asks key by key).
        std::string unread;
        for (auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
          control_here("key 0 unread", &unread);
          if (unread.find("yes") == std::string::npos) break;
          std::this_thread::sleep_for(2ms);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + latency.size() % 17));
      }
      report(state, "ms", latency);
      state.counters["load_average"] = load_average();
    }
    host.stop();
  }
  XCloseDisplay(display);
}
// Registered in main: the presses per way come from --presses.

}  // namespace

// Takes "--NAME=N" out of the command line; `fallback` when it is not there.
int take_flag(int& argc, char** argv, const char* name, int fallback) {
  const std::string prefix = std::string("--") + name + "=";
  int value = fallback;
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0)
      value = std::max(1, std::atoi(argv[i] + prefix.size()));
    else
      argv[out++] = argv[i];
  }
  argc = out;
  return value;
}

int main(int argc, char** argv) {
  // --load_seconds=N: each BM_TickUnderLoad run (60 s, as the goal says); --presses=N: the presses
  // of each BM_PressToXEvent way (100). Shorter values only to check that everything runs.
  const int load_seconds = take_flag(argc, argv, "load_seconds", 60);
  const int presses = take_flag(argc, argv, "presses", 100);
  benchmark::RegisterBenchmark("BM_TickUnderLoad", BM_TickUnderLoad)
      ->Args({0, load_seconds})->Args({2, load_seconds})->Iterations(1)
      ->Unit(benchmark::kSecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_BareTick", BM_BareTick)
      ->Args({0, load_seconds})->Args({2, load_seconds})->Iterations(1)
      ->Unit(benchmark::kSecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_PressToWordBesideBareTick", BM_PressToWordBesideBareTick)
      ->Args({0, presses * 2})->Args({2, presses * 2})->Iterations(1)
      ->Unit(benchmark::kSecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_RepeatRate", BM_RepeatRate)
      ->Args({10, 5})->Args({20, 5})->Args({30, 5})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_IdleHostCpu", BM_IdleHostCpu)
      ->Args({0, load_seconds / 2})->Args({1, load_seconds / 2})->Iterations(1)
      ->Unit(benchmark::kSecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_PressToXEvent", BM_PressToXEvent)
      ->Arg(int(MdiWay::kChain))->Arg(int(MdiWay::kBlock))->Arg(int(MdiWay::kMailbox))
      ->Iterations(presses)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  moxel::test::Daemon daemon("keyservice-bench");
  g_daemon = &daemon;
  daemon.configure(
      "[Parameters]\nIoPortAddress0=0x300\nCncType0=1\nNodeName0=Bench\n"
      "[Host]\nBoard0=sim\nSocketMode=0600\nStateDir=@STATE@\n[Simulator]\nUnitTime0=0\n");
  if (!daemon.start()) {
    std::fprintf(stderr, "keyreader_bench: %s\n", daemon.error().c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
