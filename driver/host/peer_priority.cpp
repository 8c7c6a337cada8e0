#include "driver/host/peer_priority.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace lorand::host {

int process_rt_priority(pid_t pid) {
  if (pid <= 0) return 0;
  std::error_code ec;
  int best = 0;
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
    if ((policy == SCHED_FIFO || policy == SCHED_RR) && rt_priority > best) best = rt_priority;
  }
  return best;
}

void PeerPriority::follow(Clock::time_point now) {
  if (now < next_) return;
  const int wanted = process_rt_priority(peer_);
  // A client usually raises its priority only after it has connected (the keyboard service opens
  // the device, then starts its real-time tick): until it has, it is looked at ten times as often
  // in the connection's first seconds, so its first ticks do not wait behind the load either.
  // Past them a client without a real-time thread is looked at like any other: its threads'
  // files are not read ten times a second for as long as it stays connected.
  const bool eager = !wanted && now - connected_ < kEagerFor;
  next_ = now + (eager ? std::min<std::chrono::milliseconds>(interval_, kEagerInterval) : interval_);
  if (wanted == applied_) return;
  sched_param param{};
  param.sched_priority = wanted;
  if (pthread_setschedparam(pthread_self(), wanted ? SCHED_FIFO : SCHED_OTHER, &param) == 0)
    applied_ = wanted;
}

}  // namespace lorand::host
