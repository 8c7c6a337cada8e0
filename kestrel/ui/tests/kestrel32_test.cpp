// kestrel32 as a program: switches, one copy per user, ending on SIGTERM, and the whole path from
// two simulated CNCs booting in auto mode to their programs and the broadcasts on a session bus.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <QAction>
#include <QApplication>
#include <QMessageBox>

#include "kestrel/ui/boot_dlg.h"
#include "kestrel/ui/kestrel_app.h"
#include "testsupport/background_process.h"
#include "platform/qt/qt_prompter.h"
#include "testsupport/temp_folder.h"
#include "testsupport/test_daemon.h"
#include "testsupport/wait.h"

namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits until `ok` holds, at most 30 s.
template <typename F>
moxel::test::Waited Eventually(F ok) {
  return moxel::test::wait_for(ok, [](bool met) { return met; }, 30s);
}

// A program run in the background (own process group, death signal, bounded stop), standard
// output and error into files; killed at the end.
using Background = moxel::test::BackgroundProcess;

// Without a display kestrel32 says so and ends with status 1, not with Qt's abort.
TEST(Kestrel32, WithoutADisplaySaysSoAndEndsWithOne) {
  moxel::test::TempFolder runtime("kestrel32-nodisplay");
  ASSERT_FALSE(runtime.path.empty());
  const std::vector<std::vector<std::string>> environments = {
      {"QT_QPA_PLATFORM=", "DISPLAY=", "WAYLAND_DISPLAY="},
      {"QT_QPA_PLATFORM=", "DISPLAY=:4711", "WAYLAND_DISPLAY="},  // set, but no server there
  };
  for (auto env : environments) {
    SCOPED_TRACE(env[1]);
    env.push_back("XDG_RUNTIME_DIR=" + runtime.path.string());
    const auto r = moxel::test::run_program({KESTREL32_PROGRAM}, moxel::test::Stderr::separate, env,
                                            std::chrono::seconds(60));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("kestrel32: no display found ("), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Reinstalling"), std::string::npos) << r.err;
  }
}

TEST(Kestrel32, SwitchesAreExactAndCaseSensitive) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> status;  // nothing: the program goes on
    bool service, auto_list;
  } cases[] = {
      {{}, std::nullopt, false, true},
      {{"-S", "-R"}, std::nullopt, true, false},
      {{"-R", "-S", "-S"}, std::nullopt, true, false},
      {{"-R"}, std::nullopt, false, false},
      {{"-s"}, 2, false, true},
      {{"-r"}, 2, false, true},
      {{"S"}, 2, false, true},
      {{"-S", "x"}, 2, false, true},
      {{"--bogus"}, 2, false, true},
      {{"--help"}, 0, false, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = {"kestrel32"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    kestrel::Switches s;
    const std::optional<int> status = kestrel::ParseCommandLine(int(argv.size()), argv.data(), &s);
    const std::string line = testing::PrintToString(c.args);
    EXPECT_EQ(status, c.status) << line;
    if (status) continue;  // the switches are not read from a refused line
    EXPECT_EQ(s.service_mode, c.service) << line;
    EXPECT_EQ(s.auto_list, c.auto_list) << line;
  }
}

class Kestrel32Program : public ::testing::Test {
 protected:
  moxel::test::Daemon daemon{"kestrel32-test"};

  void Start(int nodes, const std::string& simulator) {
    std::string config = "[Parameters]\n";
    std::string host = "[Host]\nSocketMode=0600\n";
    for (int n = 0; n < nodes; ++n) {
      config += "IoPortAddress" + std::to_string(n) + "=0x" + std::to_string(300 + n * 10) + "\nCncType" +
                std::to_string(n) + "=1\nNodeName" + std::to_string(n) + "=Cnc" + std::to_string(n) + "\n";
      host += "Board" + std::to_string(n) + "=sim\n";
    }
    daemon.configure(config + host + "[Simulator]\n" + simulator);
    ASSERT_TRUE(daemon.start()) << daemon.error() << daemon.log();
    std::filesystem::create_directories(daemon.root() / "config" / "moxel");
    std::filesystem::create_directories(daemon.root() / "xdg");
    chmod((daemon.root() / "xdg").c_str(), 0700);
  }
  std::vector<std::string> Env() const {
    std::vector<std::string> env = daemon.environment();
    env.push_back("XDG_CONFIG_HOME=" + (daemon.root() / "config").string());
    env.push_back("XDG_RUNTIME_DIR=" + (daemon.root() / "xdg").string());
    env.push_back("QT_QPA_PLATFORM=offscreen");
    return moxel::test::environment_with(env);
  }
  std::filesystem::path Conf() const { return daemon.root() / "config" / "moxel" / "Kestrel32.conf"; }
};

TEST_F(Kestrel32Program, SecondCopyEndsSilentlyAndSigtermEndsTheFirst) {
  Start(1, "BootMode0=console\n");
  const auto err = daemon.root() / "first.err";
  Background first({KESTREL32_PROGRAM}, Env(), daemon.root() / "first.out", err);
  ASSERT_TRUE(first.started());
  // Headless there is no tray host: the program says so once and goes on.
  ASSERT_TRUE(Eventually([&] { return ReadFile(err).find("no system tray") != std::string::npos; }))
      << ReadFile(err);

  const auto second = moxel::test::run_program({KESTREL32_PROGRAM, "-S"}, moxel::test::Stderr::separate,
                                               Env(), std::chrono::seconds(60));
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "");

  EXPECT_EQ(first.stop(SIGTERM), 0) << ReadFile(err);
  // Once the first has ended, a new copy may start again.
  Background third({KESTREL32_PROGRAM}, Env(), daemon.root() / "third.out", daemon.root() / "third.err");
  ASSERT_TRUE(Eventually([&] { return ReadFile(daemon.root() / "third.err").find("no system tray") != std::string::npos; }));
  EXPECT_EQ(third.stop(SIGTERM), 0);
}

