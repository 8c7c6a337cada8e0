// The monitor and boot-sequence threads against simulated CNCs in a lorandd of the test's own. The
// windows, the state check, the broadcast and the prompter are stand-ins that log what they were
// asked to do, in order, into one event list.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cncsim/cnc/host.h"
#include "kestrel/boot/boot_thread.h"
#include "kestrel/boot/node_state_check.h"
#include "kestrel/cncitf/cnc_itf.h"
#include "testsupport/test_daemon.h"
#include "testsupport/wait.h"

namespace {

using kestrel::CBootThread;
using kestrel::CBootThread1;

class Events {
 public:
  void Add(const std::string& event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    }
    cv_.notify_all();
  }
  std::vector<std::string> List() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The list with repeats of a loading display in a row taken as one: the stand-in closes at once,
  // so the boot sequence shows it again every pass for as long as the CNC loads.
  std::vector<std::string> Collapsed() const {
    std::vector<std::string> list = List();
    list.erase(std::unique(list.begin(), list.end(),
                           [](const std::string& a, const std::string& b) {
                             return a == b && a.starts_with("loading");
                           }),
               list.end());
    return list;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  int Count(const std::string& event) const {
    std::lock_guard lock(mutex_);
    return int(std::count(events_.begin(), events_.end(), event));
  }
  // Waits (at most 30 s) until `event` has been logged `times` times.
  bool WaitFor(const std::string& event, int times = 1) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      return std::count(events_.begin(), events_.end(), event) >= times;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

class FakeWindows : public kestrel::IBootWindows {
 public:
  explicit FakeWindows(Events& events) : events_(events) {}
  // Answers the n-th boot dialog (from 0); none given: closed without a call (0xFFFF).
  std::function<uint16_t(CBootThread&, int n)> dialog;
  // Runs the n-th loading display in mode 1 (from 0); none given: closed at once.
  std::function<void(CBootThread&, int n)> loading;

  uint16_t RunBootDialog(CBootThread& thread) override {
    Open open(*this);
    events_.Add("dialog " + std::to_string(thread.Node()));
    const int n = dialogs_++;
    const uint16_t status = dialog ? dialog(thread, n) : 0xFFFF;
    if (thread.Stop().IsSet()) events_.Add(std::string("dialog ended by ") + (thread.Stop().LinkLost() ? "link" : "stop"));
    return status;
  }
  void RunLoadingDisplay(CBootThread& thread, int mode) override {
    Open open(*this);
    events_.Add("loading " + std::to_string(mode) + " " + std::to_string(thread.Node()));
    if (mode == 1 && loading) loading(thread, loadings_++);
  }
  // The most boot-sequence windows that were open at once.
  int MostOpen() const { return most_open_.load(); }

 private:
  struct Open {
    explicit Open(FakeWindows& w) : w_(w) {
      const int now = ++w_.open_;
      int most = w_.most_open_.load();
      while (now > most && !w_.most_open_.compare_exchange_weak(most, now)) {
      }
    }
    ~Open() { --w_.open_; }
    FakeWindows& w_;
  };
  Events& events_;
  std::atomic<int> dialogs_{0};
  std::atomic<int> loadings_{0};
  std::atomic<int> open_{0};
  std::atomic<int> most_open_{0};
};

class FakeCheck : public kestrel::IStateCheck {
 public:
  explicit FakeCheck(Events& events) : events_(events) {}
  bool passes = true;
  bool real = false;  // run the real check and log its answer
  bool Check(CBootThread& thread) override {
    events_.Add("check " + std::to_string(thread.Node()));
    if (!real) return passes;
    const bool ok = kestrel::CNodeStateCheck().Check(thread);
    events_.Add(std::string("checked ") + (ok ? "ok" : "failed"));
    return ok;
  }

 private:
  Events& events_;
};

class FakeBroadcaster : public kestrel::IBroadcaster {
 public:
  explicit FakeBroadcaster(Events& events) : events_(events) {}
  void Broadcast(uint32_t wparam, int node) override {
    events_.Add("broadcast " + std::to_string(wparam) + " " + std::to_string(node));
  }

 private:
  Events& events_;
};

class LoggingPrompter : public moxel::Prompter {
 public:
  explicit LoggingPrompter(Events& events) : events_(events) {}
  moxel::Answer ask(const std::string& caption, const std::string& text, moxel::Buttons, moxel::Icon,
                    moxel::Answer preset) override {
    events_.Add("prompt " + caption + ": " + text);
    return preset;
  }
  void beep() override {}

 private:
  Events& events_;
};

uint16_t LeaveConsoleOnSecondDialog(CBootThread& t, int n) {
  if (n == 0) return 5;  // closed after a failed call
  kestrel::CCncItf itf(t.Client());
  itf.Call(0x001);
  return itf.Status();
}

class BootThreads : public ::testing::Test {
 protected:
  moxel::test::Daemon daemon{"boot-thread-test"};
  Events events;
  FakeWindows windows{events};
  FakeCheck check{events};
  FakeBroadcaster broadcaster{events};
  LoggingPrompter prompter{events};
  kestrel::BootServices services;
  std::unique_ptr<CBootThread1> monitor;

  // Node 0: CNC type 1 (communication area at 0xD0000); node 3: type 3 (area at 0).
  void Start(const std::string& simulator) {
    daemon.configure(
        "[Parameters]\nIoPortAddress0=0x300\nCncType0=1\nNodeName0=Mill\n"
        "IoPortAddress3=0x330\nCncType3=3\nNodeName3=Lathe\n"
        "[Host]\nBoard0=sim\nBoard3=sim\nSocketMode=0600\n[Simulator]\n" + simulator);
    ASSERT_TRUE(daemon.start()) << daemon.error() << daemon.log();
  }
  void Monitor(int node) {
    services.windows = &windows;
    services.state_check = &check;
    services.broadcaster = &broadcaster;
    services.prompter = &prompter;
    services.profile = kestrel::CKestrelProfile(daemon.root() / "Kestrel32.conf");
    services.link_lost = [this](int n) { events.Add("106 " + std::to_string(n)); };
    monitor = std::make_unique<CBootThread1>(services);
    monitor->SetNode(node, "Node" + std::to_string(node) + " : test");
    monitor->Start();
  }
  void TearDown() override {
    if (monitor) {
      monitor->RequestStop();
      monitor->Join();
    }
  }
  void Cncsim(const std::string& args) {
    const auto r = daemon.cncsim(args);
    ASSERT_EQ(r.status, 0) << args << ": " << r.err;
  }
  // Cnbus address of an offset in the node's communication area.
  static uint32_t Area(int node, uint32_t offset) {
    return cncsim::cnc::Memory::shared((node == 3 ? 0 : 0xD0000) + offset);
  }
  // A word of the node's communication area as the CNC sees it.
  uint16_t Peek(int node, uint32_t offset) {
    const auto r = daemon.cncsim("peek " + std::to_string(node) + " " + std::to_string(Area(node, offset)) + " 2");
    const unsigned bytes = std::stoul(r.out, nullptr, 16);
    return uint16_t((bytes >> 8) | ((bytes & 0xFF) << 8));
  }
  void Poke(int node, uint32_t offset, uint16_t value) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02x%02x", value & 0xFF, value >> 8);
    Cncsim("poke " + std::to_string(node) + " " + std::to_string(Area(node, offset)) + " " + hex);
  }
  kestrel::CKestrelProfile Profile() { return kestrel::CKestrelProfile(daemon.root() / "Kestrel32.conf"); }
};

TEST_F(BootThreads, TypeThreeSkipsSetUpAndCheckCountsTheStartAndStartsEachProgramOnce) {
  Start("BootMode3=auto\n");
  const auto out = daemon.root() / "out";
  const auto p = Profile();
  ASSERT_TRUE(p.SetInt("Node3", "InitCount", 4));
  ASSERT_TRUE(p.SetInt("Node3", "ProgramNum", 3));
  ASSERT_TRUE(p.SetString("Node3", "Program0", ""));
  ASSERT_TRUE(p.SetString("Node3", "Program1", "/nonexistent/prog%d -x"));
  ASSERT_TRUE(p.SetString("Node3", "Program2", "/bin/sh -c 'echo node%d >> \"" + out.string() + "\"'"));
  Monitor(3);

  ASSERT_TRUE(events.WaitFor("broadcast 1 3"));
  const auto list = events.List();
  EXPECT_EQ(events.Count("check 3"), 0);
  EXPECT_EQ(events.Count("prompt Kestrel32: Node 3:\nCouldn't execute the application program.\n\n/nonexistent/prog3 -x"), 1);
  // The failing program is told before the broadcast, and the broadcast is the last word.
  EXPECT_EQ(list.back(), "broadcast 1 3");
  EXPECT_EQ(p.GetInt("Node3", "InitCount", 0), 5);
  EXPECT_EQ(Peek(3, 0x24), 5);
  EXPECT_EQ(Peek(3, 0x04), 0x0C);        // PC flags: descriptor (bit 2), programs started (bit 3)
  EXPECT_EQ(Peek(3, 0x02) & 0x01, 1);    // PC state: descriptor written
  const std::vector<uint16_t> want = kestrel::BootDescriptor(0);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(Peek(3, 0x06 + 2 * i), want[i]) << i;

  EXPECT_TRUE(moxel::test::wait_for(
      [&] {
        std::string line;
        std::ifstream in(out);
        std::getline(in, line);
        return line;
      },
      [](const std::string& line) { return line == "node3"; }));

  // Bit 8 of the CNC state word asks the monitor for the loading display in mode 0.
  Poke(3, 0x00, 0x0108);
  EXPECT_TRUE(events.WaitFor("loading 0 3"));
  Poke(3, 0x00, 0x0008);
  EXPECT_EQ(events.Count("broadcast 1 3"), 1);
}

// The boot dialog closed with a failed call comes again; leaving the console loads the system,
// and the check decides whether the start is counted and the programs run.
TEST_F(BootThreads, ConsoleDialogRepeatsUntilLeftThenLoadingCheckAndStart) {
  Start("BootMode0=console\nLoadTime0=500\n");
  check.passes = true;
  windows.dialog = LeaveConsoleOnSecondDialog;
  Monitor(0);
  ASSERT_TRUE(events.WaitFor("broadcast 1 0"));
  const std::vector<std::string> want = {"dialog 0", "dialog 0", "loading 1 0", "check 0", "broadcast 1 0"};
  EXPECT_EQ(events.Collapsed(), want);
  EXPECT_EQ(Profile().GetInt("Node0", "InitCount", 0), 1);
  EXPECT_EQ(Peek(0, 0x04), 0x0C);
  EXPECT_EQ(Peek(0, 0x02), 0x09);  // descriptor written, console reached
}

TEST_F(BootThreads, FailedStateCheckStartsNothing) {
  Start("BootMode0=console\nLoadTime0=500\n");
  check.passes = false;
  windows.dialog = LeaveConsoleOnSecondDialog;
  Monitor(0);
  ASSERT_TRUE(events.WaitFor("check 0"));
  // The boot sequence ended after the check: nothing follows it. The monitor still watches the
  // link: pulling it is seen (the control), and nothing came in between.
  Cncsim("link 0 down");
  ASSERT_TRUE(events.WaitFor("106 0"));
  monitor->RequestStop();
  monitor->Join();
  const std::vector<std::string> want = {"dialog 0", "dialog 0", "loading 1 0", "check 0", "broadcast 0 0", "106 0"};
  EXPECT_EQ(events.Collapsed(), want);
  EXPECT_EQ(Profile().GetInt("Node0", "InitCount", 0), 0);
  EXPECT_EQ(Peek(0, 0x04), 0x04);
}

TEST_F(BootThreads, StateWordWithoutBitsShowsDialogAndLoadingOverAndOver) {
  Start("BootMode0=console\n");
  Monitor(0);  // every dialog closes without leaving the console
  ASSERT_TRUE(events.WaitFor("loading 1 0", 3));
  const auto list = events.List();
  const std::vector<std::string> want = {"dialog 0", "loading 1 0", "dialog 0", "loading 1 0", "dialog 0"};
  ASSERT_GE(list.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(list.begin(), list.begin() + want.size()), want);
  EXPECT_EQ(Peek(0, 0x02) & 0x08, 0x08);
  EXPECT_EQ(events.Count("check 0"), 0);
}

TEST_F(BootThreads, OldPcBoardStopsTheStartWithItsMessage) {
  Start("BootMode0=running\nGenerationWord0=0x60AA\n");
  Monitor(0);
  ASSERT_TRUE(events.WaitFor(std::string("prompt Kestrel32: ") + kestrel::kOldHardwareText));
  // Nothing follows the message; the monitor still sees the link pulled (the control).
  Cncsim("link 0 down");
  ASSERT_TRUE(events.WaitFor("106 0"));
  const std::vector<std::string> want = {std::string("prompt Kestrel32: ") + kestrel::kOldHardwareText,
                                         "broadcast 0 0", "106 0"};
  EXPECT_EQ(events.List(), want);
  EXPECT_EQ(Profile().GetInt("Node0", "InitCount", 0), 0);
}

TEST_F(BootThreads, RealStateCheckPassesOnARunningSystemAndEndsAtOnceOnStop) {
  Start("BootMode0=running\n");
  check.real = true;
  Monitor(0);
  ASSERT_TRUE(events.WaitFor("broadcast 1 0"));
  EXPECT_EQ(events.List(), (std::vector<std::string>{"check 0", "checked ok", "broadcast 1 0"}));
  monitor->RequestStop();
  monitor->Join();

  // With SYSFAIL held the check would wait 30 s and then say so; the stop ends it quietly.
  events.Clear();
  Cncsim("fault 0 sysfail on");
  Cncsim("boot 0 running");
  monitor.reset();
  Monitor(0);
  ASSERT_TRUE(events.WaitFor("check 0"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  monitor->RequestStop();
  monitor->Join();
  EXPECT_EQ(events.List(), (std::vector<std::string>{"check 0", "checked failed"}));
}

TEST_F(BootThreads, LinkPulledWhileDialogOpenEndsTheSequenceAndBroadcastsOnce) {
  Start("BootMode0=console\n");
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  std::atomic<pid_t> sequence_thread{0};
  windows.dialog = [&](CBootThread& t, int n) -> uint16_t {
    if (n == 0) {  // open until the test closes it
      sequence_thread = gettid();
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return release; });
    } else if (n >= 2) {  // open until the program ends
      t.Stop().WaitFor(600000);
    }
    return 0xFFFF;
  };
  Monitor(0);
  ASSERT_TRUE(events.WaitFor("dialog 0"));

  Cncsim("link 0 down");
  ASSERT_TRUE(events.WaitFor("broadcast 0 0"));
  ASSERT_TRUE(events.WaitFor("106 0"));
  Poke(0, 0x08, 0xBEEF);  // descriptor word 1, changed behind the PC's back
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  // The link stays down until the boot sequence has ended: its thread is gone.
  ASSERT_NE(sequence_thread.load(), 0);
  const std::string task = "/proc/self/task/" + std::to_string(sequence_thread.load());
  ASSERT_TRUE(moxel::test::wait_for([&] { return std::filesystem::exists(task); }, [](bool e) { return !e; }))
      << task;
  Cncsim("link 0 up");
  ASSERT_TRUE(events.WaitFor("dialog 0", 2));
  // The sequence ended when the dialog closed (ended by the link): no loading display, no new
  // dialog before the link came back and the next boot opened one.
  const auto list = events.List();
  ASSERT_GE(list.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(list.begin(), list.begin() + 5),
            (std::vector<std::string>{"dialog 0", "broadcast 0 0", "106 0", "dialog ended by link", "dialog 0"}));
  EXPECT_EQ(events.Count("broadcast 0 0"), 1);
  EXPECT_EQ(events.Count("106 0"), 1);
  EXPECT_EQ(Peek(0, 0x08), 0xBEEF);  // PC state bit 0 still set: the descriptor stays

  // A power cycle clears the communication area: the next handshake writes the descriptor again.
  Cncsim("power 0 off");
  ASSERT_TRUE(events.WaitFor("broadcast 0 0", 2));
  Cncsim("power 0 on");
  ASSERT_TRUE(events.WaitFor("dialog 0", 3));
  EXPECT_EQ(Peek(0, 0x08), kestrel::BootDescriptor(0xD0000)[1]);
  EXPECT_EQ(Peek(0, 0x02) & 0x01, 1);
  // The third dialog stays open until the stop: ending the monitor must not wait for anything else.
  monitor->RequestStop();
  monitor->Join();
}

// Only the CNC starting its system is a start: a link that drops and comes back while the system
// runs on neither counts one nor starts a program again; a power cycle (the communication area new)
// and a boot through the console (the state word seen without the running bit) are starts.
TEST_F(BootThreads, OnlyARealStartOfTheCncCountsAndStartsTheProgramsAgain) {
  Start("BootMode0=running\nLoadTime0=200\n");
  ASSERT_TRUE(Profile().SetInt("Node0", "ProgramNum", 1));
  ASSERT_TRUE(Profile().SetString("Node0", "Program0", "/opt/cell/mill%d"));
  services.launch = [this](const std::string& line) {
    events.Add("launch " + line);
    return 33;
  };
  windows.dialog = LeaveConsoleOnSecondDialog;
  Monitor(0);
  ASSERT_TRUE(events.WaitFor("broadcast 1 0"));
  ASSERT_EQ(events.Count("launch /opt/cell/mill0"), 1);

  struct Case {
    const char* name;
    std::vector<std::string> down, up;  // the loss (seen by the monitor), then what brings the CNC back
    bool start;
  } cases[] = {
      {"link down and up again", {"link 0 down"}, {"link 0 up"}, false},
      {"link lost, brought back by the PC's reset", {"link 0 lost"}, {}, false},
      {"another link glitch", {"link 0 down"}, {"link 0 up"}, false},
      {"power cycle", {"power 0 off"}, {"power 0 on"}, true},
      // The keyboard service's set-up on node 0 (the descriptor bit and its flag) may land in the
      // new area before this program's handshake: still a start.
      {"power cycle, the keyboard's set-up first",
       {"link 0 down", "power 0 off"},
       {"power 0 on", "poke 0 " + std::to_string(Area(0, 0x02)) + " 0300",
        "poke 0 " + std::to_string(Area(0, 0x04)) + " 0400", "link 0 up"},
       true},
      {"restart through the console", {"link 0 down", "boot 0 console"}, {"link 0 up"}, true},
  };
  int starts = 1, links = 0, losses = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& command : c.down) Cncsim(command);
    ASSERT_TRUE(events.WaitFor("broadcast 0 0", ++losses));
    for (const std::string& command : c.up) Cncsim(command);
    // The link is back and the system runs: the boot sequence has ended with its broadcast.
    ASSERT_TRUE(events.WaitFor("broadcast 1 0", ++links + 1)) << ::testing::PrintToString(events.List());
    if (c.start) ++starts;
    EXPECT_EQ(Profile().GetInt("Node0", "InitCount", 0), starts);
    EXPECT_EQ(events.Count("launch /opt/cell/mill0"), starts);
    EXPECT_EQ(events.Count("check 0"), starts);
    EXPECT_EQ(Peek(0, 0x24), starts);
  }
}

