// vorkey95 end to end under Xvfb: keys pressed on the simulated CNC's MDI keyboard arrive in an X
// client's window, through the direct path and the XTest injection; what the X server holds down is
// read back with XQueryKeymap.
#include <gtest/gtest.h>

#include "keyservice/host_main.h"
#include "keyservice/tests/host_process.h"
#include "keyservice/vorkey_settings.h"
#include "testsupport/run_program.h"
#include "testsupport/test_daemon.h"

// Xlib last: its macros (None, Status, ...) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vorkey {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A window that has the input focus and collects the key presses typed into it.
class TextWindow {
 public:
  struct Press {
    Time time;  // the X server's, in ms
    std::string text;
  };

  explicit TextWindow(const std::string& display_name) {
    const auto deadline = Clock::now() + 20s;
    while (!(display_ = XOpenDisplay(display_name.c_str())) && Clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    if (!display_) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 100, 0, 0, 0);
    XSelectInput(display_, window_, KeyPressMask | StructureNotifyMask);
    XMapWindow(display_, window_);
    for (XEvent e;;) {
      XNextEvent(display_, &e);
      if (e.type == MapNotify) break;
    }
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }
  ~TextWindow() {
    if (display_) XCloseDisplay(display_);
  }
  bool open() const { return display_ != nullptr; }

