#pragma once
// A program a test starts in the background: its own process group (so a stop reaches whatever it
// started too), SIGTERM to that group when the test process dies, a bounded wait for its end, and
// its standard output and error kept in files for the failure message.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/run_program.h"
#include "testsupport/wait.h"

namespace moxel::test {

class BackgroundProcess {
 public:
  // Runs argv[0] with `argv`; `env` holds "NAME=value" entries that replace or add to the test
  // process's environment. Output goes to `folder`/`name`.out and .err; standard input is /dev/null.
  BackgroundProcess(std::vector<std::string> argv, const std::vector<std::string>& env,
                    const std::filesystem::path& folder, const char* name = "process")
      : BackgroundProcess(std::move(argv), env, folder / (std::string(name) + ".out"),
                          folder / (std::string(name) + ".err")) {}
  BackgroundProcess(std::vector<std::string> argv, const std::vector<std::string>& env,
                    const std::filesystem::path& out_file, const std::filesystem::path& err_file)
      : out_(out_file), err_(err_file) {
    std::vector<std::string> environment = environment_with(env);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string out = out_.string(), err = err_.string();
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      const int in = open("/dev/null", O_RDONLY);
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in >= 0) dup2(in, 0);
      if (o >= 0) dup2(o, 1);
      if (e >= 0) dup2(e, 2);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    // Set on both sides, so a signal sent right after the start reaches the group.
    if (pid_ > 0) setpgid(pid_, pid_);
  }
  ~BackgroundProcess() { stop(SIGKILL); }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool started() const { return pid_ > 0 || status_ >= 0; }
  pid_t pid() const { return pid_; }
  int status() const { return status_; }

  // Sends `signal_number` to the process group (0: none, only wait) and waits at most `limit` for
  // the program to end; then it is killed (SIGKILL to the group). The exit status, 128 + signal
  // when a signal ended it.
  int stop(int signal_number = SIGTERM, std::chrono::seconds limit = std::chrono::seconds(30)) {
    if (pid_ <= 0) return status_;
    if (signal_number) signal(signal_number);
    if (!wait_for([&] { return exited(); }, [](bool e) { return e; }, limit)) {
      signal(SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      finish(status);
    }
    // Whatever the program left running in its group goes with it.
    if (status_pid_ > 0) kill(-status_pid_, SIGKILL);
    status_pid_ = 0;
    return status_;
  }
  // Sends `signal_number` to the program's process group (to the program alone should the group
  // not be there).
  void signal(int signal_number) const {
    if (pid_ > 0 && kill(-pid_, signal_number) != 0) kill(pid_, signal_number);
  }
  // True once the program has ended (its status is then kept).
  bool exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    finish(status);
    return true;
  }

  std::string out() const { return read(out_); }
  std::string err() const { return read(err_); }
  // Both outputs, for a failure message.
  std::string output() const { return "--- stdout:\n" + out() + "--- stderr:\n" + err(); }
  // Waits until `ready` holds for the standard output, at most `limit`.
  Waited wait_out(const std::function<bool(const std::string&)>& ready,
                  std::chrono::milliseconds limit = kWaitLimit) const {
    return wait_for([&] { return out(); }, ready, limit);
  }
  Waited wait_err(const std::function<bool(const std::string&)>& ready,
                  std::chrono::milliseconds limit = kWaitLimit) const {
    return wait_for([&] { return err(); }, ready, limit);
  }

 private:
  void finish(int status) {
    status_pid_ = pid_;
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  pid_t status_pid_ = 0;
  int status_ = -1;
};

}  // namespace moxel::test
