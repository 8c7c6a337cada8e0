// kestrel-cli params: snapshots of a running CNC's parameters, kept in a PC folder (--folder DIR)
// or in the shop's restic repository (--restic), compared with each other or the live CNC,
// followed over the nights, and chosen values put back.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <regex>

#include "featly/featly_core.h"
#include "kestrel/cli/backup.h"
#include "kestrel/cli/cli.h"
#include "kestrel/fleet/fleet.h"
#include "kestrel/params/params.h"
#include "kestrel/params/store.h"
#include "kestrel/params/vantor_source.h"
#include "platform/config_store.h"
#include "platform/metrics_text.h"
#include "platform/named_lock.h"
#include "platform/regular_file.h"

namespace kestrel::cli {
namespace {

using namespace kestrel::params;
namespace fs = std::filesystem;
using fleet::ResticRepo;

// Held in the staging folder while parameter snapshots are staged for the repository.
constexpr const char* kParamsStagingLock = "fleet-params";

// --- where the stored snapshots are ---

// One stored snapshot of a node: every path taken at one time (a dated folder, a restic snapshot).
struct Night {
  std::string label;  // what names it on the command line: the date, or the restic short ID
  std::string date;   // the local date it was taken (YYYY-MM-DD)
  int64_t time = 0;   // for the restic snapshots; 0 in a folder (the files' headers tell)
  std::string id;     // the restic ID; empty in a folder
  std::string path;   // the folder restic stored
};

// Interface shared by the folder and restic stores. A command calls List for the node first, then
// passes one of the returned Nights back to Load, so a Night only makes sense to the store that
// listed it. Save is used only by the snapshot command, and the same store object serves every
// node of --all.
class Store {
 public:
  virtual ~Store() = default;
  // The node's stored snapshots, oldest first; nullopt after a line on stderr.
  virtual std::optional<std::vector<Night>> List(int node) = 0;
  // Every path of one night; nullopt after a line on stderr (a damaged file is refused by name).
  virtual std::optional<std::vector<Snapshot>> Load(int node, const Night& night) = 0;
  // Stores the node's snapshots as one night; false after a line on stderr.
  virtual bool Save(const std::vector<Snapshot>& paths) = 0;
  // Where, for the lines on stdout.
  virtual std::string Where() const = 0;
};

// Reads up to one snapshot file per path, for paths 1 to 5, in path order. For example, a folder
// holding only the files of paths 1 and 3 gives two snapshots. One unreadable file fails the whole
// night rather than giving a partial one.
std::optional<std::vector<Snapshot>> read_folder(const fs::path& folder) {
  std::vector<Snapshot> out;
  for (int path = 1; path <= 5; ++path) {
    const fs::path file = folder / snapshot_file_name(path);
    std::error_code ec;
    // A file whose status cannot be read is skipped just like a missing one, because the error
    // code leaves exists() false.
    if (!fs::exists(fs::symlink_status(file, ec))) continue;
    std::string error;
    auto s = read_snapshot_file(file, &error);
    if (!s) {
      errorf("%s\n", error.c_str());
      return std::nullopt;
    }
    out.push_back(std::move(*s));
  }
  if (out.empty()) {
    errorf("%s holds no parameter snapshot\n", folder.c_str());
    return std::nullopt;
  }
  return out;
}

// Dated folders under base_, one node folder per date, in the same layout and with the same
// retention as the dated SRAM sets.
class FolderStore : public Store {
 public:
  FolderStore(fs::path base, int keep) : base_(std::move(base)), keep_(keep) {}
  std::optional<std::vector<Night>> List(int node) override {
    std::string error;
    const auto files = list_stored(base_, node, &error);
    if (!files) {
      errorf("%s\n", error.c_str());
      return std::nullopt;
    }
    std::vector<Night> nights;
    // Only adjacent files with the same date are merged, so one night per date depends on
    // list_stored returning a date's files together. label and date are both the date, because a
    // folder night has no ID.
    for (const StoredFile& f : *files)
      if (nights.empty() || nights.back().date != f.date) nights.push_back({f.date, f.date, 0, {}, {}});
    return nights;
  }
  std::optional<std::vector<Snapshot>> Load(int node, const Night& night) override {
    // Only the night's date is used: a folder store keeps at most one night per node and date.
    return read_folder(node_folder(base_, night.date, node));
  }
  bool Save(const std::vector<Snapshot>& paths) override {
    // The folder name is taken once, so every path of this run lands in the same dated folder.
    const std::string date = dated_folder_name();
    for (const Snapshot& s : paths) {
      std::string error;
      if (!store_snapshot(base_, date, s, &error)) {
        // Paths stored before the failing one stay on disk, and no retention runs.
        errorf("cannot store the snapshot: %s\n", error.c_str());
        return false;
      }
    }
    // The same retention as the dated SRAM sets: the `keep` newest good nights of the node.
    return keep_ <= 0 || paths.empty() ||
           prune_dated_folders(base_.string(), "node" + std::to_string(paths.front().node), keep_, date, holds_snapshot);
  }
  std::string Where() const override { return base_.string(); }