  // Takes the key presses that have arrived.
  void Collect() {
    while (XPending(display_)) {
      XEvent e;
      XNextEvent(display_, &e);
      if (e.type != KeyPress) continue;
      char buffer[8];
      KeySym sym;
      const int n = XLookupString(&e.xkey, buffer, sizeof buffer, &sym, nullptr);
      presses_.push_back({e.xkey.time, std::string(buffer, size_t(n))});
      text_.append(buffer, size_t(n));
    }
  }
  // Collects until `done` holds or 20 s pass; returns whether it held.
  bool WaitFor(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + 20s;
    for (;;) {
      Collect();
      if (done()) return true;
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
  }
  // The text typed so far, waiting until it holds `expected` or a bound passes.
  std::string Wait(const std::string& expected) {
    WaitFor([&] { return text_.find(expected) != std::string::npos; });
    return text_;
  }
  // The X keycodes the server has down.
  std::vector<int> KeysDown() {
    char keys[32];
    XQueryKeymap(display_, keys);
    std::vector<int> down;
    for (int code = 8; code < 256; ++code)
      if (keys[code / 8] & (1 << (code % 8))) down.push_back(code);
    return down;
  }
  bool WaitKeysDown(const std::vector<int>& expected) {
    const auto deadline = Clock::now() + 20s;
    while (KeysDown() != expected && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return KeysDown() == expected;
  }
  void Clear() {
    Collect();
    text_.clear();
    presses_.clear();
  }
  const std::string& text() const { return text_; }
  const std::vector<Press>& presses() const { return presses_; }

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
  std::string text_;
  std::vector<Press> presses_;
};

constexpr int kXShiftL = 50;  // X keycode of the left Shift (Linux KEY_LEFTSHIFT 42 + 8)

// Table 0 keys.
constexpr int kShiftKey = 21, kOne = 1, kTwo = 2, kMinus = 10, kDot = 11, kG = 58, kX = 60, kZ = 62;

// A simulated node 0 with its MDI keyboard, a private Xvfb with a focused window, and vorkey95.
class Vorkey95Desk : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<moxel::test::Daemon>("vorkey95-e2e");
    daemon_->configure(
        "[Parameters]\nIoPortAddress0=0x300\nCncType0=1\nNodeName0=Mill\n"
        "[Host]\nBoard0=sim\nSocketMode=0600\nStateDir=@STATE@\n"
        "[Simulator]\nUnitTime0=0\nBootMode0=running\nMdiWay0=block\n");
    ASSERT_TRUE(daemon_->start()) << daemon_->error() << daemon_->log();
    display_ = ":" + std::to_string(100 + getpid() % 800);
    xvfb_ = std::make_unique<test::HostProcess>(
        std::vector<std::string>{"/usr/bin/Xvfb", display_, "-nolisten", "tcp", "-screen", "0",
                                 "640x480x24"},
        daemon_->environment(), daemon_->root(), "xvfb");
    ASSERT_TRUE(xvfb_->started());
    window_ = std::make_unique<TextWindow>(display_);
    ASSERT_TRUE(window_->open()) << xvfb_->err();
  }
  void TearDown() override {
    if (host_) host_->stop(SIGTERM);
    host_.reset();
    window_.reset();  // the window closes before Xvfb goes (Xlib ends a process whose server vanishes)
    xvfb_.reset();
  }
  void settings(const std::string& values) {
    std::ofstream(daemon_->root() / "etc" / "vorkey.conf") << "[VORKEY]\n" << values;
  }
  // Starts vorkey95 and waits until it says it reads the MDI keys.
  void start_host() {
    auto env = daemon_->environment();
    env.push_back("DISPLAY=" + display_);
    host_ = std::make_unique<test::HostProcess>(std::vector<std::string>{VORKEY95_PROGRAM}, env,
                                                daemon_->root(), "vorkey95");
    ASSERT_TRUE(host_->started());
    ASSERT_TRUE(host_->wait_out(
        [](const std::string& out) { return out.find(kLiveLine) != std::string::npos; }))
        << daemon_->cncsim("status 0").out << host_->err();
  }
  void key(int k, bool press) {
    auto r = daemon_->cncsim({"key", "0", press ? "press" : "release", std::to_string(k)});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Presses `k` and waits until the window has one more press than before.
  void press_and_see(int k) {
    const size_t before = window_->presses().size();
    key(k, true);
    ASSERT_TRUE(window_->WaitFor([&] { return window_->presses().size() > before; }))
        << "no key press for MDI key " << k << "; " << host_->err();
  }

  std::unique_ptr<moxel::test::Daemon> daemon_;
  std::string display_;
  std::unique_ptr<test::HostProcess> xvfb_, host_;
  std::unique_ptr<TextWindow> window_;
};

TEST_F(Vorkey95Desk, TypedTextArrivesAsTyped) {
  // Table 2 types "=" as the shifted code of KEY_00, with the MDI Shift key held. The longest
  // repeat delay keeps a key held on a busy machine from repeating.
  settings("DefaultTable=2\nOneTouchShift=0\nDelayTime=1000\n");
  ASSERT_EQ(daemon_->cncsim("key 0 keyboard 2").status, 0);
  start_host();
  auto typed = daemon_->cncsim({"key", "0", "type", "G1=\\n"});
  ASSERT_EQ(typed.status, 0) << typed.err;
  EXPECT_EQ(window_->Wait("G1=\r"), "G1=\r") << host_->err();
  EXPECT_EQ(host_->stop(SIGTERM), 0) << host_->err();
}

// The CNC's handshake words are the PC's state and flag words, which the PC's boot sequence
// (kestrel32, kestrel-cli) sets: the CNC then shows the keyboard handshake done before vorkey95
// runs at all. A line typed as soon as vorkey95 says it reads the keys arrives whole, its first key
// included.
TEST_F(Vorkey95Desk, TypingRightAfterTheStartLosesNoKey) {
  settings("DefaultTable=2\nOneTouchShift=0\nDelayTime=1000\n");
  ASSERT_EQ(daemon_->cncsim("key 0 keyboard 2").status, 0);
  ASSERT_EQ(daemon_->cncsim("poke 0 0x20CD0002 0100").status, 0);
  ASSERT_EQ(daemon_->cncsim("poke 0 0x20CD0004 0400").status, 0);
  ASSERT_NE(daemon_->cncsim("status 0").out.find("mdi-handshake done"), std::string::npos);
  start_host();
  const std::string line = "G01X12.5Z-3;";
  auto typed = daemon_->cncsim({"key", "0", "type", line});
  ASSERT_EQ(typed.status, 0) << typed.err;
  EXPECT_EQ(window_->Wait(line), line) << host_->err();
}

// The second key of a rolled pair goes down while the first is still held: the first key's own
// Shift must not reach it.
TEST_F(Vorkey95Desk, RolledPairsKeepTheirOwnCase) {
  settings("OneTouchShift=0\nDelayTime=1000\n");
  start_host();
  const struct {
    int first, second;
    const char* text;
  } cases[] = {{kX, kOne, "X1"}, {kX, kDot, "X."}, {kG, kMinus, "G-"}, {kOne, kX, "1X"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    window_->Clear();
    press_and_see(c.first);
    press_and_see(c.second);  // the first one still down
    key(c.first, false);
    key(c.second, false);
    EXPECT_EQ(window_->text(), c.text) << host_->err();
  }
  // One-touch Ctrl then Z: Ctrl+Z (a control character), not Ctrl+Shift+Z.
  EXPECT_EQ(host_->stop(SIGTERM), 0);
  settings("OneTouchShift=1\nDelayTime=1000\n");
  start_host();
  window_->Clear();
  // Ctrl is read down (its make reaches the display) before it is let go: a press and release
  // within one tick would never be seen by the service.
  press_and_see(30);  // Ctrl
  key(30, false);
  press_and_see(kZ);
  key(kZ, false);
  EXPECT_EQ(window_->text(), "\x1a") << host_->err();
}

// A held key repeats at the configured pace, not the X server's (first after 660 ms, then every
// 40 ms): with DelayTime 1000 and RepeatRate 5 the first repeat comes within a tick of 1 s after
// the tick that saw the press, then 200 ms apart on average (whole ticks of 16 ms, some 192 ms
// and some 208 ms). The X server stamps a word when it arrives, later in its tick the longer that
// tick's read took, and ticks can be late on a busy machine, so only lower bounds are asserted
// here, with slack for where in its tick a word arrives (a read through lorandd on a loaded
// machine can take several ticks); they still tell the configured pace from the X server's. The
// converter's tests pin both bounds, and docs/performance.md has the measured pace.
TEST_F(Vorkey95Desk, HeldKeyRepeatsAtTheConfiguredPace) {
  constexpr unsigned long kSlackMs = 100;
  settings("OneTouchShift=0\nDelayTime=1000\nRepeatRate=5\n");
  start_host();
  window_->Clear();
  key(kOne, true);
  ASSERT_TRUE(window_->WaitFor([&] { return window_->presses().size() >= 5; }))
      << window_->presses().size() << " presses; " << host_->err();
  key(kOne, false);
  const auto& p = window_->presses();
  for (const auto& press : p) EXPECT_EQ(press.text, "1");
  EXPECT_GE(p[1].time - p[0].time, 1000u - kSlackMs) << "first repeat";
  EXPECT_GE(p.back().time - p[1].time, (p.size() - 2) * 200u - kSlackMs) << "repeat pace";
  EXPECT_EQ(window_->KeysDown(), std::vector<int>{}) << "no key stays down while one is held";
}

// A vorkey95 killed while the MDI Shift is held leaves the Shift down in the X server; the next
// one lets go of it at start.
TEST_F(Vorkey95Desk, KeysLeftDownByAKilledInstanceAreReleasedAtStart) {
  settings("OneTouchShift=0\nDelayTime=1000\n");
  start_host();
  key(kShiftKey, true);
  ASSERT_TRUE(window_->WaitKeysDown({kXShiftL})) << host_->err();
  host_->stop(SIGKILL);
  host_.reset();
  key(kShiftKey, false);
  EXPECT_EQ(window_->KeysDown(), std::vector<int>{kXShiftL}) << "the kill left the Shift down";
  start_host();
  EXPECT_TRUE(window_->WaitKeysDown({})) << host_->err();
  window_->Clear();
  press_and_see(kOne);
  key(kOne, false);
  EXPECT_EQ(window_->text(), "1");
}

// A settings rebuild lets go of what the PC holds from the service: a held MDI Shift, a latched
// one-touch Shift, and the definition file refused when it is no regular file.
TEST_F(Vorkey95Desk, ARebuildLeavesNoKeyDown) {
  const struct {
    const char* name;
    const char* values;
    bool hold;  // keep the MDI Shift down through the rebuild, else press and release it
  } cases[] = {
      {"held Shift", "OneTouchShift=0\n", true},
      {"latched one-touch Shift", "OneTouchShift=1\n", false},
      {"held Shift, definition file /dev/zero", "OneTouchShift=0\nDefinitionFile=/dev/zero\n",
       true},
  };
  settings("OneTouchShift=0\nDelayTime=1000\n");
  start_host();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings(std::string(c.values) + "DelayTime=1000\n");
    ASSERT_TRUE(signal_change_event());
    ASSERT_TRUE(window_->WaitKeysDown({}));
    // Shift is read down before it is let go: a press and release within one tick is never seen.
    key(kShiftKey, true);
    ASSERT_TRUE(window_->WaitKeysDown({kXShiftL})) << host_->err();
    if (!c.hold) key(kShiftKey, false);
    ASSERT_TRUE(window_->WaitKeysDown({kXShiftL})) << host_->err();
    ASSERT_TRUE(signal_change_event());
    EXPECT_TRUE(window_->WaitKeysDown({})) << host_->err();
    if (c.hold) key(kShiftKey, false);
    window_->Clear();
    press_and_see(kOne);
    key(kOne, false);
    press_and_see(kTwo);
    key(kTwo, false);
    EXPECT_EQ(window_->text(), "12") << host_->err();
  }
  EXPECT_NE(host_->err().find("Key definition file \"/dev/zero\" is not a regular file"),
            std::string::npos)
      << host_->err();
}

// Without a Layout value the characters are typed through the display's own layout: on a German
// keymap the MDI keys Z, Y and - type Z, Y and -, not Y, Z and the sharp s.
TEST_F(Vorkey95Desk, TheDisplaysLayoutIsFollowed) {
  auto env = daemon_->environment();
  env.push_back("DISPLAY=" + display_);
  auto r = moxel::test::run_program({"/usr/bin/setxkbmap", "-display", display_, "de"},
                                    moxel::test::Stderr::separate, env);
  ASSERT_EQ(r.status, 0) << r.err;
  settings("OneTouchShift=0\nDelayTime=1000\n");
  start_host();
  window_->Clear();
  for (int k : {kZ, 61, kMinus}) {  // KEY_75 is Y in table 0
    press_and_see(k);
    key(k, false);
  }
  EXPECT_EQ(window_->text(), "ZY-") << host_->err();
}

}  // namespace
}  // namespace vorkey
