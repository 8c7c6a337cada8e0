/*
 * Backs up the SRAM sets of CNC nodes into a restic repository, keeps and checks that repository,
 * reports each node's last backup, and restores a node from a chosen snapshot. BackupNodes first
 * sends the sets earlier runs left behind, each tracked by a JSON ".unsent" marker beside the
 * node's staging folder. It then runs the injected backup for each node, writes a marker, stores
 * the folder and removes the marker once restic succeeds. fleet_status folds a snapshot list into
 * one row per board and adds rows for inventory nodes that have none; the printers, JSON and
 * metrics writers render those rows. RestoreNode unpacks a snapshot into a scratch folder that
 * lives until it returns, then hands it to the injected restore.
 */
#include "kestrel/fleet/fleet.h"

#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>


#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <system_error>
#include <tuple>

#include "platform/atomic_file.h"
#include "platform/json.h"
#include "platform/metrics_text.h"

namespace kestrel::fleet {
namespace {

namespace json = moxel::json;

namespace fs = std::filesystem;

// Sizes from 1 MiB up print in MB with one decimal; smaller ones print in KB rounded up. For
// example, 1572864 bytes gives "1.5 MB", 1500 bytes gives (1500+1023)/1024 = 2, so "2 KB", and 0
// gives "0 KB".
std::string size_text(uint64_t bytes) {
  char text[32];
  if (bytes >= (uint64_t(1) << 20))
    std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / double(1 << 20));
  else
    std::snprintf(text, sizeof text, "%llu KB", static_cast<unsigned long long>((bytes + 1023) / 1024));
  return text;
}

// The boards whose sets' manifests ("MANIFEST.<extension>") lie in `folder`: by board number,
// the board's name and SRAM size. Files that are no manifest are passed over.
std::map<int, std::pair<std::string, uint64_t>> manifest_boards(const fs::path& folder) {
  std::map<int, std::pair<std::string, uint64_t>> boards;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A failed file_size returns the all-ones value, which exceeds the 32 KiB limit, so an
    // unreadable size also skips the file. The next increment overwrites `ec`, so one bad entry
    // does not end the walk.
    if (!name.starts_with("MANIFEST.") || !it->is_regular_file(ec) || it->file_size(ec) > 0x8000) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Text that does not parse becomes an empty Json, which has neither field and is skipped on
    // the next line.
    const json::Json m = json::parse(text).value_or(json::Json());
    if (!json::field(m, "board") || !json::field(m, "sram_size")) continue;
    // A later manifest with the same board number replaces an earlier one. The map keeps the
    // boards in ascending number order for printing.
    boards[int(json::integer(m, "board"))] = {json::text(m, "board_name"), uint64_t(json::integer(m, "sram_size"))};
  }
  return boards;
}