 private:
  fs::path base_;
  // Number of nights kept per node; 0 or less turns retention off.
  int keep_;
};

// A fresh folder, removed with its contents at the end.
struct Scratch {
  fs::path path;
  Scratch() {
    std::error_code ec;
    std::string name = (fs::temp_directory_path(ec) / "kestrel-params-XXXXXX").string();
    if (::mkdtemp(name.data())) path = name;
  }
  ~Scratch() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// Snapshots in the fleet repository, filtered by node, by the configured host and by parameter
// content. stored_id_ remembers the snapshot made by the last Save, so that Where can name it.
class ResticStore : public Store {
 public:
  explicit ResticStore(fleet::FleetConfig config) : repo_(std::move(config)) {}
  std::optional<std::vector<Night>> List(int node) override {
    std::string error;
    const auto list = repo_.Snapshots(node, repo_.config().host, &error, ResticRepo::Content::params);
    if (!list) {
      errorf("%s\n", error.c_str());
      return std::nullopt;
    }
    std::vector<Night> nights;
    for (const fleet::Snapshot& s : *list)
      nights.push_back({s.short_id, fleet::local_time_text(s.time).substr(0, 10), s.time, s.id, s.path});
    return nights;
  }
  // The Night's fields are copied back into a fleet::Snapshot, because Restore needs the ID, the
  // path and the node. The restored files are parsed into memory before the Scratch destructor
  // deletes the folder.
  std::optional<std::vector<Snapshot>> Load(int node, const Night& night) override {
    Scratch scratch;
    if (scratch.path.empty()) {
      errorf("cannot make a temporary folder\n");
      return std::nullopt;
    }
    fleet::Snapshot s;
    s.id = night.id;
    s.short_id = night.label;
    s.path = night.path;
    s.node.node = node;
    std::string error;
    const auto folder = repo_.Restore(s, scratch.path, &error);
    if (!folder) {
      errorf("%s\n", error.c_str());
      return std::nullopt;
    }
    return read_folder(*folder);
  }
  bool Save(const std::vector<Snapshot>& paths) override {
    // Nothing to store counts as success and makes no repository snapshot.
    if (paths.empty()) return true;
    const fleet::FleetConfig& config = repo_.config();
    const int node = paths.front().node;
    // A fixed folder per node, so that the retention keeps each node's parameter snapshots as a
    // group of their own.
    const fs::path folder = config.staging / ("params-node" + std::to_string(node));
    std::error_code ec;
    fs::create_directories(config.staging, ec);
    // Only one process at a time stages parameter snapshots in this staging folder. Another run
    // holding the lock makes this Save fail at once instead of waiting. The lock lasts until Save
    // returns, which covers the restic backup.
    moxel::NamedLock lock(kParamsStagingLock, config.staging, 0600);
    if (!lock.try_lock()) {
      errorf("another parameter snapshot is being stored from %s\n", config.staging.c_str());
      return false;
    }
    // The node's folder is emptied first, so that files of an earlier run, such as a path this CNC
    // no longer has, are not backed up with tonight's. Only an error from create_directories is
    // reported, since that call sets ec again.
    fs::remove_all(folder, ec);
    fs::create_directories(folder, ec);
    if (ec) {
      errorf("cannot make %s: %s\n", folder.c_str(), ec.message().c_str());
      return false;
    }
    for (const Snapshot& s : paths) {
      const std::string text = format_snapshot(s);
      if (!write_file((folder / snapshot_file_name(s.path)).string(), reinterpret_cast<const uint8_t*>(text.data()),
                      text.size()))
        return false;
    }
    std::string id, error;
    const fleet::NodeInfo info{node, paths.front().name, "params", 0, true};
    if (!repo_.Backup(info, folder, &id, &error)) {
      errorf("%s\n", error.c_str());
      return false;
    }
    // Kept only after a successful backup; Where then names the snapshot in the line that
    // snapshot_node prints.
    stored_id_ = id;
    return true;
  }
  std::string Where() const override {
    return stored_id_.empty() ? "the restic repository" : "the restic repository (snapshot " + stored_id_ + ")";
  }

