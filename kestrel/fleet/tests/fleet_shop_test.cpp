// A shop's PCs sharing one repository served over restic's REST protocol by `rclone serve restic`
// on loopback, as a backup server serves it: twenty PCs (each a process with its own host name,
// staging folder and cache) storing their nodes at once while the retention runs; the server
// stopped in the middle of a night and the next nights catching up.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>

#include "kestrel/fleet/fleet.h"
#include "testsupport/temp_folder.h"
#include "testsupport/wait.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace kestrel::fleet;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A child process with its output in a file; `env` entries replace those of this process.
struct Child {
  pid_t pid = -1;
  fs::path log;
  int status = -1;

  Child(const std::vector<std::string>& argv, const fs::path& log_file, const std::vector<std::string>& env = {})
      : log(log_file) {
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      bool replaced = false;
      for (const std::string& r : env) replaced = replaced || entry.compare(0, r.find('=') + 1, r, 0, r.find('=') + 1) == 0;
      if (!replaced) entries.push_back(entry);
    }
    entries.insert(entries.end(), env.begin(), env.end());
    std::vector<char*> envp, args;
    for (std::string& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = argv;
    for (std::string& a : words) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // The exit status once it ended within `limit`; killed and -1 otherwise.
  int wait(std::chrono::seconds limit) {
    if (pid <= 0) return status;
    int raw = 0;
    const auto ended = moxel::test::wait_for([&] { return ::waitpid(pid, &raw, WNOHANG); },
                                             [&](pid_t r) { return r == pid; }, limit);
    if (ended) {
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    } else {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &raw, 0);
      status = -1;
    }
    pid = -1;
    return status;
  }
  std::string output() const { return file_text(log); }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// `rclone serve restic` over a folder, on a loopback port of its choosing the first time and on
// the same port when started again.
class RestServer {
 public:
  // `options`: rclone's own options besides the folder and the address (--append-only, ...).
  RestServer(fs::path data, fs::path logs, std::vector<std::string> options = {}, std::string name = "rclone")
      : data_(std::move(data)), logs_(std::move(logs)), options_(std::move(options)), name_(std::move(name)) {}

  // Empty when it serves; else what went wrong with its log.
  std::string start() {
    const fs::path log = logs_ / (name_ + "-" + std::to_string(++starts_) + ".log");
    std::vector<std::string> argv = {"rclone", "serve", "restic", data_.string(), "--addr",
                                     "127.0.0.1:" + std::to_string(port_), "--config", (logs_ / "rclone.conf").string()};
    argv.insert(argv.end(), options_.begin(), options_.end());
    server_ = std::make_unique<Child>(argv, log);
    if (server_->pid < 0) return "rclone cannot be started";
    static const std::regex serving(R"(Serving restic REST API on http://127\.0\.0\.1:(\d+)/)");
    const auto served = moxel::test::wait_for(
        [&] { return file_text(log); },
        [&](const std::string& seen) {
          std::smatch m;
          if (!std::regex_search(seen, m, serving)) return false;
          port_ = std::stoi(m[1]);
          return true;
        },
        std::chrono::seconds(60));
    if (!served) return "rclone did not say it serves: " + served.message();
    return {};
  }
  void stop() {
    if (!server_) return;
    ::kill(server_->pid, SIGTERM);
    server_->wait(std::chrono::seconds(30));
    server_.reset();
  }
  std::string url(const std::string& login = {}) const {
    return "rest:http://" + (login.empty() ? "" : login + "@") + "127.0.0.1:" + std::to_string(port_) + "/";
  }

 private:
  fs::path data_, logs_;
  std::vector<std::string> options_;
  std::string name_;
  int port_ = 0;
  int starts_ = 0;
  std::unique_ptr<Child> server_;
};

class Shop : public ::testing::Test {
 protected:
  moxel::test::TempFolder tmp{"kestrel-fleet-shop"};
  std::unique_ptr<RestServer> server;