// A fresh folder in the temporary folder, removed with its contents at the end.
struct ScratchFolder {
  fs::path path;
  std::string error;
  ScratchFolder() {
    std::error_code ec;
    // If the temporary folder cannot be found, the path is empty and the template becomes relative
    // to the working folder. mkdtemp replaces the X's inside `name` in place, so `name` holds the
    // made path afterwards.
    std::string name = (fs::temp_directory_path(ec) / "kestrel-restore-XXXXXX").string();
    if (::mkdtemp(name.data()))
      path = name;
    else
      error = "cannot make a temporary folder " + name;
  }
  ~ScratchFolder() {
    std::error_code ec;
    // This runs only when mkdtemp succeeded. Removal errors are swallowed in `ec`, since a
    // destructor has nowhere to report them.
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

}  // namespace

fs::path staging_folder(const FleetConfig& config, int node) {
  // With node 3, this gives <Staging>/node3.
  return config.staging / ("node" + std::to_string(node));
}

fs::path unsent_marker(const FleetConfig& config, int node) {
  // This is a sibling of the node's folder, not inside it, so the set's own files never include
  // the marker. With node 3, it gives <Staging>/node3.unsent.
  return config.staging / ("node" + std::to_string(node) + ".unsent");
}

namespace {

// Now as restic's --time takes it: "YYYY-MM-DD HH:MM:SS", local.
std::string restic_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's `tm` instead of shared static storage. The result is always 19
  // characters, which is the length read_marker demands of a stored time.
  localtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// What the marker of a set not yet stored records: the node, when the set was taken, verified.
struct UnsentSet {
  std::string host;  // the PC name it is to be stored under
  NodeInfo node;
  // This is the time the set was taken, in restic_now's form. It is passed to restic so that a set
  // sent late keeps its original date.
  std::string time;
  bool verified = false;
};

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // A file that cannot be opened yields empty text, which then fails to parse.
  return text.str();
}

bool write_marker(const fs::path& file, const UnsentSet& set, std::string* error) {
  // The node number is written as well, although the file name already implies it, so that
  // read_marker can reject a marker that does not belong to that node.
  const json::Json o{{"host", set.host}, {"node", set.node.node}, {"name", set.node.name}, {"board", set.node.board},
                     {"sram", set.node.sram_size}, {"time", set.time}, {"verified", set.verified}};
  return write_file_atomically(file, json::dump(o, -1) + "\n", error);
}

std::optional<UnsentSet> read_marker(const fs::path& file, int node) {
  const json::Json o = json::parse(file_text(file)).value_or(json::Json());
  UnsentSet set;
  set.host = json::text(o, "host");
  set.node.node = node;
  set.node.name = json::text(o, "name");
  set.node.board = json::text(o, "board");
  const int64_t sram = json::integer(o, "sram", -1);
  set.time = json::text(o, "time");
  set.verified = json::flag(o, "verified");
  // The -1 defaults make a missing "node" or "sram" field fail. The upper bound lets the size fit
  // the uint32_t it is narrowed to. A marker copied from node 1 to node2.unsent fails the node
  // check.
  if (set.host.empty() || json::integer(o, "node", -1) != node || set.time.size() != 19 || sram < 0 || sram > 0xFFFFFFFFll) return std::nullopt;
  set.node.sram_size = uint32_t(sram);
  return set;
}

// This is declared ahead so that BackupNodes, outside the anonymous namespace, can call it before
// its definition.
int BackupNodesWith(const ResticRepo& repo, const std::vector<NodeInfo>& nodes, const NodeBackup& backup,
                    std::FILE* log, const std::string& time, bool verified, std::vector<int>* stored);

void remove_marker(const fs::path& file, int node, std::FILE* log) {
  std::error_code ec;
  fs::remove(file, ec);
  // A marker that cannot be removed stays, so the next run sends that staging folder once more as
  // a leftover set.
  if (ec) std::fprintf(log, "node %d: cannot remove %s: %s\n", node, file.c_str(), ec.message().c_str());
}

}  // namespace

int BackupNodes(const ResticRepo& shop, const std::vector<NodeInfo>& nodes, const NodeBackup& backup,
                std::FILE* log, const std::string& time, bool verified, std::vector<int>* stored) {
  // The stale locks of runs stopped at a vanished lock file are removed by one `restic unlock`
  // after the last node instead of one after each stop: a restic start less for each, in the
  // minutes when many PCs share the repository.
  ResticRepo repo = shop;
  // The copy carries the deferred unlock, so the caller's repository object keeps its own setting.
  repo.set_defer_unlock(true);
  const int status = BackupNodesWith(repo, nodes, backup, log, time, verified, stored);
  // This runs after all nodes whatever their outcome, since the status is only returned
  // afterwards.
  repo.release();
  return status;
}

