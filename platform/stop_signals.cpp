/*
 * Blocks SIGTERM and SIGINT and takes the first of them in a detached thread with sigwait. Before
 * running() that signal ends the process. After running() its number is stored under the mutex and
 * wakes wait().
 */
#include "platform/stop_signals.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

namespace moxel {

StopSignals::StopSignals(std::string program, std::function<void(int)> at_early_stop)
    : program_(std::move(program)), at_early_stop_(std::move(at_early_stop)) {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGTERM);
  sigaddset(&signals_, SIGINT);
  // Threads started after this inherit the mask, so only sigwait ever receives these signals.
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  std::thread([this] { take(); }).detach();
}

void StopSignals::take() {
  int signal_number = 0;
  // sigwait returns nonzero only on error, so it is simply retried. Only one signal is taken; the
  // thread then ends.
  while (sigwait(&signals_, &signal_number) != 0) {
  }
  std::lock_guard lock(mutex_);
  if (!running_) {
    std::fprintf(stderr, "%s: %s during start, stopping\n", program_.c_str(), strsignal(signal_number));
    if (at_early_stop_) at_early_stop_(signal_number);
    // _exit ends the process at once, without atexit handlers or static destructors.
    _exit(0);
  }
  signal_ = signal_number;
  taken_.notify_all();
}

void StopSignals::running() {
  std::lock_guard lock(mutex_);
  running_ = true;
}

int StopSignals::wait() {
  std::unique_lock lock(mutex_);
  taken_.wait(lock, [this] { return signal_ != 0; });
  return signal_;
}

}  // namespace moxel
