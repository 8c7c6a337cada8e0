/*
 * Starts programs with posix_spawnp and reports every failure as -1 with "cannot run PROGRAM:
 * cause". SpawnSetup turns the argument list and ProcessOptions into spawn actions and attributes
 * before anything forks. start_process spawns a child directly. start_detached forks an
 * intermediate process that spawns the program in a new session, writes the outcome into a pipe
 * and exits; the caller reads that outcome and reaps the intermediate.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace moxel {
namespace {

// The spawn's file actions and attributes, made before any fork (making them allocates).
class SpawnSetup {
 public:
  SpawnSetup(const std::vector<std::string>& argv, const ProcessOptions& options, bool new_session) {
    // The pointers lead into `argv`'s strings, so the vector must outlive this setup; the null
    // entry ends the list.
    for (const std::string& a : argv) argv_.push_back(const_cast<char*>(a.c_str()));
    argv_.push_back(nullptr);
    posix_spawn_file_actions_init(&actions_);
    const int streams[3] = {options.stdin_fd, options.stdout_fd, options.stderr_fd};
    // Targets 0, 1 and 2 are stdin, stdout and stderr: kNullStream opens /dev/null (read-only for
    // stdin), a descriptor of ours is dup2'ed into place, and kInheritStream adds nothing, so ours
    // is kept.
    for (int target = 0; target < 3; ++target) {
      if (streams[target] == kNullStream)
        posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
      else if (streams[target] >= 0)
        posix_spawn_file_actions_adddup2(&actions_, streams[target], target);
    }
    posix_spawnattr_init(&attr_);
    short flags = 0;
    // An empty mask and the default action for every signal, so nothing we ignore or block carries
    // over.
    if (options.default_signals) {
      sigset_t none, all;
      sigemptyset(&none);
      sigfillset(&all);
      posix_spawnattr_setsigmask(&attr_, &none);
      posix_spawnattr_setsigdefault(&attr_, &all);
      flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    }
    if (options.own_group) {
      posix_spawnattr_setpgroup(&attr_, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    if (new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr_, flags);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // posix_spawnp's result: 0 with *pid set, or the error number (a program that cannot be
  // executed included: glibc reports the exec's failure here).
  int spawn(pid_t* pid) { return posix_spawnp(pid, argv_[0], &actions_, &attr_, argv_.data(), environ); }

 private:
  std::vector<char*> argv_;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Sets *error, when given, from an error number and returns -1.
pid_t failed(const std::vector<std::string>& argv, int number, std::string* error) {
  if (error) *error = "cannot run " + (argv.empty() ? std::string("(nothing)") : argv[0]) + ": " + std::strerror(number);
  return -1;
}

}  // namespace

pid_t start_process(const std::vector<std::string>& argv, const ProcessOptions& options, std::string* error) {
  // An empty list or name would give posix_spawnp nothing to run; it is reported as ENOENT
  // instead.
  if (argv.empty() || argv[0].empty()) return failed(argv, ENOENT, error);
  SpawnSetup setup(argv, options, false);
  pid_t pid = -1;
  if (const int rc = setup.spawn(&pid)) return failed(argv, rc, error);
  return pid;
}

pid_t start_detached(const std::vector<std::string>& argv, ProcessOptions options, std::string* error) {
  if (argv.empty() || argv[0].empty()) return failed(argv, ENOENT, error);
  options.default_signals = true;
  SpawnSetup setup(argv, options, true);
  int report[2];
  // O_CLOEXEC keeps both ends out of the spawned program, so the intermediate's exit alone closes
  // the write end.
  if (::pipe2(report, O_CLOEXEC) != 0) return failed(argv, errno, error);
  struct Outcome {
    int rc;
    pid_t pid;
  } outcome{ECHILD, -1};
  const pid_t middle = ::fork();
  if (middle == 0) {
    // The intermediate process: only the spawn and a write (no allocation after a fork), then
    // it ends, so that the program it started is handed to init.
    ::close(report[0]);
    outcome.rc = setup.spawn(&outcome.pid);
    [[maybe_unused]] const ssize_t n = ::write(report[1], &outcome, sizeof outcome);
    ::_exit(0);
  }
  // Saved before close can change it; used only when fork failed.
  const int fork_error = errno;
  ::close(report[1]);
  if (middle < 0) {
    ::close(report[0]);
    return failed(argv, fork_error, error);
  }
  ssize_t got;
  do got = ::read(report[0], &outcome, sizeof outcome);
  while (got < 0 && errno == EINTR);
  ::close(report[0]);
  // Reaps the intermediate, which exits right after its write; the program it started is not our
  // child.
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  // A read shorter than Outcome, as when the intermediate died before writing, is reported as
  // ECHILD.
  if (got != ssize_t(sizeof outcome)) return failed(argv, ECHILD, error);
  if (outcome.rc != 0) return failed(argv, outcome.rc, error);
  return outcome.pid;
}

}  // namespace moxel