namespace {

int BackupNodesWith(const ResticRepo& repo, const std::vector<NodeInfo>& nodes, const NodeBackup& backup,
                    std::FILE* log, const std::string& time, bool verified, std::vector<int>* stored) {
  bool all_ok = true;
  // Every staging path comes from this config, even when a leftover set is stored under another
  // host.
  const FleetConfig& config = repo.config();
  // Before the first store: the stale locks of this host (a run killed in its middle on an
  // earlier night) go, or they would stop the shop's retention until somebody removed them.
  bool unlocked = false;
  const auto before_store = [&] {
    // The unlock runs at most once, and only when something is about to be stored. A run in which
    // every backup fails never unlocks.
    if (!unlocked) repo.unlock();
    unlocked = true;
  };
  // The sets earlier runs took but could not store go first, each dated when it was taken.
  for (int n = 0; n <= 7; ++n) {
    const fs::path marker = unsent_marker(config, n), folder = staging_folder(config, n);
    std::error_code ec;
    if (!fs::exists(marker, ec)) continue;
    const auto set = read_marker(marker, n);
    // The marker is left in place, so this line repeats on each run until a backup of that node in
    // the loop below removes it.
    if (!set || !fs::is_directory(folder, ec)) {
      std::fprintf(log, "node %d: %s; the set there cannot be sent\n", n,
                   set ? (folder.string() + " is missing").c_str() : (marker.string() + " is unreadable").c_str());
      all_ok = false;
      continue;
    }
    // Under the name it was taken for, even if this run stores under another (--host).
    FleetConfig taken_for = config;
    taken_for.host = set->host;
    ResticRepo owner(taken_for);
    // The second repository object shares the log and progress of the first, so its output appears
    // in the same stream.
    owner.set_log(repo.log());
    owner.set_progress(repo.progress());
    std::string id, error;
    before_store();
    if (owner.Backup(set->node, folder, &id, &error, set->time, set->verified)) {
      std::fprintf(log, "node %d: the set of %s that was not stored then is stored as snapshot %s\n", n,
                   set->time.c_str(), id.c_str());
      remove_marker(marker, n, log);
    } else {
      std::fprintf(log, "node %d: the set of %s is still not stored: %s\n", n, set->time.c_str(), error.c_str());
      all_ok = false;
    }
  }
  for (const NodeInfo& node : nodes) {
    const fs::path folder = staging_folder(config, node.node), marker = unsent_marker(config, node.node);
    std::error_code ec;
    // A marker here exists only when the leftover pass above could not store this node's set.
    if (fs::exists(marker, ec)) {
      // Tonight's backup overwrites the folder: the marker would describe a set that is gone.
      std::fprintf(log, "node %d: the set in %s that was never stored gives way to tonight's\n", node.node,
                   folder.c_str());
      remove_marker(marker, node.node, log);
    }
    fs::create_directories(folder, ec);
    // A node's SRAM set is the machine's data: the staging folder and the node's folder are
    // closed to other users (0700), whatever an older version or the umask left.
    if (!ec) fs::permissions(repo.config().staging, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (!ec) fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) {
      std::fprintf(log, "node %d: cannot make %s: %s\n", node.node, folder.c_str(), ec.message().c_str());
      all_ok = false;
      continue;
    }
    // On failure no marker is written, so whatever the folder holds is never sent.
    if (!backup(node, folder)) {
      std::fprintf(log, "node %d: the backup failed; nothing stored in the repository\n", node.node);
      all_ok = false;
      continue;
    }
    // Until restic has stored it, the marker says the set is still to be sent.
    const UnsentSet set{config.host, node, time.empty() ? restic_now() : time, verified};
    std::string id, error;
    if (!write_marker(marker, set, &error))
      std::fprintf(log, "node %d: %s; a failed store will not be caught up\n", node.node, error.c_str());
    before_store();
    if (repo.Backup(node, folder, &id, &error, set.time, verified)) {
      std::fprintf(log, "node %d: stored as snapshot %s\n", node.node, id.c_str());
      remove_marker(marker, node.node, log);
      // Only this run's sets are reported here; the leftover sets stored above are not added.
      if (stored) stored->push_back(node.node);
    } else {
      std::fprintf(log, "node %d: %s\nnode %d: the local backup stays in %s and is sent by the next run\n", node.node,
                   error.c_str(), node.node, folder.c_str());
      all_ok = false;
    }
  }
  return all_ok ? 0 : 1;
}

}  // namespace