 private:
  ResticRepo repo_;
  std::string stored_id_;
};

// --restic, or --folder DIR (the main options' folder): where the snapshots are kept.
std::unique_ptr<Store> open_store(const Context& ctx, bool restic, int keep) {
  if (restic && !ctx.folder.empty()) throw UsageError("params takes --folder DIR or --restic, not both");
  if (restic) return std::make_unique<ResticStore>(fleet::load_fleet_config());
  if (ctx.folder.empty()) throw UsageError("params needs --folder DIR or --restic: where the snapshots are kept");
  return std::make_unique<FolderStore>(ctx.folder, keep);
}

// The night `name` names among `nights` (oldest first): "latest", a date YYYY-MM-DD (the last of
// that day), or a restic ID or a prefix of one that no other shares.
const Night* pick_night(const std::vector<Night>& nights, const std::string& name) {
  const Night* found = nullptr;
  if (nights.empty()) {
    errorf("no parameter snapshot is stored for this node\n");
    return nullptr;
  }
  if (name == "latest") return &nights.back();
  static const std::regex date(R"(\d{4}-\d{2}-\d{2})");
  const bool is_date = std::regex_match(name, date);
  for (auto it = nights.rbegin(); it != nights.rend(); ++it) {
    // compare with a zero-length name gives 0, so an empty name is a prefix of every ID and
    // matches when the node has only one restic night.
    if (is_date ? it->date != name : (it->id.empty() || it->id.compare(0, name.size(), name) != 0)) continue;
    if (is_date) return &*it;
    if (found) {
      errorf("more than one snapshot starts with %s\n", name.c_str());
      return nullptr;
    }
    found = &*it;
  }
  if (!found) errorf("no parameter snapshot %s of this node (latest, a date YYYY-MM-DD%s)\n", name.c_str(),
                     nights.back().id.empty() ? "" : " or a snapshot ID");
  return found;
}

// --- the live CNC ---

// The node's parameters through the CNC access library, once its system runs. nullptr after a line
// on stderr; *status then says why: kExitSkipped for a node in its boot console (its parameter
// service does not run), kExitUsage for a node that is not present, else kExitFailed.
std::unique_ptr<VantorSource> open_live(Context& ctx, int node, int* status) {
  cnbus::CCnbusClient client;
  if (!client.IsAvailable()) {
    errorf("lorandd does not answer (is it running?)\n");
    *status = kExitUsage;
    return nullptr;
  }
  if (!client.SelectNode(node)) {
    errorf("node %d is not present\n", node);
    *status = kExitUsage;
    return nullptr;
  }
  CCncItf itf(client);
  // A minimal context for the console check only: no folder, no board, and the node counted as
  // given.
  Context node_ctx{node, client, itf, ctx.prompter, ctx.out, {}, -1, false, true, {}, {}, false, false};
  if (console_problem(node_ctx).empty()) {
    std::fprintf(ctx.out, "node %d: skipped: it waits in its boot console, its system does not run\n", node);
    *status = kExitSkipped;
    return nullptr;
  }
  // Loaded once; every node of --all is told the same reason.
  static std::string load_error;
  // Static: the library is loaded at most once per process, and load_error keeps the first
  // failure's text for later calls.
  static const std::optional<ParamCalls> calls = load_param_calls(featly::kVantorLibrary, &load_error);
  if (!calls) {
    errorf("%s\n", featly::missing_library_text(load_error).c_str());
    *status = kExitFailed;
    return nullptr;
  }
  try {
    return std::make_unique<VantorSource>(*calls, node);
  } catch (const ParamError& e) {
    errorf("%s\n", e.what());
    *status = kExitFailed;
    return nullptr;
  }
}

// Every path of the live CNC.
std::vector<Snapshot> take_all(VantorSource& source, int node) {
  // Shared header: every path of one take gets the same node, name, CNC type and time, which
  // snapshot_node later reads from the first snapshot.
  Snapshot header;
  header.node = node;
  header.name = source.name();
  header.cnc_type = source.cnc_type();
  header.time = int64_t(std::time(nullptr));
  std::vector<Snapshot> out;
  // A parameter common to every path is recorded once, with the first path.
  for (int path : source.Paths()) out.push_back(take_snapshot(source, path, header, 500, out.empty()));
  return out;
}

// The first snapshot of the given path, or nullptr when the night lacks that path.
const Snapshot* find_path(const std::vector<Snapshot>& night, int path) {
  for (const Snapshot& s : night)
    if (s.path == path) return &s;
  return nullptr;
}

// The changes between two nights, path by path; a path only one side has counts every value.
std::vector<Change> diff_nights(const std::vector<Snapshot>& older, const std::vector<Snapshot>& newer,
                                const std::vector<std::vector<Snapshot>>& between) {
  std::vector<int> paths;
  for (const auto* side : {&older, &newer})
    for (const Snapshot& s : *side) paths.push_back(s.path);
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::vector<Change> out;
  for (int path : paths) {
    Snapshot empty_old, empty_new;
    empty_old.path = empty_new.path = path;
    const Snapshot* a = find_path(older, path);
    const Snapshot* b = find_path(newer, path);
    if (!a) {
      empty_old.time = b->time;
      a = &empty_old;
    }
    if (!b) {
      empty_new.time = a->time;
      b = &empty_new;
    }
    std::vector<Snapshot> middle;
    for (const auto& night : between)
      if (const Snapshot* s = find_path(night, path)) middle.push_back(*s);
    for (Change& c : diff(*a, *b, middle)) out.push_back(c);
  }
  return out;
}

// --- the commands ---

struct SnapshotArgs {
  bool restic = false;
  // Nights to keep in the folder store; 0 means --keep was not given and no retention runs.
  int keep = 0;
};
// "--keep" as the last word has no value, so it reaches the final branch and is refused as an
// unknown word. number_arg caps it at 3650.
SnapshotArgs parse_snapshot_args(const std::vector<std::string>& args) {
  SnapshotArgs a;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--restic") {
      a.restic = true;
    } else if (args[i] == "--keep" && i + 1 < args.size()) {
      a.keep = int(number_arg(args[++i], "--keep", 3650));
      if (a.keep == 0) throw UsageError("--keep takes 1 or more nights");
    } else {
      throw UsageError("params snapshot takes --restic and --keep N, not '" + args[i] + "'");
    }
  }
  if (a.keep && a.restic) throw UsageError("--keep goes with --folder DIR (the repository keeps by its own rules)");
  return a;
}

// What a node's snapshot did, for the metrics file.
struct NodeResult {
  int node = 0;
  int status = kExitOk;
  int64_t time = 0;     // of the snapshot stored; 0: none
  int64_t changed = -1;  // values changed since the node's last stored snapshot; -1: no earlier one
};

// Order of work: open the live CNC, take every path, compare with the last stored night, store,
// print. If the earlier night cannot be listed or loaded, changed just stays -1 and the new
// snapshot is still stored. Store's own lines on stderr explain why.
NodeResult snapshot_node(Context& ctx, Store& store, int node) {
  NodeResult r{node};
  auto source = open_live(ctx, node, &r.status);
  if (!source) return r;
  std::vector<Snapshot> taken;
  try {
    taken = take_all(*source, node);
  } catch (const ParamError& e) {
    errorf("%s\n", e.what());
    r.status = kExitFailed;
    return r;
  }
  // What changed since the last stored snapshot: read before this one is stored.
  if (auto nights = store.List(node); nights && !nights->empty())
    if (auto last = store.Load(node, nights->back())) r.changed = int64_t(diff_nights(*last, taken, {}).size());
  if (!store.Save(taken)) {
    r.status = kExitFailed;
    return r;
  }
  size_t values = 0;
  for (const Snapshot& s : taken) values += s.values.size();
  // Every snapshot of one take shares the header time, so the first one stands for the whole
  // night.
  r.time = taken.front().time;
  std::fprintf(ctx.out, "node %d: %zu values of %zu path%s stored in %s%s\n", node, values, taken.size(),
               taken.size() == 1 ? "" : "s", store.Where().c_str(),
               r.changed < 0 ? "" : (", " + std::to_string(r.changed) + " changed since the last").c_str());
  return r;
}

// Per node: the time of the last stored snapshot and the values it found changed, over what the
// file held, so a node skipped or failed tonight keeps its last time (and its age grows).
bool write_params_metrics(const std::string& file, const std::vector<NodeResult>& results) {
  std::string previous, why;
  moxel::read_regular_file(file, &previous, &why, size_t(1) << 20);
  std::map<int, std::pair<double, double>> rows;  // node: time, changed
  for (const moxel::metrics::Sample& s : moxel::metrics::parse_samples(previous)) {
    const auto node = moxel::parse_dword(s.label("node"));
    if (!node || *node > 7) continue;
    if (s.name == "kestrel_params_last_snapshot_timestamp_seconds") rows[int(*node)].first = s.value;
    if (s.name == "kestrel_params_changed") rows[int(*node)].second = s.value;
  }
  std::map<int, int> results_by_node;
  for (const NodeResult& r : results) {
    results_by_node[r.node] = r.status;
    if (r.time) rows[r.node] = {double(r.time), double(std::max<int64_t>(0, r.changed))};
  }
  moxel::metrics::TextWriter w;
  w.family("kestrel_params_last_snapshot_timestamp_seconds", "Time of the node's last stored parameter snapshot.");
  for (const auto& [node, row] : rows)
    w.sample("kestrel_params_last_snapshot_timestamp_seconds", {{"node", std::to_string(node)}}, row.first);
  w.family("kestrel_params_changed", "Parameter values that differed from the snapshot before the node's last one.");
  for (const auto& [node, row] : rows) w.sample("kestrel_params_changed", {{"node", std::to_string(node)}}, row.second);
  w.family("kestrel_params_last_result",
           "Exit status of the node's last snapshot attempt: 0 stored, 1 failed, 4 in its boot console.");
  for (const auto& [node, status] : results_by_node)
    w.sample("kestrel_params_last_result", {{"node", std::to_string(node)}}, status);
  if (!moxel::metrics::write_file(file, w.text(), &why)) {
    errorf("%s\n", why.c_str());
    return false;
  }
  return true;
}

int snapshot_command(Context& ctx, const std::vector<std::string>& args) {
  const SnapshotArgs a = parse_snapshot_args(args);
  auto store = open_store(ctx, a.restic, a.keep);
  std::vector<NodeResult> results;
  if (!ctx.all) {
    results.push_back(snapshot_node(ctx, *store, ctx.node));
  } else {
    // Every present node whose system runs; a node in its boot console is skipped.
    cnbus::CCnbusClient client;
    // lorandd unreachable under --all ends the command before any node is tried, and no metrics
    // file is written.
    if (!client.IsAvailable()) {
      errorf("lorandd does not answer (is it running?)\n");
      return kExitUsage;
    }
    for (int node = 0; node <= 7; ++node)
      if (client.SelectNode(node)) results.push_back(snapshot_node(ctx, *store, node));
    if (results.empty()) errorf("no node is present\n");
  }
  // No node at all counts as a failure. The worst outcome decides: any failure gives kExitFailed
  // over a skip. For example, node 0 stored and node 1 in its boot console give kExitSkipped.
  bool failed = results.empty(), skipped = false;
  for (const NodeResult& r : results) {
    failed = failed || (r.status != kExitOk && r.status != kExitSkipped);
    skipped = skipped || r.status == kExitSkipped;
  }
  if (!ctx.metrics_file.empty() && !write_params_metrics(ctx.metrics_file, results)) failed = true;
  // Only a single named node passes kExitUsage through (lorandd down, or the node missing). Under
  // --all, such a node counts as failed.
  if (!ctx.all && !results.empty() && results.front().status == kExitUsage) return kExitUsage;
  return failed ? kExitFailed : skipped ? kExitSkipped : kExitOk;
}

struct DiffArgs {
  bool restic = false, json = false;
  std::string since;               // --since DATE
  std::vector<std::string> names;  // one: it against the live CNC; two: the one against the other
};
// Any word not starting with "--" is a snapshot name. --since as the last word has no value and is
// refused. The date pattern checks the shape only, not that the date exists.
DiffArgs parse_diff_args(const std::vector<std::string>& args) {
  DiffArgs a;
  static const std::regex date(R"(\d{4}-\d{2}-\d{2})");
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--restic") {
      a.restic = true;
    } else if (args[i] == "--json") {
      a.json = true;
    } else if (args[i] == "--since" && i + 1 < args.size()) {
      a.since = args[++i];
      if (!std::regex_match(a.since, date)) throw UsageError("--since takes a date YYYY-MM-DD, not '" + a.since + "'");
    } else if (!args[i].starts_with("--")) {
      a.names.push_back(args[i]);
    } else {
      throw UsageError("params diff takes --since DATE, SNAPSHOT [SNAPSHOT], --json and --restic, not '" + args[i] + "'");
    }
  }
  if (a.names.size() > 2) throw UsageError("params diff compares two snapshots at most");
  if (!a.since.empty() && !a.names.empty()) throw UsageError("--since DATE or SNAPSHOT, not both");
  return a;
}

