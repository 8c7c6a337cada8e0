#pragma once
// Starting another program: one way for every caller (posix_spawn, the program looked up in PATH
// when its name has no '/', our environment, no shell), with one error text.
#include <sys/types.h>

#include <string>
#include <vector>

namespace moxel {

// A standard stream of the child: one of these or a descriptor of ours (dup'ed into place).
inline constexpr int kInheritStream = -1;  // the child shares ours
inline constexpr int kNullStream = -2;     // /dev/null

struct ProcessOptions {
  // /dev/null by default, so the child never waits on our terminal (for a password, say).
  int stdin_fd = kNullStream;
  int stdout_fd = kInheritStream;
  int stderr_fd = kInheritStream;
  // Default handling of every signal and an empty signal mask, whatever ours are.
  bool default_signals = false;
  // The child leads a process group of its own, so that the group (the child and whatever it
  // starts) can be stopped as one.
  bool own_group = false;
};

// Starts argv[0] with `argv`; the child's pid (the caller reaps it), or -1 with *error
// "cannot run PROGRAM: cause", also when the program is missing or cannot be executed.
pid_t start_process(const std::vector<std::string>& argv, const ProcessOptions& options, std::string* error);

// Starts argv[0] detached: in a session of its own, with default signal handling, and not as our
// child (a short-lived intermediate process starts it and ends), so nothing of ours has to reap
// it and it outlives us. Its pid, or -1 with *error as start_process gives it.
pid_t start_detached(const std::vector<std::string>& argv, ProcessOptions options, std::string* error);

}  // namespace moxel
