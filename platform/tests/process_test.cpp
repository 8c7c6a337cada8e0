// Starting a program: arguments reach it as they are (no shell), its streams go where asked, a
// program that cannot be run is named with the cause, the signal and group options reach the
// child, and a detached program is not our child and leads a session of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/process.h"
#include "testsupport/temp_folder.h"
#include "testsupport/wait.h"

namespace {

using moxel::ProcessOptions;

// Reads a pipe to its end.
std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, size_t(n));
  }
  return text;
}

// Runs `argv` with its standard output on a pipe; what it wrote and its exit status.
struct Ran {
  std::string out;
  int status = -1;
};
Ran run(const std::vector<std::string>& argv, ProcessOptions options = {}) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  options.stdout_fd = pipe_fds[1];
  std::string error;
  const pid_t pid = moxel::start_process(argv, options, &error);
  ::close(pipe_fds[1]);
  Ran ran;
  if (pid < 0) {
    ADD_FAILURE() << error;
    ::close(pipe_fds[0]);
    return ran;
  }
  ran.out = read_all(pipe_fds[0]);
  ::close(pipe_fds[0]);
  int raw = 0;
  EXPECT_EQ(::waitpid(pid, &raw, 0), pid);
  ran.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return ran;
}

// The value of a line "Name:\tvalue" of the child's /proc/self/status.
std::string status_field(const std::string& status, const std::string& name) {
  const size_t at = status.find("\n" + name + ":\t");
  if (at == std::string::npos) return "(no " + name + ")";
  const size_t from = at + name.size() + 3;
  return status.substr(from, status.find('\n', from) - from);
}

TEST(Process, ArgumentsReachTheProgramAsTheyAre) {
  const Ran ran = run({"printf", "%s|", "a b", "$HOME", "x;y", "'q'"});
  EXPECT_EQ(ran.out, "a b|$HOME|x;y|'q'|");
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(run({"sh", "-c", "exit 3"}).status, 3);
  // Standard input is /dev/null unless asked otherwise: a read ends at once.
  EXPECT_EQ(run({"sh", "-c", "cat; echo end"}).out, "end\n");
}

TEST(Process, AProgramThatCannotRunIsNamedWithTheCause) {
  moxel::test::TempFolder tmp("process");
  const std::string not_executable = (tmp.path / "script").string();
  std::ofstream(not_executable) << "#!/bin/sh\n";
  struct Case {
    std::vector<std::string> argv;
    std::string error;
  };
  const Case cases[] = {
      {{"/nonexistent/program", "x"}, "cannot run /nonexistent/program: No such file or directory"},
      {{"no-such-program-anywhere-here"}, "cannot run no-such-program-anywhere-here: No such file or directory"},
      {{tmp.path.string()}, "cannot run " + tmp.path.string() + ": Permission denied"},
      {{not_executable}, "cannot run " + not_executable + ": Permission denied"},
      {{}, "cannot run (nothing): No such file or directory"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(moxel::start_process(c.argv, {}, &error), -1);
    EXPECT_EQ(error, c.error);
    error.clear();
    EXPECT_EQ(moxel::start_detached(c.argv, {}, &error), -1);
    EXPECT_EQ(error, c.error);
  }
}

// With default_signals the child has nothing blocked or ignored although we do; without, it
// keeps ours (the control that shows the check can see them).
TEST(Process, DefaultSignalsAndOwnGroupReachTheChild) {
  sigset_t blocked, old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old), 0);
  struct sigaction ignore {}, old_usr1 {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &old_usr1), 0);
  const std::string kept = run({"cat", "/proc/self/status"}).out;
  ProcessOptions clean;
  clean.default_signals = true;
  const std::string reset = run({"cat", "/proc/self/status"}, clean).out;
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);

  // Bits of the masks: SIGTERM is 15, SIGUSR1 10.
  const auto mask = [](const std::string& status, const char* name) {
    return std::stoull(status_field(status, name), nullptr, 16);
  };
  EXPECT_EQ(mask(kept, "SigBlk") & 0x4000, 0x4000u) << kept;
  EXPECT_EQ(mask(kept, "SigIgn") & 0x200, 0x200u) << kept;
  EXPECT_EQ(mask(reset, "SigBlk"), 0u) << reset;
  // The C library's own two real-time signals (32 and 33) stay as it keeps them.
  EXPECT_EQ(mask(reset, "SigIgn") & 0x7FFFFFFF, 0u) << reset;

  // The child's process group (field 5 of its stat) and its pid.
  const std::vector<std::string> group_and_pid{"sh", "-c", "echo $(cut -d' ' -f5 /proc/$$/stat) $$"};
  ProcessOptions grouped;
  grouped.own_group = true;
  long group = 0, child = 0;
  std::istringstream(run(group_and_pid, grouped).out) >> group >> child;
  EXPECT_GT(child, 0);
  EXPECT_EQ(group, child);
  std::istringstream(run(group_and_pid).out) >> group >> child;
  EXPECT_EQ(group, long(::getpgrp()));
}

TEST(Process, ADetachedProgramIsNoChildOfOursAndLeadsItsSession) {
  moxel::test::TempFolder tmp("process");
  const auto out = tmp.path / "out";
  ProcessOptions options;
  options.stdout_fd = moxel::kNullStream;
  std::string error;
  const pid_t pid = moxel::start_detached(
      {"sh", "-c", "echo \"$(cut -d' ' -f6 /proc/$$/stat) $$\" > \"$0.part\"; mv \"$0.part\" \"$0\"",
       out.string()},
      options, &error);
  ASSERT_GT(pid, 0) << error;
  std::string seen;
  const auto written = moxel::test::wait_for(
      [&] {
        std::ifstream in(out);
        std::getline(in, seen);
        return seen;
      },
      [](const std::string& line) { return !line.empty(); });
  EXPECT_TRUE(written);
  // Its session is its own (the session id is field 6 of its stat), and the pid it reports is ours.
  EXPECT_EQ(seen, std::to_string(pid) + " " + std::to_string(pid));
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
