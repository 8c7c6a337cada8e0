// vorkeyd end to end: lorandd with a simulated node 0 whose CNC runs its system and MDI keyboard,
// keys pressed and texts typed with `cncsim key`, vorkeyd recording its injection words; held keys
// are released when the link drops and when the service stops.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>

#include "keyservice/host_main.h"
#include "keyservice/mdi_key_reader.h"
#include "keyservice/tests/host_process.h"
#include "platform/named_lock.h"
#include "testsupport/test_daemon.h"

namespace vorkey {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kMake0 = 0x0B, kBreak0 = 0x1000B;  // KEY_00 of table 0: "0"
// The MDI Shift (KEY_25 of table 0), held in the PC while it is down (one-touch off).
constexpr unsigned kShiftKey = 21;
constexpr uint32_t kShiftMake = 0x2A, kShiftBreak = 0x1002A;

bool has(const std::vector<uint32_t>& words, uint32_t word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

class HostEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_.configure(
        "[Parameters]\nIoPortAddress0=0x300\nCncType0=1\nNodeName0=Mill\n"
        "[Host]\nBoard0=sim\nSocketMode=0600\nStateDir=@STATE@\n"
        "[Simulator]\nUnitTime0=0\nLinkResetTime0=2\nBootMode0=running\n");
    ASSERT_TRUE(daemon_.start()) << daemon_.error() << daemon_.log();
    // The longest repeat delay: a key held while a busy machine runs the test does not repeat.
    std::ofstream(daemon_.root() / "etc" / "vorkey.conf")
        << "[VORKEY]\nOneTouchShift=0\nDelayTime=1000\n";
  }

  // Starts vorkeyd (registered first) recording its words and waits until it has read the keys
  // of the simulated CNC.
  void StartService() {
    auto r = moxel::test::run_program({VORKEYD_PROGRAM, "-RegServer"}, moxel::test::Stderr::merged,
                                      daemon_.environment(), 30s);
    ASSERT_EQ(r.status, 0) << r.out;
    host_ = std::make_unique<test::HostProcess>(
        std::vector<std::string>{VORKEYD_PROGRAM, "--dry-run"}, daemon_.environment(),
        daemon_.root());
    ASSERT_TRUE(host_->started());
    ASSERT_TRUE(host_->wait_out(
        [](const std::string& out) { return out.find(kLiveLine) != std::string::npos; }))
        << daemon_.cncsim("status 0").out << host_->err();
  }

  void Press(unsigned key) {
    ASSERT_EQ(daemon_.cncsim("key 0 press " + std::to_string(key)).status, 0);
  }
  void Release(unsigned key) {
    ASSERT_EQ(daemon_.cncsim("key 0 release " + std::to_string(key)).status, 0);
  }
  bool WaitFor(uint32_t word) {
    return bool(host_->wait_out([&](const std::string& out) { return has(test::recorded_words(out), word); }));
  }

  moxel::test::Daemon daemon_{"vorkey-e2e"};
  std::unique_ptr<test::HostProcess> host_;
};

// A key press is one whole stroke; its release sends nothing more.
TEST_F(HostEndToEnd, KeyPressBecomesMakeAndBreak) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  Press(0);
  ASSERT_TRUE(WaitFor(kBreak0)) << host_->out() << host_->err();
  Release(0);
  Press(kShiftKey);  // a later word shows the release has been read
  ASSERT_TRUE(WaitFor(kShiftMake)) << host_->out();
  Release(kShiftKey);
  ASSERT_TRUE(WaitFor(kShiftBreak)) << host_->out();
  EXPECT_EQ(host_->stop(), 0);
  EXPECT_EQ(test::recorded_words(host_->out()),
            (std::vector<uint32_t>{kMake0, kBreak0, kShiftMake, kShiftBreak}));
  EXPECT_NE(host_->out().find("Service started"), std::string::npos);
}

TEST_F(HostEndToEnd, LinkDroppedWhileAKeyIsHeldReleasesIt) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  Press(kShiftKey);
  ASSERT_TRUE(WaitFor(kShiftMake)) << host_->out() << host_->err();
  ASSERT_EQ(daemon_.cncsim("link 0 down").status, 0);
  ASSERT_TRUE(WaitFor(kShiftBreak)) << host_->out();
  EXPECT_EQ(host_->stop(), 0);
}

