#pragma once
// SIGTERM and SIGINT for a program that runs until it is stopped. They are blocked in every thread
// and taken by a thread of their own from the first moment, so a stop signal ends the program at
// every point of its start (a configuration that cannot be read, a device that does not answer),
// not only once it waits for one. Until running() a stop ends the process at once, after
// `at_early_stop`; afterwards wait() hands the signal to the caller for an orderly stop.
#include <signal.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace moxel {

class StopSignals {
 public:
  // Blocks the signals in the calling thread (and so in every thread it starts from here on) and
  // starts the taking thread. `at_early_stop` gets the signal's number; the process then ends with
  // exit status 0. Make one per process, never destroyed (its thread outlives main).
  StopSignals(std::string program, std::function<void(int)> at_early_stop = {});
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The start is over: a stop signal is the caller's from here on.
  void running();
  // Waits for a stop signal taken after running(); its number.
  int wait();

 private:
  void take();
  const std::string program_;
  const std::function<void(int)> at_early_stop_;
  sigset_t signals_{};
  std::mutex mutex_;
  std::condition_variable taken_;
  bool running_ = false;
  int signal_ = 0;
};

}  // namespace moxel
