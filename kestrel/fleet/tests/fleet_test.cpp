// The fleet backups against a real restic and a repository in a temporary folder: sets stored per
// node and night, listed, picked and restored; the retention; a repository that cannot be reached.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <map>
#include <optional>
#include <vector>


#include "platform/json.h"
#include "testsupport/wait.h"
#include "kestrel/fleet/fleet.h"
#include "testsupport/temp_folder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace kestrel::fleet;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Everything a stream written to by the code under test holds.
struct Capture {
  char* data = nullptr;
  size_t size = 0;
  std::FILE* file = open_memstream(&data, &size);
  std::string text() {
    std::fflush(file);
    return std::string(data, size);
  }
  ~Capture() {
    std::fclose(file);
    std::free(data);
  }
};

class ResticTime : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// A repository of the test's own: restic finds it, its password and its cache through the
// environment, as it does under the systemd unit.
class Fleet : public ResticTime {
 protected:
  moxel::test::TempFolder tmp{"kestrel-fleet-test"};
  FleetConfig config;
  // What the fake backup writes for each node: the node's "SRAM" as one part file.
  std::map<int, std::string> sram;

  void SetUp() override {
    ResticTime::SetUp();
    ASSERT_FALSE(tmp.path.empty());
    setenv("RESTIC_REPOSITORY", (tmp.path / "repo").c_str(), 1);
    setenv("RESTIC_PASSWORD", "shop secret", 1);
    setenv("RESTIC_CACHE_DIR", (tmp.path / "cache").c_str(), 1);
    ResticResult init = ResticRunner().run({"init"});
    ASSERT_TRUE(init.ok()) << init.failure_text();
    config.host = "pc1";
    config.staging = tmp.path / "staging";
    config.timeout = std::chrono::seconds(240);
    // The tests name the retention they count on; the two-day default has a test of its own.
    config.keep_within.clear();
  }
  void TearDown() override {
    for (const char* name : {"RESTIC_REPOSITORY", "RESTIC_PASSWORD", "RESTIC_CACHE_DIR"}) unsetenv(name);
  }

  NodeBackup fake_backup() {
    return [this](const NodeInfo& node, const fs::path& folder) {
      write_text(folder / "SRAM1_0A.xyz", sram.at(node.node));
      return true;
    };
  }
  static std::vector<NodeInfo> two_nodes() { return {{0, "Mill, left", "MAIN", 0x100000}, {1, "Lathe", "SUB", 0x40000}}; }
};

