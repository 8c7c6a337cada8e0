// kestrel-cli as a shell runs it, against the simulated boot software in a lorandd of the test's
// own; and its console prompter.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "cnccontract/module_header.h"
#include "cnbusclient/cnbus_client.h"
#include "kestrel/cli/cli.h"
#include "kestrel/cli/console_prompter.h"
#include "kestrel/cncitf/boot_func.h"
#include "kestrel/bootscreen/loading_screen.h"
#include "testsupport/test_daemon.h"

namespace {

namespace fs = std::filesystem;
using moxel::test::ProgramResult;

// One node 0 named Mill on a simulated board, with the daemon's socket at mode 0600; every test
// here talks only to node 0.
constexpr const char* kConfig =
    "[Parameters]\nIoPortAddress0=0x300\nCncType0=1\nNodeName0=Mill\n"
    "[Host]\nBoard0=sim\nSocketMode=0600\n";

// Runs the program itself with no shell between, so each argument arrives as one word, and stderr
// is kept apart from stdout. The environment comes from the root, so a Daemon passed in gives the
// CLI that daemon's own lorandd.
ProgramResult run_cli(const moxel::test::TempRoot& root, std::vector<std::string> args) {
  args.insert(args.begin(), KESTREL_CLI_PROGRAM);
  return moxel::test::run_program(args, moxel::test::Stderr::separate, root.environment());
}

// A file that cannot be opened yields an empty vector, because the iterator over a failed stream
// is already at its end; a test then fails on the size or on the contents.
std::vector<uint8_t> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test starts its own lorandd with the one-node config; a failed start is fatal in SetUp, so
// gtest skips the test body and the log shows why.
class KestrelCli : public ::testing::Test {
 protected:
  moxel::test::Daemon daemon{"kestrel-cli-test"};
  void SetUp() override {
    daemon.configure(kConfig);
    ASSERT_TRUE(daemon.start()) << daemon.error() << daemon.log();
  }
  ProgramResult cli(std::vector<std::string> args) { return run_cli(daemon, std::move(args)); }
  // Paths for the files the CLI writes or reads, kept inside this test's root.
  fs::path file(const std::string& name) const { return daemon.root() / name; }
};

// Each case is a wrong command line: no command, an unknown command, `check` with no, two or
// non-numeric arguments, an unknown node or option, or `--node` without its value. Each must exit
// 2 and say something on stderr.
TEST_F(KestrelCli, UsageErrorsExitTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"frobnicate"}, {"check"}, {"check", "1", "2"}, {"check", "x"}, {"--node", "9", "boards"},
      {"--node"}, {"--bogus", "boards"}, {"read-block", "0x10000", "f"},
  };
  for (const auto& args : cases) {
    const ProgramResult r = cli(args);
    EXPECT_EQ(r.status, 2) << (args.empty() ? "(none)" : args[0]) << ": " << r.err;
    EXPECT_FALSE(r.err.empty());
  }
  EXPECT_EQ(cli({"--node", "5", "boards"}).status, 2);  // not a present node
  const ProgramResult help = cli({"--help"});
  EXPECT_EQ(help.status, 0);
  // The help must show sram-write with its argument words, not only its name.
  EXPECT_NE(help.out.find("sram-write I1 I2 FILE"), std::string::npos);
  // Every command of the table, with its words and its whole help, however long.
  for (const kestrel::cli::Command& c : kestrel::cli::all_commands()) {
    // The args text is added after one space only when it is not empty (`*c.args` tests its first
    // char). So a command with no args gives just its name, and the search still needs the space
    // that follows it in the help.
    const std::string head = std::string(c.name) + (*c.args ? " " : "") + c.args;
    EXPECT_NE(help.out.find("  " + head + " "), std::string::npos) << head;
    EXPECT_NE(help.out.find(std::string(c.help) + "\n"), std::string::npos) << head;
  }
}

