#pragma once
// The fleet operations of kestrel-cli over the shared repository: back nodes up into their staging
// folders and store each set; list a node's snapshots; restore a node from one of them. The work on
// the CNC itself (the normal backup and restore sequences) comes in as function objects, so this
// layer knows nothing of the link.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestrel/fleet/restic_repo.h"
#include "platform/prompter.h"

namespace kestrel::fleet {

// Writes the node's backup set into `folder` (which exists); false when the backup failed (it has
// said why).
using NodeBackup = std::function<bool(const NodeInfo& node, const std::filesystem::path& folder)>;
// Restores the node from the sets in `folder` (every board's), the snapshot telling whose they
// are: checks every set, then asks `question` (Yes/No, No preset), then writes. Its exit status
// (0 done, 1 nothing written, 3 a board partly restored).
using NodeRestore = std::function<int(const Snapshot& snapshot, const std::filesystem::path& folder,
                                      const std::string& question)>;

// <Staging>/node<n>.
std::filesystem::path staging_folder(const FleetConfig& config, int node);

// <Staging>/node<n>.unsent: present while the set in the node's staging folder is not stored yet.
std::filesystem::path unsent_marker(const FleetConfig& config, int node);

// First the sets that earlier runs could not store (an unsent marker beside the staging folder):
// each stored now, dated when it was taken. Then for each node: the normal backup into its staging
// folder, then `restic backup` of that folder, tagged verified=1 with `verified`. A node whose
// backup failed stores nothing; a restic failure leaves the staging folder as it is (it stays the
// local copy) with its marker, so the next run sends it. No retention: that runs from one place
// for the whole shop (RunRetention). Before the first store, `restic unlock` removes the stale
// locks of this host (a run killed on an earlier night). A restic run stopped at a vanished lock
// file leaves its stale lock to one `restic unlock` after the last node (set_defer_unlock). Progress
// and errors, one line each, on `log`. 0 when every node and every set left over was stored; 1
// otherwise. The nodes whose set of this run was stored are added to *stored when given.
int BackupNodes(const ResticRepo& repo, const std::vector<NodeInfo>& nodes, const NodeBackup& backup,
                std::FILE* log, const std::string& time = {}, bool verified = false,
                std::vector<int>* stored = nullptr);

// The retention of the whole repository: this host's stale locks removed, then forget by the
// configured policy (every host's node snapshots, each node folder a group), then prune. A repository locked by backups is tried again
// (LockWait). One line each on `log`; 0 done, 1 failed.
int RunRetention(const ResticRepo& repo, std::FILE* log);

// What a check of the repository found.
struct CheckReport {
  bool ok = false;
  std::optional<uint64_t> size;  // bytes of the repository's files
  // A repository in a local folder: the free and total bytes of its file system.
  std::optional<uint64_t> disk_free, disk_size;
};
// The repository's health: restic check reading the configured CheckShare of the data, then its
// size and, for a local folder (`folder`), its disk's space. One line each on `log`; 0 the check
// passed, 1 it failed (or could not run).
int RunCheck(const ResticRepo& repo, const std::optional<std::filesystem::path>& folder, std::FILE* log,
             CheckReport* report);
// The check in the text format of node_exporter's textfile collector, at `now`; `previous` is the
// text the file held, whose last good check time is kept when this one failed.
std::string check_metrics(const CheckReport& report, int64_t now, const std::string& previous);

// The last backup of one board of one node of one PC.
struct NodeStatus {
  std::string host;
  NodeInfo node;
  std::string snapshot;  // short ID
  int64_t time = 0;      // 0: never stored (missing)
  uint64_t size = 0;
  bool verified = false;
  bool expected = false;  // in the inventory
  bool missing() const { return snapshot.empty(); }
};
using Inventory = std::map<std::string, std::vector<int>>;
// The newest snapshot of every (host, node, board) in `list`, and a row without a snapshot (time
// 0) for every node of `inventory` that has none; oldest first (the missing ones first), then by
// host and node.
std::vector<NodeStatus> fleet_status(const std::vector<Snapshot>& list, const Inventory& inventory = {});
// The status as a table: host, node, name, board, date, age, size, verified; `now` in seconds.
void PrintStatus(const std::vector<NodeStatus>& rows, int64_t now, std::FILE* out);
// The status as a JSON array, one object per row.
std::string status_json(const std::vector<NodeStatus>& rows, int64_t now);
// The status in the text format of node_exporter's textfile collector. `ok` false: the repository
// could not be read (only kestrel_fleet_status_ok 0 and the time are written then).
std::string status_metrics(const std::vector<NodeStatus>& rows, int64_t now, bool ok);
// Writes `text` to `file` through a temporary file renamed over it, so that a reader never sees
// half of it. false with *error.
bool write_file_atomically(const std::filesystem::path& file, const std::string& text, std::string* error);

// The snapshots as a table: ID, local date, host, node, node name, board, size.
void PrintHistory(const std::vector<Snapshot>& list, std::FILE* out);

// Picks the snapshot of `node` from `host` that `from` names (see select_snapshot), restores it into
// a temporary folder, shows what will be overwritten (every board whose set's manifest the
// snapshot holds, and the files) and then runs `restore` on the folder, which checks, asks and
// writes; the temporary folder is removed at the end. `restore`'s status; 1 when it did not run.
int RestoreNode(const ResticRepo& repo, int node, const std::string& host, const std::string& from,
                const NodeRestore& restore, std::FILE* out);

}  // namespace kestrel::fleet