TEST_F(HostEndToEnd, ServiceStoppedWhileAKeyIsHeldReleasesIt) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  Press(kShiftKey);
  ASSERT_TRUE(WaitFor(kShiftMake)) << host_->out() << host_->err();
  EXPECT_EQ(host_->stop(SIGTERM), 0);
  // The key is still down on the CNC: only the stop released it.
  EXPECT_EQ(test::recorded_words(host_->out()), (std::vector<uint32_t>{kShiftMake, kShiftBreak}));
}

// lorandd restarted under the running service (what FLUX2's restart does): the key held before is
// let go, and a key pressed after lorandd is back arrives, without restarting vorkeyd.
TEST_F(HostEndToEnd, KeysArriveAgainAfterLorandRestarts) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  Press(kShiftKey);
  ASSERT_TRUE(WaitFor(kShiftMake)) << host_->out() << host_->err();
  ASSERT_EQ(daemon_.stop(), 0);
  ASSERT_TRUE(WaitFor(kShiftBreak)) << host_->out();
  ASSERT_TRUE(daemon_.start()) << daemon_.log();
  Press(0);
  EXPECT_TRUE(WaitFor(kBreak0)) << host_->out() << host_->err() << daemon_.cncsim("status 0").out;
  EXPECT_EQ(host_->stop(), 0);
  EXPECT_EQ(test::recorded_words(host_->out()),
            (std::vector<uint32_t>{kShiftMake, kShiftBreak, kMake0, kBreak0}));
}

