#include <sys/stat.h>
// kestrel-cli's fleet backups as a shell runs them: two simulated nodes in a lorandd of the test's
// own, a restic repository in the test's folder, SRAM changed and checked through the simulator.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ctime>
#include <future>
#include <thread>
#include <iterator>
#include <regex>
#include <sstream>

#include "cnbusclient/cnbus_client.h"
#include "cncsim/cnc/host.h"
#include "kestrel/cncitf/boot_func.h"
#include "kestrel/cncitf/cnc_itf.h"
#include "platform/named_lock.h"
#include "testsupport/pattern.h"
#include "testsupport/wait.h"
#include "testsupport/test_daemon.h"

namespace {

namespace fs = std::filesystem;
using moxel::test::ProgramResult;

constexpr const char* kConfig =
    "[Parameters]\nIoPortAddress0=0x300\nCncType0=1\nNodeName0=Mill\n"
    "IoPortAddress1=0x310\nCncType1=1\nNodeName1=Lathe\n"
    "[Host]\nBoard0=sim\nBoard1=sim\nSocketMode=0600\n"
    // Node 0's SRAM blocks take 60 ms, so that a restore can be cut short in its middle.
    "[Simulator]\nSramTime0=60\n";

std::string sram_address(uint32_t offset) {
  std::ostringstream s;
  s << "0x" << std::hex << cncsim::cnc::Memory::sram(offset);
  return s.str();
}

// A place in the first board's SRAM (256 KB, one backup part) and in its last 32 KB block.
const std::string kLow = sram_address(0x100);
const std::string kHigh = sram_address(0x3FFF0);

std::string repeat(const std::string& byte, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += byte;
  return text;
}

class FleetCli : public ::testing::Test {
 protected:
  moxel::test::Daemon daemon{"kestrel-fleet-cli"};
  std::vector<std::string> env;

  void SetUp() override {
    daemon.configure(kConfig);
    ASSERT_TRUE(daemon.start()) << daemon.error() << daemon.log();
    std::ofstream(daemon.root() / "etc" / "fleet-backup.conf")
        << "[Restic]\nHost=pc1\nStaging=" << (daemon.root() / "staging").string()
        << "\nKeepWithin=\nKeepLast=2\nKeepDaily=0\nKeepWeekly=0\nKeepMonthly=0\nTimeOut=240\n";
    env = daemon.environment();
    env.push_back("RESTIC_REPOSITORY=" + (daemon.root() / "repo").string());
    env.push_back("RESTIC_PASSWORD=shop secret");
    env.push_back("RESTIC_CACHE_DIR=" + (daemon.root() / "cache").string());
    const ProgramResult init = moxel::test::run_program({"/bin/sh", "-c", "exec restic init"}, moxel::test::Stderr::merged, env);
    ASSERT_EQ(init.status, 0) << init.out;
  }

  // kestrel-cli with standard input from /dev/null, so a question is answered by its preset.
  ProgramResult cli(std::vector<std::string> args) {
    args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" </dev/null", KESTREL_CLI});
    return moxel::test::run_program(args, moxel::test::Stderr::separate, env, std::chrono::seconds(240));
  }
  void poke(int node, const std::string& address, const std::string& hex) {
    const ProgramResult r = daemon.cncsim({"poke", std::to_string(node), address, hex});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string peek(int node, const std::string& address) {
    return daemon.cncsim({"peek", std::to_string(node), address, "16"}).out;
  }
  // The data lines of `history`, each "ID DATE TIME HOST NODE NAME BOARD SIZE UNIT".
  static std::vector<std::vector<std::string>> rows(const std::string& table) {
    std::vector<std::vector<std::string>> out;
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::vector<std::string> row;
      for (std::string w; words >> w;) row.push_back(w);
      out.push_back(row);
    }
    return out;
  }
};