// A program that still runs from an earlier start is not started again at the next one; once it
// has ended, the next start starts it. The program runs until the test kills it (no time of its own).
TEST_F(BootThreads, AProgramStillRunningIsNotStartedAgain) {
  Start("BootMode0=running\n");
  const auto out = daemon.root() / "pids";
  ASSERT_TRUE(Profile().SetInt("Node0", "ProgramNum", 1));
  ASSERT_TRUE(Profile().SetString("Node0", "Program0", "/bin/sh -c 'echo $$ >> \"" + out.string() + "\"; exec tail -f /dev/null'"));
  auto pids = [&] {
    std::vector<pid_t> list;
    std::ifstream in(out);
    for (pid_t pid; in >> pid;) list.push_back(pid);
    return list;
  };
  struct Ender {  // the programs end with the test, whatever it found: the monitor first
    std::unique_ptr<CBootThread1>& monitor;
    std::function<std::vector<pid_t>()> pids;
    ~Ender() {
      if (monitor) {
        monitor->RequestStop();
        monitor->Join();
      }
      for (pid_t pid : pids()) kill(pid, SIGKILL);
    }
  } ender{monitor, pids};
  auto power_cycle = [&](int starts) {
    Cncsim("power 0 off");
    ASSERT_TRUE(events.WaitFor("broadcast 0 0", starts - 1));
    Cncsim("power 0 on");
    ASSERT_TRUE(events.WaitFor("broadcast 1 0", starts));
    EXPECT_EQ(Profile().GetInt("Node0", "InitCount", 0), starts);
  };
  Monitor(0);
  ASSERT_TRUE(events.WaitFor("broadcast 1 0"));
  ASSERT_TRUE(moxel::test::wait_for([&] { return pids().size(); }, [](size_t n) { return n == 1; }));
  const pid_t first = pids()[0];

  power_cycle(2);  // a start, with the program still running
  EXPECT_EQ(pids().size(), 1u);
  ASSERT_EQ(kill(first, SIGKILL), 0);
  // Ended (a zombie of a subreaper counts as ended too).
  ASSERT_TRUE(moxel::test::wait_for(
      [&] {
        std::ifstream in("/proc/" + std::to_string(first) + "/stat");
        std::string stat;
        std::getline(in, stat);
        return stat;
      },
      [](const std::string& stat) {
        const size_t close = stat.rfind(')');
        return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
      }));
  power_cycle(3);  // the control: the program is started again once it has ended
  ASSERT_TRUE(moxel::test::wait_for([&] { return pids().size(); }, [](size_t n) { return n == 2; }));
  EXPECT_NE(pids()[1], first);
}

