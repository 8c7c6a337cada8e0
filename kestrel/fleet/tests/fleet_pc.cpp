// One simulated shop PC for the tests and benchmarks of many PCs sharing one repository: its nodes'
// sets (pseudo-random bytes, the same for the same seed) written into its own staging folder and
// stored through the fleet layer, or the shop's retention run. restic finds the repository, its
// password and its cache in the environment.
//
//   kestrel_fleet_pc backup HOST STAGING NODES BYTES SEED [TIME]
//   kestrel_fleet_pc retention KEEP_LAST
// Exit status: that of BackupNodes or RunRetention (0 done, 1 failed); 2 bad usage.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "kestrel/fleet/fleet.h"

using namespace kestrel::fleet;

namespace {

int usage() {
  std::fputs("usage: kestrel_fleet_pc backup HOST STAGING NODES BYTES SEED [TIME]\n"
             "       kestrel_fleet_pc retention KEEP_LAST\n",
             stderr);
  return 2;
}

FleetConfig shop_config() {
  FleetConfig config;
  config.timeout = std::chrono::seconds(600);
  config.lock_wait = std::chrono::seconds(600);
  config.keep_last = config.keep_daily = config.keep_weekly = config.keep_monthly = 0;
  config.keep_within.clear();  // the retention keeps exactly the last KEEP_LAST
  return config;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "retention") {
    FleetConfig config = shop_config();
    config.host = "retention";
    config.keep_last = unsigned(std::strtoul(argv[2], nullptr, 10));
    ResticRepo repo(config);
    repo.set_log(stdout);
    return RunRetention(repo, stdout);
  }
  if ((argc != 7 && argc != 8) || std::string(argv[1]) != "backup") return usage();
  FleetConfig config = shop_config();
  config.host = argv[2];
  config.staging = argv[3];
  const int nodes = std::atoi(argv[4]);
  const size_t bytes = std::strtoul(argv[5], nullptr, 10);
  const std::string seed = argv[6];
  const std::string time = argc == 8 ? argv[7] : "";
  if (nodes < 1 || nodes > 8) return usage();
  std::vector<NodeInfo> list;
  for (int n = 0; n < nodes; ++n) list.push_back({n, "node " + std::to_string(n), "MAIN", uint32_t(bytes)});
  ResticRepo repo(config);
  repo.set_log(stdout);
  const NodeBackup backup = [&](const NodeInfo& node, const std::filesystem::path& folder) {
    std::seed_seq seq(seed.begin(), seed.end());
    std::mt19937_64 random(seq);
    random.discard(node.node * 1000);
    std::string data(bytes, '\0');
    for (size_t i = 0; i < bytes; i += 8) {
      const uint64_t v = random();
      for (size_t b = 0; b < 8 && i + b < bytes; ++b) data[i + b] = char(v >> (8 * b));
    }
    std::ofstream out(folder / "SRAM1_0A.MAN", std::ios::binary | std::ios::trunc);
    out << data;
    return bool(out.flush());
  };
  return BackupNodes(repo, list, backup, stdout, time);
}
