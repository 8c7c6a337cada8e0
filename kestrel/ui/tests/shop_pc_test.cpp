// A shop PC: lorandd with simulated nodes, kestrel32 (offscreen) watching them, vorkeyd reading node
// 0's MDI keys, and kestrel-cli restoring node 1's SRAM again and again beside them. A table of
// faults hits the machine; after each, every restore was whole or refused before its first write,
// a key typed on node 0 arrived whole, each node's programs ran once per real start of its CNC, and
// no boot screen was opened for a board that answered all ones.
//
// Node 0 runs its system (vorkeyd's node), node 1 waits in its boot console (kestrel32's boot
// dialog beside the restores), nodes 2 and 3 run their systems with a program each; a link lost on
// node 2 comes back 1 s after the PC's reset, on node 3 after 3 s.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/background_process.h"
#include "testsupport/test_daemon.h"
#include "testsupport/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using moxel::test::ProgramResult;

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int Lines(const std::string& text, const std::string& line) {
  int n = 0;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) n += l == line;
  return n;
}

// The injection words vorkeyd --dry-run printed, in order.
std::vector<uint32_t> Words(const std::string& out) {
  std::vector<uint32_t> words;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("0x", 0) == 0) words.push_back(uint32_t(std::stoul(line, nullptr, 16)));
  return words;
}

class ShopPc : public ::testing::Test {
 protected:
  moxel::test::Daemon daemon{"shop-pc-test"};
  fs::path root, sets, programs;

  void SetUp() override {
    daemon.configure(
        "[Parameters]\n"
        "IoPortAddress0=0x300\nCncType0=1\nNodeName0=Mill\nIoPortAddress1=0x310\nCncType1=1\nNodeName1=Cell\n"
        "IoPortAddress2=0x320\nCncType2=1\nNodeName2=Lathe\nIoPortAddress3=0x330\nCncType3=1\nNodeName3=Grinder\n"
        "[Host]\nBoard0=sim\nBoard1=sim\nBoard2=sim\nBoard3=sim\nSocketMode=0600\nStateDir=@STATE@\n"
        "[Simulator]\nUnitTime0=0\nBootMode0=running\nBootMode1=console\nSramTime1=5\n"
        "BootMode2=running\nLinkResetTime2=1000\nBootMode3=running\nLinkResetTime3=3000\n");
    ASSERT_TRUE(daemon.start()) << daemon.error() << daemon.log();
    root = daemon.root();
    sets = root / "sets";
    programs = root / "programs";
    fs::create_directories(root / "config" / "moxel");
    fs::create_directories(root / "xdg");
    chmod((root / "xdg").c_str(), 0700);
    std::ofstream conf(root / "config" / "moxel" / "Kestrel32.conf");
    conf << "[Kestrel32]\nPopUpStatus=1\n";
    for (int n : {2, 3})
      conf << "[Node" << n << "]\nProgramNum=1\nProgram0=/bin/sh -c 'echo node%d >> \"" << programs.string() << "\"'\n";
    std::ofstream(root / "etc" / "vorkey.conf") << "[VORKEY]\nDefaultTable=0\nDelayTime=1000\n";
  }