// A board that answers all ones (here: busy) shows no state: the monitor opens no boot screen for
// it and the boot sequence does not end on it, so the boot dialog comes back with the board.
TEST_F(BootThreads, AllOnesFromABusyBoardOpensNoScreenAndKeepsTheBootSequence) {
  Start("BootMode0=console\n");
  std::mutex mutex;
  std::condition_variable cv;
  std::map<std::string, int> all_ones;  // all-ones reads by thread
  services.state_read = [&](const char* thread, uint16_t state) {
    if (state != 0xFFFF) return;
    {
      std::lock_guard lock(mutex);
      ++all_ones[thread];
    }
    cv.notify_all();
  };
  Monitor(0);
  ASSERT_TRUE(events.WaitFor("dialog 0"));
  // The boot sequence is between two dialogs: every one of them closes at once, unanswered.
  Cncsim("fault 0 stuck-busy on");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] {
      return all_ones["monitor"] >= 2 && all_ones["sequence"] >= 2;
    })) << "monitor " << all_ones["monitor"] << ", sequence " << all_ones["sequence"];
  }
  const int dialogs = events.Count("dialog 0");
  Cncsim("fault 0 stuck-busy off");
  ASSERT_TRUE(events.WaitFor("dialog 0", dialogs + 1)) << ::testing::PrintToString(events.List());
  EXPECT_EQ(events.Count("loading 0 0"), 0) << ::testing::PrintToString(events.List());
  // The control: a state word that really asks for the screen opens it.
  Poke(0, 0x00, 0x0100);
  EXPECT_TRUE(events.WaitFor("loading 0 0"));
  Poke(0, 0x00, 0x0000);
}