// The root is configured but no daemon is started, so the CLI finds no lorandd to talk to; that is
// a usage-level exit 2 whose message names lorandd.
TEST(KestrelCliNoDaemon, MissingDaemonExitsTwo) {
  moxel::test::TempRoot root("kestrel-cli-nodaemon");
  root.configure(kConfig);
  const ProgramResult r = run_cli(root, {"boards"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("lorandd"), std::string::npos) << r.err;
}

// The three lines are the simulated node's boards in a fixed layout. `select` must change the
// board the simulator reports, and an unknown board number is an interface failure (exit 1), not a
// usage error.
TEST_F(KestrelCli, BoardsSelectAndBlocksFromTheShell) {
  ProgramResult r = cli({"boards"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            " 0 MAIN      F-ROM 3.0 MB  SRAM 256 KB  .MAN  code 0x0000\n"
            " 1 SUB       F-ROM 1.0 MB  SRAM 128 KB  .SUB  code 0x0100\n"
            " 2 OPTION    F-ROM 0 KB  SRAM 128 KB  .OPT  code 0x0200\n");
  EXPECT_EQ(cli({"select", "1"}).status, 0);
  EXPECT_NE(daemon.cncsim("status 0").out.find("board 1 SUB"), std::string::npos);
  r = cli({"select", "7"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("select on node 0: the CNC has no board 7"), std::string::npos) << r.err;

  // Board SUB's F-ROM starts at 3 MB of the node's F-ROM space.
  ASSERT_EQ(daemon.cncsim("poke 0 0xE0320010 a1b2c3").status, 0);
  // After `select 1`, block 1 is read from SUB's F-ROM. With the F-ROM space at 0xE0000000,
  // 0x320010 is 3 MB + 0x20000 (block 1) + 0x10, so the three poked bytes land at 0x10 to 0x12 of
  // the 128 KB block.
  ASSERT_EQ(cli({"read-block", "1", file("b1").string()}).status, 0);
  const std::vector<uint8_t> block = file_bytes(file("b1"));
  ASSERT_EQ(block.size(), 0x20000u);
  EXPECT_EQ(block[0x10], 0xA1);
  EXPECT_EQ(block[0x12], 0xC3);
  // Byte 0 was never poked and reads 0xFF.
  EXPECT_EQ(block[0], 0xFF);
  r = cli({"check", "1"});
  ASSERT_EQ(r.status, 0);
  char text[40];
  std::snprintf(text, sizeof text, "CRC32 %08X", contract::crc32_of(block));
  // "CRC32 " is 6 chars and the sum 8 hex digits, so the first 14 chars of `check` must match the
  // CRC32 of the block just read.
  EXPECT_EQ(r.out.substr(0, 14), text);
}

// Two lorandd of one user (two roots, one runtime folder): each keeps its own board selection, so a
// `select` under one leaves the other's in force.
TEST(KestrelCliTwoDaemons, EachDaemonKeepsItsOwnBoardSelection) {
  // Both daemons share the first root's runtime folder, so their selections must be told apart by
  // file, not by folder.
  moxel::test::Daemon first{"kestrel-cli-first"}, second{"kestrel-cli-second"};
  for (moxel::test::Daemon* d : {&first, &second}) {
    d->configure(kConfig);
    ASSERT_TRUE(d->start()) << d->error() << d->log();
  }
  const std::string runtime = "XDG_RUNTIME_DIR=" + (first.root() / "xdg").string();
  fs::create_directories(first.root() / "xdg");
  auto cli = [&](const moxel::test::Daemon& d, std::vector<std::string> args) {
    args.insert(args.begin(), KESTREL_CLI_PROGRAM);
    std::vector<std::string> env = d.environment();
    env.push_back(runtime);
    return moxel::test::run_program(args, moxel::test::Stderr::separate, env);
  };
  ASSERT_EQ(cli(first, {"select", "1"}).status, 0);
  ASSERT_EQ(cli(second, {"select", "0"}).status, 0);
  const ProgramResult a = cli(first, {"modules"}), b = cli(second, {"modules"});
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_NE(a.err.find("node 0: board 1 (SUB), selected with 'kestrel-cli select'"), std::string::npos) << a.err;
  EXPECT_NE(b.err.find("node 0: board 0 (MAIN), selected with 'kestrel-cli select'"), std::string::npos) << b.err;
  // Both files in the one runtime folder.
  size_t kept = 0;
  // Each entry with the .board extension adds 1 (the bool converts to 0 or 1); one file per daemon
  // gives 2.
  for (const auto& e : fs::directory_iterator(first.root() / "xdg" / "kestrel-cli")) kept += e.path().extension() == ".board";
  EXPECT_EQ(kept, 2u);
}

TEST_F(KestrelCli, SramBlocksRoundTripAndInterfaceErrorsExitOne) {
  // 0x8000 bytes is one 32 KB SRAM block; i * 13 + 1 wraps modulo 256, so no byte run is constant.
  std::vector<uint8_t> data(0x8000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + 1);
  std::ofstream(file("in"), std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  // Code 0x100 is SUB's SRAM access code in the `boards` listing, and 3 is the block number; the
  // read back must return the same bytes.
  ASSERT_EQ(cli({"sram-write", "0x100", "3", file("in").string()}).status, 0);
  ASSERT_EQ(cli({"sram-read", "0x100", "3", file("out").string()}).status, 0);
  EXPECT_EQ(file_bytes(file("out")), data);

  std::ofstream(file("short"), std::ios::binary) << "abc";
  // A 3-byte file is shorter than a block and a missing file cannot be read; both must fail with 1
  // before anything is written.
  EXPECT_EQ(cli({"sram-write", "0", "0", file("short").string()}).status, 1);
  EXPECT_EQ(cli({"sram-write", "0", "0", file("missing").string()}).status, 1);

  ASSERT_EQ(daemon.cncsim("fault 0 sram-read-error on 2").status, 0);
  const ProgramResult r = cli({"sram-read", "0", "0", file("x").string()});
  EXPECT_EQ(r.status, 1);
  // The simulator's injected read fault must come out as the node's message, word for word, on
  // stderr, and no output file may be left behind.
  EXPECT_EQ(r.err, "kestrel-cli: sram-read on node 0: NMI OCCURRED.\nPLEASE POWER OFF CNC.\n");
  EXPECT_FALSE(fs::exists(file("x")));
}

TEST_F(KestrelCli, ModulesAndTheirHeaders) {
  {
    // A module loaded the way the console loads one.
    cnbus::CCnbusClient client;
    ASSERT_EQ(client.SelectNode(0), 1);
    kestrel::CCncItf itf(client);
    kestrel::CBootFunc boot(itf);
    // The header is zero-padded to 1024 bytes. AnnounceLoadFile answers with the first block, the
    // block count, the interleave flag and the name, and each of the `count` blocks is then
    // written with 0x42.
    std::vector<uint8_t> header(1024, 0);
    const auto head = contract::make_module_header({"OPERATOR", 0x40000, false, 0, "B2"});
    std::copy(head.begin(), head.end(), header.begin());
    int first = 0, count = 0, interleaved = 0;
    std::string name;
    ASSERT_EQ(boot.AnnounceLoadFile(header.data(), &first, &count, &interleaved, &name), 1);
    std::vector<uint8_t> block(0x20000, 0x42);
    for (int b = 0; b < count; ++b) ASSERT_EQ(boot.WriteBlock(first + b, block.data()), 1);
  }
  ProgramResult r = cli({"modules"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "OPERATOR\t(2)\tfirst 0\n");
  r = cli({"module-header", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  // 57 chars is "00: " (4), 16 bytes of "xx " (48), one more space and the first 4 ASCII chars; a
  // second module header does not exist, so index 1 fails.
  EXPECT_EQ(r.out.substr(0, 57), "00: 4d 4f 58 45 4c 52 4f 4d 4f 50 45 52 41 54 4f 52  MOXE");
  EXPECT_EQ(cli({"module-header", "1"}).status, 1);
}

TEST_F(KestrelCli, LeaveConsoleEndsTheConsoleAndClearsThePcFlag) {
  // Sets the two bytes the test's name calls the PC flag to 0500; leave-console must leave them at
  // 0400.
  ASSERT_EQ(daemon.cncsim("poke 0 0x20cd0004 0500").status, 0);
  ProgramResult r = cli({"leave-console"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(daemon.cncsim("peek 0 0x20cd0004 2").out, "0400\n");
  std::string status;
  // Polls the simulator's status up to 100 times, with no pause, until node 0 reports it is
  // running. After that the CLI must refuse board commands, because the node is out of its boot
  // console.
  for (int i = 0; i < 100; ++i) {
    status = daemon.cncsim("status 0").out;
    if (status.find("phase running") != std::string::npos) break;
  }
  EXPECT_NE(status.find("phase running"), std::string::npos) << status;
  r = cli({"boards"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not in its boot console"), std::string::npos) << r.err;
}

// One client serves a node's boot screen: while another holds it, `screen` says who and ends
// with 1; `screen --once` only reads and goes on.
TEST_F(KestrelCli, ScreenSaysWhoHoldsTheNodesScreen) {
  // The holder claims node 0's screen in this test's process, so the message must name this
  // process's pid.
  kestrel::LoadingScreen holder(0, 0, {});
  std::string who;
  ASSERT_TRUE(holder.Claim(&who));
  const ProgramResult r = cli({"--node", "0", "screen"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("kestrel-cli: node 0: the boot screen is in use by "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(pid " + std::to_string(getpid()) + ")"), std::string::npos) << r.err;
  const ProgramResult once = cli({"--node", "0", "screen", "--once"});
  EXPECT_EQ(once.status, 0) << once.err;
}

// Each case gives the terminal input, the --yes flag, the buttons, the dialog's preset and the
// answer the prompter must return; the text defaults to a plain question.
TEST(ConsolePrompter, AnswersFromTheTerminalOrYesForAll) {
  using moxel::Answer;
  using moxel::Buttons;
  struct Case {
    const char* input;  // nullptr: the input has ended
    bool yes;
    Buttons buttons;
    Answer preset;
    Answer expected;
    const char* text = "Delete OK?";
  };
  const Case cases[] = {
      {"y\n", false, Buttons::yes_no, Answer::no, Answer::yes},
      {"N\n", false, Buttons::yes_no, Answer::yes, Answer::no},
      {"\n", false, Buttons::yes_no, Answer::no, Answer::no},        // empty line: No for Yes/No
      {"", false, Buttons::yes_no, Answer::no, Answer::no},          // an empty read: the same
      // A Yes/No question takes No on an empty line even where the dialog's preset is Yes.
      {"", false, Buttons::yes_no, Answer::yes, Answer::no},
      {"\n", false, Buttons::yes_no, Answer::yes, Answer::no, "Restore SRAM data OK?"},
      {"\n", false, Buttons::retry_cancel, Answer::retry, Answer::retry},  // others: the preset
      {"what\nr\n", false, Buttons::retry_cancel, Answer::cancel, Answer::retry},
      {"", true, Buttons::yes_no, Answer::no, Answer::yes},
      {"", true, Buttons::ok_cancel, Answer::cancel, Answer::ok},
      {"", true, Buttons::retry_cancel, Answer::cancel, Answer::retry},
      // The end of input refuses whatever the preset; changing the medium is refused under --yes.
      {nullptr, false, Buttons::yes_no, Answer::yes, Answer::no},
      {nullptr, false, Buttons::retry_cancel, Answer::retry, Answer::cancel},
      {nullptr, false, Buttons::ok_cancel, Answer::ok, Answer::cancel},
      {"", true, Buttons::yes_no, Answer::yes, Answer::no, "Change disk then continue?"},
      {"", true, Buttons::yes_no, Answer::yes, Answer::no, "File FILE2.MAN not found.\nChange memory card then continue?"},
      {nullptr, false, Buttons::yes_no, Answer::yes, Answer::no, "Change memory card then continue?"},
      {"\n", false, Buttons::yes_no, Answer::yes, Answer::no, "Change memory card then continue?"},
      {"y\n", false, Buttons::yes_no, Answer::no, Answer::yes, "Change disk then continue?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input ? c.input : "(end)") + "|" + c.text);
    std::string text(c.input ? c.input : "");
    // A null input stands for an ended input and is read from /dev/null. Other inputs are read
    // from memory, with the size including the terminating NUL.
    std::FILE* in = c.input ? fmemopen(text.data(), text.size() + 1, "r") : std::fopen("/dev/null", "r");
    char* shown = nullptr;
    size_t shown_size = 0;
    // The prompter's output goes to a memory stream; `shown` is only valid after fclose, and must
    // be freed.
    std::FILE* out = open_memstream(&shown, &shown_size);
    kestrel::cli::ConsolePrompter prompter(c.yes, in, out);
    EXPECT_EQ(prompter.ask("Kestrel32", c.text, c.buttons, moxel::Icon::question, c.preset), c.expected);
    std::fclose(out);
    std::fclose(in);
    // The output must start with "Kestrel32: " (11 chars), then the question text and a newline.
    EXPECT_EQ(std::string(shown).substr(0, 11 + std::strlen(c.text) + 1), std::string("Kestrel32: ") + c.text + "\n");
    // Yes/No questions must show their default as [y/N].
    if (c.buttons == Buttons::yes_no)
      EXPECT_NE(std::string(shown).find("[y/N] "), std::string::npos) << shown;
    free(shown);
  }
}

}  // namespace