int RunRetention(const ResticRepo& repo, std::FILE* log) {
  RetentionResult result;
  std::string error;
  // The stale locks of this host first: a retention killed in its middle leaves an exclusive lock
  // that would stop every PC's backup.
  repo.unlock();
  // Forget fills `result` with the counts logged below. On failure nothing is pruned.
  if (!repo.Forget(&result, &error)) {
    std::fprintf(log, "retention: %s\n", error.c_str());
    return 1;
  }
  // No groups and nothing kept, with every count-based Keep at 0, counts as "nothing to do". Prune
  // is skipped and the status is 0.
  if (result.groups == 0 && result.kept == 0) {
    const FleetConfig& c = repo.config();
    if (c.keep_last == 0 && c.keep_daily == 0 && c.keep_weekly == 0 && c.keep_monthly == 0) {
      std::fprintf(log, "retention: every Keep value is 0; nothing is forgotten\n");
      return 0;
    }
  }
  std::fprintf(log, "retention: %zu snapshots forgotten, %zu kept in %zu groups\n", result.removed, result.kept,
               result.groups);
  // The flush puts the forget summary in the log before the prune, which can run for a long time.
  std::fflush(log);
  if (!repo.Prune(&error)) {
    std::fprintf(log, "retention: %s\n", error.c_str());
    return 1;
  }
  std::fprintf(log, "retention: unused data pruned\n");
  return 0;
}

int RunCheck(const ResticRepo& repo, const std::optional<fs::path>& folder, std::FILE* log, CheckReport* report) {
  *report = {};
  std::string error;
  const std::string& share = repo.config().check_share;
  // Only this result decides the status. A failing size or free-space read is logged and does not
  // change it.
  report->ok = repo.Check(share, &error);
  if (report->ok)
    std::fprintf(log, "check: the repository is whole; %s of its data read and verified\n", share.c_str());
  else
    std::fprintf(log, "check FAILED: %s\n", error.c_str());
  // The optional is assigned and tested in one step. When RawSize fails, `size` stays empty and
  // `error` holds the reason.
  if ((report->size = repo.RawSize(&error)))
    std::fprintf(log, "check: the repository takes %s\n", size_text(*report->size).c_str());
  else
    std::fprintf(log, "check: %s\n", error.c_str());
  if (folder) {
    struct statvfs fs_stat {};
    if (::statvfs(folder->c_str(), &fs_stat) == 0) {
      // f_bavail counts blocks available to unprivileged users, so `free` can be less than the raw
      // free space. For example, 1000 blocks of 4096 bytes is 4096000 bytes, printed as "3.9 MB".
      report->disk_free = uint64_t(fs_stat.f_bavail) * fs_stat.f_frsize;
      report->disk_size = uint64_t(fs_stat.f_blocks) * fs_stat.f_frsize;
      std::fprintf(log, "check: %s free of %s on the repository's disk%s\n", size_text(*report->disk_free).c_str(),
                   size_text(*report->disk_size).c_str(),
                   *report->disk_free == 0 ? ": the repository's disk is full" : "");
    } else {
      std::fprintf(log, "check: cannot read the free space of %s: %s\n", folder->c_str(), std::strerror(errno));
    }
  }
  std::fflush(log);
  return report->ok ? 0 : 1;
}

