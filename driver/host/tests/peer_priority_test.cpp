#include "driver/host/peer_priority.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace lorand::host {
namespace {

int policy_of_this_thread() {
  int policy = 0;
  sched_param param{};
  pthread_getschedparam(pthread_self(), &policy, &param);
  return policy;
}

// A client process at SCHED_FIFO 3: it reads as priority 3, and a serving thread that follows it
// runs at SCHED_FIFO 3 too; once the client drops it, so does the server.
TEST(PeerPriority, ServingThreadFollowsTheClientsRealTimePriority) {
  EXPECT_EQ(process_rt_priority(getpid()), 0) << "nothing real-time yet";
  EXPECT_EQ(process_rt_priority(-1), 0);

  int to_client[2], from_client[2];
  ASSERT_EQ(pipe(to_client), 0);
  ASSERT_EQ(pipe(from_client), 0);
  const pid_t client = fork();
  ASSERT_GE(client, 0);
  if (client == 0) {
    sched_param param{};
    param.sched_priority = 3;
    char raised = sched_setscheduler(0, SCHED_FIFO, &param) == 0 ? 'y' : 'n';
    [[maybe_unused]] ssize_t n = write(from_client[1], &raised, 1);
    char c;
    n = read(to_client[0], &c, 1);  // drop
    param.sched_priority = 0;
    sched_setscheduler(0, SCHED_OTHER, &param);
    n = write(from_client[1], "d", 1);
    n = read(to_client[0], &c, 1);  // end
    _exit(0);
  }
  char raised = 0, c = 0;
  ASSERT_EQ(read(from_client[0], &raised, 1), 1);
  auto finish = [&] {
    [[maybe_unused]] ssize_t n = write(to_client[1], "x", 1);
    n = read(from_client[0], &c, 1);
    n = write(to_client[1], "x", 1);
    int status = 0;
    waitpid(client, &status, 0);
  };
  if (raised != 'y') {
    finish();
    GTEST_SKIP() << "this user may not use real-time priorities";
  }
  EXPECT_EQ(process_rt_priority(client), 3);

  int served_policy = -1, served_priority = -1, later_priority = -1, dropped_policy = -1;
  std::thread server([&] {
    PeerPriority follow(client, std::chrono::milliseconds(0));  // looks at every request
    follow.follow();
    served_policy = policy_of_this_thread();
    served_priority = follow.priority();
    [[maybe_unused]] ssize_t n = write(to_client[1], "x", 1);
    n = read(from_client[0], &c, 1);  // dropped
    follow.follow();
    later_priority = follow.priority();
    dropped_policy = policy_of_this_thread();
  });
  server.join();
  [[maybe_unused]] ssize_t n = write(to_client[1], "x", 1);
  int status = 0;
  waitpid(client, &status, 0);
  EXPECT_EQ(served_policy, SCHED_FIFO);
  EXPECT_EQ(served_priority, 3);
  EXPECT_EQ(later_priority, 0);
  EXPECT_EQ(dropped_policy, SCHED_OTHER);
  for (int fd : {to_client[0], to_client[1], from_client[0], from_client[1]}) close(fd);
}

// Within the interval the peer is not looked at again.
TEST(PeerPriority, LooksAtMostOnceAnInterval) {
  PeerPriority follow(getpid(), std::chrono::hours(1));
  follow.follow();
  EXPECT_EQ(follow.priority(), 0);
}

// A client without a real-time thread (this test process) is looked at every 100 ms only in the
// connection's first seconds, then once an interval like any other; a call within the wait does
// not look and does not move the next look.
TEST(PeerPriority, ClientWithoutRealTimeIsLookedAtOftenOnlyAtFirst) {
  using namespace std::chrono_literals;
  const auto t0 = PeerPriority::Clock::time_point{} + 1h;
  PeerPriority follow(getpid(), 1000ms, t0);
  struct Step {
    std::chrono::milliseconds at;    // since the connection
    std::chrono::milliseconds next;  // the next look, since the connection
  } steps[] = {{0ms, 100ms}, {50ms, 100ms}, {100ms, 200ms}, {1950ms, 2050ms}, {2050ms, 3050ms}, {2500ms, 3050ms},
               {3050ms, 4050ms}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at.count());
    follow.follow(t0 + s.at);
    EXPECT_EQ(follow.next_look(), t0 + s.next);
  }
}

}  // namespace
}  // namespace lorand::host