void print_changes(std::FILE* out, const std::vector<Change>& changes) {
  for (const Change& c : changes) {
    // A side without the value prints "(none)", as happens for a path or parameter found on one
    // side only.
    auto side = [&](const std::optional<int64_t>& v) { return v ? value_text(c.kind, *v) : std::string("(none)"); };
    std::fprintf(out, "path %d  %-8s %-5s %12s -> %-12s first seen %s\n", c.path, key_text(c.number, c.axis).c_str(),
                 kind_name(c.kind), side(c.old_value).c_str(), side(c.new_value).c_str(),
                 fleet::local_time_text(c.first_seen).c_str());
  }
}

// The older side is a stored night. The newer side is a second named night, else the live CNC read
// now. The exit status is kExitChanged when any value differs, so scripts can tell "changed" apart
// from "failed".
int diff_command(Context& ctx, const std::vector<std::string>& args) {
  const DiffArgs a = parse_diff_args(args);
  auto store = open_store(ctx, a.restic, 0);
  const auto nights = store->List(ctx.node);
  if (!nights) return kExitFailed;
  // The older side: the night named, the last on or before --since, or the latest.
  const Night* older = nullptr;
  if (!a.since.empty()) {
    // String order equals date order for fixed-width YYYY-MM-DD, and nights are oldest first, so
    // the last match is the latest night on or before --since.
    for (const Night& n : *nights)
      if (n.date <= a.since) older = &n;
    if (!older) errorf("no parameter snapshot of node %d was taken on or before %s\n", ctx.node, a.since.c_str());
  } else {
    older = pick_night(*nights, a.names.empty() ? "latest" : a.names[0]);
  }
  if (!older) return kExitFailed;
  const Night* newer = a.names.size() == 2 ? pick_night(*nights, a.names[1]) : nullptr;
  if (a.names.size() == 2 && !newer) return kExitFailed;
  const auto old_side = store->Load(ctx.node, *older);
  if (!old_side) return kExitFailed;
  std::vector<Snapshot> new_side;
  if (newer) {
    auto loaded = store->Load(ctx.node, *newer);
    if (!loaded) return kExitFailed;
    new_side = std::move(*loaded);
  } else {
    int status = kExitFailed;
    auto source = open_live(ctx, ctx.node, &status);
    if (!source) return status;
    try {
      new_side = take_all(*source, ctx.node);
    } catch (const ParamError& e) {
      errorf("%s\n", e.what());
      return kExitFailed;
    }
  }
  // The nights between the two, for when each change was first seen.
  std::vector<std::vector<Snapshot>> between;
  // Indices into nights, since pick_night returns pointers into that vector. With older at 1 and
  // newer at 3, night 2 lies between; against the live CNC, every night after 1 does. Names given
  // newest first make from exceed to, so no night lies between.
  const auto from = older - nights->data() + 1, to = newer ? newer - nights->data() : int64_t(nights->size());
  for (auto i = from; i < to; ++i) {
    auto loaded = store->Load(ctx.node, (*nights)[size_t(i)]);
    if (!loaded) return kExitFailed;
    between.push_back(std::move(*loaded));
  }
  const std::vector<Change> changes = diff_nights(*old_side, new_side, between);
  if (a.json) {
    std::fputs(changes_json(changes).c_str(), ctx.out);
  } else {
    print_changes(ctx.out, changes);
    std::fprintf(ctx.out, "%zu value%s changed between %s and %s\n", changes.size(), changes.size() == 1 ? "" : "s",
                 older->label.c_str(), newer ? newer->label.c_str() : "the CNC now");
  }
  return changes.empty() ? kExitOk : kExitChanged;
}