  void SetUp() override {
    ASSERT_FALSE(tmp.path.empty());
    setenv("TZ", "UTC", 1);
    tzset();
    fs::create_directories(tmp.path / "logs");
    server = std::make_unique<RestServer>(tmp.path / "served", tmp.path / "logs");
    const std::string started = server->start();
    ASSERT_EQ(started, "");
    setenv("RESTIC_REPOSITORY", server->url().c_str(), 1);
    setenv("RESTIC_PASSWORD", "shop secret", 1);
    setenv("RESTIC_CACHE_DIR", (tmp.path / "cache").c_str(), 1);
    ResticResult init = ResticRunner().run({"init"});
    ASSERT_TRUE(init.ok()) << init.failure_text();
  }
  void TearDown() override {
    if (server) server->stop();
    for (const char* name : {"RESTIC_REPOSITORY", "RESTIC_PASSWORD", "RESTIC_CACHE_DIR"}) unsetenv(name);
  }

  FleetConfig config(const std::string& host) {
    FleetConfig c;
    c.host = host;
    c.staging = tmp.path / ("staging-" + host);
    c.timeout = std::chrono::seconds(300);
    c.lock_wait = std::chrono::seconds(300);
    return c;
  }

  // One night of `count` PCs at once, each with two nodes of `bytes`, and with `retention` the
  // shop's retention (keep the last `keep`) started among them. The PCs' and the retention's
  // exit statuses, and their output.
  struct Night {
    std::vector<int> status;
    int retention = -1;
    std::string output;
  };
  Night night(int count, const std::string& name, const std::string& time, bool retention, int keep = 0) {
    std::vector<std::unique_ptr<Child>> pcs;
    std::unique_ptr<Child> forget;
    for (int i = 0; i < count; ++i) {
      const std::string host = pc(i);
      pcs.push_back(std::make_unique<Child>(
          std::vector<std::string>{KESTREL_FLEET_PC, "backup", host, config(host).staging.string(), "2", "16384",
                                   host + name, time},
          tmp.path / "logs" / (host + "-" + name + ".log"),
          std::vector<std::string>{"RESTIC_CACHE_DIR=" + (tmp.path / ("cache-" + host)).string()}));
      if (retention && i == count / 4)
        forget = std::make_unique<Child>(std::vector<std::string>{KESTREL_FLEET_PC, "retention", std::to_string(keep)},
                                         tmp.path / "logs" / ("retention-" + name + ".log"));
    }
    Night result;
    for (auto& p : pcs) {
      result.status.push_back(p->wait(std::chrono::seconds(400)));
      result.output += p->output();
    }
    if (forget) {
      result.retention = forget->wait(std::chrono::seconds(400));
      result.output += forget->output();
    }
    return result;
  }
  static std::string pc(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "pc%02d", i);
    return name;
  }
};