  std::vector<std::string> Env() const {
    std::vector<std::string> env = daemon.environment();
    env.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
    env.push_back("XDG_RUNTIME_DIR=" + (root / "xdg").string());
    env.push_back("QT_QPA_PLATFORM=offscreen");
    return env;
  }
  ProgramResult Cli(std::vector<std::string> args) const {
    args.insert(args.begin(), KESTREL_CLI);
    return moxel::test::run_program(args, moxel::test::Stderr::separate, Env(), 300s);
  }
  void Cncsim(const std::string& args) const {
    const auto r = daemon.cncsim(args);
    ASSERT_EQ(r.status, 0) << args << ": " << r.err;
  }
  // A word of a node's communication area (type 1: at 0xD0000 of shared memory) as the CNC sees it.
  std::string Address(int node_offset) const {
    char text[32];
    std::snprintf(text, sizeof text, "0x%x", unsigned(0x20000000u + 0xC00000u + 0xD0000u + unsigned(node_offset)));
    return text;
  }
  uint16_t Peek(int node, uint32_t offset) const {
    const auto r = daemon.cncsim("peek " + std::to_string(node) + " " + Address(int(offset)) + " 2");
    const unsigned bytes = std::stoul(r.out, nullptr, 16);
    return uint16_t((bytes >> 8) | ((bytes & 0xFF) << 8));
  }
  void Poke(int node, uint32_t offset, uint16_t value) const {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02x%02x", value & 0xFF, value >> 8);
    Cncsim("poke " + std::to_string(node) + " " + Address(int(offset)) + " " + hex);
  }
  // A restore of node 1: whole (status 0), or refused before its first write. Never partly done,
  // never a function call the CNC "couldn't execute".
  void RestoreIsWholeOrRefused(const std::string& when) const {
    const ProgramResult r = Cli({"--node", "1", "--yes", "--folder", sets.string(), "restore"});
    const std::string said = r.out + r.err;
    EXPECT_EQ(said.find("INTERNAL ERROR"), std::string::npos) << when << ": " << said;
    EXPECT_NE(r.status, 3) << when << ": " << said;
    EXPECT_TRUE(r.status == 0 || (r.status == 1 && (said.find("nothing written") != std::string::npos ||
                                                   said.find("does not answer") != std::string::npos)))
        << when << ": status " << r.status << ": " << said;
  }
};

