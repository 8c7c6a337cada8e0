#pragma once
// A mutex with priority inheritance, for locks that a real-time thread shares with ordinary ones
// (the keyboard service's tick reads node 0 through lorandd while other clients' nice-0 threads use
// the same node). With a plain mutex, a nice-0 holder that the scheduler puts aside on a busy
// machine keeps the real-time waiter waiting for a whole time slice or more; here the holder runs
// at the waiter's priority until it lets go. Used like std::mutex (std::lock_guard,
// std::unique_lock); uncontended it costs the same.
//
// With a spin count, lock() first tries that many times on the CPU before it sleeps: for a lock
// whose holders let go within microseconds (a simulated board's units and the CNC's block copies),
// sleeping and being woken again costs many times the wait itself.
#include <pthread.h>

#include <system_error>

namespace moxel {

class PiMutex {
 public:
  explicit PiMutex(unsigned spins = 0) : spins_(spins) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Where the system has no priority inheritance the mutex is an ordinary one.
    pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    const int error = pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
    if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_mutex_init");
  }
  ~PiMutex() { pthread_mutex_destroy(&mutex_); }
  PiMutex(const PiMutex&) = delete;
  PiMutex& operator=(const PiMutex&) = delete;

  void lock() {
    for (unsigned i = 0; i < spins_; ++i) {
      if (pthread_mutex_trylock(&mutex_) == 0) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__)
      asm volatile("yield");
#endif
    }
    const int error = pthread_mutex_lock(&mutex_);
    if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_mutex_lock");
  }
  bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
  const unsigned spins_;
};

}  // namespace moxel
