#pragma once
// The shop's shared restic repository as this PC uses it: each node's backup set stored as one
// snapshot tagged with the host, node, node name and board; the snapshots listed and picked; one
// restored into a folder; the retention applied to every PC's node snapshots. A run that finds the
// repository locked by another (a retention's prune holds it alone) tries again after a growing
// pause, for at most [Restic] LockWait seconds.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestrel/fleet/fleet_config.h"
#include "kestrel/fleet/restic_runner.h"

namespace kestrel::fleet {

// The node a set belongs to, as its tags record it.
struct NodeInfo {
  int node = 0;
  std::string name;        // the node name of lorand.conf
  std::string board;       // the board's name
  uint32_t sram_size = 0;  // bytes; 0 when unknown
  // A parameter snapshot of the running CNC (tag params=1, board "params"), not an SRAM set.
  bool params = false;
};

struct Snapshot {
  std::string id, short_id, host;
  std::string path;  // the folder that was backed up
  int64_t time = 0;  // seconds since the epoch
  NodeInfo node{-1, {}, {}, 0, false};
  uint64_t size = 0;  // bytes of the set's files
  bool verified = false;  // the set was compared with the SRAM before it was stored
};

// How far a restic backup is, as its JSON status lines tell while it works: bytes read of the
// bytes found so far (the total grows while restic still walks the folder). `ended` on the last
// report of a run, whatever its result; a stored set's last report has done == total.
struct ResticProgress {
  uint64_t done = 0, total = 0;
  bool ended = false;
};
using ProgressWatch = std::function<void(const ResticProgress&)>;

// The bytes done and total of one line of restic's JSON output when it is a status line
// ({"message_type":"status","bytes_done":...,"total_bytes":...}); nullopt for any other line.
std::optional<ResticProgress> parse_status_line(const std::string& line);

// What a retention run did: snapshots kept and forgotten over all groups.
struct RetentionResult {
  size_t groups = 0, kept = 0, removed = 0;
};

// True when restic failed only because another run holds a lock on the repository.
bool is_lock_conflict(const ResticResult& result);
// True when restic failed because a file it read did not match its name's hash ("invalid data
// returned"): with a server that writes files in place (rclone serve restic 1.60 on a local
// folder), a snapshot or index another PC is storing at that moment reads short.
bool is_torn_read(const ResticResult& result);
// True for restic's line that it reads again a lock file that is gone ("Load(<lock/...>, 0, 0)
// returned error, retrying after ...: <lock/...> does not exist"): another run ended between
// restic's listing of the locks and its reading of them.
bool is_vanished_lock_retry(const std::string& line);
// True for restic's line that it tries again to remove a lock file that is gone ("Remove(<lock/...>)
// returned error, retrying after ...: <lock/...> does not exist"): another `restic unlock`
// removed the same stale lock first.
bool is_vanished_lock_removal(const std::string& line);

// What a failed run's restic words say of its cause, for the operator ("the repository's disk is
// full"); empty when they name none of the causes known here.
std::string failure_cause(const ResticResult& result);

// The folder of a repository named by RESTIC_REPOSITORY's value when it is a local folder ("/srv/x",
// "local:/srv/x"); nullopt for a server ("rest:...", "sftp:...") or no value.
std::optional<std::filesystem::path> local_repository(const char* value);

// "YYYY-MM-DD HH:MM" in local time.
std::string local_time_text(int64_t time);
// restic's time stamps ("2026-12-10T14:24:32.374849131Z", "...+01:00"); nullopt when malformed.
std::optional<int64_t> parse_restic_time(const std::string& text);
// The snapshots of `restic snapshots --json` that carry a node tag, oldest first; nullopt with
// *error when the text is no such list.
std::optional<std::vector<Snapshot>> parse_snapshots(const std::string& json, std::string* error);
// The snapshot `from` names among `list` (oldest first): "latest"; a snapshot ID or a prefix of
// one that no other shares; or a local date "YYYY-MM-DD", the last snapshot of that day. nullptr
// with *error otherwise.
const Snapshot* select_snapshot(const std::vector<Snapshot>& list, const std::string& from, std::string* error);

class ResticRepo {
 public:
  explicit ResticRepo(FleetConfig config)
      : config_(std::move(config)), runner_(config_.program, config_.timeout) {}

