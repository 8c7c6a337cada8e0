// The node thread's job queue: order, the idle job only between jobs, Quit and the stop request.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "kestrel/boot/boot_thread.h"
#include "kestrel/ui/node_worker.h"
#include "testsupport/wait.h"

namespace {

using namespace std::chrono_literals;
using kestrel::CNodeWorker;

// Jobs and the idle job run on the node thread, one after the other: the idle job never runs while
// a job waits, even when a job takes longer than the idle period, and it runs again once the queue
// is empty.
TEST(NodeWorker, RunsJobsInOrderAndTheIdleJobOnlyWhileNoneWaits) {
  CNodeWorker worker;
  kestrel::CStopRequest stop;
  std::mutex mutex;
  std::string trace;  // a job's letter; '.' for each idle job
  auto add = [&](char c) {
    std::lock_guard lock(mutex);
    trace += c;
  };
  auto seen = [&] {
    std::lock_guard lock(mutex);
    return trace;
  };
  auto job = [&](char c) {
    return [&, c] {
      std::this_thread::sleep_for(30ms);  // longer than the idle period
      add(c);
    };
  };
  // Queued before the run starts: they run back to back.
  for (char c : std::string("abc")) worker.Post(job(c));
  auto ran = std::async(std::launch::async, [&] { return worker.Run(stop, 5, [&] { add('.'); }); });
  // The idle job keeps running once the queue is empty; two jobs posted then run back to back too.
  ASSERT_TRUE(moxel::test::wait_for(seen, [](const std::string& t) { return t.size() >= 6; }));
  for (char c : std::string("de")) worker.Post(job(c));
  ASSERT_TRUE(moxel::test::wait_for(seen, [](const std::string& t) {
    const size_t e = t.find('e');
    return e != std::string::npos && t.find('.', e) != std::string::npos;
  }));
  worker.Quit();
  ASSERT_EQ(ran.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(ran.get());
  const std::string t = seen();
  EXPECT_EQ(t.substr(0, 4), "abc.") << t;
  const size_t d = t.find('d');
  ASSERT_NE(d, std::string::npos) << t;
  EXPECT_EQ(t.substr(d, 3), "de.") << t;
  EXPECT_EQ(t.find_first_not_of('.', 3), d) << t;
  // Jobs posted after Quit are dropped.
  bool late = false;
  worker.Post([&] { late = true; });
  EXPECT_TRUE(worker.QuitRequested());
  EXPECT_FALSE(late);
}

TEST(NodeWorker, QuitDropsWaitingJobsAndAStopRequestEndsTheRun) {
  {
    CNodeWorker worker;
    kestrel::CStopRequest stop;
    std::atomic<int> done{0};
    std::promise<void> started, quit;
    std::shared_future<void> quit_called = quit.get_future().share();
    worker.Post([&] {
      started.set_value();
      quit_called.wait_for(30s);  // runs until Quit has been called
      ++done;
    });
    worker.Post([&] { ++done; });
    auto ran = std::async(std::launch::async, [&] { return worker.Run(stop, 1000, {}); });
    started.get_future().wait();
    worker.Quit();  // while the first job runs: it ends, the second never runs
    quit.set_value();
    ASSERT_EQ(ran.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(ran.get());
    EXPECT_EQ(done.load(), 1);
  }
  {
    CNodeWorker worker;
    kestrel::CStopRequest stop;
    auto ran = std::async(std::launch::async, [&] { return worker.Run(stop, 60000, {}); });
    // The run is under way (it ran a job) and waits for the next, its idle job an hour away.
    std::promise<void> ran_job;
    worker.Post([&] { ran_job.set_value(); });
    ASSERT_EQ(ran_job.get_future().wait_for(30s), std::future_status::ready);
    stop.Request();
    ASSERT_EQ(ran.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(ran.get());
  }
}

}  // namespace