TEST_F(Kestrel32Program, ALoadingNodeGetsTheBootScreenWindow) {
  // The simulated boot software waits for the PC at each screen request: its menu is reached only
  // when the window the boot thread opened serves the requests.
  Start(1, "BootMode0=auto\nBootScreen0=1\nScreenPace0=1\n");
  Background k32({KESTREL32_PROGRAM}, Env(), daemon.root() / "k32.out", daemon.root() / "k32.err");
  ASSERT_TRUE(k32.started());
  std::string screen;
  EXPECT_TRUE(Eventually([&] {
    screen = daemon.cncsim("screen 0").out;
    return screen.find("Select (1-3, Enter = 1):") != std::string::npos;
  })) << screen << ReadFile(daemon.root() / "k32.err");
  EXPECT_EQ(k32.stop(SIGTERM), 0) << ReadFile(daemon.root() / "k32.err");
}

TEST_F(Kestrel32Program, TwoNodesInAutoModeStartTheirProgramsAndBroadcastOnTheSessionBus) {
  Start(2, "BootMode0=auto\nBootMode1=auto\nLoadTime0=300\nLoadTime1=300\n");
  const auto root = daemon.root();
  {
    std::ofstream conf(Conf());
    for (int n = 0; n < 2; ++n)
      conf << "[Node" << n << "]\nProgramNum=1\nProgram0=/bin/sh -c 'echo node%d >> \"" << (root / "programs").string()
           << "\"'\n";
  }
  // Inside one session bus: the watcher listens first, then kestrel32 runs until the watcher has
  // seen three broadcasts (two starts and one link loss); then kestrel32 gets SIGTERM.
  std::ofstream(root / "session.sh") << "watch=$1; k32=$2; dir=$3\n"
                                        "\"$watch\" --exit-after 3 > \"$dir/watch.out\" 2> \"$dir/watch.err\" &\n"
                                        "w=$!\n"
                                        "i=0; until grep -q listening \"$dir/watch.err\"; do i=$((i+1)); "
                                        "[ $i -gt 600 ] && exit 9; sleep 0.05; done\n"
                                        // A forged broadcast from another program of the session.
                                        "dbus-send --session --type=signal /org/moxel/Flux "
                                        "org.moxel.Flux.Communication uint32:1 int32:5\n"
                                        "\"$k32\" 2> \"$dir/k32.err\" &\n"
                                        "k=$!\n"
                                        "wait $w\n"
                                        "kill -TERM $k; wait $k; echo \"kestrel32 $?\"\n";
  auto session = std::async(std::launch::async, [&] {
    return moxel::test::run_program({"/usr/bin/dbus-run-session", "--", "/bin/sh", (root / "session.sh").string(),
                                     KESTREL_WATCH_PROGRAM, KESTREL32_PROGRAM, root.string()},
                                    moxel::test::Stderr::separate, Env(), std::chrono::seconds(240));
  });
  const auto watched = root / "watch.out";
  ASSERT_TRUE(Eventually([&] {
    const std::string w = ReadFile(watched);
    return w.find("node 0 started\n") != std::string::npos && w.find("node 1 started\n") != std::string::npos;
  })) << ReadFile(watched) << ReadFile(root / "k32.err");
  ASSERT_EQ(daemon.cncsim("link 1 down").status, 0);

  const auto result = session.get();
  EXPECT_EQ(result.out, "kestrel32 0\n") << result.err << ReadFile(root / "k32.err");
  const std::string w = ReadFile(watched);
  EXPECT_EQ(w.substr(w.find("node 1 link-down")), "node 1 link-down\n") << w;  // the third and last
  EXPECT_EQ(w.find("node 0 link-down"), std::string::npos) << w;
  EXPECT_EQ(w.find("node 5"), std::string::npos) << "a forged broadcast was taken: " << w;
  ASSERT_TRUE(Eventually([&] { return ReadFile(root / "programs").size() == 12; }));
  const std::string programs = ReadFile(root / "programs");
  EXPECT_NE(programs.find("node0\n"), std::string::npos) << programs;
  EXPECT_NE(programs.find("node1\n"), std::string::npos) << programs;
  EXPECT_NE(ReadFile(Conf()).find("InitCount=1"), std::string::npos);
}

