#include "keyservice/tick_thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace vorkey {
namespace {

std::chrono::nanoseconds monotonic_now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

timespec to_timespec(std::chrono::nanoseconds t) {
  timespec out{};
  out.tv_sec = time_t(t.count() / 1000000000);
  out.tv_nsec = long(t.count() % 1000000000);
  return out;
}

}  // namespace

TickTiming tick_timing() {
  timespec res{};
  long long finest_ms = 1;
  if (clock_getres(CLOCK_MONOTONIC, &res) == 0)
    finest_ms = std::max<long long>(1, res.tv_sec * 1000 + res.tv_nsec / 1000000);
  TickTiming t;
  t.resolution_ms = int(std::min<long long>(std::max<long long>(finest_ms, 8), 1000));
  t.period_ms = std::max(16, t.resolution_ms);
  return t;
}

std::chrono::nanoseconds next_tick_due(std::chrono::nanoseconds start, std::chrono::nanoseconds end,
                                       std::chrono::nanoseconds period) {
  const std::chrono::nanoseconds due = start + period;
  return due > end ? due : end + period;
}

bool TickThread::start(std::chrono::milliseconds period, std::function<void()> tick,
                       bool realtime) {
  stop();
  period_ = period;
  tick_ = std::move(tick);
  realtime_ = realtime;
  stopping_ = false;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void TickThread::stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  thread_.join();
}

void TickThread::run() {
  if (realtime_) {
    sched_param param{};
    param.sched_priority = 1;
    // Once real-time, the thread stays on the CPU it runs on: lorandd then serves its reads on that
    // CPU too, and a tick wakes one CPU instead of two.
    const int cpu = sched_getcpu();
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0 && cpu >= 0) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    }
  }
  timespec due = to_timespec(monotonic_now() + period_);
  for (;;) {
    // A stop is seen at the next deadline, at most one period away.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
      if (stopping_) return;
    }
    if (stopping_) return;
    const std::chrono::nanoseconds start = monotonic_now();
    tick_();
    due = to_timespec(next_tick_due(start, monotonic_now(), period_));
  }
}

bool raise_priority() {
  errno = 0;
  return setpriority(PRIO_PROCESS, 0, -10) == 0;
}

}  // namespace vorkey
