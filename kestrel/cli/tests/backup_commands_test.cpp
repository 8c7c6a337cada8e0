// kestrel-cli's backup, restore, save and load as a shell runs them, against simulated CNCs in a
// lorandd of the test's own: node 0 with the default boards, node 1 with a 1 MB SRAM named by
// naming value 0, node 2 running its system (not in its boot console).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <sstream>

#include "cnbusclient/cnbus_client.h"
#include "cncsim/cnc/host.h"
#include "cnccontract/module_header.h"
#include "kestrel/cli/backup.h"
#include "kestrel/cli/tests/sram_access.h"
#include "kestrel/cncitf/boot_func.h"
#include "testsupport/test_daemon.h"
#include "testsupport/wait.h"

namespace {

namespace fs = std::filesystem;
using moxel::test::ProgramResult;
using kestrel::cli::test::fill_sram;
using kestrel::cli::test::pattern;
using kestrel::cli::test::sram;

constexpr const char* kConfig =
    "[Parameters]\nIoPortAddress0=0x300\nIoPortAddress1=0x310\nIoPortAddress2=0x320\n"
    "CncType0=1\nCncType1=1\nCncType2=1\n"
    "[Host]\nBoard0=sim\nBoard1=sim\nBoard2=sim\nSocketMode=0600\n"
    "[Simulator]\nBoards1=0,CELL,cel,0x100000,0x100000,0\nNamingValue1=0\nSramTime1=40\nBootMode2=running\n";

// The Cnbus address of a place in a node's SRAM, for cncsim peek.
std::string address_of_sram(uint32_t offset) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%x", unsigned(cncsim::cnc::Memory::sram(offset)));
  return text;
}

std::vector<uint8_t> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class BackupCommands : public ::testing::Test {
 protected:
  moxel::test::Daemon daemon{"kestrel-backup-test"};
  fs::path dir;
  void SetUp() override {
    daemon.configure(kConfig);
    ASSERT_TRUE(daemon.start()) << daemon.error() << daemon.log();
    dir = daemon.root() / "backups";
  }
  ProgramResult cli(std::vector<std::string> args) {
    args.insert(args.begin(), KESTREL_CLI);
    return moxel::test::run_program(args, moxel::test::Stderr::separate, daemon.environment());
  }
};

// Node 0's boards: MAIN (256 KB, access code 0), SUB and OPTION (128 KB each, codes 0x100 and
// 0x200); node 1's one board CELL (1 MB, code 0, slowed to 40 ms a block).
constexpr uint32_t kMainSram = 0x40000;
constexpr uint32_t kSmallSram = 0x20000;
constexpr uint32_t kCellSram = 0x100000;

std::string text_of(const fs::path& path) {
  const auto bytes = file_bytes(path);
  return {bytes.begin(), bytes.end()};
}

// The lines of a metrics file that start with `name`, as a map from the labels to the value.
std::map<std::string, std::string> metric(const fs::path& file, const std::string& name) {
  std::map<std::string, std::string> values;
  std::istringstream in(text_of(file));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(name + "{")) continue;
    const size_t space = line.rfind(' ');
    values[line.substr(name.size(), space - name.size())] = line.substr(space + 1);
  }
  return values;
}