struct HistoryArgs {
  bool restic = false;
  std::pair<int, int> key;
  int path = 1;
};
// A second parameter word fails the have_key test and is refused. --path is capped at 5 by
// number_arg, and 0 is refused here.
HistoryArgs parse_history_args(const std::vector<std::string>& args) {
  HistoryArgs a;
  bool have_key = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--restic") {
      a.restic = true;
    } else if (args[i] == "--path" && i + 1 < args.size()) {
      a.path = int(number_arg(args[++i], "--path", 5));
      if (a.path == 0) throw UsageError("--path takes 1 to 5");
    } else if (auto key = parse_key(args[i]); key && !have_key) {
      a.key = *key;
      have_key = true;
    } else {
      throw UsageError("params history takes NUMBER[.AXIS], --path P and --restic, not '" + args[i] + "'");
    }
  }
  if (!have_key) throw UsageError("params history needs a parameter: NUMBER[.AXIS]");
  return a;
}

// Loads every stored night of the node, which for restic means one restore each. Only the chosen
// path of each night is kept; nights without it are skipped. One night that cannot be loaded fails
// the whole command.
int history_command(Context& ctx, const std::vector<std::string>& args) {
  const HistoryArgs a = parse_history_args(args);
  auto store = open_store(ctx, a.restic, 0);
  const auto nights = store->List(ctx.node);
  if (!nights) return kExitFailed;
  std::vector<Snapshot> snapshots;
  for (const Night& n : *nights) {
    auto loaded = store->Load(ctx.node, n);
    if (!loaded) return kExitFailed;
    if (const Snapshot* s = find_path(*loaded, a.path)) snapshots.push_back(*s);
  }
  const std::string key = key_text(a.key.first, a.key.second);
  const std::vector<HistoryEntry> entries = history(snapshots, a.key.first, a.key.second);
  // No entries is not an error: it is reported on stdout and the exit status is kExitOk.
  if (entries.empty()) {
    std::fprintf(ctx.out, "no parameter snapshot of node %d path %d is stored\n", ctx.node, a.path);
    return kExitOk;
  }
  for (const HistoryEntry& e : entries)
    std::fprintf(ctx.out, "%s  %s to %s  %s %s  (%d snapshot%s)\n", key.c_str(), fleet::local_time_text(e.first).c_str(),
                 fleet::local_time_text(e.last).c_str(), e.value ? kind_name(e.kind) : "",
                 e.value ? value_text(e.kind, *e.value).c_str() : "(not there)", e.snapshots,
                 e.snapshots == 1 ? "" : "s");
  return kExitOk;
}