TEST_F(ShopPc, EveryProgramRidesThroughTheFaultsOfAShop) {
  // Node 1's SRAM saved before anything else runs: the set every restore writes back.
  ProgramResult r = Cli({"--node", "1", "--yes", "--folder", sets.string(), "backup"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  r = moxel::test::run_program({VORKEYD_PROGRAM, "-RegServer"}, moxel::test::Stderr::merged, Env(), 60s);
  ASSERT_EQ(r.status, 0) << r.out;
  moxel::test::BackgroundProcess vorkeyd({VORKEYD_PROGRAM, "--dry-run"}, Env(), root, "vorkeyd");
  ASSERT_TRUE(vorkeyd.wait_out([](const std::string& out) { return out.find("Reading the MDI keys of node 0") != std::string::npos; }))
      << vorkeyd.err();
  moxel::test::BackgroundProcess kestrel32({KESTREL32_PROGRAM}, Env(), root, "kestrel32");
  ASSERT_TRUE(kestrel32.started());
  int starts[4] = {0, 0, 1, 1};
  auto programs_ran = [&] {
    const std::string text = ReadFile(programs);
    return "node2 " + std::to_string(Lines(text, "node2")) + ", node3 " + std::to_string(Lines(text, "node3"));
  };
  auto expected_runs = [&] {
    return "node2 " + std::to_string(starts[2]) + ", node3 " + std::to_string(starts[3]);
  };
  ASSERT_TRUE(moxel::test::wait_for(programs_ran, [&](const std::string& s) { return s == expected_runs(); }))
      << ReadFile(root / "kestrel32.err");

  // The key "1" then "2" (set-1 make codes 2 and 3, their breaks with bit 16): typed on node 0's MDI
  // keyboard, they arrive as the four words, in order, after what came before.
  auto key_arrives_whole = [&](const std::string& when) {
    const size_t before = Words(vorkeyd.out()).size();
    const auto typed = daemon.cncsim({"key", "0", "type", "12"});
    ASSERT_EQ(typed.status, 0) << typed.err;
    const std::vector<uint32_t> want = {0x02, 0x10002, 0x03, 0x10003};
    auto tail = [&] {
      std::vector<uint32_t> words = Words(vorkeyd.out());
      words.erase(words.begin(), words.begin() + long(std::min(before, words.size())));
      std::ostringstream text;
      for (uint32_t w : words) text << std::hex << w << " ";
      return text.str();
    };
    EXPECT_TRUE(moxel::test::wait_for(tail, [](const std::string& t) { return t == "2 10002 3 10003 "; }))
        << when << "\n" << vorkeyd.err();
  };
  key_arrives_whole("before any fault");

  // A link lost on a running node, brought back by kestrel32's reset after the node's reset time:
  // over once kestrel32 has handshaken again (the test word it writes where the test cleared it).
  auto glitch = [&](int node) {
    Poke(node, 0x06, 0);
    Cncsim("link " + std::to_string(node) + " lost");
    ASSERT_TRUE(moxel::test::wait_for([&] { return Peek(node, 0x06); }, [](uint16_t w) { return w == 0x20; }, 120s))
        << daemon.cncsim("status " + std::to_string(node)).out;
  };
  // A power cycle that lasts until kestrel32 has met the node off: its monitor resets the link it
  // finds down, a write of 0x10 to the board's link control word (0x30800000) in the node's trace.
  auto power_cycle = [&](int node) {
    const std::string n = std::to_string(node);
    Cncsim("trace " + n + " clear");
    Cncsim("trace " + n + " start");
    Cncsim("power " + n + " off");
    ASSERT_TRUE(moxel::test::wait_for([&] { return daemon.cncsim("trace " + n + " show").out; },
                                      [](const std::string& trace) {
                                        std::istringstream in(trace);
                                        for (std::string line; std::getline(in, line);)
                                          if (line.starts_with("W") && line.find(" 30800000 ") != std::string::npos &&
                                              line.ends_with("10"))
                                            return true;
                                        return false;
                                      }));
    Cncsim("trace " + n + " stop");
    Cncsim("power " + n + " on");
  };
  struct Fault {
    const char* name;
    std::function<void()> hit;
    std::vector<int> started;  // the nodes whose CNC started its system again
  } faults[] = {
      {"a link glitch of 1 s while node 2 runs", [&] { glitch(2); }, {}},
      {"a link glitch of 3 s while node 3 runs", [&] { glitch(3); }, {}},
      {"node 1's board stuck busy in its console",
       [&] {
         Cncsim("fault 1 stuck-busy on");
         // The fault lasts for three restores, each refused before its first write.
         for (int i = 0; i < 3; ++i) RestoreIsWholeOrRefused("while the board is stuck");
         Cncsim("fault 1 stuck-busy off");
       },
       {}},
      {"a power cycle of node 2", [&] { power_cycle(2); }, {2}},
      {"lorandd restarted",
       [&] {
         ASSERT_EQ(daemon.stop(), 0);
         ASSERT_TRUE(daemon.start()) << daemon.error() << daemon.log();
       },
       {2, 3}},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    f.hit();
    for (int node : f.started) ++starts[node];
    for (int i = 0; i < 3; ++i) RestoreIsWholeOrRefused(std::string("after ") + f.name);
    key_arrives_whole(std::string("after ") + f.name);
    EXPECT_TRUE(moxel::test::wait_for(programs_ran, [&](const std::string& s) { return s == expected_runs(); }))
        << ReadFile(root / "kestrel32.err");
    // No boot screen was opened for node 1 (it never loads here): none holds its screen.
    EXPECT_FALSE(fs::exists(root / "run" / "locks" / "MoxelKestrelBootScreen1.holder"));
  }
  // The control of "once per start": a start after the last fault is counted and runs the program;
  // had a fault before it counted as a start, the runs would be more than the starts.
  power_cycle(3);
  ++starts[3];
  EXPECT_TRUE(moxel::test::wait_for(programs_ran, [&](const std::string& s) { return s == expected_runs(); }))
      << ReadFile(root / "kestrel32.err");

  // The SRAM of node 1 is the saved set, whole.
  r = Cli({"--node", "1", "--yes", "--folder", (root / "after").string(), "backup"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const auto& entry : fs::directory_iterator(sets)) {
    if (entry.path().filename().string().starts_with("MANIFEST")) continue;
    EXPECT_TRUE(ReadFile(entry.path()) == ReadFile(root / "after" / entry.path().filename())) << entry.path();
  }
  EXPECT_EQ(kestrel32.stop(SIGTERM), 0) << ReadFile(root / "kestrel32.err");
}

}  // namespace
