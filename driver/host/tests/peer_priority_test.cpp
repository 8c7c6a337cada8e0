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

cpu_set_t cpus_of_this_thread() {
  cpu_set_t set;
  CPU_ZERO(&set);
  pthread_getaffinity_np(pthread_self(), sizeof set, &set);
  return set;
}

cpu_set_t one_cpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return set;
}

// A client process at SCHED_FIFO 3, bound to one CPU: it reads as priority 3, and a serving thread
// that follows it runs at SCHED_FIFO 3 on that CPU; a serving thread that may not use that CPU stays
// on its own. Once the client drops its priority and binding, so does the server.
TEST(PeerPriority, ServingThreadFollowsTheClientsRealTimePriorityAndCpu) {
  EXPECT_EQ(process_rt_priority(getpid()), 0) << "nothing real-time yet";
  EXPECT_EQ(process_rt_priority(-1), 0);
  const cpu_set_t all = cpus_of_this_thread();
  int first = -1, last = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &all)) (first < 0 ? first : last) = cpu;
  if (last < 0) GTEST_SKIP() << "this test needs two CPUs";

  int to_client[2], from_client[2];
  ASSERT_EQ(pipe(to_client), 0);
  ASSERT_EQ(pipe(from_client), 0);
  const pid_t client = fork();
  ASSERT_GE(client, 0);
  if (client == 0) {
    sched_param param{};
    param.sched_priority = 3;
    const cpu_set_t bound = one_cpu(last);
    char raised = sched_setscheduler(0, SCHED_FIFO, &param) == 0 &&
                          sched_setaffinity(0, sizeof bound, &bound) == 0
                      ? 'y'
                      : 'n';
    [[maybe_unused]] ssize_t n = write(from_client[1], &raised, 1);
    char c;
    n = read(to_client[0], &c, 1);  // drop
    param.sched_priority = 0;
    sched_setscheduler(0, SCHED_OTHER, &param);
    sched_setaffinity(0, sizeof all, &all);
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
  EXPECT_EQ(process_rt_thread(client).tid, client);

  int served_policy = -1, served_priority = -1, later_priority = -1, dropped_policy = -1;
  cpu_set_t served_cpus, elsewhere_cpus, dropped_cpus;
  // A serving thread that may only use another CPU keeps to it (the client is still bound: it drops
  // only when the next thread lets it).
  std::thread elsewhere([&] {
    const cpu_set_t own = one_cpu(first);
    pthread_setaffinity_np(pthread_self(), sizeof own, &own);
    PeerPriority follow(client, std::chrono::milliseconds(0));
    follow.follow();
    elsewhere_cpus = cpus_of_this_thread();
  });
  elsewhere.join();
  std::thread server([&] {
    PeerPriority follow(client, std::chrono::milliseconds(0));  // looks at every request
    follow.follow();
    served_policy = policy_of_this_thread();
    served_priority = follow.priority();
    served_cpus = cpus_of_this_thread();
    EXPECT_TRUE(CPU_EQUAL(&served_cpus, &follow.cpus()));
    [[maybe_unused]] ssize_t n = write(to_client[1], "x", 1);
    n = read(from_client[0], &c, 1);  // dropped
    follow.follow();
    later_priority = follow.priority();
    dropped_policy = policy_of_this_thread();
    dropped_cpus = cpus_of_this_thread();
  });
  server.join();
  [[maybe_unused]] ssize_t n = write(to_client[1], "x", 1);
  int status = 0;
  waitpid(client, &status, 0);
  EXPECT_EQ(served_policy, SCHED_FIFO);
  EXPECT_EQ(served_priority, 3);
  const cpu_set_t bound = one_cpu(last), other = one_cpu(first);
  EXPECT_TRUE(CPU_EQUAL(&served_cpus, &bound)) << CPU_COUNT(&served_cpus) << " CPUs";
  EXPECT_TRUE(CPU_EQUAL(&elsewhere_cpus, &other)) << CPU_COUNT(&elsewhere_cpus) << " CPUs";
  EXPECT_EQ(later_priority, 0);
  EXPECT_EQ(dropped_policy, SCHED_OTHER);
  EXPECT_TRUE(CPU_EQUAL(&dropped_cpus, &all)) << CPU_COUNT(&dropped_cpus) << " CPUs";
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