struct RestoreArgs {
  bool restic = false;
  std::string from;
  int path = 1;
  std::vector<std::pair<int, int>> keys;
};
RestoreArgs parse_restore_args(const std::vector<std::string>& args) {
  RestoreArgs a;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--restic") {
      a.restic = true;
    } else if (args[i] == "--from" && i + 1 < args.size()) {
      a.from = args[++i];
    } else if (args[i] == "--path" && i + 1 < args.size()) {
      a.path = int(number_arg(args[++i], "--path", 5));
      if (a.path == 0) throw UsageError("--path takes 1 to 5");
    } else if (auto key = parse_key(args[i])) {
      // The same parameter named twice is kept once, in the order first named.
      if (std::find(a.keys.begin(), a.keys.end(), *key) == a.keys.end()) a.keys.push_back(*key);
    } else {
      throw UsageError("params restore takes NUMBER[.AXIS]..., --from SNAPSHOT, --path P and --restic, not '" +
                       args[i] + "'");
    }
  }
  if (a.from.empty()) throw UsageError("params restore needs --from SNAPSHOT (latest, a date or a snapshot ID)");
  if (a.keys.empty())
    throw UsageError("params restore needs the parameters to put back (NUMBER[.AXIS]...): a whole set is the SRAM "
                     "restore's work, in the boot console");
  return a;
}

