// kestrel-cli params as a shell runs it: a simulated node whose system runs (two paths) and one in
// its boot console, in a lorandd of the test's own; parameters changed with featly and with
// cncsim, compared, followed and put back; the snapshots in a folder and in a restic repository.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "platform/metrics_text.h"
#include "testsupport/test_daemon.h"

namespace {

namespace fs = std::filesystem;
using moxel::test::ProgramResult;

// Two simulated nodes, Mill (0) and Lathe (1). Only node 0 gets a BootMode and the paths 1 and 2;
// the tests expect node 1 to be skipped with status 4.
constexpr const char* kConfig =
    "[Parameters]\nIoPortAddress0=0x300\nCncType0=1\nNodeName0=Mill\n"
    "IoPortAddress1=0x310\nCncType1=1\nNodeName1=Lathe\n"
    "[Host]\nBoard0=sim\nBoard1=sim\nSocketMode=0600\n"
    "[Simulator]\nBootMode0=running\nPaths0=1,2\n";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The lines of `text` that name a changed value ("path P  NUMBER ...").
std::vector<std::string> change_lines(const std::string& text) {
  // Keeps only the lines that start with "path " and cuts each one at the spaces before "first
  // seen", so "path 1  9960     word   0 -> 12   first seen ..." becomes "path 1  9960     word
  // 0 -> 12". The lists then compare without that tail.
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("path ")) out.push_back(std::regex_replace(line, std::regex(" +first seen.*"), ""));
  return out;
}

// Each test gets its own daemon. SetUp fills in its environment and the snapshot folder, and every
// helper below runs programs with that environment.
class ParamsCli : public ::testing::Test {
 protected:
  moxel::test::Daemon daemon{"kestrel-params-cli"};
  std::vector<std::string> env;
  // Every --folder command writes its dated night folders here, under the daemon's root.
  fs::path store;

