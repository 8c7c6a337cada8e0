#include "kestrel/fleet/restic_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "platform/process.h"

namespace kestrel::fleet {
namespace {

using Clock = std::chrono::steady_clock;

// More output than this is no answer we would read (a listing of a huge repository at most).
constexpr size_t kMaxOutput = size_t(64) << 20;
constexpr auto kKillGrace = std::chrono::seconds(10);

struct Pipe {
  int fd[2] = {-1, -1};
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  ~Pipe() {
    close_end(0);
    close_end(1);
  }
};

int wait_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Waits for the child until `deadline`; true with *status set when it ended. With `keep`, an
// ended child is left unreaped (a zombie), so its process group id cannot be taken by another
// process while the group is still to be signalled.
bool reap_until(pid_t pid, Clock::time_point deadline, int* status, bool keep = false) {
  for (;;) {
    siginfo_t info{};
    const int r = ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | (keep ? WNOWAIT : 0));
    if (r == 0 && info.si_pid == pid) {
      *status = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
      return true;
    }
    if (r < 0 && errno != EINTR) return true;
    if (Clock::now() >= deadline) return false;
    ::usleep(20000);
  }
}

// Stops restic and everything it started (its process group): `signal`, then SIGKILL after the
// grace time or as soon as restic itself ended, so no helper of its (an rclone or ssh backend)
// outlives the run. restic is reaped last, so the group id stays its own until then.
int stop_group(pid_t pid, int signal = SIGTERM) {
  int status = -1;
  ::kill(-pid, signal);
  reap_until(pid, Clock::now() + kKillGrace, &status, true);
  ::kill(-pid, SIGKILL);
  reap_until(pid, Clock::time_point::max(), &status);
  return status;
}

}  // namespace

std::string ResticResult::failure_text() const {
  std::string text;
  if (!error.empty()) {
    text = error;
  } else if (started) {
    text = "restic ended with status " + std::to_string(status);
  }
  // restic's own error: its "Fatal:" lines when it wrote any, else all it said on stderr.
  std::istringstream lines(err);
  std::string line, fatal, all;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    all += (all.empty() ? "" : "\n") + line;
    if (line.rfind("Fatal:", 0) == 0 || !fatal.empty()) fatal += (fatal.empty() ? "" : "\n") + line;
  }
  const std::string& said = fatal.empty() ? all : fatal;
  if (!said.empty()) text += ": " + said;
  return text;
}

ResticResult ResticRunner::run(const std::vector<std::string>& args, const LineWatch& watch,
                               const OutLine& out_line) const {
  ResticResult result;
  Pipe out, err;
  if (!out.open() || !err.open()) {
    result.error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return result;
  }
  // The child starts with default signal handling and an empty mask, whatever ours are. restic
  // leads a process group of its own: at the time-out the whole group is stopped, its backend
  // helpers included.
  moxel::ProcessOptions options;
  options.stdout_fd = out.fd[1];
  options.stderr_fd = err.fd[1];
  options.default_signals = true;
  options.own_group = true;
  std::vector<std::string> argv{program_};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = moxel::start_process(argv, options, &result.error);
  out.close_end(1);
  err.close_end(1);
  if (pid < 0) return result;
  result.started = true;

  const Clock::time_point deadline = Clock::now() + limit_;
  pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buffer[65536];
  size_t watched = 0;  // stderr up to here has been shown to the watch
  size_t passed = 0;   // stdout up to here has been passed to out_line
  while (open_count > 0 && !result.interrupted) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    int n = ::poll(fds, 2, int(std::min<int64_t>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2 && n > 0; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        if (sinks[i]->size() + size_t(got) > kMaxOutput) {
          result.error = "restic wrote more than " + std::to_string(kMaxOutput >> 20) + " MB";
          open_count = 0;
          break;
        }
        sinks[i]->append(buffer, size_t(got));
        for (size_t end; i == 0 && out_line && (end = result.out.find('\n', passed)) != std::string::npos;) {
          out_line(result.out.substr(passed, end - passed));
          passed = end + 1;
        }
        for (size_t end; i == 1 && watch && (end = result.err.find('\n', watched)) != std::string::npos;) {
          const std::string line = result.err.substr(watched, end - watched);
          watched = end + 1;
          if (watch(line)) {
            result.interrupted = true;
            break;
          }
        }
        if (result.interrupted) break;
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = -1;
  if (result.interrupted) {
    status = stop_group(pid, SIGINT);
  } else if (result.timed_out || !result.error.empty()) {
    status = stop_group(pid);
    if (result.timed_out)
      result.error = "restic did not finish within " + std::to_string(limit_.count()) + " s";
  } else {
    // Both pipes closed: the program ended or is ending; a child that closed them and lives on
    // still has the rest of the time bound.
    if (!reap_until(pid, deadline, &status, true)) {
      status = stop_group(pid);
      result.timed_out = true;
      result.error = "restic did not finish within " + std::to_string(limit_.count()) + " s";
    } else {
      // restic ended by itself: a helper it left behind in its group ends with it.
      ::kill(-pid, SIGKILL);
      reap_until(pid, Clock::time_point::max(), &status);
    }
  }
  result.status = status;
  return result;
}

}  // namespace kestrel::fleet
