// kestrel-cli delete-module and initialize as a shell runs them, against the simulated boot
// software in a lorandd of the test's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cnccontract/module_header.h"
#include "cnbusclient/cnbus_client.h"
#include "kestrel/cncitf/boot_func.h"
#include "testsupport/test_daemon.h"

namespace {

using moxel::test::ProgramResult;

// One node, number 0, on the simulated board; every command and direct client call below addresses
// node 0.
constexpr const char* kConfig =
    "[Parameters]\nIoPortAddress0=0x300\nCncType0=1\nNodeName0=Mill\n"
    "[Host]\nBoard0=sim\nSocketMode=0600\n";

class ConsoleCommands : public ::testing::Test {
 protected:
  moxel::test::Daemon daemon{"console-commands-test"};
  void SetUp() override {
    daemon.configure(kConfig);
    // The daemon's error and log are attached so a failed start shows why before any test body
    // runs.
    ASSERT_TRUE(daemon.start()) << daemon.error() << daemon.log();
  }
  // The program path is put in front as argv[0], and stderr is kept apart from stdout so tests can
  // check r.err and r.out separately.
  ProgramResult cli(std::vector<std::string> args) {
    args.insert(args.begin(), KESTREL_CLI_PROGRAM);
    return moxel::test::run_program(args, moxel::test::Stderr::separate, daemon.environment());
  }
  // The module list of a board as kestrel-cli prints it.
  std::string modules(int board) {
    // kestrel-cli lists the board chosen by a prior select, so the two calls must run in this
    // order; EXPECT rather than ASSERT lets the listing still be returned for comparison.
    EXPECT_EQ(cli({"select", std::to_string(board)}).status, 0);
    return cli({"modules"}).out;
  }
  // A module written on `board` the way the console loads one.
  void load(int board, const std::string& name, uint8_t flags) {
    cnbus::CCnbusClient client;
    // A return of 1 is success; anything else ends the load before any boot call.
    ASSERT_EQ(client.SelectNode(0), 1);
    kestrel::CCncItf itf(client);
    // The board number reaches the CNC only through this call, since CBootFunc below takes no
    // board argument.
    itf.Call(0x005, uint16_t(board), 0, 0, 0, 1);
    kestrel::CBootFunc boot(itf);
    // The module header fills the front of a zeroed buffer of kLoadHeaderSize bytes; the rest
    // stays zero.
    std::vector<uint8_t> header(kestrel::kLoadHeaderSize, 0);
    const auto head = contract::make_module_header({name, 0x20000, false, flags, "C1"});
    std::copy(head.begin(), head.end(), header.begin());
    int first = 0, count = 0, interleaved = 0;
    std::string shown;
    ASSERT_EQ(boot.AnnounceLoadFile(header.data(), &first, &count, &interleaved, &shown), 1);
    std::vector<uint8_t> block(kestrel::kFromBlockSize, 0x5A);
    // The announce answer decides which blocks are written: first to first + count - 1, each
    // filled with 0x5A.
    for (int b = 0; b < count; ++b) ASSERT_EQ(boot.WriteBlock(first + b, block.data()), 1);
  }
};

TEST_F(ConsoleCommands, DeleteModuleKeepsProtectedModulesOutsideServiceMode) {
  load(0, "ALPHA", contract::kModuleProtected);
  load(1, "BETA", 0);

  // --yes would answer any question, so the absent "Delete OK?" shows the protect check stops the
  // command before it asks.
  ProgramResult r = cli({"--yes", "delete-module", "ALPHA"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Kestrel32: PROTECT FILE.\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Delete OK?"), std::string::npos) << r.err;
  // ALPHA still listed proves the refused delete changed nothing on board 0.
  EXPECT_EQ(modules(0), "ALPHA   \t(1)\tfirst 0  protected\n");

  r = cli({"--service", "--yes", "delete-module", "ALPHA"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Kestrel32: Delete OK?\n"), std::string::npos) << r.err;
  EXPECT_EQ(modules(0), "");

  // The board of --board; names that the board does not hold fail.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;
  };
  // Without --board the command works on board 0, which holds no BETA; only the third case reaches
  // board 1.
  const Case cases[] = {
      {{"--yes", "delete-module", "BETA"}, 1, "delete-module on node 0: board 0 (MAIN) holds no module 'BETA'"},
      {{"--yes", "--board", "9", "delete-module", "BETA"}, 1, "has no board 9"},
      {{"--yes", "--board", "1", "delete-module", "BETA"}, 0, "Delete OK?"},
  };
  for (const Case& c : cases) {
    r = cli(c.args);
    EXPECT_EQ(r.status, c.status) << c.err << ": " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // Only the third case, on board 1, removed BETA.
  EXPECT_EQ(modules(1), "");

  // A refused call shows the interface error as the boot dialog does.
  ASSERT_EQ(daemon.cncsim("fault 0 function-fails on 0x104").status, 0);
  // ALPHA was already deleted above, yet the expected output is the refused function 104, not the
  // missing-module message.
  r = cli({"--yes", "delete-module", "ALPHA"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("delete-module on node 0: INTERNAL ERROR!\nCNC couldn't execute the command.\n\nFunction: 104"),
            std::string::npos) << r.err;
}

TEST_F(ConsoleCommands, InitializeOnlyInServiceMode) {
  load(1, "BETA", contract::kModuleProtected);
  ProgramResult r = cli({"--yes", "--board", "1", "initialize"});
  // Status 2, not 1: the command is refused for the missing --service flag before the CNC is
  // asked.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--service"), std::string::npos) << r.err;
  EXPECT_EQ(modules(1), "BETA    \t(1)\tfirst 0  protected\n");

  // --yes answers both questions, the confirmation and "ARE YOU SURE?".
  r = cli({"--service", "--yes", "--board", "1", "initialize"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Kestrel32: Flash ROM initialize OK?\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Kestrel32: ARE YOU SURE?\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Kestrel32: Flash ROM initialize complete.\n"), std::string::npos) << r.err;
  EXPECT_EQ(modules(1), "");

  // A board without F-ROM has nothing to initialise.
  r = cli({"--service", "--yes", "--board", "2", "initialize"});
  // No "initialize OK?" appears, so the F-ROM check comes before the first question.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("initialize on node 0: board 2 (OPTION) has no F-ROM"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("initialize OK?"), std::string::npos) << r.err;

  // A CNC that refuses the erase: the message, and a failure for the shell.
  ASSERT_EQ(daemon.cncsim("fault 0 from-erase-refused on 0").status, 0);
  // Without --board this erases board 0, where the fault was set.
  r = cli({"--service", "--yes", "initialize"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Kestrel32: Flash ROM erase error.\n"), std::string::npos) << r.err;
}

}  // namespace