  void SetUp() override {
    daemon.configure(kConfig);
    // A failed ASSERT in SetUp keeps the test body from running.
    ASSERT_TRUE(daemon.start()) << daemon.error() << daemon.log();
    env = daemon.environment();
    store = daemon.root() / "params";
  }
  // Reads the whole file. A file that cannot be opened gives an empty string.
  std::string text_of(const fs::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // The first match of `pattern` in node 0's path 1 of the only stored night.
  std::smatch stored_line(const std::string& pattern) {
    // The returned smatch points into the searched string, so that string is static to outlive the
    // call. Each call overwrites it, which leaves the previous match unusable.
    static std::string text;
    text = text_of(fs::directory_iterator(store)->path() / "node0" / "path1.params");
    std::smatch m;
    // This is an EXPECT, so a failed search still returns an empty match. Callers check its size.
    EXPECT_TRUE(std::regex_search(text, m, std::regex(pattern))) << pattern;
    return m;
  }
  // kestrel-cli with standard input from /dev/null: no terminal to ask on.
  ProgramResult cli(std::vector<std::string> args) {
    // The shell passes KESTREL_CLI as $0 and the test's arguments as "$@". It closes standard
    // input and execs, so the status is the program's own.
    args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" </dev/null", KESTREL_CLI});
    return moxel::test::run_program(args, moxel::test::Stderr::separate, env, std::chrono::seconds(240));
  }
  ProgramResult in_folder(std::vector<std::string> args) {
    // Callers give only the subcommand and its arguments. The folder and "params" come first.
    args.insert(args.begin(), {"--folder", store.string(), "params"});
    return cli(args);
  }
  void cncsim(const std::string& args) {
    const ProgramResult r = daemon.cncsim(args);
    // The ASSERT returns from this helper only. The failure is recorded and the test goes on.
    ASSERT_EQ(r.status, 0) << args << ": " << r.err;
  }
  // Reads node 0's value through the simulator. The result is one line such as "9950 word 7\n".
  std::string param(const std::string& number) {
    const ProgramResult r = daemon.cncsim("param 0 get " + number);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  void featly_set(const std::string& number, const std::string& value) {
    // Writes through featly on node 0 and waits at most a minute.
    const ProgramResult r = moxel::test::run_program({FEATLY_PROGRAM, "--set", number, value, "--node", "0"},
                                                     moxel::test::Stderr::separate, env, std::chrono::seconds(60));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Moves today's dated folder to `date`, so that the next snapshot is another night.
  void age_tonight(const std::string& date) {
    // Exactly one night must exist. After the rename, the next snapshot makes a new folder for
    // today and compares against the renamed one.
    std::vector<fs::path> days;
    for (const auto& e : fs::directory_iterator(store)) days.push_back(e.path());
    ASSERT_EQ(days.size(), 1u);
    fs::rename(days.front(), store / date);
  }
};

TEST_F(ParamsCli, SnapshotChangeDiffRestore) {
  ProgramResult r = in_folder({"snapshot"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("node 0: \\d+ values of 2 paths stored in"))) << r.out;
  // Reading path 2 left the CNC on the path it was on (its screen and programs work there).
  EXPECT_TRUE(has(daemon.cncsim("status 0").out, "option-path 1\n")) << daemon.cncsim("status 0").out;
  const std::string first = text_of(fs::directory_iterator(store)->path() / "node0" / "path1.params");
  EXPECT_TRUE(first.starts_with("# kestrel parameter snapshot 1\n# node 0\n# name Mill\n")) << first.substr(0, 200);
  // An axis parameter of the path (not a protected one), changed on the CNC's screen.
  std::string key, old_value;
  // Matches lines "N.2 word V", the value of a word parameter for axis 2. The lookahead leaves the
  // newline for the next match, so back-to-back lines are all found.
  const std::regex axis_line_pattern("\n(\\d+)\\.2 word (-?\\d+)(?=\n)");
  for (std::sregex_iterator it(first.begin(), first.end(), axis_line_pattern), end; it != end && key.empty(); ++it)
    if (std::stoi((*it)[1]) % 250 != 0) key = (*it)[1].str() + ".2", old_value = (*it)[2];
  ASSERT_FALSE(key.empty()) << "no word axis parameter in the snapshot";
  // The new value always differs from the old one: "5" becomes "6", and anything else becomes "5".
  const std::string new_value = old_value == "5" ? "6" : "5";

  // Diffed right after the snapshot, nothing has changed, so the status is 0.
  r = in_folder({"diff"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "0 values changed")) << r.out;

  // One through the CNC access library (featly), one axis parameter on the CNC's own screen.
  featly_set("9901", "101");
  cncsim("param 0 set " + key + " " + new_value);
  r = in_folder({"diff"});
  // A diff that finds changes exits with 7.
  EXPECT_EQ(r.status, 7) << r.out << r.err;
  char line[128];
  // Builds the expected line: the key left-aligned in 8 columns, the old value right-aligned in
  // 12, then "-> new".
  std::snprintf(line, sizeof line, "path 1  %-8s word  %12s -> %s", key.c_str(), old_value.c_str(), new_value.c_str());
  // Trailing blanks are cut from both the expected and the actual lines, so padding cannot decide
  // the comparison.
  const std::string axis_line = std::regex_replace(line, std::regex(" +$"), "");
  auto trimmed = [](std::vector<std::string> lines) {
    for (auto& l : lines) l = std::regex_replace(l, std::regex(" +$"), "");
    return lines;
  };
  // The axis line comes before 9901. featly's 101 appears as bit parameter 00000101.
  EXPECT_EQ(trimmed(change_lines(r.out)),
            (std::vector<std::string>{axis_line, "path 1  9901     bit       00000000 -> 00000101"}))
      << r.out;
  r = in_folder({"diff", "--json"});
  EXPECT_EQ(r.status, 7);
  EXPECT_TRUE(has(r.out, "\"axis\": 2")) << r.out;
  EXPECT_TRUE(has(r.out, "\"new\": \"" + new_value + "\"")) << r.out;

  // Without a terminal and without --yes nothing is written.
  r = in_folder({"restore", key, "--from", "latest"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "there is no terminal to ask on")) << r.err;
  EXPECT_EQ(param(key), key + " word " + new_value + "\n");

  r = cli({"--yes", "--folder", store.string(), "params", "restore", key, "--from", "latest"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The report shows the value before and after: "key word new -> old".
  EXPECT_TRUE(has(r.out, key + " word " + new_value + " -> " + old_value)) << r.out;
  EXPECT_EQ(param(key), key + " word " + old_value + "\n");
  r = in_folder({"diff"});
  EXPECT_EQ(r.status, 7);
  // Only the featly change is left in the diff.
  EXPECT_EQ(trimmed(change_lines(r.out)), std::vector<std::string>{"path 1  9901     bit       00000000 -> 00000101"})
      << r.out;
}

TEST_F(ParamsCli, AProtectedParameterIsReportedAndNeverForced) {
  ASSERT_EQ(in_folder({"snapshot"}).status, 0);
  // Parameter 250 is protected: the CNC's screen changes it, the PC may not.
  const std::smatch p = stored_line("\n(250)(\\.1)? (\\w+) (-?\\d+)\n");
  // 5 means the whole match plus the four groups. A failed search has size 0.
  ASSERT_EQ(p.size(), 5u);
  const std::string key = p[1].str() + p[2].str();
  cncsim("param 0 set " + key + " 3");
  const std::string changed = param(key);
  // Even --force does not write a protected parameter. The status is 1 and the value is unchanged.
  ProgramResult r = cli({"--yes", "--force", "--folder", store.string(), "params", "restore", key, "--from", "latest"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(has(r.err, key + ": protected, not written")) << r.err;
  EXPECT_EQ(param(key), changed);
  // The same for a CNC that refuses every write; positive control: once it takes them again.
  cncsim("param 0 set 9950 7");
  // The simulator fault makes every write look refused. The restore reports it as protected and
  // leaves 7.
  cncsim("fault 0 param-write-refused on");
  r = cli({"--yes", "--folder", store.string(), "params", "restore", "9950", "--from", "latest"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(has(r.err, "9950: protected, not written")) << r.err;
  EXPECT_EQ(param("9950"), "9950 word 7\n");
  cncsim("fault 0 param-write-refused off");
  // Positive control: with the fault off, the same restore writes the snapshot's 0 back.
  r = cli({"--yes", "--folder", store.string(), "params", "restore", "9950", "--from", "latest"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(param("9950"), "9950 word 0\n");
}

TEST_F(ParamsCli, RestoreChecksEveryParameterBeforeTheFirstWrite) {
  ASSERT_EQ(in_folder({"snapshot"}).status, 0);
  cncsim("param 0 set 9950 7");
  // 1235 is not in the snapshot. The whole restore must fail before 9950 is touched.
  const ProgramResult r =
      cli({"--yes", "--folder", store.string(), "params", "restore", "9950", "1235", "--from", "latest"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "1235: not in the snapshot")) << r.err;
  EXPECT_EQ(param("9950"), "9950 word 7\n") << "written before every parameter was checked";
}

TEST_F(ParamsCli, ANodeInItsConsoleIsSkippedWithItsCode) {
  ProgramResult r = cli({"--node", "1", "--folder", store.string(), "params", "snapshot"});
  // Node 1 alone is skipped, and the run exits 4.
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "node 1: skipped")) << r.out;

  const fs::path metrics = daemon.root() / "params.prom";
  // With --all, node 0 is stored while node 1 is skipped, and the status is still 4.
  r = cli({"--all", "--folder", store.string(), "--metrics-file", metrics.string(), "params", "snapshot"});
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "node 0: ")) << r.out;
  cncsim("param 0 set 9950 9");
  cncsim("param 0 set 9951 9");
  // Turns tonight into an older night, so the next snapshot counts the two changes against it.
  age_tonight("2026-01-01");
  r = cli({"--all", "--folder", store.string(), "--metrics-file", metrics.string(), "params", "snapshot"});
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "2 changed since the last")) << r.out;
  std::ifstream in(metrics);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::map<std::string, double> seen;
  // Keys are "metric/node", for example "kestrel_params_changed/0".
  for (const auto& s : moxel::metrics::parse_samples(text)) seen[s.name + "/" + s.label("node")] = s.value;
  EXPECT_EQ(seen["kestrel_params_changed/0"], 2) << text;
  // A value above 1.7e9 seconds rules out a zero or unset timestamp.
  EXPECT_GT(seen["kestrel_params_last_snapshot_timestamp_seconds/0"], 1.7e9) << text;
  EXPECT_EQ(seen["kestrel_params_last_result/1"], 4) << text;
  // Node 1 was never stored, so it has no snapshot timestamp, only its result 4.
  EXPECT_EQ(seen.count("kestrel_params_last_snapshot_timestamp_seconds/1"), 0u) << text;
}

TEST_F(ParamsCli, HistoryAndDiffAcrossNightsAndADamagedFile) {
  ASSERT_EQ(in_folder({"snapshot"}).status, 0);
  age_tonight("2026-01-01");
  cncsim("param 0 set 9960 12");
  ASSERT_EQ(in_folder({"snapshot"}).status, 0);
  ProgramResult r = in_folder({"history", "9960"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Each distinct value is listed once, with the number of snapshots that hold it.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("9960 .* word 0  \\(1 snapshot\\)\n9960 .* word 12  \\(1 snapshot\\)"))) << r.out;
  r = in_folder({"diff", "2026-01-01", "latest"});
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_EQ(change_lines(r.out), std::vector<std::string>{"path 1  9960     word             0 -> 12"}) << r.out;
  r = in_folder({"diff", "--since", "2026-01-02"});
  EXPECT_EQ(r.status, 7) << r.err;
  // --since 2026-01-02 still takes in the one change.
  EXPECT_EQ(change_lines(r.out).size(), 1u) << r.out;

  // A damaged night is refused by its file and line, never read as fewer changes.
  const fs::path file = store / "2026-01-01" / "node0" / "path1.params";
  std::string text = text_of(file);
  const size_t at = text.find("9960 word 0");
  ASSERT_NE(at, std::string::npos);
  // Counting the newlines before the offset, plus one, gives the 1-based line number of the
  // damaged value.
  const auto line_no = std::count(text.begin(), text.begin() + long(at), '\n') + 1;
  // 11 is the length of "9960 word 0", so only the value turns into "x".
  text.replace(at, 11, "9960 word x");
  std::ofstream(file) << text;
  r = in_folder({"diff", "2026-01-01"});
  EXPECT_EQ(r.status, 1);
  // The error names the file and the line, and the diff exits 1 instead of reporting fewer
  // changes.
  EXPECT_TRUE(has(r.err, file.string() + ": line " + std::to_string(line_no) + ": 'x' is no word value")) << r.err;
}

TEST_F(ParamsCli, ResticRoundTripBesideTheSramSets) {
  std::ofstream(daemon.root() / "etc" / "fleet-backup.conf")
      << "[Restic]\nHost=pc1\nStaging=" << (daemon.root() / "staging").string() << "\nTimeOut=240\n";
  env.push_back("RESTIC_REPOSITORY=" + (daemon.root() / "repo").string());
  env.push_back("RESTIC_PASSWORD=shop secret");
  env.push_back("RESTIC_CACHE_DIR=" + (daemon.root() / "cache").string());
  // The repository must exist before the CLI can store into it.
  ASSERT_EQ(moxel::test::run_program({"/bin/sh", "-c", "exec restic init"}, moxel::test::Stderr::merged, env).status, 0);

  ProgramResult r = cli({"params", "snapshot", "--restic"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::smatch id;
  // The id of the first snapshot is kept for the restore at the end.
  ASSERT_TRUE(std::regex_search(r.out, id, std::regex("stored in the restic repository \\(snapshot ([0-9a-f]+)\\)")))
      << r.out;
  const std::string first = id[1];
  cncsim("param 0 set 9970 -8");
  r = cli({"params", "diff", "--restic"});
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_EQ(change_lines(r.out), std::vector<std::string>{"path 1  9970     word             0 -> -8"}) << r.out;
  ASSERT_EQ(cli({"params", "snapshot", "--restic"}).status, 0);
  r = cli({"params", "history", "9970", "--restic"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("word 0 .*\n.*word -8"))) << r.out;
  r = cli({"--yes", "params", "restore", "9970", "--from", "latest", "--restic"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The latest snapshot already holds -8, so nothing is written.
  EXPECT_TRUE(has(r.out, "9970     already holds the snapshot's value")) << r.out;
  // Restoring from the first snapshot puts 9970 back to 0.
  r = cli({"--yes", "params", "restore", "9970", "--from", first, "--restic"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(param("9970"), "9970 word 0\n");

  // The shop view shows the parameter snapshots as a row of their own; the SRAM history and
  // restore never take one for a node's set.
  r = cli({"fleet", "status"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The parameter snapshots show as their own "params" row for host pc1, node 0, Mill.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("pc1 +0 +Mill +params"))) << r.out;
  r = cli({"history"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The SRAM history does not count the parameter snapshots as a node's set.
  EXPECT_TRUE(has(r.out, "no snapshots of any node")) << r.out;
}

}  // namespace