  const FleetConfig& config() const { return config_; }

  // Lines about waiting for a locked repository go to `log` (none when null).
  void set_log(std::FILE* log) { log_ = log; }
  std::FILE* log() const { return log_; }

  // Each Backup reports its progress to `watch` as restic tells it (none when empty).
  void set_progress(ProgressWatch watch) { progress_ = std::move(watch); }
  const ProgressWatch& progress() const { return progress_; }

  // A run stopped at a vanished lock file (see run) may leave its lock behind, and `restic
  // unlock` removes it. By default that unlock follows each stop at once. With `defer`, a stopped
  // run that takes only the shared lock (backup, snapshots, restore) leaves the unlock to
  // release(): one unlock after a night's backups instead of one restic start (a key derivation)
  // per stop in the middle of them. A stale shared lock hinders no other backup, only a retention
  // run, which waits for it within LockWait. forget and prune, whose stale lock would stop every
  // other run, are always followed by their unlock at once.
  void set_defer_unlock(bool defer) { defer_unlock_ = defer; }
  // The unlock owed by runs stopped since the last release (none when no run was stopped).
  void release() const;
  bool unlock_owed() const { return unlock_owed_; }

  // restic unlock: removes the locks restic holds stale (of a process gone from this host, or
  // not refreshed for 30 minutes), and no others: what a run killed in its middle left.
  void unlock() const;

  // Stores `folder` as a snapshot of `node` taken by this host (restic's shared lock only).
  // `time` ("YYYY-MM-DD HH:MM:SS", local) dates it other than now; `verified` tags it verified=1.
  // The snapshot's short ID in *id.
  bool Backup(const NodeInfo& node, const std::filesystem::path& folder, std::string* id, std::string* error,
              const std::string& time = {}, bool verified = false) const;
  // Applies the retention to the node snapshots of every host, each host's node folder a group
  // of its own; snapshots without a node tag are left alone. Nothing to do (all keep values 0) is
  // success with an empty result. The data no snapshot uses any more stays until Prune.
  bool Forget(RetentionResult* result, std::string* error) const;
  // Removes the data that no snapshot uses any more.
  bool Prune(std::string* error) const;
  // Checks the repository's structure and reads `share` of its data ("10%", "1/7"), checking
  // every blob of it.
  bool Check(const std::string& share, std::string* error) const;
  // The bytes the repository's files take (restic stats --mode raw-data).
  std::optional<uint64_t> RawSize(std::string* error) const;
  // What a listing takes: the SRAM sets, the parameter snapshots, or both.
  enum class Content { sram, params, all };
  // The node snapshots of `host` (every host when empty), of `node` only when it is 0 or more.
  std::optional<std::vector<Snapshot>> Snapshots(int node, const std::string& host, std::string* error,
                                                 Content content = Content::sram) const;
  // Restores `snapshot` under `target` and gives the folder there that holds its set.
  std::optional<std::filesystem::path> Restore(const Snapshot& snapshot, const std::filesystem::path& target,
                                               std::string* error) const;

 private:
  // Runs restic; a lock conflict is tried again until LockWait has passed; a run that meets a
  // vanished lock file is started again at once.
  bool run(const std::vector<std::string>& args, ResticResult* result, std::string* error,
           const ResticRunner::OutLine& out_line = {}) const;

  FleetConfig config_;
  ResticRunner runner_;
  std::FILE* log_ = nullptr;
  ProgressWatch progress_;
  bool defer_unlock_ = false;
  mutable bool unlock_owed_ = false;
};

}  // namespace kestrel::fleet