// A lost link while vorkeyd writes a link reset every tick: the reset (50 ms, longer than a tick)
// runs to its end and the link comes back, and the keys type again.
TEST_F(HostEndToEnd, LostLinkComesBackWhileTheServiceResetsItEveryTick) {
  daemon_.stop();
  daemon_.configure(
      "[Parameters]\nIoPortAddress0=0x300\nCncType0=1\nNodeName0=Mill\n"
      "[Host]\nBoard0=sim\nSocketMode=0600\nStateDir=@STATE@\n"
      "[Simulator]\nUnitTime0=0\nLinkResetTime0=50\nBootMode0=running\n");
  ASSERT_TRUE(daemon_.start()) << daemon_.log();
  ASSERT_NO_FATAL_FAILURE(StartService());
  Press(kShiftKey);
  ASSERT_TRUE(WaitFor(kShiftMake)) << host_->out() << host_->err();
  ASSERT_EQ(daemon_.cncsim("link 0 lost").status, 0);
  // The service saw the link go: it let go of the Shift.
  ASSERT_TRUE(WaitFor(kShiftBreak)) << host_->out();
  Release(kShiftKey);
  // "link up (lost)" or "link up (resetting)" until it is back.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::string status;
  while (std::chrono::steady_clock::now() < deadline) {
    status = daemon_.cncsim("status 0").out;
    if (status.find("link up\n") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(status.find("link up\n"), std::string::npos) << status;
  Press(0);
  EXPECT_TRUE(WaitFor(kMake0)) << host_->out() << host_->err();
  EXPECT_EQ(host_->stop(), 0);
}

// A link glitch of node 0 and a lorandd restart while another program holds the interface lock
// for a long sequence (a restore of another node, which may take seconds): vorkeyd reads the keys
// again at once, without waiting for the lock, whether the CNC kept its keyboard handshake (the
// glitch) or has only the boot program's (the restart), and a key pressed meanwhile arrives whole.
// The Shift held before each outage shows that vorkeyd saw the outage (it let go of the Shift)
// before the key is pressed.
TEST_F(HostEndToEnd, KeysArriveAfterAnOutageWhileAnotherProgramHoldsTheInterfaceLock) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  moxel::NamedLock other(kInterfaceMutexName);
  ASSERT_TRUE(other.valid()) << other.error();
  auto count_in = [](const std::string& out, uint32_t word) {
    const auto words = test::recorded_words(out);
    return size_t(std::count(words.begin(), words.end(), word));
  };
  auto wait_count = [&](uint32_t word, size_t n) {
    return host_->wait_out([&](const std::string& out) { return count_in(out, word) >= n; });
  };
  struct Case {
    const char* outage;
    std::function<void()> begin;
    // Ends the outage; the Shift is up on the CNC afterwards.
    std::function<void()> end;
  } cases[] = {
      {"link glitch", [&] { ASSERT_EQ(daemon_.cncsim("link 0 down").status, 0); },
       [&] {
         ASSERT_NO_FATAL_FAILURE(Release(kShiftKey));
         ASSERT_EQ(daemon_.cncsim("link 0 up").status, 0);
       }},
      // The restarted daemon's CNC starts afresh, every key up; the boot program's handshake (the
      // same descriptor, its bit in the flags and in the set-up word) is all it gets before the
      // key, as kestrel32 often makes it first.
      {"lorandd restart", [&] { ASSERT_EQ(daemon_.stop(), 0); },
       [&] {
         ASSERT_TRUE(daemon_.start()) << daemon_.log();
         for (const char* write : {"write 0 0x20CD0006 2000000150190010000200030004",
                                   "write 0 0x20CD0004 0400", "write 0 0x20CD0002 0100"})
           ASSERT_EQ(daemon_.lorandctl(write).status, 0) << write;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outage);
    const size_t shifts = count_in(host_->out(), kShiftMake) + 1,
                 zeros = count_in(host_->out(), kMake0) + 1;
    ASSERT_NO_FATAL_FAILURE(Press(kShiftKey));
    ASSERT_TRUE(wait_count(kShiftMake, shifts)) << host_->err();
    ASSERT_TRUE(other.lock());
    ASSERT_NO_FATAL_FAILURE(c.begin());
    ASSERT_TRUE(wait_count(kShiftBreak, shifts)) << host_->err();
    ASSERT_NO_FATAL_FAILURE(c.end());
    const std::string status = daemon_.cncsim("status 0").out;
    ASSERT_NE(status.find("mdi-handshake done"), std::string::npos) << status;
    ASSERT_NO_FATAL_FAILURE(Press(0));
    const bool made = bool(wait_count(kMake0, zeros));
    ASSERT_NO_FATAL_FAILURE(Release(0));
    other.unlock();
    ASSERT_TRUE(made) << host_->out() << host_->err() << daemon_.cncsim("status 0").out;
    ASSERT_TRUE(wait_count(kBreak0, zeros)) << host_->out();
  }
  EXPECT_EQ(host_->stop(), 0);
}

// The text a US keyboard types from set-1 words (only the keys these tests use).
std::string typed_text(const std::vector<uint32_t>& words) {
  static const std::map<uint32_t, std::pair<char, char>> keys = {
      {0x02, {'1', '!'}}, {0x03, {'2', '@'}}, {0x04, {'3', '#'}}, {0x05, {'4', '$'}},
      {0x06, {'5', '%'}}, {0x07, {'6', '^'}}, {0x08, {'7', '&'}}, {0x09, {'8', '*'}},
      {0x0A, {'9', '('}}, {0x0B, {'0', ')'}}, {0x0C, {'-', '_'}}, {0x0D, {'=', '+'}},
      {0x1C, {'\n', '\n'}}, {0x39, {' ', ' '}}, {0x34, {'.', '>'}}, {0x33, {',', '<'}},
      {0x2D, {'x', 'X'}}, {0x22, {'g', 'G'}}, {0x15, {'y', 'Y'}}, {0x32, {'m', 'M'}}};
  std::string text;
  bool shift = false;
  for (uint32_t w : words) {
    const uint32_t code = w & 0xFF;
    const bool make = (w & 0x10000) == 0;
    if (code == 0x2A) {
      shift = make;
      continue;
    }
    if (!make) continue;
    auto k = keys.find(code);
    text += k == keys.end() ? '?' : shift ? k->second.second : k->second.first;
  }
  return text;
}

class TypedText : public HostEndToEnd, public ::testing::WithParamInterface<const char*> {};

// The simulated CNC runs its system with each [Simulator] MdiWay0 (its state word shows the running
// system, so the keys are read through the chain whatever the way); `cncsim key 0 type` types
// through the key table; vorkeyd's words type the same text.
TEST_P(TypedText, ArrivesThroughEveryWay) {
  daemon_.stop();
  daemon_.configure(
      "[Parameters]\nIoPortAddress0=0x300\nCncType0=1\nNodeName0=Mill\n"
      "[Host]\nBoard0=sim\nSocketMode=0600\nStateDir=@STATE@\n"
      "[Simulator]\nUnitTime0=0\nBootMode0=running\nMdiWay0=" + std::string(GetParam()) + "\n");
  ASSERT_TRUE(daemon_.start()) << daemon_.log();
  std::ofstream(daemon_.root() / "etc" / "vorkey.conf") << "[VORKEY]\nDefaultTable=0\nDelayTime=1000\n";
  auto r = moxel::test::run_program({VORKEYD_PROGRAM, "-RegServer"}, moxel::test::Stderr::merged,
                                    daemon_.environment(), 30s);
  ASSERT_EQ(r.status, 0) << r.out;
  host_ = std::make_unique<test::HostProcess>(
      std::vector<std::string>{VORKEYD_PROGRAM, "--dry-run"}, daemon_.environment(),
      daemon_.root());
  ASSERT_TRUE(host_->wait_out(
      [](const std::string& out) { return out.find(kLiveLine) != std::string::npos; }))
      << host_->err();
  const std::string status = daemon_.cncsim("status 0").out;
  ASSERT_NE(status.find("mdi-way " + std::string(GetParam())), std::string::npos) << status;
  ASSERT_NE(status.find("mdi-handshake done"), std::string::npos) << status << host_->err();

  const std::string text = "G01 X-2.5 Y10,M\n";
  auto typed = daemon_.cncsim({"key", "0", "type", "G01 X-2.5 Y10,M\\n"});
  ASSERT_EQ(typed.status, 0) << typed.err;
  EXPECT_TRUE(host_->wait_out([&](const std::string& out) {
    return typed_text(test::recorded_words(out)) == text;
  })) << typed_text(test::recorded_words(host_->out())) << "\n" << host_->err();
  EXPECT_EQ(host_->stop(), 0);
}

// `cncsim --times key 0 type` prints each stroke with the times the command went and was taken,
// each key's release sent a person's hold (at least 60 ms) after its press was taken; without
// --times the typing prints nothing.
TEST_F(HostEndToEnd, TypedStrokesCarryTheirTimes) {
  const auto plain = daemon_.cncsim({"key", "0", "type", "0"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, "");
  const auto timed = daemon_.cncsim({"--times", "key", "0", "type", "00"});
  ASSERT_EQ(timed.status, 0) << timed.err;
  struct Stroke {
    long long sent, done;
    std::string kind;
    unsigned key;
  };
  std::vector<Stroke> strokes;
  std::istringstream lines(timed.out);
  for (Stroke s; lines >> s.sent >> s.done >> s.kind >> s.key;) strokes.push_back(s);
  ASSERT_EQ(strokes.size(), 4u) << timed.out;
  for (size_t i = 0; i < strokes.size(); ++i) {
    SCOPED_TRACE(timed.out);
    EXPECT_LE(strokes[i].sent, strokes[i].done);
    if (i > 0) EXPECT_LE(strokes[i - 1].done, strokes[i].sent);
    EXPECT_EQ(strokes[i].kind, i % 2 ? "release" : "press");
    EXPECT_EQ(strokes[i].key, 0u);  // KEY_00 types "0"
    if (i % 2) EXPECT_GE(strokes[i].sent - strokes[i - 1].done, 60'000'000LL);
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, TypedText, ::testing::Values("chain", "block", "mailbox"),
                         [](const auto& info) { return std::string(info.param); });

// A FIFO or an endless device as vorkey.conf: the service refuses it at once with the file and
// why and exits 1, rather than hang in the open or read without end; with a regular file it starts
// (the other tests), and its registration works either way. A hang is caught by the run's bound
// (the program is then killed).
TEST_F(HostEndToEnd, RefusesSettingsThatAreNoRegularFile) {
  auto r = moxel::test::run_program({VORKEYD_PROGRAM, "-RegServer"}, moxel::test::Stderr::merged,
                                    daemon_.environment(), 30s);
  ASSERT_EQ(r.status, 0) << r.out;
  const auto file = daemon_.root() / "etc" / "vorkey.conf";
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* why;
  } cases[] = {
      {"FIFO", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }, "not a regular file (a FIFO)"},
      {"/dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", file); },
       "not a regular file (a character device)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(file);
    c.make();
    r = moxel::test::run_program({VORKEYD_PROGRAM, "--dry-run"}, moxel::test::Stderr::separate,
                                 daemon_.environment(), 30s);
    EXPECT_EQ(r.status, 1) << r.err;
    // The registration needs no settings.
    const auto reg = moxel::test::run_program({VORKEYD_PROGRAM, "-RegServer"}, moxel::test::Stderr::merged,
                                              daemon_.environment(), 30s);
    EXPECT_EQ(reg.status, 0) << reg.out;
    EXPECT_NE(r.err.find("vorkeyd: cannot read the settings " + file.string() + ": refused: " + c.why),
              std::string::npos)
        << r.err;
  }
}

TEST_F(HostEndToEnd, UnregisteredServiceDoesNotRun) {
  auto r = moxel::test::run_program({VORKEYD_PROGRAM}, moxel::test::Stderr::merged,
                                    daemon_.environment(), 30s);
  EXPECT_EQ(r.status, 2) << r.out;
}

}  // namespace
}  // namespace vorkey