TEST_F(Fleet, TwoNightsOfTwoNodesAreListedAndTheFirstNightRestores) {
  const ResticRepo repo(config);
  Capture log;
  sram = {{0, "night 1 node 0"}, {1, "night 1 node 1"}};
  ASSERT_EQ(BackupNodes(repo, two_nodes(), fake_backup(), log.file, "2026-11-09 02:00:00"), 0) << log.text();
  sram = {{0, "night 2 node 0"}, {1, "night 2 node 1"}};
  ASSERT_EQ(BackupNodes(repo, two_nodes(), fake_backup(), log.file, "2026-11-10 02:00:00"), 0) << log.text();

  std::string error;
  auto all = repo.Snapshots(-1, "pc1", &error);
  ASSERT_TRUE(all) << error;
  ASSERT_EQ(all->size(), 4u);
  auto node0 = repo.Snapshots(0, "pc1", &error);
  ASSERT_TRUE(node0) << error;
  ASSERT_EQ(node0->size(), 2u);
  const Snapshot& first = node0->front();
  EXPECT_EQ(first.host, "pc1");
  EXPECT_EQ(first.node.node, 0);
  EXPECT_EQ(first.node.name, "Mill_ left");  // the comma would split the tag
  EXPECT_EQ(first.node.board, "MAIN");
  EXPECT_EQ(first.node.sram_size, 0x100000u);
  EXPECT_EQ(first.size, std::string("night 1 node 0").size());
  EXPECT_EQ(local_time_text(first.time), "2026-11-09 02:00");

  Capture history;
  PrintHistory(*all, history.file);
  const std::string table = history.text();
  for (const Snapshot& s : *all) EXPECT_NE(table.find(s.short_id), std::string::npos) << table;
  EXPECT_NE(table.find("2026-11-09 02:00  pc1"), std::string::npos) << table;
  EXPECT_NE(table.find("Lathe"), std::string::npos) << table;

  struct Case {
    std::string from;
    moxel::Answer answer;
    int status;
    std::string restored;  // empty: the restore function must not run
  };
  const Case cases[] = {
      {"2026-11-09", moxel::Answer::yes, 0, "night 1 node 0"},
      {"latest", moxel::Answer::yes, 0, "night 2 node 0"},
      {first.short_id, moxel::Answer::yes, 0, "night 1 node 0"},
      {"2026-11-09", moxel::Answer::no, 1, ""},
      {"2026-11-08", moxel::Answer::yes, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    moxel::ScriptedPrompter prompter;
    prompter.push_answer(c.answer);
    std::string restored;
    fs::path seen_folder;
    Capture out;
    const int status = RestoreNode(repo, 0, "pc1", c.from,
                                   [&](const Snapshot& s, const fs::path& folder, const std::string& question) {
                                     EXPECT_EQ(s.node.node, 0);
                                     EXPECT_EQ(question, "Restore the SRAM of node 0 from snapshot " + s.short_id + " OK?");
                                     if (prompter.ask("kestrel-cli", question, moxel::Buttons::yes_no,
                                                      moxel::Icon::question, moxel::Answer::no) != moxel::Answer::yes)
                                       return 1;
                                     seen_folder = folder;
                                     restored = file_text(folder / "SRAM1_0A.xyz");
                                     return 0;
                                   },
                                   out.file);
    EXPECT_EQ(status, c.status) << out.text();
    EXPECT_EQ(restored, c.restored);
    if (!c.restored.empty()) {
      ASSERT_EQ(prompter.shown().size(), 1u);
      EXPECT_NE(out.text().find("Node 0 (Mill_ left) will be overwritten"), std::string::npos) << out.text();
      EXPECT_NE(out.text().find("board MAIN, SRAM 1.0 MB"), std::string::npos) << out.text();
      EXPECT_FALSE(fs::exists(seen_folder)) << "the temporary folder is removed afterwards";
    }
  }
  // The staging folder keeps the last set as the local copy.
  EXPECT_EQ(file_text(staging_folder(config, 1) / "SRAM1_0A.xyz"), "night 2 node 1");

  // A snapshot whose recorded folder climbs out of where it was restored is refused.
  Snapshot forged = first;
  forged.path = "/../../../etc";
  moxel::test::TempFolder target{"kestrel-fleet-target"};
  EXPECT_FALSE(repo.Restore(forged, target.path, &error));
  EXPECT_NE(error.find("outside"), std::string::npos) << error;
}

TEST_F(Fleet, RetentionKeepsWhatThePolicySaysOfEveryPcAndNodeAndNothingElse) {
  // Eleven nights of node 0 on this PC (Mon 2 to Wed 11 November and Sun 1), four of another PC
  // and one snapshot that is no node's set, stored without retention; then one retention run
  // with the policy of 3 daily and 2 weekly.
  config.keep_daily = config.keep_weekly = config.keep_monthly = 0;
  config.keep_within.clear();
  Capture log;
  sram = {{0, "set"}};
  for (int day = 1; day <= 11; ++day) {
    char time[32];
    std::snprintf(time, sizeof time, "2026-11-%02d 12:00:00", day);
    sram[0] = std::string("set of day ") + std::to_string(day);
    ASSERT_EQ(BackupNodes(ResticRepo(config), {{0, "Mill", "MAIN", 0}}, fake_backup(), log.file, time), 0) << log.text();
  }
  FleetConfig other = config;
  other.host = "pc2";
  other.staging = tmp.path / "staging2";
  for (int day : {1, 2, 3, 10}) {
    char time[32];
    std::snprintf(time, sizeof time, "2026-11-%02d 12:00:00", day);
    ASSERT_EQ(BackupNodes(ResticRepo(other), {{0, "Mill", "MAIN", 0}}, fake_backup(), log.file, time), 0) << log.text();
  }
  fs::create_directories(tmp.path / "other");
  write_text(tmp.path / "other" / "notes.txt", "not a node's set");
  ResticResult plain = ResticRunner().run({"backup", "--host", "pc1", "--time", "2026-10-01 12:00:00", (tmp.path / "other").string()});
  ASSERT_TRUE(plain.ok()) << plain.failure_text();

  config.keep_daily = 3;
  config.keep_weekly = 2;
  Capture out;
  ASSERT_EQ(RunRetention(ResticRepo(config), out.file), 0) << out.text();
  EXPECT_NE(out.text().find("retention: 8 snapshots forgotten, 7 kept in 2 groups"), std::string::npos) << out.text();
  EXPECT_NE(out.text().find("retention: unused data pruned"), std::string::npos) << out.text();

  std::string error;
  auto left = ResticRepo(config).Snapshots(0, "", &error);
  ASSERT_TRUE(left) << error;
  std::vector<std::string> kept;
  for (const Snapshot& s : *left) kept.push_back(s.host + " " + local_time_text(s.time).substr(0, 10));
  // pc1, daily: the 11th, 10th and 9th; weekly: the newest of the week of the 9th (the 11th) and
  // of the week before (Sunday the 8th). pc2 on its own: daily the 10th, 3rd and 2nd; weekly the
  // 10th and the 3rd (Tuesday; the week of Monday the 2nd).
  std::vector<std::string> expected = {"pc1 2026-11-08", "pc1 2026-11-09", "pc1 2026-11-10", "pc1 2026-11-11",
                                       "pc2 2026-11-02", "pc2 2026-11-03", "pc2 2026-11-10"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, expected);
  ResticResult all = ResticRunner().run({"snapshots", "--json", "--path", (tmp.path / "other").string()});
  ASSERT_TRUE(all.ok()) << all.failure_text();
  EXPECT_NE(all.out.find("2026-10-01"), std::string::npos) << "a snapshot that is no node's set stays: " << all.out;

  // All Keep values 0: nothing is forgotten.
  config.keep_daily = config.keep_weekly = 0;
  Capture none;
  EXPECT_EQ(RunRetention(ResticRepo(config), none.file), 0);
  EXPECT_NE(none.text().find("every Keep value is 0"), std::string::npos) << none.text();
  EXPECT_EQ(ResticRepo(config).Snapshots(0, "", &error)->size(), expected.size());
}

// The default retention keeps every snapshot of the last two days: a backup taken before a risky
// change survives the one taken after it on the same day, when the shop's retention runs.
TEST_F(Fleet, TheRetentionOfARepositoryNoPcStoredIntoYetSucceeds) {
  config.keep_last = 1;
  ResticRepo repo(config);
  Capture out;
  repo.set_log(out.file);
  EXPECT_EQ(RunRetention(repo, out.file), 0) << out.text();
  EXPECT_NE(out.text().find("retention: 0 snapshots forgotten, 0 kept in 0 groups"), std::string::npos) << out.text();
}

TEST_F(Fleet, TheDefaultRetentionKeepsTheBackupTakenJustBefore) {
  const FleetConfig defaults;
  EXPECT_EQ(defaults.keep_within, "2d");
  config.keep_within = defaults.keep_within;
  config.keep_last = defaults.keep_last;
  config.keep_daily = defaults.keep_daily;
  config.keep_weekly = defaults.keep_weekly;
  config.keep_monthly = defaults.keep_monthly;
  Capture log;
  sram = {{0, "set"}};
  for (const char* time : {"2026-11-10 22:00:00", "2026-11-12 08:00:00", "2026-11-12 09:30:00"}) {
    sram[0] = std::string("set of ") + time;
    ASSERT_EQ(BackupNodes(ResticRepo(config), {{0, "Mill", "MAIN", 0}}, fake_backup(), log.file, time), 0) << log.text();
  }
  std::string error;
  RetentionResult result;
  ASSERT_TRUE(ResticRepo(config).Forget(&result, &error)) << error;
  auto left = ResticRepo(config).Snapshots(0, "", &error);
  ASSERT_TRUE(left) << error;
  std::vector<std::string> kept;
  for (const Snapshot& s : *left) kept.push_back(local_time_text(s.time));
  EXPECT_EQ(kept, (std::vector<std::string>{"2026-11-10 22:00", "2026-11-12 08:00", "2026-11-12 09:30"}));

  // Without the two days, the daily rule alone forgets the morning's snapshot (positive control).
  config.keep_within.clear();
  ASSERT_TRUE(ResticRepo(config).Forget(&result, &error)) << error;
  EXPECT_EQ(result.removed, 1u);
  left = ResticRepo(config).Snapshots(0, "", &error);
  ASSERT_TRUE(left) << error;
  EXPECT_EQ(left->size(), 2u);
}

TEST_F(Fleet, AnUnreachableRepositoryFailsClearlyAndKeepsTheLocalBackup) {
  setenv("RESTIC_REPOSITORY", (tmp.path / "no-such-repo").c_str(), 1);
  const ResticRepo repo(config);
  Capture log;
  sram = {{0, "tonight"}, {1, "tonight too"}};
  EXPECT_EQ(BackupNodes(repo, two_nodes(), fake_backup(), log.file), 1);
  const std::string text = log.text();
  EXPECT_NE(text.find("node 0: restic backup failed: restic ended with status 1: Fatal:"), std::string::npos) << text;
  EXPECT_NE(text.find("node 1: the local backup stays in " + staging_folder(config, 1).string() +
                      " and is sent by the next run"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("retention"), std::string::npos) << "a backup runs no retention: " << text;
  EXPECT_TRUE(fs::exists(unsent_marker(config, 0)));
  EXPECT_TRUE(fs::exists(unsent_marker(config, 1)));
  EXPECT_EQ(file_text(staging_folder(config, 0) / "SRAM1_0A.xyz"), "tonight");
  EXPECT_EQ(file_text(staging_folder(config, 1) / "SRAM1_0A.xyz"), "tonight too");

  std::string error;
  EXPECT_FALSE(repo.Snapshots(0, "pc1", &error));
  EXPECT_NE(error.find("Fatal:"), std::string::npos) << error;
}

TEST_F(Fleet, AFailedNodeBackupStoresNothingAndTheOthersGoOn) {
  const ResticRepo repo(config);
  Capture log;
  sram = {{1, "node 1 only"}};
  auto backup = [this](const NodeInfo& node, const fs::path& folder) {
    if (node.node == 0) return false;
    return fake_backup()(node, folder);
  };
  EXPECT_EQ(BackupNodes(repo, two_nodes(), backup, log.file), 1);
  EXPECT_NE(log.text().find("node 0: the backup failed; nothing stored"), std::string::npos) << log.text();
  std::string error;
  auto list = repo.Snapshots(-1, "pc1", &error);
  ASSERT_TRUE(list) << error;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().node.node, 1);
}

// Leaves the lock of a run of this host that died in the middle (a PC switched off): a restic
// backup that reads its data from a pipe nobody writes to takes its lock and then waits, so it is
// still in the middle, whatever the machine's speed, when it is killed. Returns once restic itself
// reads the lock back whole (`list locks` names it) and the process is gone.
void PlantTheLockOfADeadRun() {
  int feed[2];
  ASSERT_EQ(::pipe2(feed, O_CLOEXEC), 0);
  pid_t pid = -1;
  std::vector<std::string> words = {"restic", "backup", "--host", "gone", "--stdin", "--stdin-filename", "data"};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, feed[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawnp(&pid, "restic", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(feed[0]);
  if (spawned != 0) ::close(feed[1]);
  ASSERT_EQ(spawned, 0);
  const auto locked = moxel::test::wait_for(
      [] { return ResticRunner().run({"list", "locks", "--no-lock"}).out; },
      [](const std::string& out) { return !out.empty(); }, std::chrono::seconds(120));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(feed[1]);
  ASSERT_TRUE(locked) << "restic backup took no lock within 120 s";
}

TEST_F(Fleet, ALockLeftByARunThatDiedDoesNotBlockTheRetention) {
  // A backup killed while it holds its lock (a PC switched off in the middle) leaves the lock.
  Capture log;
  sram = {{0, "night 1"}};
  ASSERT_EQ(BackupNodes(ResticRepo(config), {{0, "Mill", "MAIN", 0}}, fake_backup(), log.file, "2026-11-01 02:30:00"), 0)
      << log.text();
  sram = {{0, "night 2"}};
  ASSERT_EQ(BackupNodes(ResticRepo(config), {{0, "Mill", "MAIN", 0}}, fake_backup(), log.file, "2026-11-02 02:30:00"), 0)
      << log.text();
  ASSERT_NO_FATAL_FAILURE(PlantTheLockOfADeadRun());
  // The dead run's lock refuses a plain restic forget.
  const ResticResult plain = ResticRunner().run({"forget", "--keep-last", "1", "--tag", "node=0"});
  ASSERT_TRUE(is_lock_conflict(plain)) << plain.failure_text();

  // The next night's backup removes it before it stores: no lock is left after it.
  sram = {{0, "night 3"}};
  ASSERT_EQ(BackupNodes(ResticRepo(config), {{0, "Mill", "MAIN", 0}}, fake_backup(), log.file, "2026-11-03 02:30:00"), 0)
      << log.text();
  EXPECT_EQ(ResticRunner().run({"list", "locks", "--no-lock"}).out, "");

  config.keep_last = 1;
  config.keep_daily = config.keep_weekly = config.keep_monthly = 0;
  config.lock_wait = std::chrono::seconds(120);
  ResticRepo repo(config);
  Capture out;
  repo.set_log(out.file);
  EXPECT_EQ(RunRetention(repo, out.file), 0) << out.text();
  EXPECT_EQ(out.text().find("locked"), std::string::npos) << out.text();
  EXPECT_NE(out.text().find("retention: 2 snapshots forgotten, 1 kept in 1 groups"), std::string::npos) << out.text();
}

// The retention removes this host's stale locks before it starts, so it needs no LockWait for
// a lock that nobody will ever give up.
TEST_F(Fleet, TheRetentionRemovesTheStaleLocksOfItsHostBeforeItStarts) {
  Capture log;
  sram = {{0, "night 1"}};
  ASSERT_EQ(BackupNodes(ResticRepo(config), {{0, "Mill", "MAIN", 0}}, fake_backup(), log.file, "2026-11-01 02:30:00"), 0)
      << log.text();
  ASSERT_NO_FATAL_FAILURE(PlantTheLockOfADeadRun());
  const ResticResult plain = ResticRunner().run({"forget", "--keep-last", "1", "--tag", "node=0"});
  ASSERT_TRUE(is_lock_conflict(plain)) << plain.failure_text();
  config.keep_last = 1;
  config.keep_daily = config.keep_weekly = config.keep_monthly = 0;
  config.lock_wait = std::chrono::seconds(0);  // no waiting: only the removal at the start helps
  ResticRepo repo(config);
  Capture out;
  repo.set_log(out.file);
  EXPECT_EQ(RunRetention(repo, out.file), 0) << out.text();
  EXPECT_EQ(ResticRunner().run({"list", "locks", "--no-lock"}).out, "");
}

TEST(ResticRunner, RunsWithoutAShellCollectsOutputAndBoundsTheWait) {
  struct Case {
    std::vector<std::string> args;
    int seconds;
    bool started, timed_out;
    int status;
    std::string out, failure;  // failure: part of failure_text()
  };
  const Case cases[] = {
      {{"-c", "echo out; echo err >&2"}, 60, true, false, 0, "out\n", ""},
      {{"-c", "echo noise >&2; echo 'Fatal: unable to open repo' >&2; echo more >&2; exit 3"}, 60, true, false, 3, "",
       "restic ended with status 3: Fatal: unable to open repo\nmore"},
      {{"-c", "echo only this >&2; exit 1"}, 60, true, false, 1, "", "status 1: only this"},
      // A word with shell characters reaches the program as it is.
      {{"-c", "printf '%s' \"$0\"", "a b;$(x)"}, 60, true, false, 0, "a b;$(x)", ""},
      {{"-c", "trap '' TERM; exec sleep 30"}, 1, true, true, 137, "", "did not finish within 1 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    ResticResult r = ResticRunner("/bin/sh", std::chrono::seconds(c.seconds)).run(c.args);
    EXPECT_EQ(r.started, c.started);
    EXPECT_EQ(r.timed_out, c.timed_out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.ok(), c.failure.empty());
    if (!c.failure.empty()) {
      EXPECT_NE(r.failure_text().find(c.failure), std::string::npos) << r.failure_text();
    }
  }
  // A helper that restic started (a backend such as rclone), deaf to SIGTERM, is stopped with it.
  moxel::test::TempFolder tmp{"restic-group-test"};
  const fs::path pid_file = tmp.path / "helper.pid";
  ResticResult hung = ResticRunner("/bin/sh", std::chrono::seconds(1))
                          .run({"-c", "(trap '' TERM; exec sleep 300) & echo $! > '" + pid_file.string() + "'; wait"});
  EXPECT_TRUE(hung.timed_out);
  const std::string helper = file_text(pid_file);
  ASSERT_FALSE(helper.empty());
  // Gone (or a zombie waiting for its new parent), within a bound.
  auto alive = [&] {
    std::ifstream stat("/proc/" + std::to_string(std::stoi(helper)) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
  };
  const auto gone = moxel::test::wait_until([&] { return !alive(); },
                                            [&] { return "helper " + helper + (alive() ? " running" : " gone"); },
                                            std::chrono::seconds(5));
  EXPECT_TRUE(gone) << "restic's helper outlived the time-out";
  if (!gone) kill(std::stoi(helper), SIGKILL);

  // A watched line stops the program with SIGINT; a line the watch passes over does not.
  const auto stop_at = [](const std::string& line) { return line == "stop here"; };
  ResticResult stopped = ResticRunner("/bin/sh").run(
      {"-c", "trap 'exit 130' INT; echo go on >&2; echo stop here >&2; sleep 600 & wait"}, stop_at);
  EXPECT_TRUE(stopped.interrupted);
  EXPECT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.status, 130);  // the program's own SIGINT handler ended it
  ResticResult passed = ResticRunner("/bin/sh").run({"-c", "echo go on >&2; echo done"}, stop_at);
  EXPECT_FALSE(passed.interrupted);
  EXPECT_TRUE(passed.ok()) << passed.failure_text();
  EXPECT_EQ(passed.out, "done\n");

  ResticResult missing = ResticRunner("/nonexistent/restic").run({"version"});
  EXPECT_FALSE(missing.started);
  EXPECT_NE(missing.failure_text().find("cannot run /nonexistent/restic"), std::string::npos) << missing.failure_text();
}

TEST_F(ResticTime, SnapshotListsAreReadAndPicked) {
  const std::string json = R"([
    {"time":"2026-11-10T01:30:00+01:00","paths":["/s/node2"],"hostname":"pc1","tags":["host=pc1","node=2","board=MAIN","size=2048"],"id":"aaaa1111","short_id":"aaaa1111"},
    {"time":"2026-11-09T23:30:00.123456789Z","paths":["/s/node2"],"hostname":"pc1","tags":["host=pc1","node=2","nodename=Mill","sram=1048576"],"id":"aaaa2222","short_id":"aaaa2222"},
    {"time":"2026-11-10T22:00:00Z","paths":["/s/node2"],"hostname":"pc1","tags":["node=2"],"id":"bbbb3333","short_id":"bbbb3333"},
    {"time":"2026-11-11T22:00:00Z","paths":["/home"],"hostname":"pc1","tags":["daily"],"id":"cccc4444","short_id":"cccc4444"},
    {"time":"not a time","paths":["/s/node2"],"hostname":"pc1","tags":["node=2"],"id":"dddd5555","short_id":"dddd5555"}
  ])";
  std::string error;
  auto list = parse_snapshots(json, &error);
  ASSERT_TRUE(list) << error;
  // Oldest first; only node sets with a readable time.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, "aaaa2222");
  EXPECT_EQ((*list)[0].node.name, "Mill");
  EXPECT_EQ((*list)[0].node.sram_size, 1048576u);
  EXPECT_EQ((*list)[1].id, "aaaa1111");  // 00:30 UTC on the 10th
  EXPECT_EQ((*list)[1].size, 2048u);
  EXPECT_EQ(local_time_text((*list)[1].time), "2026-11-10 00:30");

  struct Case {
    std::string from, id, error;
  };
  const Case cases[] = {
      {"latest", "bbbb3333", ""},
      {"2026-11-10", "bbbb3333", ""},
      {"2026-11-09", "aaaa2222", ""},
      {"aaaa1", "aaaa1111", ""},
      {"bbbb3333", "bbbb3333", ""},
      {"aaaa", "", "more than one snapshot starts with aaaa"},
      {"cccc", "", "no snapshot cccc"},
      {"2026-11-12", "", "no snapshot was taken on 2026-11-12"},
      {"yesterday", "", "neither latest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    error.clear();
    const Snapshot* s = select_snapshot(*list, c.from, &error);
    EXPECT_EQ(s ? s->id : "", c.id);
    if (!c.error.empty()) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
  EXPECT_FALSE(select_snapshot({}, "latest", &error));
  EXPECT_FALSE(parse_snapshots("Fatal: no repo", &error));
  EXPECT_FALSE(parse_restic_time("2026-11-10T01:30:00+0100"));
}

TEST_F(Fleet, ASetTheRepositoryMissedIsSentByTheNextRunDatedWhenItWasTaken) {
  // Night 1: the repository cannot be reached; both sets stay, marked unsent.
  const std::string repository = (tmp.path / "repo").string();
  setenv("RESTIC_REPOSITORY", (tmp.path / "away").c_str(), 1);
  Capture log;
  sram = {{0, "night 1 node 0"}, {1, "night 1 node 1"}};
  EXPECT_EQ(BackupNodes(ResticRepo(config), two_nodes(), fake_backup(), log.file, "2026-11-01 02:30:00", true), 1);
  ASSERT_TRUE(fs::exists(unsent_marker(config, 1))) << log.text();

  // Night 2: the repository is back; node 1 is not in its console tonight, node 0 is.
  setenv("RESTIC_REPOSITORY", repository.c_str(), 1);
  Capture night2;
  sram = {{0, "night 2 node 0"}};
  EXPECT_EQ(BackupNodes(ResticRepo(config), {two_nodes()[0]}, fake_backup(), night2.file, "2026-11-02 02:30:00"), 0)
      << night2.text();
  EXPECT_NE(night2.text().find("node 1: the set of 2026-11-01 02:30:00 that was not stored then is stored as snapshot"),
            std::string::npos)
      << night2.text();
  EXPECT_FALSE(fs::exists(unsent_marker(config, 0)));
  EXPECT_FALSE(fs::exists(unsent_marker(config, 1)));

  std::string error;
  auto list = ResticRepo(config).Snapshots(-1, "pc1", &error);
  ASSERT_TRUE(list) << error;
  std::vector<std::string> seen;
  for (const Snapshot& s : *list)
    seen.push_back(local_time_text(s.time) + " node " + std::to_string(s.node.node) + " " + s.node.name +
                   (s.verified ? " verified" : ""));
  std::sort(seen.begin(), seen.end());
  // Both night-1 sets are caught up with their own date, tags and verification, node 0's before
  // tonight's backup overwrote its staging folder.
  const std::vector<std::string> expected = {"2026-11-01 02:30 node 0 Mill_ left verified",
                                             "2026-11-01 02:30 node 1 Lathe verified",
                                             "2026-11-02 02:30 node 0 Mill_ left"};
  EXPECT_EQ(seen, expected);
  moxel::test::TempFolder target{"kestrel-fleet-target"};
  const Snapshot* node1 = nullptr;
  for (const Snapshot& s : *list)
    if (s.node.node == 1) node1 = &s;
  ASSERT_TRUE(node1);
  auto folder = ResticRepo(config).Restore(*node1, target.path, &error);
  ASSERT_TRUE(folder) << error;
  EXPECT_EQ(file_text(*folder / "SRAM1_0A.xyz"), "night 1 node 1");

  // A set is caught up under the name it was taken for, whatever name the catching-up run uses.
  setenv("RESTIC_REPOSITORY", (tmp.path / "away").c_str(), 1);
  sram = {{0, "night 3 node 0"}};
  EXPECT_EQ(BackupNodes(ResticRepo(config), {two_nodes()[0]}, fake_backup(), log.file, "2026-11-03 02:30:00"), 1);
  setenv("RESTIC_REPOSITORY", repository.c_str(), 1);
  FleetConfig renamed = config;
  renamed.host = "pc1-new";
  Capture caught;
  EXPECT_EQ(BackupNodes(ResticRepo(renamed), {}, fake_backup(), caught.file), 0) << caught.text();
  auto under_old = ResticRepo(config).Snapshots(0, "pc1", &error);
  ASSERT_TRUE(under_old) << error;
  EXPECT_EQ(local_time_text(under_old->back().time), "2026-11-03 02:30");
  EXPECT_TRUE(ResticRepo(config).Snapshots(-1, "pc1-new", &error)->empty());

  // A marker that cannot be read is reported on every run, not sent as a set of unknown origin.
  write_text(unsent_marker(config, 1), "{broken");
  Capture night3;
  EXPECT_EQ(BackupNodes(ResticRepo(config), {}, fake_backup(), night3.file), 1);
  EXPECT_NE(night3.text().find("node1.unsent is unreadable; the set there cannot be sent"), std::string::npos)
      << night3.text();
}

// A stand-in for restic that answers the first `locked` runs as restic does when another run holds
// the repository, and counts its runs.
TEST_F(ResticTime, ALockedRepositoryIsTriedAgainWithinTheBoundAndOtherFailuresAreNot) {
  moxel::test::TempFolder tmp{"kestrel-fleet-lock"};
  const fs::path program = tmp.path / "restic";
  write_text(program,
             "#!/bin/sh\n"
             "dir=$(dirname \"$0\")\n"
             "if [ \"$1\" = unlock ]; then echo unlock >> \"$dir/unlocks\"; exit 0; fi\n"
             "echo run >> \"$dir/runs\"\n"
             "n=$(wc -l < \"$dir/runs\")\n"
             "if [ \"$n\" -le \"$(cat \"$dir/locked\")\" ]; then\n"
             "  echo 'unable to create lock in backend: repository is already locked exclusively by PID 7 on srv by root' >&2\n"
             "  exit 1\n"
             "fi\n"
             "if [ -e \"$dir/fatal\" ]; then echo 'Fatal: wrong password or no key found' >&2; exit 1; fi\n"
             "echo '{\"message_type\":\"summary\",\"snapshot_id\":\"abcd1234\"}'\n");
  fs::permissions(program, fs::perms::owner_all);
  fs::create_directories(tmp.path / "set");
  struct Case {
    int locked;
    int wait_seconds;
    bool fatal;
    bool ok;
    int runs;     // -1: as many as the pauses allow
    int unlocks;  // restic unlock runs: at the first refusal only, within these bounds
    std::string error;
  };
  const Case cases[] = {
      {2, 60, false, true, 3, 1, ""},
      {5, 0, false, false, 1, 1, "restic backup failed: the repository stayed locked for 0 s (1 tries): restic ended with "
                              "status 1: unable to create lock in backend"},
      // The pauses (about 1, 2, 4 s) are cut to end at LockWait, where the last try is made.
      {100, 3, false, false, -1, 1, "restic backup failed: the repository stayed locked for "},
      {0, 60, true, false, 1, 0, "restic backup failed: restic ended with status 1: Fatal: wrong password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locked);
    fs::remove(tmp.path / "runs");
    fs::remove(tmp.path / "unlocks");
    fs::remove(tmp.path / "fatal");
    write_text(tmp.path / "locked", std::to_string(c.locked));
    if (c.fatal) write_text(tmp.path / "fatal", "");
    FleetConfig config;
    config.program = program.string();
    config.host = "pc1";
    config.lock_wait = std::chrono::seconds(c.wait_seconds);
    ResticRepo repo(config);
    Capture log;
    repo.set_log(log.file);
    std::string id, error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(repo.Backup({0, "Mill", "MAIN", 0}, tmp.path / "set", &id, &error), c.ok) << error;
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string runs = file_text(tmp.path / "runs");
    if (c.runs >= 0) EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), c.runs);
    const std::string unlocks = file_text(tmp.path / "unlocks");
    EXPECT_EQ(std::count(unlocks.begin(), unlocks.end(), '\n'), c.unlocks);
    if (c.ok) {
      EXPECT_EQ(id, "abcd1234");
      EXPECT_NE(log.text().find("restic backup: the repository is locked by another run; trying again in"),
                std::string::npos)
          << log.text();
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // A run that gives up has waited the whole LockWait, and says how long it waited.
    if (!c.ok && !c.fatal) {
      EXPECT_GE(took, std::chrono::seconds(c.wait_seconds));
      EXPECT_LT(took, std::chrono::seconds(c.wait_seconds + 30));
      const size_t at = error.find("locked for ");
      ASSERT_NE(at, std::string::npos) << error;
      EXPECT_GE(std::stoi(error.substr(at + 11)), c.wait_seconds) << error;
    }
  }
}

// A stand-in for restic (a shell script) in a folder of its own, beside a set to back up.
struct FakeRestic {
  moxel::test::TempFolder tmp;
  fs::path program;
  FakeRestic(const char* folder, const std::string& script) : tmp{folder}, program(tmp.path / "restic") {
    write_text(program, script);
    fs::permissions(program, fs::perms::owner_all);
    fs::create_directories(tmp.path / "set");
  }
  // The lines the script wrote into a file of its folder.
  long lines(const char* name) const {
    const std::string text = file_text(tmp.path / name);
    return long(std::count(text.begin(), text.end(), '\n'));
  }
  // Node 0's set backed up through the script as PC pc1, the runner's lines into `log`.
  bool Backup(const Capture& log, std::string* id, std::string* error) const {
    FleetConfig config;
    config.program = program.string();
    config.host = "pc1";
    ResticRepo repo(config);
    repo.set_log(log.file);
    return repo.Backup({0, "Mill", "MAIN", 0}, tmp.path / "set", id, error);
  }
};

// A stand-in for restic that prints restic 0.14's status lines of a backup (the total growing while
// it walks the folder, the first line without bytes_done), then waits (at most 120 s) until the test
// has seen the first of them (a line the progress watch writes into a FIFO the stand-in holds open)
// before it ends: as a summary, or failed.
TEST_F(ResticTime, ABackupReportsResticsProgressAsItArrivesAndItsEnd) {
  const FakeRestic restic("kestrel-fleet-progress",
             "#!/bin/bash\n"
             "dir=$(dirname \"$0\")\n"
             "[ \"$1\" = unlock ] && exit 0\n"
             "exec 3<>\"$dir/seen\"\n"  // read and write: the open does not wait for a writer
             "echo '{\"message_type\":\"status\",\"percent_done\":0,\"total_files\":1,\"total_bytes\":3000}'\n"
             "echo 'using parent snapshot 1234abcd'\n"
             "echo '{\"message_type\":\"status\",\"percent_done\":0.2,\"total_bytes\":5000,\"bytes_done\":1000}'\n"
             "echo '{\"message_type\":\"status\",\"percent_done\":0.9,\"total_bytes\":5000,\"bytes_done\":4500}'\n"
             "read -r -t 120 -u 3 _ || { echo 'Fatal: the status lines were not read while restic ran' >&2; exit 1; }\n"
             "if [ -e \"$dir/fail\" ]; then echo 'Fatal: unable to save snapshot' >&2; exit 1; fi\n"
             "echo '{\"message_type\":\"summary\",\"total_bytes_processed\":5000,\"snapshot_id\":\"abcd1234\"}'\n");
  struct Case {
    bool fail;
    uint64_t last_done, last_total;  // the ending report
  };
  const Case cases[] = {{false, 5000, 5000}, {true, 4500, 5000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    fs::remove(restic.tmp.path / "seen");
    ASSERT_EQ(mkfifo((restic.tmp.path / "seen").c_str(), 0600), 0);
    if (c.fail) write_text(restic.tmp.path / "fail", "");
    FleetConfig config;
    config.program = restic.program.string();
    config.host = "pc1";
    config.lock_wait = std::chrono::seconds(0);
    ResticRepo repo(config);
    std::vector<ResticProgress> seen;
    repo.set_progress([&](const ResticProgress& p) {
      if (seen.empty()) {
        // The stand-in holds the FIFO open from its start, so this open finds a reader at once.
        const int fd = ::open((restic.tmp.path / "seen").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd, 0) << "the stand-in does not hold the FIFO open: " << std::strerror(errno);
        if (fd >= 0) {
          EXPECT_EQ(::write(fd, "seen\n", 5), 5);
          ::close(fd);
        }
      }
      seen.push_back(p);
    });
    std::string id, error;
    EXPECT_EQ(repo.Backup({0, "Mill", "MAIN", 0}, restic.tmp.path / "set", &id, &error), !c.fail) << error;
    if (c.fail) {
      EXPECT_NE(error.find("Fatal: unable to save snapshot"), std::string::npos) << error;
    }
    ASSERT_EQ(seen.size(), 4u);
    const std::pair<uint64_t, uint64_t> during[] = {{0, 3000}, {1000, 5000}, {4500, 5000}};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(std::make_pair(seen[i].done, seen[i].total), during[i]) << i;
      EXPECT_FALSE(seen[i].ended) << i;
    }
    EXPECT_EQ(seen[3].done, c.last_done);
    EXPECT_EQ(seen[3].total, c.last_total);
    EXPECT_TRUE(seen[3].ended);
  }
}

TEST(ResticStatus, OnlyStatusLinesAreProgress) {
  struct Case {
    const char* line;
    std::optional<std::pair<uint64_t, uint64_t>> progress;
  };
  const Case cases[] = {
      {R"({"message_type":"status","percent_done":0,"total_files":1,"total_bytes":30000000})", {{0, 30000000}}},
      {R"({"message_type":"status","total_bytes":50000000,"bytes_done":2558553,"current_files":["/a"]})",
       {{2558553, 50000000}}},
      {R"({"message_type":"summary","total_bytes_processed":5000,"snapshot_id":"abcd1234"})", std::nullopt},
      {R"({"message_type":"verbose_status","action":"new","item":"/status"})", std::nullopt},
      {R"({"message_type":"status","total_bytes":)", std::nullopt},
      {"using parent snapshot \"status\"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto p = parse_status_line(c.line);
    ASSERT_EQ(p.has_value(), c.progress.has_value());
    if (p) {
      EXPECT_EQ(std::make_pair(p->done, p->total), *c.progress);
    }
  }
}

// A stand-in for restic that, on its first `vanish` runs, says what restic 0.14 says when a lock
// file it listed is gone before it reads it, and then, as restic does, keeps retrying (here: for
// `linger` seconds) before it goes on and stores the set. A run stopped by SIGINT records it.
// `restic unlock` says on its first `unlock_vanish` runs that a stale lock it removes is gone
// already (another unlock was first).
TEST_F(ResticTime, ARunThatMeetsAVanishedLockFileIsStartedAgainAtOnceAndItsLockRemoved) {
  const FakeRestic restic("kestrel-fleet-vanish",
             "#!/bin/sh\n"
             "dir=$(dirname \"$0\")\n"
             "log=runs; [ \"$1\" = unlock ] && log=unlocks\n"
             "echo run >> \"$dir/$log\"\n"
             "echo \"$1\" >> \"$dir/order\"\n"
             "n=$(wc -l < \"$dir/$log\")\n"
             "limit=$(cat \"$dir/vanish\"); [ \"$1\" = unlock ] && limit=$(cat \"$dir/unlock_vanish\")\n"
             "if [ \"$n\" -le \"$limit\" ]; then\n"
             "  trap 'echo int >> \"$dir/interrupted\"; exit 130' INT\n"
             "  what='Load(<lock/d3a122d544>, 0, 0)'; [ \"$1\" = unlock ] && what='Remove(<lock/d3a122d544>)'\n"
             "  echo \"$what returned error, retrying after 552.330144ms: <lock/d3a122d544> does not exist\" >&2\n"
             "  sleep \"$(cat \"$dir/linger\")\" & wait\n"
             "fi\n"
             "[ \"$1\" = unlock ] && exit 0\n"
             "echo '{\"message_type\":\"summary\",\"snapshot_id\":\"abcd1234\"}'\n");
  const fs::path& dir = restic.tmp.path;
  struct Case {
    int vanish, unlock_vanish, linger;
    int runs, unlocks, interrupted;
  };
  const Case cases[] = {
      // Stopped at the first retry, its stale lock removed, started again: one restart. A
      // restic left to its own retries would hold the run for the whole 60 s.
      {1, 0, 60, 2, 1, 1},
      // The unlock finds the stale lock removed by another: it is started again too.
      {1, 1, 60, 2, 2, 2},
      // A vanished lock at every start: after 10 restarts restic is left to its own retries and
      // the set is still stored.
      {100, 0, 2, 11, 10, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vanish);
    for (const char* name : {"runs", "unlocks", "interrupted"}) fs::remove(dir / name);
    write_text(dir / "vanish", std::to_string(c.vanish));
    write_text(dir / "unlock_vanish", std::to_string(c.unlock_vanish));
    write_text(dir / "linger", std::to_string(c.linger));
    Capture log;
    std::string id, error;
    EXPECT_TRUE(restic.Backup(log, &id, &error)) << error;
    EXPECT_EQ(id, "abcd1234");
    EXPECT_EQ(restic.lines("runs"), c.runs);
    EXPECT_EQ(restic.lines("unlocks"), c.unlocks);
    EXPECT_EQ(restic.lines("interrupted"), c.interrupted);
    EXPECT_NE(log.text().find("restic backup: a lock file of another run vanished while restic read it; starting "
                              "again (1 of 10)"),
              std::string::npos)
        << log.text();
    // The run restic finished after its own retries says so.
    EXPECT_EQ(log.text().find("restic backup: done after restic's own retries: Load(<lock/d3a122d544>, 0, 0) returned "
                              "error, retrying after 552.330144ms: <lock/d3a122d544> does not exist") != std::string::npos,
              c.runs > 10)
        << log.text();
  }
  // A night's backups remove the host's stale locks once before the first store, and leave the
  // unlock their stopped runs owe to one after the last node; a night with no stopped run unlocks
  // only at its start. forget and prune unlock at once even so: their stale lock would stop every
  // other PC's run.
  FleetConfig night;
  night.program = restic.program.string();
  night.host = "pc1";
  night.staging = dir / "staging";
  const NodeBackup writer = [](const NodeInfo&, const fs::path& folder) {
    write_text(folder / "SRAM1_0A.xyz", "set");
    return true;
  };
  struct Night {
    int vanish;
    const char* order;
  };
  for (const Night& n : {Night{1, "unlock\nbackup\nbackup\nbackup\nunlock\n"},
                         Night{2, "unlock\nbackup\nbackup\nbackup\nbackup\nunlock\n"}, Night{0, "unlock\nbackup\nbackup\n"}}) {
    SCOPED_TRACE(n.vanish);
    for (const char* name : {"runs", "unlocks", "interrupted", "order"}) fs::remove(dir / name);
    write_text(dir / "vanish", std::to_string(n.vanish));
    write_text(dir / "unlock_vanish", "0");
    write_text(dir / "linger", "60");
    Capture log;
    EXPECT_EQ(BackupNodes(ResticRepo(night), {{0, "Mill", "MAIN", 0}, {1, "Lathe", "SUB", 0}}, writer, log.file), 0)
        << log.text();
    EXPECT_EQ(file_text(dir / "order"), n.order) << log.text();
    EXPECT_EQ(restic.lines("interrupted"), n.vanish);
  }
  for (const char* name : {"runs", "unlocks", "interrupted", "order"}) fs::remove(dir / name);
  write_text(dir / "vanish", "1");
  ResticRepo deferring(night);
  deferring.set_defer_unlock(true);
  std::string prune_error;
  EXPECT_TRUE(deferring.Prune(&prune_error)) << prune_error;
  EXPECT_EQ(file_text(dir / "order"), "prune\nunlock\nprune\n");
  EXPECT_FALSE(deferring.unlock_owed());

  // Only restic's retry of a lock file that is gone stops a run.
  EXPECT_TRUE(is_vanished_lock_retry(
      "Load(<lock/d3a122d544>, 0, 0) returned error, retrying after 1.08s: <lock/d3a122d544> does not exist"));
  EXPECT_FALSE(is_vanished_lock_retry(
      "Load(<data/d3a122d544>, 0, 0) returned error, retrying after 1.08s: <data/d3a122d544> does not exist"));
  EXPECT_FALSE(is_vanished_lock_retry(
      "Load(<lock/d3a122d544>, 0, 0) returned error, retrying after 1.08s: connection refused"));
  // A backup retrying the removal of its own lock at its end has stored its snapshot: only an
  // unlock is stopped for that line.
  const std::string removal =
      "Remove(<lock/797d9bb518>) returned error, retrying after 552.330144ms: <lock/797d9bb518> does not exist";
  EXPECT_FALSE(is_vanished_lock_retry(removal));
  EXPECT_TRUE(is_vanished_lock_removal(removal));
  EXPECT_FALSE(is_vanished_lock_removal(
      "Remove(<data/797d9bb518>) returned error, retrying after 552.330144ms: <data/797d9bb518> does not exist"));
}

// A stand-in for restic whose first `torn` runs fail as restic does when a snapshot file it reads
// is still being written by another run.
TEST_F(ResticTime, AFileReadWhileAnotherRunWroteItIsReadAgainTwiceAtMost) {
  const FakeRestic restic("kestrel-fleet-torn",
             "#!/bin/sh\n"
             "dir=$(dirname \"$0\")\n"
             "echo run >> \"$dir/runs\"\n"
             "if [ \"$(wc -l < \"$dir/runs\")\" -le \"$(cat \"$dir/torn\")\" ]; then\n"
             "  echo 'Error loading snapshot d75f5038: load <snapshot/d75f503802>: invalid data returned' >&2\n"
             "  exit 1\n"
             "fi\n"
             "echo '{\"message_type\":\"summary\",\"snapshot_id\":\"abcd1234\"}'\n");
  struct Case {
    int torn, runs;
    bool ok;
  };
  for (const Case& c : {Case{2, 3, true}, Case{3, 3, false}}) {
    SCOPED_TRACE(c.torn);
    fs::remove(restic.tmp.path / "runs");
    write_text(restic.tmp.path / "torn", std::to_string(c.torn));
    Capture log;
    std::string id, error;
    EXPECT_EQ(restic.Backup(log, &id, &error), c.ok) << error;
    EXPECT_EQ(restic.lines("runs"), c.runs);
    EXPECT_NE(log.text().find("restic backup: a file restic read did not match its hash (another run may have been "
                              "writing it); trying again in 1 s"),
              std::string::npos)
        << log.text();
    if (!c.ok)
      EXPECT_NE(error.find("restic backup failed: restic ended with status 1: Error loading snapshot d75f5038: load "
                           "<snapshot/d75f503802>: invalid data returned"),
                std::string::npos)
          << error;
  }
}

TEST_F(ResticTime, TheShopStatusShowsTheLastSetOfEveryBoardOldestFirst) {
  const std::string json = R"([
    {"time":"2026-11-09T02:30:00Z","paths":["/s/node0"],"hostname":"mill-07","tags":["node=0","nodename=Mill","board=MAIN","size=1000","verified=1"],"id":"a1","short_id":"a1"},
    {"time":"2026-11-10T02:30:00Z","paths":["/s/node0"],"hostname":"mill-07","tags":["node=0","nodename=Mill","board=MAIN","size=2000"],"id":"a2","short_id":"a2"},
    {"time":"2026-11-01T02:30:00Z","paths":["/s/node1"],"hostname":"mill-07","tags":["node=1","nodename=Lathe \"2\"","board=MAIN","size=3000","verified=1"],"id":"b1","short_id":"b1"},
    {"time":"2026-11-10T03:00:00Z","paths":["/s/node0"],"hostname":"lathe-02","tags":["node=0","nodename=Turn","board=SUB","size=4000","verified=1"],"id":"c1","short_id":"c1"},
    {"time":"2026-11-08T03:00:00Z","paths":["/s/node0"],"hostname":"lathe-02","tags":["node=0","nodename=Turn","board=MAIN","size=5000"],"id":"c2","short_id":"c2"}
  ])";
  std::string error;
  auto list = parse_snapshots(json, &error);
  ASSERT_TRUE(list) << error;
  const std::vector<NodeStatus> rows = fleet_status(*list);
  std::vector<std::string> order;
  for (const NodeStatus& r : rows) order.push_back(r.host + "/" + std::to_string(r.node.node) + "/" + r.node.board + "/" + r.snapshot);
  const std::vector<std::string> expected = {"mill-07/1/MAIN/b1", "lathe-02/0/MAIN/c2", "mill-07/0/MAIN/a2",
                                             "lathe-02/0/SUB/c1"};
  EXPECT_EQ(order, expected);

  const int64_t now = *parse_restic_time("2026-11-10T12:00:00Z");
  Capture table;
  PrintStatus(rows, now, table.file);
  const std::string text = table.text();
  EXPECT_NE(text.find("mill-07              1  Lathe \"2\"            MAIN      2026-11-01 02:30  9 d 9 h       3 KB      yes"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("mill-07              0  Mill                 MAIN      2026-11-10 02:30  9 h 30 min    2 KB      no"),
            std::string::npos)
      << text;
  EXPECT_LT(text.find("lathe-02             0  Turn                 MAIN"), text.find("lathe-02             0  Turn                 SUB"))
      << text;

  const auto array = moxel::json::parse(status_json(rows, now));
  ASSERT_TRUE(array && array->is_array());
  ASSERT_EQ(array->size(), 4u);
  EXPECT_EQ(moxel::json::text((*array)[0], "host"), "mill-07");
  EXPECT_EQ(moxel::json::integer((*array)[0], "age_seconds"), 9 * 86400 + 9 * 3600 + 1800);
  EXPECT_EQ(moxel::json::flag((*array)[0], "verified"), true);
  EXPECT_EQ(moxel::json::integer((*array)[2], "size"), 2000);
  EXPECT_EQ(moxel::json::flag((*array)[2], "verified", true), false);

  const std::string metrics = status_metrics(rows, now, true);
  for (const std::string& line :
       {std::string("kestrel_fleet_status_ok 1\n"),
        std::string("kestrel_fleet_last_backup_age_seconds{host=\"mill-07\",node=\"1\",nodename=\"Lathe \\\"2\\\"\",board=\"MAIN\"} 811800\n"),
        std::string("kestrel_fleet_last_backup_verified{host=\"mill-07\",node=\"0\",nodename=\"Mill\",board=\"MAIN\"} 0\n"),
        std::string("kestrel_fleet_last_backup_size_bytes{host=\"lathe-02\",node=\"0\",nodename=\"Turn\",board=\"SUB\"} 4000\n"),
        std::string("# TYPE kestrel_fleet_last_backup_time_seconds gauge\n")})
    EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
  const std::string failed = status_metrics(rows, now, false);
  EXPECT_NE(failed.find("kestrel_fleet_status_ok 0\n"), std::string::npos) << failed;
  EXPECT_EQ(failed.find("last_backup"), std::string::npos) << failed;

  moxel::test::TempFolder tmp{"kestrel-fleet-metrics"};
  ASSERT_TRUE(write_file_atomically(tmp.path / "fleet.prom", metrics, &error)) << error;
  EXPECT_EQ(file_text(tmp.path / "fleet.prom"), metrics);
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path), fs::directory_iterator()), 1) << "no temporary file is left";
  EXPECT_FALSE(write_file_atomically(tmp.path / "no-such-folder" / "fleet.prom", metrics, &error));
  EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
}

TEST_F(ResticTime, TheInventoryShowsEveryExpectedNodeAndTheMissingOnesWithTimeZero) {
  const std::string json = R"([
    {"time":"2026-11-09T02:30:00Z","paths":["/s/node0"],"hostname":"mill-07","tags":["node=0","nodename=Mill","board=MAIN","size=1000"],"id":"a1","short_id":"a1"},
    {"time":"2026-11-09T02:40:00Z","paths":["/s/node3"],"hostname":"lathe-02","tags":["node=3","nodename=Turn","board=MAIN","size=1000"],"id":"b1","short_id":"b1"}
  ])";
  std::string error;
  auto list = parse_snapshots(json, &error);
  ASSERT_TRUE(list) << error;
  // mill-07 stored node 0 but not node 2; drill-09 never stored; lathe-02 is not expected.
  const Inventory inventory = {{"mill-07", {0, 2}}, {"drill-09", {1}}};
  const std::vector<NodeStatus> rows = fleet_status(*list, inventory);
  std::vector<std::string> seen;
  for (const NodeStatus& r : rows)
    seen.push_back(r.host + "/" + std::to_string(r.node.node) + (r.missing() ? "/missing" : "/" + r.snapshot) +
                   (r.expected ? "/expected" : ""));
  const std::vector<std::string> expected = {"drill-09/1/missing/expected", "mill-07/2/missing/expected",
                                             "mill-07/0/a1/expected", "lathe-02/3/b1"};
  EXPECT_EQ(seen, expected);

  const int64_t now = *parse_restic_time("2026-11-10T12:00:00Z");
  Capture table;
  PrintStatus(rows, now, table.file);
  EXPECT_NE(table.text().find("drill-09             1                                 MISSING: none     -"), std::string::npos)
      << table.text();
  const auto array = moxel::json::parse(status_json(rows, now));
  ASSERT_TRUE(array && array->size() == 4u);
  EXPECT_TRUE(moxel::json::flag((*array)[0], "missing"));
  EXPECT_EQ(moxel::json::integer((*array)[0], "time", -1), 0);
  EXPECT_FALSE(moxel::json::flag((*array)[2], "missing", true));
  EXPECT_FALSE(moxel::json::flag((*array)[3], "expected", true));

  const std::string metrics = status_metrics(rows, now, true);
  for (const std::string& line :
       {std::string("kestrel_fleet_last_backup_time_seconds{host=\"drill-09\",node=\"1\",nodename=\"\",board=\"\"} 0\n"),
        std::string("kestrel_fleet_node_missing{host=\"drill-09\",node=\"1\"} 1\n"),
        std::string("kestrel_fleet_node_missing{host=\"mill-07\",node=\"2\"} 1\n"),
        std::string("kestrel_fleet_node_missing{host=\"mill-07\",node=\"0\"} 0\n")})
    EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
  EXPECT_EQ(metrics.find("kestrel_fleet_node_missing{host=\"lathe-02\""), std::string::npos) << metrics;

  for (const char* text : {"0,1,2", "2 1", "0, 7"}) EXPECT_TRUE(parse_inventory_nodes(text)) << text;
  EXPECT_EQ(*parse_inventory_nodes("2, 1,2"), (std::vector<int>{1, 2}));
  for (const char* text : {"", "8", "0,x", "-1", "01"}) EXPECT_FALSE(parse_inventory_nodes(text)) << text;
}