TEST_F(Shop, TwentyPcsStoreAtOnceWhileTheRetentionRunsAndNoSetIsLost) {
  // restic 0.14 reads every lock in the repository after it has written its own; a lock removed
  // between the listing and the reading would cost the reader about 45 s of its own retries, so
  // such a run is stopped and started again, and the lock it had written removed.
  constexpr int kPcs = 20;
  const Night first = night(kPcs, "n1", "2026-11-01 02:30:00", false);
  ASSERT_EQ(first.status, std::vector<int>(kPcs, 0)) << first.output;
  // The second night with the retention (the last set of each node) started among the PCs.
  const Night second = night(kPcs, "n2", "2026-11-02 02:30:00", true, 1);
  EXPECT_EQ(second.status, std::vector<int>(kPcs, 0)) << second.output;
  EXPECT_EQ(second.retention, 0) << second.output;
  int waits = 0;
  for (size_t at = second.output.find("trying again"); at != std::string::npos; at = second.output.find("trying again", at + 1))
    ++waits;
  RecordProperty("lock_waits", waits);
  int restarts = 0;
  for (size_t at = first.output.find("vanished while restic read it"); at != std::string::npos;
       at = first.output.find("vanished while restic read it", at + 1))
    ++restarts;
  RecordProperty("vanished_lock_restarts_first_night", restarts);
  // No run left a lock behind: neither a stopped one nor one that ended.
  const ResticResult locks = ResticRunner().run({"list", "locks", "--no-lock"});
  ASSERT_TRUE(locks.ok()) << locks.failure_text();
  EXPECT_EQ(locks.out, "") << second.output;

  std::string error;
  auto list = ResticRepo(config("reader")).Snapshots(-1, "", &error);
  ASSERT_TRUE(list) << error;
  // Every PC's and node's second night is there. The first night of a node is gone when that
  // node's second night was stored before the retention ran, and there otherwise.
  std::map<std::string, std::set<std::string>> nights;  // host/node -> dates
  for (const Snapshot& s : *list)
    nights[s.host + "/" + std::to_string(s.node.node)].insert(local_time_text(s.time));
  ASSERT_EQ(nights.size(), size_t(kPcs * 2));
  int forgotten = 0;
  for (const auto& [key, dates] : nights) {
    SCOPED_TRACE(key);
    EXPECT_EQ(dates.count("2026-11-02 02:30"), 1u);
    EXPECT_EQ(dates.size(), 1u + dates.count("2026-11-01 02:30"));
    forgotten += dates.count("2026-11-01 02:30") ? 0 : 1;
  }
  EXPECT_NE(second.output.find("retention: " + std::to_string(forgotten) + " snapshots forgotten"), std::string::npos)
      << second.output;
  // Nothing a stored snapshot needs was pruned away under the backups.
  ResticResult check = ResticRunner("restic", std::chrono::seconds(300)).run({"check", "--read-data"});
  EXPECT_TRUE(check.ok()) << check.failure_text() << check.out;
  // A set restores byte for byte (the staging folder keeps the last one).
  for (int i : {0, kPcs - 1}) {
    auto mine = ResticRepo(config(pc(i))).Snapshots(1, pc(i), &error);
    ASSERT_TRUE(mine && !mine->empty()) << error;
    moxel::test::TempFolder target{"kestrel-fleet-target"};
    auto folder = ResticRepo(config(pc(i))).Restore(mine->back(), target.path, &error);
    ASSERT_TRUE(folder) << error;
    EXPECT_EQ(file_text(*folder / "SRAM1_0A.MAN"), file_text(staging_folder(config(pc(i)), 1) / "SRAM1_0A.MAN"));
  }

  // A retention on its own afterwards leaves exactly the second night of every node.
  Child again({KESTREL_FLEET_PC, "retention", "1"}, tmp.path / "logs" / "retention-again.log");
  ASSERT_EQ(again.wait(std::chrono::seconds(300)), 0) << again.output();
  auto left = ResticRepo(config("reader")).Snapshots(-1, "", &error);
  ASSERT_TRUE(left) << error;
  const std::vector<NodeStatus> rows = fleet_status(*left);
  ASSERT_EQ(rows.size(), size_t(kPcs * 2));
  EXPECT_EQ(left->size(), size_t(kPcs * 2));
  for (const NodeStatus& r : rows) EXPECT_EQ(local_time_text(r.time), "2026-11-02 02:30") << r.host;
}

