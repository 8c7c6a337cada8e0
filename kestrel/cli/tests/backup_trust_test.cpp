// kestrel-cli's backups as a shop relies on them, end to end against lorandd and simulated CNCs:
// a selection never narrows a whole-node backup or restore, a card backup killed anywhere is
// followed by one that succeeds, a folder set is whole at every step of its replacement, a
// restore refuses a set that is not this node's or cannot be checked, and the commands around
// them (delete, load, retention, history) fail with their cause.
//
// Node 0 and node 1 have the simulator's default boards: MAIN (256 KB of SRAM, access code 0),
// SUB and OPTION (128 KB each, codes 0x100 and 0x200).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>

#include "cnccontract/module_header.h"
#include "kestrel/cli/backup.h"
#include "kestrel/cli/tests/sram_access.h"
#include "testsupport/test_daemon.h"

namespace {

namespace fs = std::filesystem;
using moxel::test::ProgramResult;
using kestrel::cli::test::fill_sram;
using kestrel::cli::test::pattern;
using kestrel::cli::test::sram;

constexpr const char* kConfig =
    "[Parameters]\nIoPortAddress0=0x300\nIoPortAddress1=0x310\nCncType0=1\nCncType1=1\n"
    "NodeName0=Mill\nNodeName1=Lathe\n"
    "[Host]\nBoard0=sim\nBoard1=sim\nSocketMode=0600\n";

constexpr uint32_t kMainSram = 0x40000;
constexpr uint32_t kSmallSram = 0x20000;
constexpr int kSubCode = 0x100;
constexpr int kKilled = 128 + 9;  // run_program's status of a process ended by SIGKILL


bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// The names in `folder` that a backup leaves only while it runs (or when it was cut short).
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with('.') || name.starts_with('~')) names.push_back(name);
  }
  return names;
}

class BackupTrust : public ::testing::Test {
 protected:
  moxel::test::Daemon daemon{"kestrel-trust"};
  fs::path dir;
  void SetUp() override {
    daemon.configure(kConfig);
    ASSERT_TRUE(daemon.start()) << daemon.error() << daemon.log();
    dir = daemon.root() / "backups";
    fs::create_directories(dir);
  }
  ProgramResult cli(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), KESTREL_CLI);
    std::vector<std::string> environment = daemon.environment();
    environment.insert(environment.end(), env.begin(), env.end());
    return moxel::test::run_program(args, moxel::test::Stderr::separate, environment, std::chrono::seconds(180));
  }
  // kestrel-cli with its standard input from /dev/null, as a job without a terminal runs it.
  ProgramResult cli_without_terminal(const std::string& words) {
    return moxel::test::run_program({"/bin/sh", "-c", "exec \"$0\" " + words + " </dev/null", KESTREL_CLI},
                                    moxel::test::Stderr::separate, daemon.environment());
  }
  fs::path card() const { return daemon.state_dir() / "node0" / "card"; }
};