// True once the process has its handler for SIGTERM (so the signal is no longer the default end).
bool CatchesSigterm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
  return false;
}

// Without lorandd the program says so in a box; SIGTERM (a logout) ends it with the box up.
TEST_F(Kestrel32Program, SigtermEndsTheProgramWhileTheNoDriverBoxIsUp) {
  daemon.configure("[Parameters]\n");  // no lorandd serves this root
  std::filesystem::create_directories(daemon.root() / "config" / "moxel");
  std::filesystem::create_directories(daemon.root() / "xdg");
  chmod((daemon.root() / "xdg").c_str(), 0700);
  Background k32({KESTREL32_PROGRAM}, Env(), daemon.root() / "k32.out", daemon.root() / "k32.err");
  ASSERT_TRUE(k32.started());
  ASSERT_TRUE(Eventually([&] { return CatchesSigterm(k32.pid()); }));
  EXPECT_EQ(k32.stop(SIGTERM), 1) << ReadFile(daemon.root() / "k32.err");
}

// Runs the GUI's events until `ok` holds, at most 60 s.
template <typename F>
moxel::test::Waited Until(F ok) {
  return moxel::test::wait_for(ok, [](bool met) { return met; }, 60s,
                               [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 10); });
}

// A box a node thread waits on (the old PC board, a program that does not start) does not hold the
// program's end: SIGTERM closes it, the node threads end and the event loop is told to end.
TEST(Kestrel32Signals, SigtermEndsTheProgramWhileANodeThreadsBoxIsUp) {
  struct Case {
    const char* simulator;
    const char* program;  // Program0 of node 0, or none
    const char* box;      // a line of the box's text
  } cases[] = {
      {"BootMode0=running\nGenerationWord0=0x60AA\n", nullptr, "PC side FLUX hardware is old for the system."},
      {"BootMode0=running\n", "/nonexistent/prog%d", "Couldn't execute the application program."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.box);
    moxel::test::Daemon daemon{"kestrel32-signal-test"};
    daemon.configure(std::string("[Parameters]\nIoPortAddress0=0x300\nCncType0=1\nNodeName0=Mill\n"
                                 "[Host]\nBoard0=sim\nSocketMode=0600\n[Simulator]\n") +
                     c.simulator);
    ASSERT_TRUE(daemon.start()) << daemon.error() << daemon.log();
    const kestrel::CKestrelProfile profile(daemon.root() / "Kestrel32.conf");
    if (c.program) {
      ASSERT_TRUE(profile.SetInt("Node0", "ProgramNum", 1));
      ASSERT_TRUE(profile.SetString("Node0", "Program0", c.program));
    }
    moxel::QtPrompter prompter;
    moxel::set_prompter(&prompter);
    kestrel::CSignalEnd signal_end(prompter);
    kestrel::CKestrelApp app;
    kestrel::CMainFrame frame(app, profile);
    signal_end.SetFrame(&frame);
    frame.StartMonitors();
    ASSERT_EQ(frame.MonitorCount(), 1u);
    auto box_up = [&] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible() && box->text().contains(c.box))
          return true;
      return false;
    };
    ASSERT_TRUE(Until(box_up));

    raise(SIGTERM);
    EXPECT_TRUE(Until([&] { return frame.MonitorCount() == 0u; }));
    EXPECT_TRUE(signal_end.Caught());
    EXPECT_TRUE(Until([&] { return !box_up(); }));
    EXPECT_TRUE(prompter.abandoned());
    moxel::set_prompter(nullptr);
  }
}

