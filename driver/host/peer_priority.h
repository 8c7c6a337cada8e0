#pragma once
// A connection's thread serves its client at the client's real-time priority: a client that runs a
// thread at SCHED_FIFO or SCHED_RR (the keyboard service's tick) must not have its requests wait
// behind the nice-0 work of a loaded machine, or the real-time priority it was given buys nothing.
// Looked at again every second (every 100 ms while the client runs no real-time thread), so a
// client that raises or drops its priority later is followed.
// Only a privileged client can hold a real-time priority, so no client gains one this way.
#include <sys/types.h>

#include <chrono>

namespace lorand::host {

// The highest real-time priority (1-99) of the threads of process `pid`; 0 when none runs at one or
// the process cannot be read.
int process_rt_priority(pid_t pid);

class PeerPriority {
 public:
  explicit PeerPriority(pid_t peer,
                        std::chrono::milliseconds interval = std::chrono::milliseconds(1000))
      : peer_(peer), interval_(interval) {}
  // Called before each request: at most once an interval (a second), sets the calling thread to SCHED_FIFO at
  // the peer's priority, or back to SCHED_OTHER. Quietly nothing where the system refuses.
  void follow();
  int priority() const { return applied_; }

 private:
  pid_t peer_;
  std::chrono::milliseconds interval_;
  int applied_ = 0;
  std::chrono::steady_clock::time_point next_{};
};

}  // namespace lorand::host
