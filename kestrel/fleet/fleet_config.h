#pragma once
// The [Restic] section of $MOXEL_SYSCONFDIR/fleet-backup.conf: how this PC stores its nodes' backup
// sets in the shop's shared restic repository. The repository and its password are not here: they
// come from restic's own environment (see docs/fleet-backups.md).
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::fleet {

struct FleetConfig {
  std::string program = "restic";  // Program
  std::string host;                // Host: the name this PC's snapshots carry; default its host name
  // Staging: each node's set is backed up into <Staging>/node<n> before restic stores it; the
  // folder keeps the last set, the local first copy.
  std::filesystem::path staging = "/var/lib/moxel/fleet-backup";
  std::chrono::seconds timeout{3600};  // TimeOut: seconds one restic run may take
  // KeepWithin, KeepLast, KeepDaily, KeepWeekly, KeepMonthly: the retention of `restic forget` for
  // each node of this PC; KeepWithin (a restic duration, "2d") keeps every snapshot of that span
  // besides the others, so a backup never forgets the one taken just before it on the same day;
  // an empty KeepWithin and all counts 0: nothing is forgotten.
  std::string keep_within = "2d";
  unsigned keep_last = 0, keep_daily = 7, keep_weekly = 4, keep_monthly = 12;
  // LockWait: seconds a run keeps trying while another run holds the repository's lock (a
  // retention run's prune), with a growing pause between tries; then it fails.
  std::chrono::seconds lock_wait{1800};
  // [Inventory] HOST=NODES: the PCs the shop expects in the repository and the nodes of each
  // ("0,1,2"); `fleet status` lists every one of them, a missing one included.
  std::map<std::string, std::vector<int>> inventory;
  // CheckShare: the share of the repository's data `fleet check` reads and verifies per run
  // (restic check --read-data-subset), e.g. "10%" or "1/7".
  std::string check_share = "10%";
};

// The nodes of an inventory line ("0,1,2" or "0 1 2"), sorted; nullopt when a word is no node
// number 0 to 7, or there is none.
std::optional<std::vector<int>> parse_inventory_nodes(const std::string& text);

std::filesystem::path fleet_config_file();
// Reads the file (missing values take the defaults above).
FleetConfig load_fleet_config(const std::filesystem::path& file = fleet_config_file());

}  // namespace kestrel::fleet