// lorandd stopped under kestrel32: the program says so once (the status window, PopUpStatus being 1,
// and the tray's tooltip), its menu keeps working, and the nodes' boot dialogs come back with
// lorandd.
TEST(Kestrel32WithoutLorandd, SaysSoOnceKeepsItsMenuAndComesBackWithTheNodes) {
  moxel::test::Daemon daemon{"kestrel32-gone-test"};
  daemon.configure("[Parameters]\nIoPortAddress0=0x300\nCncType0=1\nNodeName0=Mill\n"
                   "IoPortAddress1=0x310\nCncType1=1\nNodeName1=Lathe\n"
                   "[Host]\nBoard0=sim\nBoard1=sim\nSocketMode=0600\n[Simulator]\nBootMode0=console\nBootMode1=console\n");
  ASSERT_TRUE(daemon.start()) << daemon.error() << daemon.log();
  const kestrel::CKestrelProfile profile(daemon.root() / "Kestrel32.conf");
  ASSERT_TRUE(profile.SetInt("Kestrel32", "PopUpStatus", 1));
  moxel::QtPrompter prompter;
  moxel::set_prompter(&prompter);
  kestrel::CKestrelApp app;
  kestrel::CMainFrame frame(app, profile);
  frame.StartMonitors();
  ASSERT_EQ(frame.MonitorCount(), 2u);
  auto boot_dialogs = [] {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (qobject_cast<kestrel::CBootDlg*>(w) && w->isVisible()) ++n;
    return n;
  };
  auto status_up = [&] { return frame.StatusWindow() != nullptr && frame.StatusWindow()->isVisible(); };
  auto tip = [&] {
    return frame.Tray().TrayIcon() ? frame.Tray().TrayIcon()->toolTip() : frame.Tray().Fallback()->toolTip();
  };
  QAction* end = nullptr;
  QAction* open = nullptr;
  for (QAction* a : frame.Tray().Menu().actions()) {
    if (a->text() == "&End") end = a;
    if (a->text() == "&Open") open = a;
  }
  ASSERT_TRUE(end && open);
  ASSERT_TRUE(Until([&] { return boot_dialogs() == 2; }));
  EXPECT_FALSE(status_up());
  EXPECT_EQ(tip(), "MOXEL Hearth");

  ASSERT_EQ(daemon.stop(), 0);
  ASSERT_TRUE(Until([&] { return status_up() && tip().contains("lorandd is not running"); }))
      << "status window " << status_up() << ", tooltip " << tip().toStdString();
  EXPECT_TRUE(Until([&] { return boot_dialogs() == 0; })) << "boot dialogs still open: " << boot_dialogs();
  // End works with the status window open.
  frame.Tray().UpdateCommands();
  EXPECT_TRUE(end->isEnabled());
  // Said once: the user closes the status window and it stays closed while lorandd is away; Open
  // shows it again.
  frame.StatusWindow()->close();
  ASSERT_TRUE(Until([&] { return frame.StatusWindow() == nullptr; }));
  open->trigger();
  EXPECT_TRUE(Until(status_up));
  frame.StatusWindow()->close();
  ASSERT_TRUE(Until([&] { return frame.StatusWindow() == nullptr; }));

  ASSERT_TRUE(daemon.start()) << daemon.error() << daemon.log();
  ASSERT_TRUE(Until([&] { return boot_dialogs() == 2 && tip() == "MOXEL Hearth"; }))
      << boot_dialogs() << " boot dialogs, tooltip " << tip().toStdString();
  EXPECT_EQ(frame.StatusWindow(), nullptr);  // not said again on the way back
  frame.Shutdown();
  moxel::set_prompter(nullptr);
}

// A box that waits for no answer: asked from a node thread it returns at once, the box is up on
// the GUI thread without the prompter's window as parent (that window may be ending), not modal,
// and the program's end closes it like any other.
TEST(QtPrompterNotify, ReturnsAtOnceAndTheBoxOutlivesItsSendersWindow) {
  auto window = std::make_unique<QWidget>();
  moxel::QtPrompter prompter(window.get());
  auto up = [] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible() && box->text() == "The backup failed.")
        return box;
    return static_cast<QMessageBox*>(nullptr);
  };
  ASSERT_EQ(up(), nullptr);  // the control: no such box before
  std::thread node([&] { prompter.notify("Kestrel32", "The backup failed.", moxel::Icon::stop); });
  node.join();  // returned without anyone answering
  ASSERT_TRUE(Until([&] { return up() != nullptr; }));
  QMessageBox* box = up();
  EXPECT_EQ(box->windowTitle(), "Kestrel32");
  EXPECT_EQ(box->icon(), QMessageBox::Critical);
  EXPECT_FALSE(box->isModal());
  window.reset();
  QApplication::processEvents();
  EXPECT_NE(up(), nullptr);
  prompter.abandon();
  EXPECT_TRUE(Until([&] { return up() == nullptr; }));
}

}  // namespace
