// The support that the daemon tests stand on: programs run with their output and status kept and a
// bound on their time, command lines split as the shell does, a root that points the process at
// itself only while it lives, and a lorandd that ends with the process that started it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/background_process.h"
#include "testsupport/run_program.h"
#include "testsupport/temp_folder.h"
#include "testsupport/test_daemon.h"
#include "testsupport/wait.h"

namespace moxel::test {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(TestSupportRunProgram, KeepsOutputStatusAndEnvironment) {
  const std::vector<std::string> sh{"/bin/sh", "-c", "echo out $TESTSUPPORT_VALUE; echo err >&2; exit 3"};
  struct Case {
    Stderr mode;
    std::vector<std::string> env;
    const char* out;
    const char* err;
  } cases[] = {
      {Stderr::separate, {}, "out\n", "err\n"},
      {Stderr::merged, {"TESTSUPPORT_VALUE=given"}, "out given\nerr\n", ""},
  };
  for (const Case& c : cases) {
    const ProgramResult r = run_program(sh, c.mode, c.env);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(std::getenv("TESTSUPPORT_VALUE"), nullptr);  // only the program saw it
  EXPECT_EQ(run_program({"/nonexistent/program"}).status, -1);
}

TEST(TestSupportRunProgram, AProgramThatHangsIsKilledAtTheBound) {
  const auto start = std::chrono::steady_clock::now();
  const ProgramResult r = run_program({"/bin/sh", "-c", "echo begun; exec sleep 60"}, Stderr::separate, {},
                                      std::chrono::seconds(1));
  EXPECT_EQ(r.status, 128 + SIGKILL);
  EXPECT_EQ(r.out, "begun\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(TestSupportSplitWords, SplitsAsTheShellWithoutRunningAnything) {
  EXPECT_EQ(split_words("write 0 0x20C00000 ''"), (std::vector<std::string>{"write", "0", "0x20C00000", ""}));
  EXPECT_EQ(split_words("  a \"b c\"  d\\ e "), (std::vector<std::string>{"a", "b c", "d e"}));
  EXPECT_TRUE(split_words("").empty());
  EXPECT_THROW(split_words("peek $(touch /tmp/never)"), std::invalid_argument);
  EXPECT_THROW(split_words("unbalanced 'quote"), std::invalid_argument);
}

TEST(TestSupportTempRoot, PointsTheProcessAtItselfWhileItLives) {
  setenv("MOXEL_RUNDIR", "/before", 1);
  unsetenv("MOXEL_SYSCONFDIR");
  fs::path root;
  {
    TempRoot r("testsupport");
    ASSERT_TRUE(r.made());
    root = r.root();
    EXPECT_EQ(std::string(std::getenv("MOXEL_SYSCONFDIR")), (root / "etc").string());
    EXPECT_EQ(std::string(std::getenv("MOXEL_RUNDIR")), (root / "run").string());
    EXPECT_TRUE(fs::is_directory(r.state_dir()));
    r.configure("[Host]\nStateDir=@STATE@\n");
    EXPECT_EQ(read_file(r.config_file()), "[Host]\nStateDir=" + r.state_dir().string() + "\n");
    // Without a StateDir of its own the daemon's state still goes into the root.
    r.configure("[Parameters]\nIoPortAddress0=0x300\n");
    EXPECT_EQ(read_file(r.config_file()),
              "[Parameters]\nIoPortAddress0=0x300\n\n[Host]\nStateDir=" + r.state_dir().string() + "\n");
  }
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(std::string(std::getenv("MOXEL_RUNDIR")), "/before");
  EXPECT_EQ(std::getenv("MOXEL_SYSCONFDIR"), nullptr);
  unsetenv("MOXEL_RUNDIR");
}

// True when `pid` has ended: gone, or a zombie that its new parent has not reaped yet.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const size_t close_paren = text.rfind(')');
  return close_paren != std::string::npos && text.compare(close_paren, 4, ") Z ") == 0;
}

const char* kSimConfig = "[Parameters]\nIoPortAddress0=0x300\n[Host]\nBoard0=sim\n";

TEST(TestSupportDaemon, StartsServesRestartsAndStops) {
  Daemon d("testsupport");
  EXPECT_NE(d.lorandctl("ioctl IOCTL_LNK_GET_NODE_COUNT").status, 0);  // nothing to talk to yet
  d.configure(kSimConfig);
  ASSERT_TRUE(d.start()) << d.error();
  EXPECT_TRUE(d.running());
  EXPECT_EQ(d.lorandctl("ioctl IOCTL_LNK_GET_NODE_COUNT").out, "status=0x00000000 information=4 data=08000000\n");
  EXPECT_EQ(d.cncsim("status 0").status, 0);
  EXPECT_FALSE(d.start());  // one daemon per object
  EXPECT_EQ(d.stop(), 0);
  EXPECT_FALSE(d.running());
  // A restart waits for the new daemon, not for the old "serving" line of the log.
  ASSERT_TRUE(d.start()) << d.error();
  EXPECT_EQ(d.lorandctl("ioctl IOCTL_LNK_GET_NODE_COUNT").status, 0);
  EXPECT_EQ(d.stop(SIGKILL), 128 + SIGKILL);
}

TEST(TestSupportDaemon, ADaemonThatCannotServeIsReportedWithItsStatus) {
  Daemon d("testsupport");
  d.configure("");
  EXPECT_FALSE(d.start());
  EXPECT_EQ(d.exit_code(), 1);
  EXPECT_NE(d.error().find("lorandd ended with status 1"), std::string::npos) << d.error();
  EXPECT_FALSE(d.running());
}

TEST(TestSupportDaemon, TheDaemonEndsWithTheProcessThatStartedItEvenWhenKilled) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t test_process = fork();
  if (test_process == 0) {
    close(pipe_fds[0]);
    Daemon d("testsupport");
    d.configure(kSimConfig);
    const std::string line = d.start() ? std::to_string(d.pid()) + " " + d.root().string() + "\n" : "0\n";
    if (write(pipe_fds[1], line.data(), line.size()) != ssize_t(line.size())) _exit(2);
    pause();  // killed below, without any clean-up of its own
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string line;
  char c;
  while (read(pipe_fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(pipe_fds[0]);
  std::istringstream in(line);
  pid_t daemon = 0;
  std::string root;
  in >> daemon >> root;
  kill(test_process, SIGKILL);
  waitpid(test_process, nullptr, 0);
  ASSERT_GT(daemon, 0) << "the daemon did not start";
  // The daemon is no child of this process: its end is seen in /proc.
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = ended(daemon);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "lorandd " << daemon << " outlived the process that started it";
  if (!gone) kill(daemon, SIGKILL);
  std::error_code ec;
  fs::remove_all(root, ec);
}

// A wait ends as soon as its condition holds; one that never holds ends at its bound and says what
// the probe returned last.
TEST(TestSupportWait, EndsWhenMetOrSaysWhatItLastSawAtTheBound) {
  int polls = 0;
  const Waited met = wait_for([&] { return ++polls; }, [](int n) { return n == 3; });
  EXPECT_TRUE(met.met);
  EXPECT_EQ(polls, 3);
  EXPECT_EQ(met.seen, "3");
  const Waited missed = wait_for([] { return std::string("still busy"); },
                                 [](const std::string& s) { return s == "done"; }, std::chrono::milliseconds(50));
  EXPECT_FALSE(missed.met);
  EXPECT_GE(missed.took, std::chrono::milliseconds(50));
  EXPECT_NE(missed.message().find("last seen: still busy"), std::string::npos) << missed.message();
  const ::testing::AssertionResult as_assertion = missed;
  EXPECT_FALSE(as_assertion);
  EXPECT_NE(std::string(as_assertion.message()).find("still busy"), std::string::npos);
  int between = 0;
  wait_until([] { return false; }, [] { return std::string("no"); }, std::chrono::milliseconds(30), [&] { ++between; });
  EXPECT_GT(between, 0);
}

// A wait that holds leaves its helper alone; one that fails gives it up before it returns.
TEST(TestSupportWait, GivesUpOnlyWhenTheWaitFails) {
  struct Case {
    bool holds;
    int given_up;
  };
  for (const Case c : {Case{true, 0}, Case{false, 1}}) {
    int given_up = 0;
    const Waited w = wait_until_or([&] { return c.holds; }, [] { return std::string("state"); },
                                   [&] { ++given_up; }, std::chrono::milliseconds(30));
    EXPECT_EQ(w.met, c.holds);
    EXPECT_EQ(given_up, c.given_up) << "holds " << c.holds;
  }
}

TEST(TestSupportTempFolder, IsMadeFreshAndRemovedWithItsContents) {
  fs::path kept;
  {
    TempFolder a("testsupport"), b("testsupport");
    ASSERT_FALSE(a.path.empty());
    EXPECT_NE(a.path, b.path);
    EXPECT_TRUE(fs::is_directory(a.path));
    fs::create_directories(a.path / "x" / "y");
    std::ofstream(a.path / "x" / "y" / "f") << "data";
    kept = a.path;
  }
  EXPECT_FALSE(fs::exists(kept));
}

// A background program: its output kept, its status on a stop, and whatever it started in its
// process group ended with it.
TEST(TestSupportBackgroundProcess, KeepsOutputAndEndsItsWholeGroup) {
  TempFolder folder("testsupport");
  {
    BackgroundProcess p(
        {"/bin/sh", "-c", "echo out $TESTSUPPORT_VALUE; echo err >&2; sleep 600 & echo $! > \"$TESTSUPPORT_CHILD\"; wait"},
        {"TESTSUPPORT_VALUE=given", "TESTSUPPORT_CHILD=" + (folder.path / "child").string()}, folder.path, "sh");
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.wait_out([](const std::string& out) { return out == "out given\n"; }));
    ASSERT_TRUE(p.wait_err([](const std::string& err) { return err == "err\n"; }));
    ASSERT_TRUE(wait_for([&] { return read_file(folder.path / "child"); },
                         [](const std::string& s) { return !s.empty() && s.back() == '\n'; }));
    const pid_t child = std::stoi(read_file(folder.path / "child"));
    EXPECT_FALSE(p.exited());
    EXPECT_EQ(p.stop(SIGTERM), 128 + SIGTERM);
    EXPECT_TRUE(p.exited());
    // The shell's child went with the group (a zombie until init reaps it counts as gone).
    EXPECT_TRUE(wait_for([&] { return ended(child); }, [](bool gone) { return gone; })) << "child " << child;
    EXPECT_NE(p.output().find("out given"), std::string::npos);
  }
  // A program that ends by itself: its exit status, waited for without a signal.
  BackgroundProcess quick({"/bin/sh", "-c", "exit 7"}, {}, folder.path, "quick");
  EXPECT_EQ(quick.stop(0), 7);
}

}  // namespace
}  // namespace moxel::test