int restore_command(Context& ctx, const std::vector<std::string>& args) {
  const RestoreArgs a = parse_restore_args(args);
  // Written values are confirmed by a person at a terminal or by --yes, never by a stray line.
  if (!ctx.yes && ::isatty(STDIN_FILENO) != 1) {
    errorf("nothing written: there is no terminal to ask on (--yes writes without asking)\n");
    return kExitFailed;
  }
  auto store = open_store(ctx, a.restic, 0);
  const auto nights = store->List(ctx.node);
  if (!nights) return kExitFailed;
  const Night* night = pick_night(*nights, a.from);
  if (!night) return kExitFailed;
  const auto loaded = store->Load(ctx.node, *night);
  if (!loaded) return kExitFailed;
  const Snapshot* from = find_path(*loaded, a.path);
  if (!from) {
    errorf("the snapshot %s holds no path %d\n", night->label.c_str(), a.path);
    return kExitFailed;
  }
  // Values of another node's snapshot are refused outright; there is no option that overrides
  // this.
  if (from->node != ctx.node) {
    errorf("nothing written: the snapshot %s is of node %d\n", night->label.c_str(), from->node);
    return kExitFailed;
  }
  int status = kExitFailed;
  auto source = open_live(ctx, ctx.node, &status);
  if (!source) return status;
  try {
    const RestorePlan plan = plan_restore(*source, *from, a.keys);
    for (const std::string& p : plan.problems) errorf("%s\n", p.c_str());
    // Any problem in the plan stops the restore before the question is asked, so either the whole
    // chosen set is offered or nothing is.
    if (!plan.problems.empty()) {
      errorf("nothing written\n");
      return kExitFailed;
    }
    for (const std::string& key : plan.unchanged)
      std::fprintf(ctx.out, "path %d  %-8s already holds the snapshot's value\n", a.path, key.c_str());
    // Every named parameter already holds its snapshot value: nothing to ask or write, and the
    // exit status is kExitOk.
    if (plan.items.empty()) return kExitOk;
    std::string text = "Write these parameters of node " + std::to_string(ctx.node) + " path " +
                       std::to_string(a.path) + " back to their values of " + night->label + "?\n";
    for (const RestoreItem& item : plan.items)
      text += "  " + key_text(item.value.number, item.value.axis) + " " + kind_name(item.value.kind) + " " +
              value_text(item.value.kind, item.current) + " -> " + value_text(item.value.kind, item.value.value) + "\n";
    if (!ctx.yes) {
      // The default answer is No, so anything other than an explicit Yes writes nothing.
      if (ctx.prompter.ask("kestrel-cli", text, moxel::Buttons::yes_no, moxel::Icon::question, moxel::Answer::no) !=
          moxel::Answer::yes) {
        errorf("nothing written: the question was answered No\n");
        return kExitFailed;
      }
    } else {
      // With --yes, the list of changes is still printed, minus the question line: everything
      // after the first newline.
      std::fputs(text.substr(text.find('\n') + 1).c_str(), ctx.out);
    }
    const RestoreResult r = apply_restore(*source, a.path, plan);
    // The first r.written items of the plan are reported as written. After a failure, the
    // remaining items count as not written.
    for (size_t i = 0; i < r.written; ++i) {
      const Value& v = plan.items[i].value;
      std::fprintf(ctx.out, "path %d  %-8s written: %s\n", a.path, key_text(v.number, v.axis).c_str(),
                   value_text(v.kind, v.value).c_str());
    }
    if (!r.failure.empty()) {
      errorf("%s; %zu of %zu written\n", r.failure.c_str(), r.written, plan.items.size());
      return kExitFailed;
    }
    return kExitOk;
  } catch (const ParamError& e) {
    errorf("%s\n", e.what());
    return kExitFailed;
  }
}