std::string check_metrics(const CheckReport& report, int64_t now, const std::string& previous) {
  double last_good = 0;
  for (const moxel::metrics::Sample& s : moxel::metrics::parse_samples(previous))
    if (s.name == "kestrel_fleet_check_success_time_seconds") last_good = s.value;
  // A failed check keeps the earlier success time, so an alert can measure how long the repository
  // has gone unchecked.
  if (report.ok) last_good = double(now);
  moxel::metrics::TextWriter w;
  const auto one = [&w](const char* name, const char* help, double value) {
    w.family(name, help);
    w.sample(name, {}, value);
  };
  one("kestrel_fleet_check_time_seconds", "When the repository was last checked.", double(now));
  one("kestrel_fleet_check_result", "Exit status of the last check: 0 whole, 1 failed.", report.ok ? 0 : 1);
  one("kestrel_fleet_check_success_time_seconds", "When a check last found the repository whole; 0: never.", last_good);
  if (report.size) one("kestrel_fleet_repository_size_bytes", "Bytes of the repository's files.", double(*report.size));
  // The disk pair is written only when both values were read, which happens only for a local
  // folder.
  if (report.disk_free && report.disk_size) {
    one("kestrel_fleet_repository_disk_free_bytes", "Free bytes on the repository's disk.", double(*report.disk_free));
    one("kestrel_fleet_repository_disk_size_bytes", "Bytes of the repository's disk.", double(*report.disk_size));
  }
  return w.text();
}

std::vector<NodeStatus> fleet_status(const std::vector<Snapshot>& list, const Inventory& inventory) {
  std::map<std::tuple<std::string, int, std::string>, NodeStatus> newest;
  for (const Snapshot& s : list) {
    // The key includes the board, so a node with two boards gets two rows.
    NodeStatus& row = newest[{s.host, s.node.node, s.node.board}];
    // A fresh entry has an empty snapshot and is always filled. An existing entry is replaced when
    // this snapshot is at least as new, so on equal times the later one in the list wins.
    if (!row.snapshot.empty() && row.time > s.time) continue;
    row = {s.host, s.node, s.short_id, s.time, s.size, s.verified};
  }
  std::vector<NodeStatus> rows;
  for (auto& [key, row] : newest) {
    const auto pc = inventory.find(row.host);
    // A row is expected only when its host is in the inventory and the inventory lists its node.
    row.expected = pc != inventory.end() && std::count(pc->second.begin(), pc->second.end(), row.node.node);
    rows.push_back(row);
  }
  for (const auto& [pc_host, nodes] : inventory)
    for (int node : nodes) {
      const std::string& host = pc_host;  // a structured binding cannot be captured before C++20's clang 16
      const bool stored = std::any_of(rows.begin(), rows.end(), [&](const NodeStatus& r) {
        // Any board row of that host and node with a snapshot counts as stored.
        return r.host == host && r.node.node == node && !r.missing();
      });
      // This is a missing row: the node number with an empty name and board, size 0, no snapshot,
      // time 0, and expected true.
      if (!stored) rows.push_back({host, {node, {}, {}, 0}, {}, 0, 0, false, true});
    }
  // Missing rows (time 0) sort first. A stable sort keeps ties in map order (host, node, board),
  // with missing rows after the stored ones.
  std::stable_sort(rows.begin(), rows.end(), [](const NodeStatus& a, const NodeStatus& b) { return a.time < b.time; });
  return rows;
}

namespace {

std::string age_text(int64_t seconds) {
  // A time in the future, from a clock ahead of `now`, shows as 0 rather than as a negative age.
  if (seconds < 0) seconds = 0;
  char text[32];
  // For example, 90061 s gives "1 d 1 h" and 3700 s gives "1 h 1 min".
  if (seconds >= 86400)
    std::snprintf(text, sizeof text, "%" PRId64 " d %" PRId64 " h", seconds / 86400, seconds % 86400 / 3600);
  else
    std::snprintf(text, sizeof text, "%" PRId64 " h %" PRId64 " min", seconds / 3600, seconds % 3600 / 60);
  return text;
}

}  // namespace

