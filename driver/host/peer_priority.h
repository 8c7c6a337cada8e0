#pragma once
// A connection's thread serves its client at the client's real-time priority: a client that runs a
// thread at SCHED_FIFO or SCHED_RR (the keyboard service's tick) must not have its requests wait
// behind the nice-0 work of a loaded machine, or the real-time priority it was given buys nothing.
// Looked at again every second, so a client that raises or drops its priority later is followed;
// every 100 ms in the first seconds of a connection while the client runs no real-time thread
// (a client raises it once it has connected), so its first ticks are served in time too, and a
// client that never runs one costs no more than the others after that.
// Only a privileged client can hold a real-time priority, so no client gains one this way.
// Where the client's real-time thread is bound to some of the CPUs, the serving thread runs on those
// too (within the CPUs lorandd may use): the client's request and lorandd's answer then wake a
// thread on the CPU that is already awake, where a wake-up on the other, idle CPU would cost more
// than the request itself (on a virtual machine, several times more). A client that binds no
// thread is served wherever the scheduler puts it.
#include <sched.h>
#include <sys/types.h>

#include <chrono>

namespace lorand::host {

// The highest real-time priority (1-99) of the threads of process `pid`; 0 when none runs at one or
// the process cannot be read.
int process_rt_priority(pid_t pid);

// The real-time thread of process `pid` with the highest priority: its priority and thread id (0
// and 0 when none).
struct RtThread {
  int priority = 0;
  pid_t tid = 0;
};
RtThread process_rt_thread(pid_t pid);

class PeerPriority {
 public:
  using Clock = std::chrono::steady_clock;
  // How long after the connection a client without a real-time thread is looked at often.
  static constexpr std::chrono::seconds kEagerFor{2};
  static constexpr std::chrono::milliseconds kEagerInterval{100};

  // Made on the serving thread: the CPUs it may use now are those it goes back to.
  explicit PeerPriority(pid_t peer,
                        std::chrono::milliseconds interval = std::chrono::milliseconds(1000),
                        Clock::time_point connected = Clock::now());
  // Called after each request: at most once an interval (a second), sets the calling thread to
  // SCHED_FIFO at the peer's priority, or back to SCHED_OTHER, and onto the CPUs of the peer's
  // real-time thread where that is bound to fewer than the serving thread's own, or back to its
  // own. Quietly nothing where the system refuses. `now` is the time of the call.
  void follow(Clock::time_point now = Clock::now());
  int priority() const { return applied_; }
  // The CPUs the serving thread was last set to run on: its own unless it follows a bound peer.
  const cpu_set_t& cpus() const { return applied_cpus_; }
  // When the next call looks at the peer again.
  Clock::time_point next_look() const { return next_; }

 private:
  pid_t peer_;
  std::chrono::milliseconds interval_;
  Clock::time_point connected_;
  int applied_ = 0;
  cpu_set_t own_cpus_{};
  cpu_set_t applied_cpus_{};
  Clock::time_point next_{};
};

}  // namespace lorand::host