int params_command(Context& ctx, const std::vector<std::string>& args) {
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // args[0] always exists: the command table requires at least one word. --all is accepted only by
  // snapshot, which loops over the nodes itself.
  if (args[0] != "snapshot" && ctx.all) throw UsageError("--all goes with params snapshot");
  if (args[0] == "snapshot") return snapshot_command(ctx, rest);
  if (!ctx.metrics_file.empty()) throw UsageError("--metrics-file goes with params snapshot");
  if (args[0] == "diff") return diff_command(ctx, rest);
  if (args[0] == "history") return history_command(ctx, rest);
  if (args[0] == "restore") return restore_command(ctx, rest);
  throw UsageError("params takes snapshot, diff, history or restore, not '" + args[0] + "'");
}

}  // namespace

// A single table entry taking 1 to 64 words. own_all makes main hand --all and --metrics-file to
// params_command instead of running the command once per node through run_all_nodes.
std::vector<Command> params_commands() {
  Command params{"params",
                 "snapshot [--restic | --keep N] | diff [--since DATE | SNAPSHOT [SNAPSHOT]] [--json] [--restic] | "
                 "history NUMBER[.AXIS] [--path P] [--restic] | restore NUMBER[.AXIS]... --from SNAPSHOT [--path P] "
                 "[--restic]",
                 "the running CNC's parameters (with --folder DIR or --restic): snapshot stores every path's values "
                 "(--all: every node whose system runs; exit 4 when one waits in its boot console); diff shows what "
                 "changed against the CNC now or between two snapshots (exit 7 when anything did); history lists the "
                 "values one parameter had; restore writes chosen values back after a [y/N]",
                 1, 64, params_command, false};
  params.own_all = true;
  return {params};
}

}  // namespace kestrel::cli