// The repository's health: a whole repository passes, one with a damaged pack fails, and the
// metrics keep the time of the last good check beside the failure.
TEST_F(Fleet, TheCheckFindsADamagedPackAndTheMetricsKeepTheLastGoodCheck) {
  Capture log;
  sram = {{0, std::string(20000, 'a') + "node 0"}, {1, std::string(20000, 'b') + "node 1"}};
  ASSERT_EQ(BackupNodes(ResticRepo(config), two_nodes(), fake_backup(), log.file), 0) << log.text();
  config.check_share = "100%";
  const ResticRepo repo(config);
  const auto folder = local_repository(std::getenv("RESTIC_REPOSITORY"));
  ASSERT_TRUE(folder);
  CheckReport good;
  Capture out;
  ASSERT_EQ(RunCheck(repo, folder, out.file, &good), 0) << out.text();
  EXPECT_TRUE(good.ok);
  ASSERT_TRUE(good.size && good.disk_free && good.disk_size) << out.text();
  EXPECT_GT(*good.size, 0u);
  EXPECT_LE(*good.disk_free, *good.disk_size);
  const std::string first = check_metrics(good, 1000, "");
  for (const char* line : {"kestrel_fleet_check_result 0\n", "kestrel_fleet_check_success_time_seconds 1000\n",
                           "kestrel_fleet_check_time_seconds 1000\n", "kestrel_fleet_repository_disk_free_bytes "})
    EXPECT_NE(first.find(line), std::string::npos) << line << first;

  // One byte changed in the middle of every pack file.
  int damaged = 0;
  for (const auto& entry : fs::recursive_directory_iterator(*folder / "data")) {
    if (!entry.is_regular_file()) continue;
    std::fstream pack(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
    pack.seekg(std::streamoff(entry.file_size() / 2));
    const char c = char(pack.get());
    pack.seekp(std::streamoff(entry.file_size() / 2));
    pack.put(char(c ^ 0x5a));
    ++damaged;
  }
  ASSERT_GT(damaged, 0);
  CheckReport bad;
  Capture after;
  EXPECT_EQ(RunCheck(repo, folder, after.file, &bad), 1) << after.text();
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(after.text().find("check FAILED: restic check failed"), std::string::npos) << after.text();
  const std::string second = check_metrics(bad, 2000, first);
  for (const char* line : {"kestrel_fleet_check_result 1\n", "kestrel_fleet_check_success_time_seconds 1000\n",
                           "kestrel_fleet_check_time_seconds 2000\n"})
    EXPECT_NE(second.find(line), std::string::npos) << line << second;
  EXPECT_NE(check_metrics(bad, 2000, "").find("kestrel_fleet_check_success_time_seconds 0\n"), std::string::npos);
  EXPECT_FALSE(local_repository("rest:http://127.0.0.1:8000/"));
  EXPECT_FALSE(local_repository("sftp:nas:/srv/x"));
  EXPECT_FALSE(local_repository(nullptr));
  EXPECT_EQ(*local_repository("local:/srv/x"), fs::path("/srv/x"));
}

TEST(ResticFailure, TheCauseOfAFailureIsNamed) {
  struct Case {
    const char* err;
    const char* cause;
  };
  const Case cases[] = {
      {"Save(<data/1a2b>) returned error: open /srv/repo/data/1a/x: no space left on device\nFatal: unable to save",
       "the repository's disk is full"},
      {"Save(<data/1a2b>) returned error, retrying after 1s: server response unexpected: 500 Internal Server Error (500)",
       "the repository's server could not store the data (500 Internal Server Error); a full disk there"},
      {"Remove(<snapshot/c0720df221>) returned error, retrying after 552ms: blob not removed, server response: 403 "
       "Forbidden (403)",
       "the repository refused to delete (403 Forbidden): this login writes through an append-only endpoint"},
      {"Fatal: unable to open config file: unexpected HTTP response (401): 401 Unauthorized",
       "the repository's server refused this login"},
      {"Fatal: wrong password or no key found", ""},
  };
  for (const Case& c : cases) {
    ResticResult r;
    r.started = true;
    r.status = 1;
    r.err = c.err;
    const std::string cause = failure_cause(r);
    if (*c.cause)
      EXPECT_EQ(cause.find(c.cause), 0u) << cause;
    else
      EXPECT_EQ(cause, "");
  }
}

}  // namespace