TEST_F(FleetCli, TwoNightsOfTwoNodesThenTheFirstNightRestored) {
  poke(0, kLow, repeat("11", 16));
  poke(0, kHigh, repeat("1f", 16));
  poke(1, kLow, repeat("21", 16));
  ProgramResult r = cli({"--yes", "backup", "--all", "--restic"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("node 0: backup of board 0 (MAIN) into " + (daemon.root() / "staging" / "node0").string() +
                       ": SRAM256A.MAN"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("node 1: stored as snapshot"), std::string::npos) << r.out;
  // Without a terminal no progress line at all (the run under a terminal below shows it).
  EXPECT_EQ(r.err.find("restic backup ["), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;

  poke(0, kLow, repeat("12", 16));
  poke(0, kHigh, repeat("2f", 16));
  poke(1, kLow, repeat("22", 16));
  // The second night on a terminal (a pseudo-terminal that script(1) opens): restic's progress of
  // each store as a bar with the bytes and the percentage, rewritten in place and cleared.
  std::vector<std::string> tty_env = env;
  tty_env.push_back(std::string("KESTREL_CLI=") + KESTREL_CLI);
  r = moxel::test::run_program(
      {"/usr/bin/script", "-qec", "exec \"$KESTREL_CLI\" --yes backup --all --restic </dev/null", "/dev/null"},
      moxel::test::Stderr::separate, tty_env, std::chrono::seconds(240));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("node 1: stored as snapshot"), std::string::npos) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\r\x1b\\[Krestic backup \\[[# ]{20}\\] +[0-9]+ KB of [0-9]+ KB +[0-9]+%")))
      << r.out;

  r = cli({"history"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto all = rows(r.out);
  ASSERT_EQ(all.size(), 4u) << r.out;
  r = cli({"history", "--node", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lathe = rows(r.out);
  ASSERT_EQ(lathe.size(), 2u) << r.out;
  EXPECT_EQ(lathe[0][3], "pc1");
  EXPECT_EQ(lathe[0][4], "1");
  EXPECT_EQ(lathe[0][5], "Lathe");
  EXPECT_EQ(lathe[0][6], "MAIN");
  // Every board's set: MAIN (256 KB), SUB and OPTION (128 KB each) and their three manifests.
  EXPECT_EQ(lathe[0][7] + " " + lathe[0][8], "514 KB");

  r = cli({"history", "--node", "0"});
  const auto mill = rows(r.out);
  ASSERT_EQ(mill.size(), 2u) << r.out;
  const std::string first_night = mill[0][0];

  // Without --yes the question is asked; no answer keeps the SRAM as it is.
  poke(0, kLow, repeat("99", 16));
  r = cli({"restore", "--node", "0", "--from", first_night});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Node 0 (Mill) will be overwritten:\n  board MAIN, SRAM 256 KB\n  board SUB, SRAM 128 KB\n"
                       "  board OPTION, SRAM 128 KB\n  from snapshot " + first_night),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("Restore the SRAM of node 0 from snapshot " + first_night + " OK?"), std::string::npos) << r.err;
  EXPECT_EQ(peek(0, kLow), repeat("99", 16) + "\n");

  r = cli({"--yes", "restore", "--node", "0", "--from", first_night});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(peek(0, kLow), repeat("11", 16) + "\n");
  EXPECT_EQ(peek(0, kHigh), repeat("1f", 16) + "\n");
  EXPECT_EQ(peek(1, kLow), repeat("22", 16) + "\n") << "the other node is left alone";

  r = cli({"--yes", "restore", "--node", "1", "--from", "latest"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("from snapshot " + lathe[1][0]), std::string::npos) << r.out;

  // A third night stores the third set, the metrics naming every board; the backup forgets
  // nothing, the shop's retention run keeps the last two of each node.
  const auto metrics = daemon.root() / "fleet.prom";
  r = cli({"--yes", "--metrics-file", metrics.string(), "backup", "--all", "--restic"});
  ASSERT_EQ(r.status, 0) << r.err;
  {
    std::ifstream in(metrics);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* line : {"kestrel_backup_last_result{node=\"0\",board=\"MAIN\"} 0",
                             "kestrel_backup_last_result{node=\"1\",board=\"OPTION\"} 0",
                             "kestrel_backup_bytes{node=\"1\",board=\"SUB\"} 131072"})
      EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  ASSERT_EQ(rows(cli({"history", "--node", "0"}).out).size(), 3u);
  r = cli({"fleet", "retention"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("retention: 2 snapshots forgotten, 4 kept in 2 groups"), std::string::npos) << r.out;
  const auto after = rows(cli({"history", "--node", "0"}).out);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0][0], mill[1][0]);

  // The history needs neither lorandd nor a node.
  daemon.stop();
  r = cli({"history", "--node", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(rows(r.out).size(), 2u) << r.out;
}

TEST_F(FleetCli, BadFleetWordsAreUsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"backup", "--restic", "--dated"},       {"restore", "--from"},
      {"restore", "--host", "pc2"},            {"restore", "--bogus", "x"},
      {"--all", "restore", "--from", "latest"}, {"backup", "--restic", "--all", "--node", "1"},
      {"history", "--host"},                   {"history", "--from", "latest"},
      {"fleet"},                               {"fleet", "bogus"},
      {"fleet", "status", "--older-than", "x"}, {"fleet", "status", "--json", "--bogus"},
      {"fleet", "retention", "now"},           {"backup", "--host", "pc2"},
      {"backup", "--restic", "--host"},
      {"fleet", "status", "--older-than", "0"}, {"fleet", "status", "--older-than", "36x"},
      {"fleet", "status", "--older-than", "h"}, {"fleet", "status", "--older-than", "-2d"},
      {"fleet", "check", "--bogus"},           {"fleet", "check", "--metrics-file"},
  };
  for (const auto& args : cases) {
    const ProgramResult r = cli(args);
    EXPECT_EQ(r.status, 2) << args[0] << " " << (args.size() > 1 ? args[1] : "") << ": " << r.out << r.err;
    EXPECT_FALSE(r.err.empty());
  }
}

TEST_F(FleetCli, EveryCommandAnswersItsHelp) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"fleet", "--help"}, {"history", "--help"}, {"fleet", "status", "--help"}, {"backup", "-h"}}) {
    const ProgramResult r = cli(args);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    EXPECT_EQ(r.out.find("usage: kestrel-cli [OPTIONS] " + args[0] + " "), 0u) << r.out;
  }
}

TEST_F(FleetCli, ASecondBackupAtOnceIsRefused) {
  fs::create_directories(daemon.root() / "staging");
  moxel::NamedLock running("fleet-backup", daemon.root() / "staging");
  ASSERT_TRUE(running.try_lock());
  ProgramResult r = cli({"--yes", "backup", "--all", "--restic"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("backup FAILED: another fleet backup is running"), std::string::npos) << r.out << r.err;
  EXPECT_FALSE(fs::exists(daemon.root() / "staging" / "node0"));
  running.unlock();
  r = cli({"--yes", "backup", "--all", "--restic"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST_F(FleetCli, AnUnreachableRepositoryFailsAndKeepsTheLocalBackup) {
  const std::string repository = "RESTIC_REPOSITORY=" + (daemon.root() / "repo").string();
  env.push_back("RESTIC_REPOSITORY=" + (daemon.root() / "gone").string());
  poke(0, kLow, repeat("31", 16));
  const std::string metrics = (daemon.root() / "fleet.prom").string();
  const ProgramResult r = cli({"--yes", "--metrics-file", metrics, "backup", "--all", "--restic"});
  EXPECT_EQ(r.status, 1);
  // The sets were taken but not stored: the run's failure, and no good backup ever.
  const std::string main0 = "{node=\"0\",board=\"MAIN\"}";
  const auto value = [&](const std::string& name, const std::string& labels) {
    std::ifstream in(metrics);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const size_t at = text.find("\n" + name + labels + " ");
    return at == std::string::npos ? std::string("absent") : text.substr(at + name.size() + labels.size() + 2,
                                                                            text.find('\n', at + 1) - at - name.size() - labels.size() - 2);
  };
  EXPECT_EQ(value("kestrel_backup_last_result", main0), "1");
  EXPECT_EQ(value("kestrel_backup_last_success_timestamp_seconds", main0), "0");
  // A good night, then the repository gone again: the failure shows, the good time stays.
  env.push_back(repository);
  ASSERT_EQ(cli({"--yes", "--metrics-file", metrics, "backup", "--all", "--restic"}).status, 0);
  const std::string good = value("kestrel_backup_last_success_timestamp_seconds", main0);
  EXPECT_EQ(value("kestrel_backup_last_result", main0), "0");
  EXPECT_GT(std::stoll(good), 0);
  env.push_back("RESTIC_REPOSITORY=" + (daemon.root() / "gone").string());
  ASSERT_EQ(cli({"--yes", "--metrics-file", metrics, "backup", "--all", "--restic"}).status, 1);
  EXPECT_EQ(value("kestrel_backup_last_result", main0), "1");
  EXPECT_EQ(value("kestrel_backup_last_success_timestamp_seconds", main0), good);
  // The repository's check says the same: whole while it is there, failed while it is gone.
  const std::string check = (daemon.root() / "check.prom").string();
  const auto check_text = [&] {
    std::ifstream in(check);
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  };
  ProgramResult c = cli({"fleet", "check", "--metrics-file", check});
  EXPECT_EQ(c.status, 1) << c.out << c.err;
  EXPECT_NE(check_text().find("\nkestrel_fleet_check_result 1\n"), std::string::npos) << check_text();
  env.push_back(repository);
  c = cli({"fleet", "check", "--metrics-file", check});
  EXPECT_EQ(c.status, 0) << c.out << c.err;
  EXPECT_NE(c.out.find("check: the repository is whole; 10% of its data read and verified"), std::string::npos) << c.out;
  EXPECT_NE(check_text().find("\nkestrel_fleet_check_result 0\n"), std::string::npos) << check_text();
  EXPECT_NE(check_text().find("\nkestrel_fleet_repository_disk_free_bytes "), std::string::npos) << check_text();
  env.push_back("RESTIC_REPOSITORY=" + (daemon.root() / "gone").string());

  EXPECT_NE(r.out.find("node 0: restic backup failed: restic ended with status 1: Fatal: unable to open config file"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("node 0: the local backup stays in " + (daemon.root() / "staging" / "node0").string()),
            std::string::npos)
      << r.out;
  std::ifstream part(daemon.root() / "staging" / "node0" / "SRAM256A.MAN", std::ios::binary);
  std::vector<char> bytes(0x110);
  ASSERT_TRUE(part.read(bytes.data(), std::streamsize(bytes.size())));
  EXPECT_EQ(std::string(bytes.data() + 0x100, 16), std::string(16, '\x31'));
  // The staged set is the machine's data: 0600 files in 0700 folders, for no other user to read.
  for (const auto& [path, mode] : {std::pair{daemon.root() / "staging", 0700},
                                   {daemon.root() / "staging" / "node0", 0700},
                                   {daemon.root() / "staging" / "node0" / "SRAM256A.MAN", 0600}}) {
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, unsigned(mode)) << path;
  }

  const ProgramResult h = cli({"history"});
  EXPECT_EQ(h.status, 1);
  EXPECT_NE(h.err.find("restic snapshots failed"), std::string::npos) << h.err;
}

// A replacement PC stores under its predecessor's name; the shop's view over that and an old set
// of another PC planted with restic itself.
TEST_F(FleetCli, BackupUnderAnotherPcsNameAndTheShopStatus) {
  poke(1, kLow, repeat("41", 16));
  ProgramResult r = cli({"--yes", "backup", "--all", "--restic", "--verify", "--host", "mill-03"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = cli({"history", "--host", "mill-03"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(rows(r.out).size(), 2u) << r.out;
  EXPECT_EQ(rows(cli({"history"}).out).size(), 0u) << "nothing under this PC's own name";

  // Node 0 of lathe-02, last stored ten days ago, unverified.
  const fs::path old_set = daemon.root() / "lathe-02" / "node0";
  fs::create_directories(old_set);
  std::ofstream(old_set / "SRAM256A.MAN") << "old";
  const std::time_t ten_days_ago = std::time(nullptr) - 10 * 86400;
  std::tm tm{};
  localtime_r(&ten_days_ago, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  const ProgramResult planted = moxel::test::run_program(
      {"/bin/sh", "-c", "exec restic \"$@\"", "restic", "backup", "--host", "lathe-02", "--tag", "node=0", "--tag", "nodename=Turn", "--tag", "board=MAIN",
       "--tag", "size=3", "--time", when, old_set.string()},
      moxel::test::Stderr::merged, env, std::chrono::seconds(120));
  ASSERT_EQ(planted.status, 0) << planted.out;

  r = cli({"fleet", "status"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto table = rows(r.out);
  ASSERT_EQ(table.size(), 3u) << r.out;
  // Oldest first: Host Node Name Board Date Time Age... Size Unit Verified.
  EXPECT_EQ(table[0][0], "lathe-02");
  EXPECT_EQ(table[0][2], "Turn");
  EXPECT_EQ(table[0][6] + " " + table[0][7], "10 d") << r.out;
  EXPECT_EQ(table[0].back(), "no");
  for (size_t i : {1, 2}) {
    EXPECT_EQ(table[i][0], "mill-03");
    EXPECT_EQ(table[i][6], "0") << r.out;
    EXPECT_EQ(table[i].back(), "yes") << r.out;
  }

  r = cli({"fleet", "status", "--older-than", "3"});
  EXPECT_EQ(r.status, 6) << r.out << r.err;
  EXPECT_NE(r.err.find("lathe-02 node 0 (Turn) board MAIN: the last backup is of " + std::string(when).substr(0, 16) +
                       ", older than 3 days"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("mill-03"), std::string::npos) << r.err;
  for (const auto& [age, status] : std::vector<std::pair<std::string, int>>{{"239h", 6}, {"241h", 0}, {"11d", 0}, {"9d", 6}}) {
    r = cli({"fleet", "status", "--older-than", age});
    EXPECT_EQ(r.status, status) << age << ": " << r.err;
  }
  r = cli({"fleet", "status", "--older-than", "11", "--json", "--metrics-file", (daemon.root() / "fleet.prom").string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\"host\": \"lathe-02\""), std::string::npos) << r.out;
  EXPECT_LT(r.out.find("lathe-02"), r.out.find("mill-03")) << r.out;
  std::ifstream prom(daemon.root() / "fleet.prom");
  const std::string metrics{std::istreambuf_iterator<char>(prom), std::istreambuf_iterator<char>()};
  EXPECT_NE(metrics.find("kestrel_fleet_last_backup_verified{host=\"mill-03\",node=\"1\",nodename=\"Lathe\",board=\"MAIN\"} 1"),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("kestrel_fleet_last_backup_size_bytes{host=\"lathe-02\",node=\"0\",nodename=\"Turn\",board=\"MAIN\"} 3"),
            std::string::npos)
      << metrics;

  // The replacement restores its predecessor's node, having shown what it writes.
  poke(1, kLow, repeat("00", 16));
  r = cli({"--yes", "restore", "--node", "1", "--from", "latest", "--host", "mill-03"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("taken on host mill-03\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  SRAM256A.MAN (256 KB)\n"), std::string::npos) << r.out;
  EXPECT_EQ(peek(1, kLow), repeat("41", 16) + "\n");

  // The retention of the whole repository (KeepLast=2): nothing to forget yet, and said so.
  r = cli({"fleet", "retention"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("retention: 0 snapshots forgotten, 3 kept in 3 groups"), std::string::npos) << r.out;

  // The shop expects node 2 of drill-09, which never stored: listed, exit 6, and in the metrics.
  std::ofstream(daemon.root() / "etc" / "fleet-backup.conf", std::ios::app) << "[Inventory]\nmill-03=0,1\ndrill-09=2\n";
  r = cli({"fleet", "status", "--metrics-file", (daemon.root() / "fleet.prom").string()});
  EXPECT_EQ(r.status, 6) << r.out << r.err;
  EXPECT_NE(r.out.find("drill-09             2"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("drill-09 node 2: expected (fleet-backup.conf [Inventory]) but never stored"), std::string::npos)
      << r.err;
  {
    std::ifstream in(daemon.root() / "fleet.prom");
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_NE(text.find("kestrel_fleet_node_missing{host=\"drill-09\",node=\"2\"} 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("kestrel_fleet_node_missing{host=\"mill-03\",node=\"1\"} 0\n"), std::string::npos) << text;
  }
  EXPECT_EQ(cli({"fleet", "status", "--host", "mill-03"}).status, 0) << "only that PC's part of the inventory";

  // A repository that cannot be read: exit 1, and the metrics file says so instead of going stale.
  env.push_back("RESTIC_REPOSITORY=" + (daemon.root() / "gone").string());
  r = cli({"fleet", "status", "--metrics-file", (daemon.root() / "fleet.prom").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("restic snapshots failed"), std::string::npos) << r.err;
  std::ifstream failed(daemon.root() / "fleet.prom");
  const std::string failed_metrics{std::istreambuf_iterator<char>(failed), std::istreambuf_iterator<char>()};
  EXPECT_NE(failed_metrics.find("kestrel_fleet_status_ok 0"), std::string::npos) << failed_metrics;
}

}  // namespace

namespace {

// Node 0's boards: MAIN (256 KB, SRAM access code 0), SUB and OPTION (128 KB each, 0x100, 0x200).
struct SimBoard {
  int code;
  uint32_t size;
};
const SimBoard kBoards[] = {{0, 0x40000}, {0x100, 0x20000}, {0x200, 0x20000}};

using moxel::test::pattern;

// Every block of every board of node 0, in order, handed to `block` with the board's access code,
// its block number and where the block lies in `all` (one vector per board, of its size).
template <typename Block>
void each_block(std::vector<std::vector<uint8_t>>& all, Block block) {
  cnbus::CCnbusClient client;
  EXPECT_EQ(client.SelectNode(0), 1);
  kestrel::CCncItf itf(client);
  kestrel::CBootFunc boot(itf);
  for (size_t i = 0; i < std::size(kBoards); ++i)
    for (uint32_t at = 0; at < kBoards[i].size; at += kestrel::kSramBlockSize)
      block(boot, kBoards[i].code, int(at / kestrel::kSramBlockSize), all[i].data() + at);
}
// Every board's SRAM of node 0: written with patterns of `seed`, seed + 1, ...; or read.
std::vector<std::vector<uint8_t>> fill_boards(uint32_t seed) {
  std::vector<std::vector<uint8_t>> all;
  for (const SimBoard& b : kBoards) all.push_back(pattern(b.size, seed++));
  each_block(all, [](kestrel::CBootFunc& boot, int code, int k, uint8_t* at) { boot.WriteSramBlock(code, at, k); });
  return all;
}
std::vector<std::vector<uint8_t>> read_boards() {
  std::vector<std::vector<uint8_t>> all;
  for (const SimBoard& b : kBoards) all.emplace_back(b.size);
  each_block(all, [](kestrel::CBootFunc& boot, int code, int k, uint8_t* at) { boot.ReadSramBlock(code, at, k); });
  return all;
}

// A node's night holds a set per board: restore --from writes every board of it, after every
// board's set was checked, and a set that does not check writes nothing on any board.
TEST_F(FleetCli, RestoreFromASnapshotChecksAndWritesEveryBoardOfTheNight) {
  // Night 1 cannot reach the repository: its sets stay staged, and one of them is damaged there
  // before the next night sends it (the OPTION board's, the last one a restore reads).
  fill_boards(1);
  std::vector<std::string> unreachable = env;
  unreachable.push_back("RESTIC_REPOSITORY=" + (daemon.root() / "gone").string());
  std::swap(env, unreachable);
  ProgramResult r = cli({"--yes", "--node", "0", "backup", "--restic"});
  std::swap(env, unreachable);
  ASSERT_EQ(r.status, 1) << r.out << r.err;
  const fs::path option = daemon.root() / "staging" / "node0" / "SRAM128A.OPT";
  {
    std::fstream f(option, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0x1234);
    f.put('\x5a' ^ char(pattern(0x20000, 3)[0x1234]));
  }
  // Night 2 sends night 1's set as it is staged, then stores its own.
  const auto night2 = fill_boards(4);
  r = cli({"--yes", "--node", "0", "backup", "--restic"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = cli({"history", "--node", "0"});
  const auto nights = rows(r.out);
  ASSERT_EQ(nights.size(), 2u) << r.out;
  EXPECT_EQ(nights[0][7] + " " + nights[0][8], "514 KB") << "every board's set in one snapshot";

  const auto now = fill_boards(7);
  // The damaged night: refused before any board is written, naming the part.
  r = cli({"--yes", "restore", "--node", "0", "--from", nights[0][0]});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("node 0: restore FAILED, nothing written: board 2 (OPTION) from "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("SRAM128A.OPT -> FAIL"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("File SRAM128A.OPT does not hold what the manifest MANIFEST.OPT recorded"), std::string::npos)
      << r.err;
  EXPECT_TRUE(read_boards() == now) << "a board was written although a set did not check";

  // Without --yes: what will be written, every board, then the question, No by default.
  r = cli({"restore", "--node", "0", "--from", nights[1][0]});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Node 0 (Mill) will be overwritten:\n  board MAIN, SRAM 256 KB\n  board SUB, SRAM 128 KB\n"
                       "  board OPTION, SRAM 128 KB\n  from snapshot " + nights[1][0]),
            std::string::npos)
      << r.out;
  for (const char* file : {"SRAM256A.MAN", "SRAM128A.SUB", "SRAM128A.OPT", "MANIFEST.OPT"})
    EXPECT_NE(r.out.find(file), std::string::npos) << file << "\n" << r.out;
  EXPECT_NE(r.err.find("Restore the SRAM of node 0 from snapshot " + nights[1][0] + " OK?\n[y/N]"), std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("node 0: restore not done: declined"), std::string::npos) << r.out;
  EXPECT_TRUE(read_boards() == now);

  // Yes: every board of the night.
  r = cli({"--yes", "restore", "--node", "0", "--from", nights[1][0]});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("SRAM256A.MAN; board 1 (SUB): SRAM128A.SUB; board 2 (OPTION): SRAM128A.OPT\n"), std::string::npos)
      << r.out;
  EXPECT_TRUE(read_boards() == night2);

  // --board takes one board of the night.
  fill_boards(10);
  const auto before = read_boards();
  r = cli({"--yes", "--board", "1", "restore", "--node", "0", "--from", nights[1][0]});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto after = read_boards();
  EXPECT_TRUE(after[0] == before[0] && after[2] == before[2]) << "only board 1 is restored";
  EXPECT_TRUE(after[1] == night2[1]);

  // The link lost once the first block of the night went out: partly restored, exit 3.
  auto run = std::async(std::launch::async, [&] { return cli({"--yes", "restore", "--node", "0", "--from", nights[1][0]}); });
  std::string first_block;
  for (int i = 0; i < 16; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", night2[0][0x100 + i]);
    first_block += hex;
  }
  first_block += "\n";
  ASSERT_TRUE(moxel::test::wait_for([&] { return peek(0, kLow); },
                                     [&](const std::string& seen) { return seen == first_block; },
                                     std::chrono::seconds(120)))
      << "the restore never wrote the first block";
  ASSERT_EQ(daemon.cncsim("link 0 down").status, 0);
  r = run.get();
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("is partly restored: restore it again before starting the CNC (the link was lost)"),
            std::string::npos)
      << r.out;
  ASSERT_EQ(daemon.cncsim("link 0 up").status, 0);
  r = cli({"--yes", "restore", "--node", "0", "--from", nights[1][0]});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(read_boards() == night2);
}

}  // namespace