TEST_F(Shop, TheServerStoppedInARunKeepsTheSetsAndTheNextRunsSendThem) {
  const FleetConfig c = config("mill-07");
  const std::vector<NodeInfo> nodes = {{0, "Mill", "MAIN", 0}, {1, "Lathe", "MAIN", 0}};
  std::map<int, std::string> sram;
  bool stop_before_node1 = false;
  const NodeBackup backup = [&](const NodeInfo& node, const fs::path& folder) {
    if (node.node == 1 && stop_before_node1) server->stop();
    std::ofstream(folder / "SRAM1_0A.MAN", std::ios::binary | std::ios::trunc) << sram.at(node.node);
    return true;
  };
  std::string error;
  auto stored = [&] {
    std::vector<std::string> seen;
    auto list = ResticRepo(c).Snapshots(-1, "mill-07", &error);
    EXPECT_TRUE(list) << error;
    if (list)
      for (const Snapshot& s : *list) seen.push_back(local_time_text(s.time) + " node " + std::to_string(s.node.node));
    std::sort(seen.begin(), seen.end());
    return seen;
  };

  // Night 1: the server goes away after node 0 was stored.
  char* log_text = nullptr;
  size_t log_size = 0;
  std::FILE* log = open_memstream(&log_text, &log_size);
  sram = {{0, "n1 node 0"}, {1, "n1 node 1"}};
  stop_before_node1 = true;
  EXPECT_EQ(BackupNodes(ResticRepo(c), nodes, backup, log, "2026-11-01 02:30:00"), 1);
  std::fflush(log);
  std::string text(log_text, log_size);
  EXPECT_NE(text.find("node 0: stored as snapshot"), std::string::npos) << text;
  EXPECT_NE(text.find("node 1: restic backup failed: restic ended with status 1: Fatal: unable to open config file"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("node 1: the local backup stays in " + staging_folder(c, 1).string() + " and is sent by the next run"),
            std::string::npos)
      << text;
  EXPECT_EQ(file_text(staging_folder(c, 1) / "SRAM1_0A.MAN"), "n1 node 1");
  EXPECT_FALSE(fs::exists(unsent_marker(c, 0)));
  EXPECT_TRUE(fs::exists(unsent_marker(c, 1)));

  // Night 2: still away. Node 1's night-1 set is reported again, then gives way to night 2's.
  stop_before_node1 = false;
  sram = {{0, "n2 node 0"}, {1, "n2 node 1"}};
  const size_t night2_at = log_size;
  EXPECT_EQ(BackupNodes(ResticRepo(c), nodes, backup, log, "2026-11-02 02:30:00"), 1);
  std::fflush(log);
  text = std::string(log_text + night2_at, log_size - night2_at);
  EXPECT_NE(text.find("node 1: the set of 2026-11-01 02:30:00 is still not stored: restic backup failed"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("node 1: the set in " + staging_folder(c, 1).string() + " that was never stored gives way to tonight's"),
            std::string::npos)
      << text;
  EXPECT_TRUE(fs::exists(unsent_marker(c, 0)));
  EXPECT_TRUE(fs::exists(unsent_marker(c, 1)));

  // Night 3: the server is back; no node is in its console tonight, both night-2 sets go now.
  const std::string restarted = server->start();
  ASSERT_EQ(restarted, "");
  const size_t night3_at = log_size;
  EXPECT_EQ(BackupNodes(ResticRepo(c), {}, backup, log, "2026-11-03 02:30:00"), 0);
  std::fflush(log);
  text = std::string(log_text + night3_at, log_size - night3_at);
  EXPECT_NE(text.find("node 0: the set of 2026-11-02 02:30:00 that was not stored then is stored as snapshot"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("node 1: the set of 2026-11-02 02:30:00 that was not stored then is stored as snapshot"),
            std::string::npos)
      << text;
  EXPECT_FALSE(fs::exists(unsent_marker(c, 0)));
  EXPECT_FALSE(fs::exists(unsent_marker(c, 1)));
  const std::vector<std::string> expected = {"2026-11-01 02:30 node 0", "2026-11-02 02:30 node 0",
                                             "2026-11-02 02:30 node 1"};
  EXPECT_EQ(stored(), expected);

  // Night 4: nothing left over, nothing sent twice.
  const size_t night4_at = log_size;
  sram = {{0, "n4 node 0"}, {1, "n4 node 1"}};
  EXPECT_EQ(BackupNodes(ResticRepo(c), nodes, backup, log, "2026-11-04 02:30:00"), 0);
  std::fflush(log);
  text = std::string(log_text + night4_at, log_size - night4_at);
  EXPECT_EQ(text.find("not stored then"), std::string::npos) << text;
  EXPECT_EQ(stored().size(), 5u);
  std::fclose(log);
  std::free(log_text);
}

// The shop's server as shipped: the PCs through an append-only endpoint, each with its own login;
// the retention on the repository's folder itself. A PC's login stores and reads, but cannot
// forget, prune or delete; the retention can.
TEST_F(Shop, APcsLoginStoresButCannotDeleteAndTheRetentionOnTheFolderCan) {
  // The PCs' logins in Apache's format, as `htpasswd` writes them (MD5 here, bcrypt in the docs).
  const fs::path users = tmp.path / "pcs.htpasswd";
  std::FILE* hash = ::popen("openssl passwd -apr1 mill-secret", "r");
  ASSERT_NE(hash, nullptr);
  char line[256] = {};
  const bool read = std::fgets(line, sizeof line, hash) != nullptr;
  ASSERT_EQ(::pclose(hash), 0) << "openssl passwd failed (apt-get install openssl)";
  ASSERT_TRUE(read);
  std::ofstream(users) << "mill-07:" << line;
  RestServer pcs(tmp.path / "served", tmp.path / "logs", {"--append-only", "--htpasswd", users.string()}, "pcs");
  ASSERT_EQ(pcs.start(), "");
  const std::string folder = (tmp.path / "served").string();

  FleetConfig c = config("mill-07");
  c.keep_within.clear();
  c.keep_last = 1;
  c.keep_daily = c.keep_weekly = c.keep_monthly = 0;
  c.lock_wait = std::chrono::seconds(0);
  const std::vector<NodeInfo> nodes = {{0, "Mill", "MAIN", 0}};
  std::string night;
  const NodeBackup backup = [&](const NodeInfo&, const fs::path& dir) {
    std::ofstream(dir / "SRAM1_0A.MAN", std::ios::binary | std::ios::trunc) << std::string(50000, night[0]) << night;
    return true;
  };
  setenv("RESTIC_REPOSITORY", pcs.url("mill-07:mill-secret").c_str(), 1);
  char* log_text = nullptr;
  size_t log_size = 0;
  std::FILE* log = open_memstream(&log_text, &log_size);
  for (const char* n : {"1", "2", "3"}) {
    night = n;
    ASSERT_EQ(BackupNodes(ResticRepo(c), nodes, backup, log, std::string("2026-11-0") + n + " 02:30:00"), 0)
        << (std::fflush(log), std::string(log_text, log_size));
  }
  std::string error;
  const auto count = [&](const std::string& repository) {
    setenv("RESTIC_REPOSITORY", repository.c_str(), 1);
    auto list = ResticRepo(c).Snapshots(-1, "", &error);
    EXPECT_TRUE(list) << error;
    return list ? list->size() : size_t(0);
  };
  ASSERT_EQ(count(pcs.url("mill-07:mill-secret")), 3u);

  // The PC's retention: refused, and said so; every snapshot stays, no lock is left.
  ResticRepo pc_repo(c);
  pc_repo.set_log(log);
  const size_t pc_retention_at = (std::fflush(log), log_size);
  EXPECT_EQ(RunRetention(pc_repo, log), 1);
  std::fflush(log);
  const std::string pc_text(log_text + pc_retention_at, log_size - pc_retention_at);
  EXPECT_NE(pc_text.find("retention: restic forget failed: the repository refused to delete (403 Forbidden)"),
            std::string::npos)
      << pc_text;
  EXPECT_EQ(count(folder), 3u);
  // The refused run's own lock went with it: locks are the one thing the endpoint lets a PC delete.
  EXPECT_EQ(ResticRunner().run({"list", "locks", "--no-lock"}).out, "");

  // The folder's retention forgets; the PC's prune of what is now unused is refused; the folder's
  // prune does it, and the repository is whole.
  setenv("RESTIC_REPOSITORY", folder.c_str(), 1);
  RetentionResult forgotten;
  ASSERT_TRUE(ResticRepo(c).Forget(&forgotten, &error)) << error;
  EXPECT_EQ(forgotten.removed, 2u);
  setenv("RESTIC_REPOSITORY", pcs.url("mill-07:mill-secret").c_str(), 1);
  EXPECT_FALSE(ResticRepo(c).Prune(&error));
  EXPECT_NE(error.find("403 Forbidden"), std::string::npos) << error;
  setenv("RESTIC_REPOSITORY", folder.c_str(), 1);
  EXPECT_TRUE(ResticRepo(c).Prune(&error)) << error;
  ResticResult check = ResticRunner("restic", std::chrono::seconds(300)).run({"check", "--read-data"});
  EXPECT_TRUE(check.ok()) << check.failure_text();

  // A wrong password, and a login the server does not know, are refused.
  for (const std::string& login : {"mill-07:wrong", "lathe-02:mill-secret"}) {
    setenv("RESTIC_REPOSITORY", pcs.url(login).c_str(), 1);
    EXPECT_FALSE(ResticRepo(c).Snapshots(-1, "", &error)) << login;
    EXPECT_NE(error.find("refused this login (401 Unauthorized)"), std::string::npos) << error;
  }
  pcs.stop();
  std::fclose(log);
  std::free(log_text);
}

}  // namespace