TEST_F(BackupTrust, ASelectionNarrowsOnlyTheOneBoardCommands) {
  const auto main_sram = fill_sram(0, kMainSram, 1);
  const auto sub_sram = fill_sram(0, kSmallSram, 2, kSubCode);
  ProgramResult r = cli({"select", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "node 0: board 1 (SUB) selected\n");

  r = cli({"--yes", "--folder", dir.string(), "backup"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "board 0 (MAIN)") && has(r.out, "board 1 (SUB)") && has(r.out, "board 2 (OPTION)")) << r.out;
  fill_sram(0, kMainSram, 3);
  fill_sram(0, kSmallSram, 4, kSubCode);
  r = cli({"--yes", "--folder", dir.string(), "restore"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "board 0 (MAIN)") && has(r.out, "board 2 (OPTION)")) << r.out;
  EXPECT_TRUE(sram(0, kMainSram) == main_sram) << "the whole-node restore left MAIN out";
  EXPECT_TRUE(sram(0, kSmallSram, kSubCode) == sub_sram);

  // A one-board command takes the selection and says so; --board still narrows a backup.
  r = cli({"modules"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "board 1 (SUB), selected with 'kestrel-cli select'")) << r.err;
  r = cli({"--yes", "--board", "2", "--folder", (dir / "one").string(), "backup"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "node 0: backup of board 2 (OPTION) into " + (dir / "one").string() + ": SRAM128A.OPT MANIFEST.OPT\n");

  // The selection's documented end.
  r = cli({"select", "--clear"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = cli({"modules"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(has(r.err, "selected with")) << r.err;
}

// A card backup killed with a file of its own open on the card (the CNC keeps it open), with the
// new manifest half written, and while an old part is made again from its new copy: the next
// backup succeeds each time and the set restores.
TEST_F(BackupTrust, ACardBackupKilledAnywhereIsFollowedByOneThatSucceeds) {
  fill_sram(0, kSmallSram, 10, kSubCode);
  ASSERT_EQ(cli({"--yes", "--board", "1", "backup"}).status, 0);
  const char* const points[] = {"write ~KTMP00.SUB", "write ~KTMPMF.SUB", "write SRAM128A.SUB"};
  uint32_t seed = 11;
  for (const char* point : points) {
    SCOPED_TRACE(point);
    fill_sram(0, kSmallSram, seed++, kSubCode);
    ProgramResult r = cli({"--yes", "--board", "1", "backup"}, {std::string("KESTREL_CLI_STOP_AT_STEP=") + point});
    ASSERT_EQ(r.status, kKilled) << "the run did not reach the point\n" << r.out << r.err;
    ASSERT_FALSE(leftovers(card()).empty()) << "positive control: the killed run left its files on the card";
    const auto now = fill_sram(0, kSmallSram, seed++, kSubCode);
    r = cli({"--yes", "--board", "1", "backup"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(has(r.err, "full")) << r.err;
    EXPECT_TRUE(leftovers(card()).empty()) << leftovers(card()).front();
    fill_sram(0, kSmallSram, seed++, kSubCode);
    r = cli({"--yes", "--board", "1", "restore"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(sram(0, kSmallSram, kSubCode) == now);
  }
}

// The backup into a folder stopped (SIGKILL) before each of its file-system steps in turn: after
// every one a restore finds a whole set, the old or the new, and the next backup finishes a
// replacement cut short.
TEST_F(BackupTrust, AFolderSetIsWholeAfterEveryStepOfItsReplacement) {
  const fs::path old_set = daemon.root() / "old";
  const auto old_sram = fill_sram(0, kSmallSram, 20, kSubCode);
  ASSERT_EQ(cli({"--yes", "--board", "1", "--folder", old_set.string(), "backup"}).status, 0);
  int old_seen = 0, new_seen = 0, finished = 0, step = 1;
  for (;; ++step) {
    SCOPED_TRACE("stopped before step " + std::to_string(step));
    ASSERT_LT(step, 100) << "the backup never ended by itself";
    fs::remove_all(dir);
    fs::copy(old_set, dir);
    const auto new_sram = fill_sram(0, kSmallSram, 21, kSubCode);
    ProgramResult r = cli({"--yes", "--board", "1", "--folder", dir.string(), "backup"},
                          {"KESTREL_CLI_STOP_AT_STEP=" + std::to_string(step)});
    if (r.status == 0) break;
    ASSERT_EQ(r.status, kKilled) << r.out << r.err;
    fill_sram(0, kSmallSram, 22, kSubCode);
    r = cli({"--yes", "--board", "1", "--folder", dir.string(), "restore"});
    ASSERT_EQ(r.status, 0) << "neither set restores\n" << r.out << r.err;
    const auto restored = sram(0, kSmallSram, kSubCode);
    ASSERT_TRUE(restored == old_sram || restored == new_sram) << "a mixed set was restored";
    (restored == old_sram ? old_seen : new_seen)++;
    if (fs::exists(dir / ".MANIFEST.SUB.switch.part")) {
      // Cut short during the switch: the next backup puts the new set in place first.
      r = cli({"--yes", "--board", "1", "--folder", dir.string(), "backup"});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_TRUE(leftovers(dir).empty()) << leftovers(dir).front();
      ++finished;
    }
  }
  EXPECT_GT(old_seen, 0);
  EXPECT_GT(new_seen, 0) << "no step left the new set in place before the run ended";
  EXPECT_GT(finished, 0) << "no step fell inside the switch";
  EXPECT_TRUE(leftovers(dir).empty()) << leftovers(dir).front();
}

// Restores that must write nothing, each for its own cause, and say which.
TEST_F(BackupTrust, ARestoreRefusesWhatItCannotTrustAndSaysWhy) {
  const fs::path good = daemon.root() / "good";
  fill_sram(0, kMainSram, 30);
  ASSERT_EQ(cli({"--yes", "--folder", good.string(), "backup"}).status, 0);
  auto fifo = [](const fs::path& path) {
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    int node;
    std::vector<std::string> args;  // before "restore"
    const char* says;
  } cases[] = {
      {"another node's set", {}, 1, {"--yes", "--board", "1"}, "set is of node 0 (Mill), CNC type 1; the target is node 1 (Lathe)"},
      {"a manifest lost from one board's set", [](const fs::path& f) { fs::remove(f / "MANIFEST.SUB"); }, 0, {"--yes"},
       "the set of board 1 (SUB) in"},
      {"a FIFO as the manifest", [&](const fs::path& f) { fifo(f / "MANIFEST.SUB"); }, 0, {"--yes", "--board", "1"},
       "MANIFEST.SUB is not a regular file (a FIFO)"},
      {"a FIFO as a part", [&](const fs::path& f) { fifo(f / "SRAM128A.OPT"); }, 0, {"--yes"},
       "File SRAM128A.OPT is not a regular file (a FIFO)"},
      {"no such folder", [](const fs::path& f) { fs::remove_all(f); }, 0, {"--yes"}, "No such file or directory"},
      {"a file for the folder", [](const fs::path& f) { fs::remove_all(f), std::ofstream(f) << "x"; }, 0, {"--yes"},
       "not a folder"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = daemon.root() / ("case" + std::to_string(n++));
    fs::copy(good, folder);
    if (c.change) c.change(folder);
    const auto before = fill_sram(c.node, kSmallSram, 31, kSubCode);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--node", std::to_string(c.node), "--folder", folder.string(), "restore"});
    const ProgramResult r = cli(args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.out + r.err, c.says)) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "nothing written") || has(r.out, "restore FAILED")) << r.out;
    EXPECT_TRUE(sram(c.node, kSmallSram, kSubCode) == before) << "the SRAM was written";
  }
  // Positive control of the first row: --yes --force takes another node's set.
  const ProgramResult r = cli({"--yes", "--force", "--node", "1", "--board", "1", "--folder", good.string(), "restore"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::ifstream in(good / "SRAM128A.SUB", std::ios::binary);
  const std::vector<uint8_t> set_part{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_TRUE(sram(1, kSmallSram, kSubCode) == set_part);
}

TEST_F(BackupTrust, DeleteAsksAndNeverConfirmsWithoutATerminal) {
  std::ofstream(dir / "KEEP.BIN") << "data";
  ProgramResult r = cli_without_terminal("--folder '" + dir.string() + "' delete KEEP.BIN");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "KEEP.BIN not deleted: there is no terminal")) << r.err;
  EXPECT_TRUE(fs::exists(dir / "KEEP.BIN"));
  r = cli_without_terminal("--yes --folder '" + dir.string() + "' delete KEEP.BIN");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(dir / "KEEP.BIN"));
}

TEST_F(BackupTrust, AModuleWhoseDataMissItsCrcIsNotLoadedWithoutForce) {
  contract::ModuleInfo info{"BADCRC", 0x20000, false, 0, "C1"};
  const auto body = pattern(0x20000, 40);
  info.data_crc = contract::crc32_of(body) ^ 1;
  const auto header = contract::make_module_header(info);
  std::vector<uint8_t> bytes(header.begin(), header.end());
  bytes.insert(bytes.end(), body.begin(), body.end());
  std::ofstream(dir / "bad.bin", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  ProgramResult r = cli({"--yes", "--folder", dir.string(), "load", "bad.bin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "the module's data do not match the CRC in its header")) << r.err;
  EXPECT_FALSE(has(cli({"modules"}).out, "BADCRC")) << "loaded although refused";
  r = cli({"--yes", "--force", "--folder", dir.string(), "load", "bad.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(cli({"modules"}).out, "BADCRC"));
}

TEST_F(BackupTrust, RetentionKeepsTheSetOfThisRunBesideFoldersDatedAhead) {
  const std::string good = R"({"format": "kestrel SRAM set 1", "complete": true})";
  for (const char* day : {"2099-01-01", "2099-01-02", "2020-01-01"}) {
    fs::create_directories(dir / day);
    std::ofstream(dir / day / "MANIFEST.X") << good;
  }
  const ProgramResult r = cli({"--yes", "--board", "1", "--folder", dir.string(), "backup", "--dated", "--keep", "1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(fs::exists(dir / kestrel::cli::dated_folder_name() / "MANIFEST.SUB")) << "the set just written was deleted";
  EXPECT_TRUE(fs::exists(dir / "2099-01-02"));
  EXPECT_FALSE(fs::exists(dir / "2020-01-01"));
}

TEST_F(BackupTrust, HistoryVerifyChecksEverySetAgainstItsManifest) {
  ASSERT_EQ(cli({"--yes", "--board", "1", "--folder", (dir / "2026-01-01").string(), "backup"}).status, 0);
  ProgramResult r = cli({"--folder", dir.string(), "history", "--verify"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "SUB")) << r.out;
  {
    std::fstream part(dir / "2026-01-01" / "SRAM128A.SUB", std::ios::in | std::ios::out | std::ios::binary);
    part.seekg(100);
    const char byte = char(part.get() ^ 0xFF);
    part.seekp(100);
    part.put(byte);
  }
  EXPECT_EQ(cli({"--folder", dir.string(), "history"}).status, 0) << "without --verify the hashes are not read";
  r = cli({"--folder", dir.string(), "history", "--verify"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "SRAM128A.SUB: its SHA-256 is not the one recorded")) << r.err;
  EXPECT_FALSE(has(r.out, "SUB")) << "a damaged set is shown as the last good one\n" << r.out;
}

// The exit codes' one table (docs/kestrel.md) names each constant with its value, and the manual
// page's table has the same codes.
TEST(ExitCodes, TheDocumentedTablesAreTheCodes) {
  const std::map<int, std::string> code{{kestrel::cli::kExitOk, "kExitOk"},
                                        {kestrel::cli::kExitFailed, "kExitFailed"},
                                        {kestrel::cli::kExitUsage, "kExitUsage"},
                                        {kestrel::cli::kExitPartlyRestored, "kExitPartlyRestored"},
                                        {kestrel::cli::kExitSkipped, "kExitSkipped"},
                                        {kestrel::cli::kExitLockTimeout, "kExitLockTimeout"},
                                        {kestrel::cli::kExitBackupsLate, "kExitBackupsLate"},
                                        {kestrel::cli::kExitChanged, "kExitChanged"}};
  auto rows = [](const fs::path& page, const std::regex& row) {
    std::map<int, std::string> found;
    std::ifstream in(page);
    EXPECT_TRUE(in) << page;
    std::smatch m;
    for (std::string line; std::getline(in, line);)
      if (std::regex_search(line, m, row)) found[std::stoi(m[1])] = m[2];
    return found;
  };
  EXPECT_EQ(rows(fs::path(MOXEL_DOCS_DIR) / "kestrel.md", std::regex(R"(^\| (\d+) \| `(kExit\w+)` \|)")), code);
  std::map<int, std::string> man_codes;
  for (const auto& [value, name] : code) man_codes[value] = "";
  EXPECT_EQ(rows(fs::path(MOXEL_DOCS_DIR) / "man" / "kestrel-cli.1.md", std::regex(R"(^\| (\d+) \|()[^-])")), man_codes);
}

}  // namespace
