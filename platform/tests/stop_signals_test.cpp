#include "platform/stop_signals.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "testsupport/wait.h"

namespace moxel {
namespace {

// Waits at most `limit` for the child to end; its wait status, or -1 (then killed) when it did not.
int wait_child(pid_t child, std::chrono::milliseconds limit) {
  int status = 0;
  if (moxel::test::wait_for([&] { return waitpid(child, &status, WNOHANG) == child; }, [](bool ended) { return ended; },
                            limit))
    return status;
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return -1;
}

// A child whose start never ends (it reads a pipe nobody writes) is ended by SIGTERM or SIGINT
// there, after the early-stop step; once running, the signal goes to wait() instead.
TEST(StopSignals, EndsAHungStartAndHandsLaterSignalsToWait) {
  struct Case {
    int signal_number;
    bool running;  // the start is over when the signal comes
    int exit_code;
  } cases[] = {{SIGTERM, false, 0}, {SIGINT, false, 0}, {SIGTERM, true, 50 + SIGTERM}, {SIGINT, true, 50 + SIGINT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.signal_number) + (c.running ? " running" : " starting"));
    int ready[2], early[2], never[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(early), 0);
    ASSERT_EQ(pipe(never), 0);
    const pid_t child = fork();
    if (child == 0) {
      close(ready[0]);
      close(early[0]);
      StopSignals& stop = *new StopSignals("stop-test", [&](int n) {
        const char byte = char(n);
        (void)!write(early[1], &byte, 1);
      });
      if (c.running) {
        stop.running();
        (void)!write(ready[1], "r", 1);
        _exit(50 + stop.wait());
      }
      (void)!write(ready[1], "s", 1);
      char byte;
      (void)!read(never[0], &byte, 1);  // a start that hangs
      _exit(99);
    }
    close(ready[1]);
    close(early[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(kill(child, c.signal_number), 0);
    const int status = wait_child(child, std::chrono::seconds(30));
    ASSERT_NE(status, -1) << "the signal did not end the child";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
    byte = 0;
    const bool early_ran = read(early[0], &byte, 1) == 1;
    EXPECT_EQ(early_ran, !c.running);
    if (early_ran) EXPECT_EQ(byte, char(c.signal_number));
    for (int fd : {ready[0], early[0], never[0], never[1]}) close(fd);
  }
}

}  // namespace
}  // namespace moxel