// A link lost for a moment comes back with the monitor's reset before the boot sequence's own test
// can see it down: the monitor ends the old sequence (its window ends as for a lost link) and starts
// the next only once it has ended, so the node never has two, and it starts its programs once.
class BriefLinkLoss : public BootThreads {
 protected:
  // `in_dialog`: the loss comes while the boot dialog is open, else while the loading display is.
  void Run(const std::string& simulator, bool in_dialog) {
    Start(simulator);
    // The first window stays open until its sequence is told to end; the dialog after it leaves
    // the console.
    windows.dialog = [](CBootThread& t, int n) -> uint16_t {
      if (n == 0) {
        t.Stop().WaitFor(600000);
        return 0xFFFF;
      }
      return LeaveConsoleOnSecondDialog(t, 1);
    };
    windows.loading = [in_dialog](CBootThread& t, int n) {
      if (n == 0 && !in_dialog) t.Stop().WaitFor(600000);
    };
    Monitor(0);
    ASSERT_TRUE(events.WaitFor(in_dialog ? "dialog 0" : "loading 1 0"));
    Cncsim("link 0 lost");
    ASSERT_TRUE(events.WaitFor("broadcast 1 0")) << ::testing::PrintToString(events.List());
    monitor->RequestStop();
    monitor->Join();
    const auto list = events.List();
    EXPECT_EQ(windows.MostOpen(), 1) << ::testing::PrintToString(list);
    EXPECT_EQ(events.Count("dialog ended by link"), in_dialog ? 1 : 0) << ::testing::PrintToString(list);
    EXPECT_EQ(events.Count("broadcast 0 0"), 1) << ::testing::PrintToString(list);
    EXPECT_EQ(events.Count("broadcast 1 0"), 1) << ::testing::PrintToString(list);
    EXPECT_EQ(events.Count("check 0"), 1) << ::testing::PrintToString(list);
    EXPECT_EQ(Profile().GetInt("Node0", "InitCount", 0), 1);
  }
};

TEST_F(BriefLinkLoss, WhileTheBootDialogIsOpen) { Run("BootMode0=console\nLoadTime0=300\n", true); }

TEST_F(BriefLinkLoss, WhileTheLoadingDisplayIsOpen) { Run("BootMode0=auto\nLoadTime0=1500\n", false); }

}  // namespace