TEST_F(BackupCommands, EveryBoardIsBackedUpVerifiedAndRestored) {
  const auto main_sram = fill_sram(0, kMainSram, 1);
  const auto sub_sram = fill_sram(0, kSmallSram, 2, 0x100);
  const auto option_sram = fill_sram(0, kSmallSram, 3, 0x200);
  ProgramResult r = cli({"--yes", "--folder", dir.string(), "backup", "--verify"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "node 0: backup of board 0 (MAIN) into " + dir.string() +
                       ": SRAM256A.MAN MANIFEST.MAN; board 1 (SUB): SRAM128A.SUB MANIFEST.SUB; "
                       "board 2 (OPTION): SRAM128A.OPT MANIFEST.OPT (verified)\n");
  EXPECT_TRUE(file_bytes(dir / "SRAM256A.MAN") == main_sram);
  EXPECT_TRUE(file_bytes(dir / "SRAM128A.SUB") == sub_sram);
  EXPECT_TRUE(file_bytes(dir / "SRAM128A.OPT") == option_sram);
  const std::string manifest = text_of(dir / "MANIFEST.SUB");
  for (const char* piece : {"\"board_name\": \"SUB\"", "\"complete\": true", "\"node\": 0", "\"name\": \"SRAM128A.SUB\""})
    EXPECT_NE(manifest.find(piece), std::string::npos) << piece << "\n" << manifest;

  fill_sram(0, kMainSram, 4);
  fill_sram(0, kSmallSram, 5, 0x100);
  fill_sram(0, kSmallSram, 6, 0x200);
  r = cli({"--yes", "--folder", dir.string(), "restore"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "node 0: restore of board 0 (MAIN) from " + dir.string() +
                       ": SRAM256A.MAN; board 1 (SUB): SRAM128A.SUB; board 2 (OPTION): SRAM128A.OPT\n");
  EXPECT_TRUE(sram(0, kMainSram) == main_sram);
  EXPECT_TRUE(sram(0, kSmallSram, 0x100) == sub_sram);
  EXPECT_TRUE(sram(0, kSmallSram, 0x200) == option_sram);

  // --board takes one board.
  r = cli({"--yes", "--board", "1", "--folder", (dir / "one").string(), "backup"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "node 0: backup of board 1 (SUB) into " + (dir / "one").string() + ": SRAM128A.SUB MANIFEST.SUB\n");

  // A bare Enter answers the restore question No: nothing is written.
  const auto changed = fill_sram(0, kMainSram, 7);
  r = moxel::test::run_program({"/bin/sh", "-c", "echo | \"$0\" --folder \"$1\" restore", KESTREL_CLI, dir.string()},
                               moxel::test::Stderr::separate, daemon.environment());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "node 0: restore not done: declined\n");
  EXPECT_NE(r.err.find("Restore SRAM data OK?\n[y/N]"), std::string::npos) << r.err;
  EXPECT_TRUE(sram(0, kMainSram) == changed);
  EXPECT_EQ(cli({"--yes", "--folder", (dir / "none").string(), "restore"}).status, 1);
}

TEST_F(BackupCommands, YesRetriesACardThatIsNotThereUntilItIsPutIn) {
  const auto saved = fill_sram(0, kMainSram, 8);
  ASSERT_EQ(daemon.cncsim("card 0 remove").status, 0);
  ASSERT_EQ(daemon.cncsim("card 0 log clear").status, 0);
  // --yes answers the card check Retry (a second apart, a bounded number of times); the card is
  // put in once the CNC has reported it missing.
  auto run = std::async(std::launch::async, [&] { return cli({"--yes", "--card", "backup"}); });
  // The card goes in either way, so that the command ends.
  EXPECT_TRUE(moxel::test::wait_for([&] { return daemon.cncsim("card 0 log").out; },
                                    [](const std::string& log) {
                                      return log.find("301 i1=0 i2=0 i3=0x0 i4=0 -> status=0 o1=1") != std::string::npos;
                                    },
                                    std::chrono::seconds(60)));
  ASSERT_EQ(daemon.cncsim("card 0 insert").status, 0);
  const ProgramResult r = run.get();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "node 0: backup of board 0 (MAIN) into the memory card: SRAM256A.MAN MANIFEST.MAN; board 1 (SUB): "
                   "SRAM128A.SUB MANIFEST.SUB; board 2 (OPTION): SRAM128A.OPT MANIFEST.OPT\n");
  EXPECT_NE(r.err.find("Memory card is not attached to CNC."), std::string::npos) << r.err;
  EXPECT_TRUE(file_bytes(daemon.state_dir() / "node0" / "card" / "SRAM256A.MAN") == saved);
}

// Every board's set is checked before the first write: a bad part of the second board leaves the
// first board's SRAM untouched too.
TEST_F(BackupCommands, ABadPartOfAnyBoardStopsTheRestoreBeforeAnyWrite) {
  fill_sram(0, kMainSram, 1);
  fill_sram(0, kSmallSram, 2, 0x100);
  ASSERT_EQ(cli({"--yes", "--folder", dir.string(), "backup"}).status, 0);
  auto sub = file_bytes(dir / "SRAM128A.SUB");
  sub[77] ^= 0x40;
  std::ofstream(dir / "SRAM128A.SUB", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(sub.data()), std::streamsize(sub.size()));
  const auto main_now = fill_sram(0, kMainSram, 3);
  const auto sub_now = fill_sram(0, kSmallSram, 4, 0x100);
  const ProgramResult r = cli({"--yes", "--folder", dir.string(), "restore"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "node 0: restore FAILED, nothing written: board 1 (SUB) from " + dir.string() +
                       ": SRAM128A.SUB -> FAIL\n");
  EXPECT_NE(r.err.find("File SRAM128A.SUB does not hold what the manifest MANIFEST.SUB recorded"), std::string::npos)
      << r.err;
  EXPECT_TRUE(sram(0, kMainSram) == main_now);
  EXPECT_TRUE(sram(0, kSmallSram, 0x100) == sub_now);
}

TEST_F(BackupCommands, AKilledBackupLeavesTheOldSetAndALostLinkMidRestoreSaysPartlyRestored) {
  const fs::path cell = dir / "cell";
  const auto first = fill_sram(1, kCellSram, 1);
  ASSERT_EQ(cli({"--node", "1", "--yes", "--folder", cell.string(), "backup"}).status, 0);
  fill_sram(1, kCellSram, 2);

  // kill -9 once the first temporary part file is there.
  ProgramResult r = moxel::test::run_program(
      {"/bin/sh", "-c",
       "\"$0\" --node 1 --yes --folder \"$1\" backup & p=$!; i=0;"
       "until ls -a \"$1\" | grep -q '[.]part$'; do i=$((i+1)); [ $i -gt 1200 ] && exit 9; sleep 0.05; done;"
       "kill -9 $p; wait $p; echo killed",
       KESTREL_CLI, cell.string()},
      moxel::test::Stderr::separate, daemon.environment());
  ASSERT_EQ(r.out, "killed\n") << r.status << r.err;
  auto a = file_bytes(cell / "FILE1.cel"), b = file_bytes(cell / "FILE2.cel");
  a.insert(a.end(), b.begin(), b.end());
  EXPECT_TRUE(a == first) << "the old set was changed";
  bool temporary = false;
  for (const auto& e : fs::directory_iterator(cell)) temporary |= e.path().extension() == ".part";
  EXPECT_TRUE(temporary) << "positive control: the killed run left its temporary file";
  r = cli({"--node", "1", "--folder", cell.string(), "files"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find(".part"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("FILE1.cel"), std::string::npos) << r.out;
  // The old set still restores; the next backup sweeps the leftovers.
  r = cli({"--node", "1", "--yes", "--folder", cell.string(), "restore"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(sram(1, kCellSram) == first);
  const auto second = fill_sram(1, kCellSram, 3);
  ASSERT_EQ(cli({"--node", "1", "--yes", "--folder", cell.string(), "backup"}).status, 0);
  for (const auto& e : fs::directory_iterator(cell)) EXPECT_NE(e.path().extension(), ".part") << e.path();

  // The link goes down after the third block was restored.
  fill_sram(1, kCellSram, 4);
  auto run = std::async(std::launch::async, [&] { return cli({"--node", "1", "--yes", "--folder", cell.string(), "restore"}); });
  const std::string third = [&] {
    std::string hex;
    char byte[3];
    for (int i = 0; i < 16; ++i) std::snprintf(byte, sizeof byte, "%02x", second[0x10000 + i]), hex += byte;
    return hex + "\n";
  }();
  ASSERT_TRUE(moxel::test::wait_for([&] { return daemon.cncsim({"peek", "1", address_of_sram(0x10000), "16"}).out; },
                                    [&](const std::string& seen) { return seen == third; }, std::chrono::seconds(60)))
      << "the restore never wrote the third block";
  ASSERT_EQ(daemon.cncsim("link 1 down").status, 0);
  r = run.get();
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_EQ(r.out, "node 1: restore FAILED: the SRAM of board CELL is partly restored: restore it again before "
                   "starting the CNC (the link was lost)\n");
  ASSERT_EQ(daemon.cncsim("link 1 up").status, 0);
  r = cli({"--node", "1", "--yes", "--folder", cell.string(), "restore"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(sram(1, kCellSram) == second);
}

TEST_F(BackupCommands, NightsOfAllNodesKeepTheGoodSetsAndWriteTheMetrics) {
  fill_sram(0, kMainSram, 3);
  const auto cell_sram = fill_sram(1, kCellSram, 4);
  // Old nights: node 0 and 1 good on the 1st and 2nd; node 2 (always running) good on the 1st.
  const std::string good = R"({"format": "kestrel SRAM set 1", "complete": true})";
  for (const char* set : {"2020-01-01/node0", "2020-01-02/node0", "2020-01-01/node1", "2020-01-02/node1",
                          "2020-01-01/node2"}) {
    fs::create_directories(dir / set);
    std::ofstream(dir / set / "MANIFEST.X") << good;
  }
  fs::create_directories(dir / "notes");
  const fs::path metrics = daemon.root() / "kestrel.prom";
  auto night = [&] {
    return cli({"--all", "--yes", "--folder", dir.string(), "--metrics-file", metrics.string(), "backup", "--dated",
                "--keep", "2"});
  };

  // A good night (node 2 skipped: exit 4): nodes 0 and 1 keep today and the 2nd; node 2 keeps all.
  ProgramResult r = night();
  ASSERT_EQ(r.status, 4) << r.out << r.err;
  const fs::path today = dir / kestrel::cli::dated_folder_name();
  EXPECT_EQ(r.out, "node 0: backup of board 0 (MAIN) into " + (today / "node0").string() +
                       ": SRAM256A.MAN MANIFEST.MAN; board 1 (SUB): SRAM128A.SUB MANIFEST.SUB; board 2 (OPTION): "
                       "SRAM128A.OPT MANIFEST.OPT\n"
                       "node 1: backup of board 0 (CELL) into " + (today / "node1").string() +
                       ": FILE1.cel FILE2.cel MANIFEST.cel\n"
                       "node 2: skipped: node 2 is not in its boot console (CNC state word 0x0008)\n");
  EXPECT_FALSE(fs::exists(dir / "2020-01-01" / "node0"));
  EXPECT_FALSE(fs::exists(dir / "2020-01-01" / "node1"));
  EXPECT_TRUE(fs::exists(dir / "2020-01-02" / "node0"));
  EXPECT_TRUE(fs::exists(dir / "2020-01-01" / "node2"));
  EXPECT_TRUE(fs::exists(dir / "notes"));
  auto success = metric(metrics, "kestrel_backup_last_success_timestamp_seconds");
  auto result = metric(metrics, "kestrel_backup_last_result");
  EXPECT_EQ(metric(metrics, "kestrel_backup_bytes"),
            (std::map<std::string, std::string>{{"{node=\"0\",board=\"MAIN\"}", "262144"},
                                                {"{node=\"0\",board=\"OPTION\"}", "131072"},
                                                {"{node=\"0\",board=\"SUB\"}", "131072"},
                                                {"{node=\"1\",board=\"CELL\"}", "1048576"}}));
  EXPECT_EQ(result, (std::map<std::string, std::string>{{"{node=\"0\",board=\"MAIN\"}", "0"},
                                                        {"{node=\"0\",board=\"OPTION\"}", "0"},
                                                        {"{node=\"0\",board=\"SUB\"}", "0"},
                                                        {"{node=\"1\",board=\"CELL\"}", "0"},
                                                        {"{node=\"2\",board=\"\"}", "4"}}));
  // Node 2 never had a good backup here: success time 0, so an alert on its age fires.
  EXPECT_EQ(success.size(), 5u);
  EXPECT_EQ(success["{node=\"2\",board=\"\"}"], "0");
  EXPECT_EQ(metric(metrics, "kestrel_backup_last_attempt_timestamp_seconds").size(), 5u);

  // A failed night for node 1 (its SRAM unreadable): exit 1; its last success stays, its old sets
  // stay; node 0 goes on.
  ASSERT_EQ(daemon.cncsim("fault 1 sram-read-error on 1").status, 0);
  r = night();
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("node 1: backup FAILED: board 0 (CELL) into " + (today / "node1").string() + " FAILED: "),
            std::string::npos)
      << r.out;
  ASSERT_EQ(daemon.cncsim("fault 1 sram-read-error off").status, 0);
  EXPECT_EQ(metric(metrics, "kestrel_backup_last_result")["{node=\"1\",board=\"CELL\"}"], "1");
  EXPECT_EQ(metric(metrics, "kestrel_backup_last_success_timestamp_seconds")["{node=\"1\",board=\"CELL\"}"],
            success["{node=\"1\",board=\"CELL\"}"]);
  EXPECT_TRUE(fs::exists(dir / "2020-01-02" / "node1"));

  // A night in which node 0 is not in its console: exit 4; its entries get the attempt and 4,
  // their last success stays.
  ASSERT_EQ(daemon.cncsim("boot 0 running").status, 0);
  success = metric(metrics, "kestrel_backup_last_success_timestamp_seconds");
  r = night();
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  result = metric(metrics, "kestrel_backup_last_result");
  for (const char* board : {"MAIN", "SUB", "OPTION"}) {
    const std::string key = std::string("{node=\"0\",board=\"") + board + "\"}";
    EXPECT_EQ(result[key], "4") << board;
    EXPECT_EQ(metric(metrics, "kestrel_backup_last_success_timestamp_seconds")[key], success[key]) << board;
  }
  EXPECT_EQ(result["{node=\"1\",board=\"CELL\"}"], "0");
  EXPECT_TRUE(fs::exists(dir / "2020-01-02" / "node0")) << "a skipped node keeps its sets";
  EXPECT_EQ(text_of(metrics).find("# TYPE kestrel_backup_last_result gauge"), text_of(metrics).rfind("# TYPE kestrel_backup_last_result gauge"));

  // The whole-node restore of the dated folder; one node failing fails the run, nothing written there.
  ASSERT_EQ(daemon.cncsim("boot 0 console").status, 0);
  fill_sram(1, kCellSram, 6);
  fs::remove(today / "node1" / "FILE2.cel");
  r = cli({"--all", "--yes", "--folder", today.string(), "restore"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("node 0: restore of board 0 (MAIN)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("node 1: restore FAILED, nothing written: board 0 (CELL) from " + (today / "node1").string() +
                       ": FILE2.cel -> FAIL\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("File FILE2.cel not found."), std::string::npos) << r.err;
  EXPECT_TRUE(sram(1, kCellSram) == pattern(kCellSram, 6));

  // The history of the folder: node 0's newest good set of each board, and its age.
  r = cli({"--folder", dir.string(), "history", "--node", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream history(r.out);
  for (std::string line; std::getline(history, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0].substr(0, 4), "Node");
  int index = 1;
  for (const char* board : {"MAIN", "OPTION", "SUB"}) {
    const std::string& line = lines[size_t(index++)];
    EXPECT_EQ(line.substr(0, 4), "   0") << line;
    EXPECT_NE(line.find(std::string("  ") + board + " "), std::string::npos) << line;
    EXPECT_NE(line.find(" h "), std::string::npos) << line;  // its age, in hours and minutes
    EXPECT_TRUE(line.ends_with((today / "node0").string())) << line;
  }

  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"--all", "boards"}, {"--all", "--folder", dir.string(), "restore", "x"},
           {"--folder", dir.string(), "backup", "--keep", "2"}, {"backup", "--dated"},
           {"--metrics-file", "x", "restore"}, {"--metrics-file", "", "backup"},
           {"--folder", dir.string(), "backup", "--bogus"}, {"--folder", dir.string(), "backup", "--dated", "--keep", "0"}}) {
    r = cli(bad);
    EXPECT_EQ(r.status, 2) << bad.back() << ": " << r.err;
  }
  (void)cell_sram;
}

TEST_F(BackupCommands, SaveAndLoadModules) {
  fs::create_directories(dir);
  const auto head = contract::make_module_header({"LADDER", 0x40000, true, 0, "V2"});
  std::vector<uint8_t> file(head.begin(), head.end());
  const auto data = pattern(0x40000, 9);
  file.insert(file.end(), data.begin(), data.end());
  std::ofstream(dir / "ladder.bin", std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));

  ProgramResult r = cli({"--yes", "--folder", dir.string(), "load", "ladder.bin", "missing.bin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "loaded ladder.bin onto board 0 (MAIN)\nFAILED to load missing.bin onto board 0 (MAIN)\n");
  r = cli({"--yes", "--folder", dir.string(), "save", "ladder"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "saved LADDER of board 0 (MAIN) as LADDER.000 in " + dir.string() + "\n");
  EXPECT_TRUE(file_bytes(dir / "LADDER.000") == file);
  EXPECT_EQ(cli({"--yes", "--folder", dir.string(), "save", "NOSUCH"}).status, 1);

  // A header that records the data's CRC: a file shorter than its header says is refused before
  // the CNC hears of it; a module whose data differ from the CRC is saved with a warning, exit 1.
  auto module_file = [&](const char* name, uint32_t crc, size_t keep) {
    contract::ModuleInfo info{name, 0x20000, false, 0, "C1"};
    info.data_crc = crc;
    const auto header = contract::make_module_header(info);
    std::vector<uint8_t> bytes(header.begin(), header.end());
    const auto body = pattern(0x20000, 11);
    bytes.insert(bytes.end(), body.begin(), body.begin() + std::ptrdiff_t(keep));
    std::ofstream(dir / (std::string(name) + ".bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  };
  const uint32_t crc = contract::crc32_of(pattern(0x20000, 11));
  struct Case {
    const char* name;
    uint32_t crc;
    size_t keep;
    int load_status, save_status;
    const char* message;
  } cases[] = {
      {"WHOLE", crc, 0x20000, 0, 0, ""},
      {"SHORT", crc, 0x20000 - 1, 1, -1, "Illegal format file."},
      {"BADCRC", crc ^ 1, 0x20000, 0, 1, "the module's data do not match the CRC in its header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    module_file(c.name, c.crc, c.keep);
    // --force: loaded although the data do not match its CRC, to show that save finds it.
    r = cli({"--yes", "--force", "--folder", dir.string(), "load", std::string(c.name) + ".bin"});
    EXPECT_EQ(r.status, c.load_status) << r.out << r.err;
    if (c.save_status < 0) {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_EQ(cli({"--yes", "--folder", dir.string(), "save", c.name}).status, 1) << "the short file was loaded";
      continue;
    }
    r = cli({"--yes", "--folder", dir.string(), "save", c.name});
    EXPECT_EQ(r.status, c.save_status) << r.out << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

}  // namespace
