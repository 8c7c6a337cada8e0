// The machine's own stalls, for the soak: a bare tick of the key service's kind (the same timer
// thread, 16 ms, real-time where allowed) that does nothing but note when it ran. Every gap between
// two ticks longer than a period and a half is printed as "FROM_NS TO_NS" (monotonic clock, ns) and
// flushed at once, so the soak can tell a key the key service could have read (a stretch of the key's
// hold in which a tick like its own ran freely) from one held only while no such tick could run.
// Runs until SIGTERM or SIGINT.
//   soak_stall_watch FILE
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <ctime>

#include <chrono>

#include "keyservice/tick_thread.h"

namespace {

long long now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: soak_stall_watch FILE\n", stderr);
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // taken by sigwait below, not by the tick thread

  const auto period = std::chrono::milliseconds(vorkey::tick_timing().period_ms);
  const long long limit = std::chrono::nanoseconds(period).count() * 3 / 2;
  long long last = now_ns();
  bool failed = false;
  vorkey::TickThread ticks;
  if (!ticks.start(period, [&] {
        const long long now = now_ns();
        if (now - last > limit && !failed)
          failed = std::fprintf(out, "%lld %lld\n", last, now) < 0 || std::fflush(out) != 0;
        last = now;
      }, /*realtime=*/true)) {
    std::fputs("soak_stall_watch: no timer thread\n", stderr);
    return 1;
  }
  int signal = 0;
  sigwait(&signals, &signal);
  ticks.stop();
  if (failed || std::fclose(out) != 0) {
    std::fprintf(stderr, "soak_stall_watch: could not write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
