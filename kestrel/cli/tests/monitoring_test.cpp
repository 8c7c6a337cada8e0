// The backups watched end to end by real monitoring: kestrel-cli's metrics file read by Debian's
// prometheus-node-exporter (its textfile collector, through the link packaging's tmpfiles.d makes)
// and scraped by Debian's prometheus on loopback with the shipped alert rules. The backup alert
// fires for a node whose set could not be stored, and resolves after a good backup. Skipped where
// the packages are missing.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "testsupport/background_process.h"
#include "testsupport/test_daemon.h"
#include "testsupport/wait.h"

namespace {

namespace fs = std::filesystem;
using moxel::test::ProgramResult;

// The program's path on PATH; empty when it is not there.
std::string on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return (fs::path(dir) / name).string();
  return {};
}

// A loopback port nobody listens on now (the kernel's choice for a socket bound to port 0).
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

constexpr const char* kConfig =
    "[Parameters]\nIoPortAddress0=0x300\nCncType0=1\nNodeName0=Mill\n"
    "[Host]\nBoard0=sim\nSocketMode=0600\n";

TEST(Monitoring, TheBackupAlertFiresForANodeWhoseStoreFailedAndResolvesAfterAGoodBackup) {
  const std::string prometheus = on_path("prometheus"), exporter = on_path("prometheus-node-exporter"),
                    promtool = on_path("promtool");
  if (prometheus.empty() || exporter.empty() || promtool.empty())
    GTEST_SKIP() << "skipped: Debian's prometheus and prometheus-node-exporter are not installed "
                    "(apt-get install prometheus prometheus-node-exporter)";
  moxel::test::Daemon daemon{"kestrel-monitoring"};
  daemon.configure(kConfig);
  ASSERT_TRUE(daemon.start()) << daemon.error() << daemon.log();
  const fs::path root = daemon.root();
  std::ofstream(root / "etc" / "fleet-backup.conf")
      << "[Restic]\nHost=mill-07\nStaging=" << (root / "staging").string() << "\nTimeOut=240\nLockWait=0\n";
  std::vector<std::string> env = daemon.environment();
  env.push_back("RESTIC_PASSWORD=shop secret");
  env.push_back("RESTIC_CACHE_DIR=" + (root / "cache").string());
  env.push_back("RESTIC_REPOSITORY=" + (root / "repo").string());
  const ProgramResult init = moxel::test::run_program({"/bin/sh", "-c", "exec restic init"}, moxel::test::Stderr::merged, env);
  ASSERT_EQ(init.status, 0) << init.out;
  // The metrics folder, and node_exporter's folder with the link to the file, as tmpfiles.d makes them.
  fs::create_directories(root / "metrics");
  fs::create_directories(root / "textfile");
  const fs::path metrics = root / "metrics" / "kestrel-backup-restic.prom";
  fs::create_symlink(metrics, root / "textfile" / "kestrel-backup-restic.prom");
  const auto backup = [&](const std::string& repository) {
    std::vector<std::string> e = env;
    e.push_back("RESTIC_REPOSITORY=" + repository);
    return moxel::test::run_program({"/bin/sh", "-c", "exec \"$0\" \"$@\" </dev/null", KESTREL_CLI, "--all", "--yes",
                                     "--metrics-file", metrics.string(), "backup", "--restic"},
                                    moxel::test::Stderr::merged, e, std::chrono::seconds(240));
  };

  // Tonight the repository cannot be reached: the set stays local, the run fails.
  ProgramResult r = backup((root / "gone").string());
  ASSERT_EQ(r.status, 1) << r.out;

  const int exporter_port = free_port(), prometheus_port = free_port();
  ASSERT_GT(exporter_port, 0);
  ASSERT_GT(prometheus_port, 0);
  std::ofstream(root / "prometheus.yml")
      << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
      << "rule_files:\n  - " << KESTREL_ALERT_RULES << "\n"
      << "scrape_configs:\n  - job_name: node\n    static_configs:\n      - targets: ['127.0.0.1:" << exporter_port
      << "']\n";
  moxel::test::BackgroundProcess node_exporter(
      {exporter, "--web.listen-address=127.0.0.1:" + std::to_string(exporter_port), "--collector.disable-defaults",
       "--collector.textfile", "--collector.textfile.directory=" + (root / "textfile").string()},
      {}, root, "node-exporter");
  moxel::test::BackgroundProcess server(
      {prometheus, "--config.file=" + (root / "prometheus.yml").string(),
       "--storage.tsdb.path=" + (root / "tsdb").string(),
       "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port)},
      {}, root, "prometheus");
  ASSERT_TRUE(node_exporter.started() && server.started());
  const std::string url = "http://127.0.0.1:" + std::to_string(prometheus_port);
  const auto query = [&](const std::string& expr) {
    const ProgramResult q = moxel::test::run_program({promtool, "query", "instant", url, expr},
                                                     moxel::test::Stderr::merged, {}, std::chrono::seconds(30));
    return std::to_string(q.status) + ": " + q.out;
  };
  const std::string alert = R"(ALERTS{alertname="CncSramBackupTooOld",alertstate="firing",node="0",board="MAIN"})";
  const auto firing = moxel::test::wait_for([&] { return query(alert); },
                                            [](const std::string& out) { return out.rfind("0: ALERTS{", 0) == 0; },
                                            std::chrono::seconds(180));
  ASSERT_TRUE(firing) << firing.seen << "\nmetrics file:\n" << file_text(metrics) << "\nprometheus:\n"
                      << file_text(root / "prometheus.err") << "\nnode_exporter:\n" << file_text(root / "node-exporter.err");
  EXPECT_NE(query("kestrel_backup_last_result{node=\"0\",board=\"MAIN\"}").find("=> 1 @"), std::string::npos);

  // The repository is back: a good backup, and the alert resolves.
  r = backup((root / "repo").string());
  ASSERT_EQ(r.status, 0) << r.out;
  const auto resolved = moxel::test::wait_for(
      [&] { return query(alert) + query("kestrel_backup_last_result{node=\"0\",board=\"MAIN\"}"); },
      [](const std::string& out) { return out.find("ALERTS{") == std::string::npos && out.find("=> 0 @") != std::string::npos; },
      std::chrono::seconds(180));
  EXPECT_TRUE(resolved) << resolved.seen << "\nmetrics file:\n" << file_text(metrics);
  EXPECT_EQ(server.stop(SIGTERM, std::chrono::seconds(60)), 0) << file_text(root / "prometheus.err");
  node_exporter.stop(SIGTERM, std::chrono::seconds(30));
}

}  // namespace