void PrintStatus(const std::vector<NodeStatus>& rows, int64_t now, std::FILE* out) {
  std::fprintf(out, "%-16s  %4s  %-19s  %-8s  %-16s  %-12s  %-8s  %s\n", "Host", "Node", "Name", "Board", "Last backup",
               "Age", "Size", "Verified");
  for (const NodeStatus& r : rows)
    std::fprintf(out, "%-16s  %4d  %-19s  %-8s  %-16s  %-12s  %-8s  %s\n", r.host.c_str(), r.node.node,
                 r.node.name.c_str(), r.node.board.c_str(), r.missing() ? "MISSING: none" : local_time_text(r.time).c_str(),
                 r.missing() ? "-" : age_text(now - r.time).c_str(), r.missing() ? "-" : size_text(r.size).c_str(),
                 r.missing() ? "-" : r.verified ? "yes" : "no");
}

std::string status_json(const std::vector<NodeStatus>& rows, int64_t now) {
  json::Json array = json::Json::array();
  for (const NodeStatus& r : rows)
    array.push_back({{"host", r.host}, {"node", r.node.node}, {"name", r.node.name}, {"board", r.node.board},
                     {"snapshot", r.snapshot}, {"time", int64_t(r.time)}, {"age_seconds", int64_t(now - r.time)},
                     {"size", r.size}, {"verified", r.verified}, {"expected", r.expected},
                     {"missing", r.missing()}});
  return json::dump(array, 4) + "\n";
}

std::string status_metrics(const std::vector<NodeStatus>& rows, int64_t now, bool ok) {
  moxel::metrics::TextWriter w;
  w.family("kestrel_fleet_status_ok", "1 when the fleet status could read the repository.");
  w.sample("kestrel_fleet_status_ok", {}, ok ? 1 : 0);
  w.family("kestrel_fleet_status_time_seconds", "When the fleet status was taken.");
  w.sample("kestrel_fleet_status_time_seconds", {}, double(now));
  // With an unreadable repository, no per-node metric is written. An empty family would hide the
  // failure behind old-looking values.
  if (!ok) return w.text();
  struct Metric {
    const char* name;
    const char* help;
    std::function<double(const NodeStatus&)> value;
  };
  const Metric metrics[] = {
      {"kestrel_fleet_last_backup_time_seconds", "When the last backup of the node's board was taken; 0: never.",
       [](const NodeStatus& r) { return double(r.time); }},
      {"kestrel_fleet_last_backup_age_seconds", "Age of the last backup of the node's board.",
       [now](const NodeStatus& r) { return double(now - r.time); }},
      {"kestrel_fleet_last_backup_size_bytes", "Bytes of the last backup set of the node's board.",
       [](const NodeStatus& r) { return double(r.size); }},
      {"kestrel_fleet_last_backup_verified", "1 when the last backup was compared with the SRAM.",
       [](const NodeStatus& r) { return r.verified ? 1.0 : 0.0; }},
  };
  for (const Metric& m : metrics) {
    w.family(m.name, m.help);
    for (const NodeStatus& r : rows)
      w.sample(m.name, {{"host", r.host}, {"node", std::to_string(r.node.node)}, {"nodename", r.node.name},
                        {"board", r.node.board}}, m.value(r));
  }
  // Per node of the inventory: 1 while it has no snapshot at all.
  w.family("kestrel_fleet_node_missing", "1 when a node the inventory expects has no backup in the repository.");
  std::map<std::pair<std::string, int>, bool> expected;
  for (const NodeStatus& r : rows)
    if (r.expected) expected[{r.host, r.node.node}] = expected[{r.host, r.node.node}] || !r.missing();
  for (const auto& [key, present] : expected)
    w.sample("kestrel_fleet_node_missing", {{"host", key.first}, {"node", std::to_string(key.second)}}, present ? 0 : 1);
  return w.text();
}

bool write_file_atomically(const fs::path& file, const std::string& text, std::string* error) {
  moxel::ReplaceError failure;
  if (moxel::replace_file(file, text, &failure)) return true;
  *error = "cannot write " + failure.text();
  return false;
}

