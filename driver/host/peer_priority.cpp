#include "driver/host/peer_priority.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace lorand::host {

RtThread process_rt_thread(pid_t pid) {
  RtThread best;
  if (pid <= 0) return best;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // After the command name in parentheses (which may hold blanks): field 3 onwards; the
    // real-time priority is field 40 and the policy field 41.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    int rt_priority = 0, policy = 0;
    for (int n = 3; n <= 41 && fields >> field; ++n) {
      if (n == 40) rt_priority = std::atoi(field.c_str());
      if (n == 41) policy = std::atoi(field.c_str());
    }
    if ((policy == SCHED_FIFO || policy == SCHED_RR) && rt_priority > best.priority)
      best = {rt_priority, pid_t(std::atoi(it->path().filename().c_str()))};
  }
  return best;
}

int process_rt_priority(pid_t pid) { return process_rt_thread(pid).priority; }

PeerPriority::PeerPriority(pid_t peer, std::chrono::milliseconds interval, Clock::time_point connected)
    : peer_(peer), interval_(interval), connected_(connected) {
  if (pthread_getaffinity_np(pthread_self(), sizeof own_cpus_, &own_cpus_) != 0) CPU_ZERO(&own_cpus_);
  applied_cpus_ = own_cpus_;
}

void PeerPriority::follow(Clock::time_point now) {
  if (now < next_) return;
  const RtThread peer = process_rt_thread(peer_);
  const int wanted = peer.priority;
  // A client usually raises its priority only after it has connected (the keyboard service opens
  // the device, then starts its real-time tick): until it has, it is looked at ten times as often
  // in the connection's first seconds, so its first ticks do not wait behind the load either.
  // Past them a client without a real-time thread is looked at like any other: its threads'
  // files are not read ten times a second for as long as it stays connected.
  const bool eager = !wanted && now - connected_ < kEagerFor;
  next_ = now + (eager ? std::min<std::chrono::milliseconds>(interval_, kEagerInterval) : interval_);
  if (wanted != applied_) {
    sched_param param{};
    param.sched_priority = wanted;
    if (pthread_setschedparam(pthread_self(), wanted ? SCHED_FIFO : SCHED_OTHER, &param) == 0)
      applied_ = wanted;
  }
  // The CPUs: the peer's real-time thread's where it is bound to fewer of them than this thread may
  // use (and shares some), else this thread's own.
  if (CPU_COUNT(&own_cpus_) == 0) return;
  cpu_set_t cpus = own_cpus_;
  cpu_set_t peer_cpus;
  if (peer.tid > 0 && sched_getaffinity(peer.tid, sizeof peer_cpus, &peer_cpus) == 0) {
    cpu_set_t shared;
    CPU_AND(&shared, &peer_cpus, &own_cpus_);
    if (CPU_COUNT(&shared) > 0) cpus = shared;
  }
  if (!CPU_EQUAL(&cpus, &applied_cpus_) && pthread_setaffinity_np(pthread_self(), sizeof cpus, &cpus) == 0)
    applied_cpus_ = cpus;
}

}  // namespace lorand::host