void PrintHistory(const std::vector<Snapshot>& list, std::FILE* out) {
  std::fprintf(out, "%-8s  %-16s  %-16s  %4s  %-19s  %-8s  %s\n", "ID", "Date", "Host", "Node", "Name", "Board", "Size");
  // Rows are printed in the order the list gives; nothing is sorted here.
  for (const Snapshot& s : list)
    std::fprintf(out, "%-8s  %-16s  %-16s  %4d  %-19s  %-8s  %s\n", s.short_id.c_str(), local_time_text(s.time).c_str(),
                 s.host.c_str(), s.node.node, s.node.name.c_str(), s.node.board.c_str(), size_text(s.size).c_str());
}

int RestoreNode(const ResticRepo& repo, int node, const std::string& host, const std::string& from,
                const NodeRestore& restore, std::FILE* out) {
  std::string error;
  auto list = repo.Snapshots(node, host, &error);
  if (!list) {
    // Errors go to stderr, while `out` holds only the summary that the question refers to.
    std::fprintf(stderr, "kestrel-cli: %s\n", error.c_str());
    return 1;
  }
  const Snapshot* chosen = select_snapshot(*list, from, &error);
  if (!chosen) {
    std::fprintf(stderr, "kestrel-cli: node %d%s%s: %s\n", node, host.empty() ? "" : " of host ", host.c_str(),
                 error.c_str());
    return 1;
  }
  // The scratch folder outlives the `restore` call below and is removed when this function
  // returns, whichever path it takes.
  ScratchFolder scratch;
  if (scratch.path.empty()) {
    std::fprintf(stderr, "kestrel-cli: %s\n", scratch.error.c_str());
    return 1;
  }
  auto folder = repo.Restore(*chosen, scratch.path, &error);
  if (!folder) {
    std::fprintf(stderr, "kestrel-cli: %s\n", error.c_str());
    return 1;
  }
  const NodeInfo& n = chosen->node;
  std::fprintf(out, "Node %d (%s) will be overwritten:\n", node, n.name.c_str());
  // Every board whose set the snapshot holds, as its manifest names it; a snapshot of sets from
  // before manifests names only its first board, in its tags.
  const auto boards = manifest_boards(*folder);
  // With no manifests, the tags' first board is shown. A size of 0 prints as "size unknown"
  // instead of "0 KB".
  if (boards.empty())
    std::fprintf(out, "  board %s, SRAM %s\n", n.board.c_str(),
                 n.sram_size ? size_text(n.sram_size).c_str() : "size unknown");
  for (const auto& [number, board] : boards)
    std::fprintf(out, "  board %s, SRAM %s\n", board.first.c_str(), size_text(board.second).c_str());
  std::fprintf(out, "  from snapshot %s of %s, taken on host %s\n", chosen->short_id.c_str(),
               local_time_text(chosen->time).c_str(), chosen->host.c_str());
  // The files the restore sequence reads, as they came out of the snapshot.
  std::vector<std::pair<std::string, uint64_t>> files;
  std::error_code ec;
  // A failing entry stops the walk at the next check, so the list may be shorter without any
  // message.
  for (fs::recursive_directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) files.emplace_back(it->path().lexically_relative(*folder).string(), it->file_size(ec));
  // Sorting by relative path makes the listing the same on each run, whatever order the file
  // system returns.
  std::sort(files.begin(), files.end());
  for (const auto& [name, bytes] : files) std::fprintf(out, "  %s (%s)\n", name.c_str(), size_text(bytes).c_str());
  std::fflush(out);
  const std::string question = "Restore the SRAM of node " + std::to_string(node) + " from snapshot " +
                               chosen->short_id + " OK?";
  // The status comes straight from the injected restore.
  return restore(*chosen, *folder, question);
}

}  // namespace kestrel::fleet
