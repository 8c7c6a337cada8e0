// The fleet commands: the nodes' SRAM sets in the shop's shared restic repository.
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <memory>
#include <optional>
#include <vector>

#include "kestrel/cli/fleet_commands.h"
#include "kestrel/cncitf/itf_err.h"
#include "kestrel/console/tables.h"
#include "kestrel/fleet/fleet.h"
#include "platform/config_store.h"
#include "platform/metrics_text.h"
#include "platform/named_lock.h"

namespace kestrel::cli {
namespace {

using namespace kestrel::fleet;

// The words of the fleet commands: --host NAME, --from X.
struct FleetArgs {
  std::string host;
  std::string from;
};

FleetArgs parse_fleet_args(const std::vector<std::string>& args, const FleetConfig& config, bool with_from) {
  FleetArgs parsed;
  parsed.host = config.host;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& opt = args[i];
    if (i + 1 >= args.size()) throw UsageError("'" + opt + "' needs a value, or is no option here");
    const std::string& value = args[++i];
    if (opt == "--host") {
      if (value.empty()) throw UsageError("--host needs a host name");
      parsed.host = value;
    } else if (opt == "--from" && with_from) {
      parsed.from = value;
    } else {
      throw UsageError("unknown option '" + opt + "'");
    }
  }
  return parsed;
}

// One node's own connection.
struct NodeLink {
  cnbus::CCnbusClient client;
  std::unique_ptr<CCncItf> itf;
  std::optional<Context> ctx;

  // Fails (false) when the node is not present.
  bool open(int node, moxel::Prompter& prompter, std::FILE* out, const AllNodesRequest& request,
            const std::string& folder = {}) {
    if (!client.SelectNode(node)) return false;
    itf = std::make_unique<CCncItf>(client);
    ctx.emplace(Context{node, client, *itf, prompter, out, folder, request.board, request.service});
    return true;
  }
};

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  return text;
}

// The board a node's set holds the SRAM of: the one of --board, else the first the CNC lists; or,
// given a name, the board of that name.
std::optional<BoardRecord> pick_board(Context& ctx, const std::string& name = {}) {
  for (const BoardRecord& b : ReadBoards(ctx.itf)) {
    if (name.empty() ? (ctx.board < 0 || b.number == ctx.board) : trimmed(b.name) == name) return b;
  }
  return std::nullopt;
}

int history(Context& ctx, const std::vector<std::string>& args) {
  // With --folder: the sets in that folder (the dated nights, a staging folder), per node and board.
  if (!ctx.folder.empty()) {
    const bool verify = args.size() == 1 && args[0] == "--verify";
    if (args.size() > (verify ? 1u : 0u)) throw UsageError("history --folder DIR takes only --verify");
    return print_set_history(ctx.folder, ctx.node_given ? ctx.node : -1, ctx.out, std::time(nullptr), verify);
  }
  const ResticRepo repo(load_fleet_config());
  const FleetArgs a = parse_fleet_args(args, repo.config(), false);
  std::string error;
  const int node = ctx.node_given ? ctx.node : -1;
  auto list = repo.Snapshots(node, a.host, &error);
  if (!list) {
    std::fprintf(stderr, "kestrel-cli: %s\n", error.c_str());
    return kExitFailed;
  }
  if (list->empty()) {
    std::fprintf(ctx.out, "no snapshots of %s from host %s\n",
                 node < 0 ? "any node" : ("node " + std::to_string(node)).c_str(), a.host.c_str());
    return kExitOk;
  }
  PrintHistory(*list, ctx.out);
  return kExitOk;
}

// --older-than AGE: hours ("36h") or days ("2d", or a bare number of days), in seconds.
int64_t age_limit_arg(const std::string& text) {
  const char unit = text.empty() ? 0 : text.back();
  const bool hours = unit == 'h', days = unit == 'd';
  const std::string digits = hours || days ? text.substr(0, text.size() - 1) : text;
  const auto n = digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos
                     ? std::nullopt
                     : moxel::parse_dword(digits);
  if (!n || *n == 0 || *n > (hours ? 876000u : 36500u))
    throw UsageError("--older-than takes hours or days (36h, 2d), not '" + text + "'");
  return int64_t(*n) * (hours ? 3600 : 86400);
}

std::string age_limit_text(int64_t seconds) {
  return seconds % 86400 == 0 ? std::to_string(seconds / 86400) + " days" : std::to_string(seconds / 3600) + " hours";
}

// fleet status [--json] [--older-than AGE] [--metrics-file FILE] [--host NAME]
int fleet_status_command(const std::vector<std::string>& args, std::FILE* out) {
  bool json = false;
  int64_t older_than = -1;  // seconds; -1: no check
  std::string metrics_file, host;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& opt = args[i];
    if (opt == "--json") {
      json = true;
      continue;
    }
    if (i + 1 >= args.size()) throw UsageError("'" + opt + "' needs a value, or is no option of fleet status");
    const std::string& value = args[++i];
    if (opt == "--older-than") {
      older_than = age_limit_arg(value);
    } else if (opt == "--metrics-file") {
      if (value.empty()) throw UsageError("--metrics-file needs a file");
      metrics_file = value;
    } else if (opt == "--host") {
      if (value.empty()) throw UsageError("--host needs a host name");
      host = value;
    } else {
      throw UsageError("fleet status takes --json, --older-than AGE, --metrics-file FILE and --host NAME, not '" +
                       opt + "'");
    }
  }
  const FleetConfig config = load_fleet_config();
  const ResticRepo repo(config);
  // --host: that PC's rows, and only its part of the inventory.
  Inventory inventory = config.inventory;
  if (!host.empty()) std::erase_if(inventory, [&](const auto& pc) { return pc.first != host; });
  std::string error;
  // The parameter snapshots are rows of their own (board "params").
  auto list = repo.Snapshots(-1, host, &error, ResticRepo::Content::all);
  const int64_t now = int64_t(std::time(nullptr));
  const std::vector<NodeStatus> rows = list ? fleet_status(*list, inventory) : std::vector<NodeStatus>{};
  if (!metrics_file.empty()) {
    // Written also when the repository cannot be read: a stale file would look like good news.
    std::string why;
    if (!moxel::metrics::write_file(metrics_file, status_metrics(rows, now, bool(list)), &why)) {
      std::fprintf(stderr, "kestrel-cli: %s\n", why.c_str());
      if (list) return kExitFailed;
    }
  }
  if (!list) {
    std::fprintf(stderr, "kestrel-cli: %s\n", error.c_str());
    return kExitFailed;
  }
  if (json)
    std::fputs(status_json(rows, now).c_str(), out);
  else if (rows.empty())
    std::fprintf(out, "no node snapshots%s%s in the repository\n", host.empty() ? "" : " of host ", host.c_str());
  else
    PrintStatus(rows, now, out);
  int late = 0;
  for (const NodeStatus& r : rows) {
    if (r.missing()) {
      std::fprintf(stderr, "kestrel-cli: %s node %d: expected (fleet-backup.conf [Inventory]) but never stored\n",
                   r.host.c_str(), r.node.node);
      ++late;
    } else if (older_than >= 0 && now - r.time > older_than) {
      std::fprintf(stderr, "kestrel-cli: %s node %d (%s) board %s: the last backup is of %s, older than %s\n",
                   r.host.c_str(), r.node.node, r.node.name.c_str(), r.node.board.c_str(),
                   local_time_text(r.time).c_str(), age_limit_text(older_than).c_str());
      ++late;
    }
  }
  return late ? kExitBackupsLate : kExitOk;
}

int fleet_command(Context& ctx, const std::vector<std::string>& args) {
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "status") return fleet_status_command(rest, ctx.out);
  if (args[0] == "retention") {
    if (!rest.empty()) throw UsageError("fleet retention takes no arguments");
    ResticRepo repo(load_fleet_config());
    repo.set_log(ctx.out);
    const int status = RunRetention(repo, ctx.out);
    std::fflush(ctx.out);
    return status == 0 ? kExitOk : kExitFailed;
  }
  if (args[0] == "check") {
    std::string metrics_file;
    if (!rest.empty() && (rest.size() != 2 || rest[0] != "--metrics-file" || rest[1].empty()))
      throw UsageError("fleet check takes --metrics-file FILE only");
    if (!rest.empty()) metrics_file = rest[1];
    ResticRepo repo(load_fleet_config());
    repo.set_log(ctx.out);
    CheckReport report;
    int status = RunCheck(repo, local_repository(std::getenv("RESTIC_REPOSITORY")), ctx.out, &report);
    if (!metrics_file.empty()) {
      std::ifstream in(metrics_file, std::ios::binary);
      const std::string previous{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      std::string why;
      if (!moxel::metrics::write_file(metrics_file, check_metrics(report, std::time(nullptr), previous), &why)) {
        std::fprintf(stderr, "kestrel-cli: %s\n", why.c_str());
        status = 1;
      }
    }
    std::fflush(ctx.out);
    return status == 0 ? kExitOk : kExitFailed;
  }
  throw UsageError("fleet takes status, retention or check, not '" + args[0] + "'");
}

}  // namespace

int restic_backup(moxel::Prompter& prompter, std::FILE* out,
                  const AllNodesRequest& request, int node, bool verify) {
  FleetConfig config = load_fleet_config();
  if (!request.folder.empty()) config.staging = request.folder;
  // --host NAME: the sets are stored under that PC's name (a replacement carries on its history).
  if (const std::string host = parse_backup_options(request.args).host; !host.empty()) config.host = host;
  ResticRepo repo(config);
  repo.set_log(out);
  // Staged sets are 0600 in 0700 folders: nothing this command makes is for other users.
  ::umask(077);
  // Two backups at once (the timer's and one from a shell) would write the same staging folders.
  std::error_code ec;
  std::filesystem::create_directories(config.staging, ec);
  moxel::NamedLock lock(kStagingLock, config.staging, 0600);
  if (!lock.try_lock()) {
    std::fprintf(out, "backup FAILED: %s\n",
                 lock.valid() ? ("another fleet backup is running on " + config.staging.string()).c_str()
                              : ("cannot use the staging folder " + config.staging.string()).c_str());
    return kExitFailed;
  }
  std::vector<NodeInfo> nodes;
  std::vector<int> skipped;
  std::vector<BoardOutcome> outcomes;
  bool all_ok = true;
  for (int n = node < 0 ? 0 : node; n <= (node < 0 ? 7 : node); ++n) {
    NodeLink link;
    if (!link.open(n, prompter, out, request)) {
      if (node >= 0) {
        std::fprintf(out, "node %d: backup FAILED: the node is not present\n", n);
        all_ok = false;
      }
      continue;
    }
    if (const std::string problem = console_problem(*link.ctx); !problem.empty()) {
      std::fprintf(out, "node %d: %s%s\n", n, node < 0 ? "skipped: " : "backup FAILED: ", problem.c_str());
      if (node < 0) skipped.push_back(n);
      else outcomes.push_back({n, "", 0, kExitFailed});
      all_ok = all_ok && node < 0;  // --all takes the nodes that wait in their boot console
      continue;
    }
    std::optional<BoardRecord> board;
    try {
      board = pick_board(*link.ctx);
    } catch (const CItfErr& e) {
      // One node's lost link fails that node; the others go on.
      std::fprintf(out, "node %d: backup FAILED: %s\n", n, e.code() == 1 ? "the link was lost" : e.text().c_str());
      all_ok = false;
      continue;
    }
    if (!board) {
      std::fprintf(out, "node %d: backup FAILED: the CNC has no board %d\n", n, request.board);
      all_ok = false;
      continue;
    }
    nodes.push_back({n, link.client.GetNodeName(), trimmed(board->name), board->sram_size});
  }
  if (nodes.empty() && node < 0) {
    std::fprintf(out, "no node waits in its boot console\n");
    if (!request.metrics_file.empty()) write_metrics(request.metrics_file, outcomes, skipped, std::time(nullptr));
    return skipped.empty() ? kExitFailed : kExitSkipped;
  }
  // Each store into the repository as restic reports it, on a terminal; cleared when it ends, so
  // the node's line that follows starts on a clean line.
  Progress progress("restic backup", 0);
  repo.set_progress([&](const ResticProgress& p) {
    if (p.ended)
      progress.Clear();
    else
      progress.Show(p.done, p.total);
  });
  std::vector<int> stored;
  const int status = BackupNodes(repo, nodes, [&](const NodeInfo& info, const std::filesystem::path& folder) {
    NodeLink link;
    return link.open(info.node, prompter, out, request, folder.string()) &&
           backup_node(*link.ctx, folder.string(), verify, &outcomes) == kExitOk;
  }, out, {}, verify, &stored);
  std::fflush(out);
  int result = all_ok && status == 0 ? (skipped.empty() ? kExitOk : kExitSkipped) : kExitFailed;
  // A set that stays only in the staging folder is no good backup of the fleet: its boards get
  // the run's failure and keep their last success time.
  for (BoardOutcome& o : outcomes)
    if (o.status == kExitOk && std::find(stored.begin(), stored.end(), o.node) == stored.end()) o.status = kExitFailed;
  if (!request.metrics_file.empty() && !write_metrics(request.metrics_file, outcomes, skipped, std::time(nullptr)))
    result = kExitFailed;
  return result;
}

int restic_restore(Context& ctx, const std::vector<std::string>& args) {
  const ResticRepo repo(load_fleet_config());
  const FleetArgs a = parse_fleet_args(args, repo.config(), true);
  if (a.from.empty()) throw UsageError("usage: kestrel-cli restore --from SNAPSHOT|latest|DATE [--host NAME]");
  if (!require_console(ctx)) return kExitFailed;
  // Every board of the node whose set the snapshot holds (or --board B alone), all sets checked
  // before the question and the first write, as the folder restore does.
  return RestoreNode(repo, ctx.node, a.host, a.from, [&](const Snapshot&, const std::filesystem::path& folder,
                                                         const std::string& question) {
    Context from_snapshot = ctx;
    from_snapshot.folder = folder.string();
    if (from_snapshot.board_from != "--board") from_snapshot.board = -1;
    return restore_node(from_snapshot, folder.string(), question, true);
  }, ctx.out);
}

std::vector<Command> fleet_commands() {
  return {
      {"history", "[--host NAME | --verify]",
       "the snapshots in the shared restic repository: this PC's (or NAME's), of every node or of --node N; "
       "with --folder DIR the last good set of each node and board in DIR and its age (--verify: each set "
       "checked against its manifest first)", 0, 2,
       history, false},
      {"fleet", "status [--json] [--older-than AGE] [--metrics-file FILE] [--host NAME] | retention | "
                "check [--metrics-file FILE]",
       "status: the last backup of every PC's nodes and boards in the shared restic repository and every node "
       "of the [Inventory], oldest first (exit 6 when an expected node never stored, or one is older than "
       "AGE: 36h, 2d); retention: forget and prune by the Keep values, for every PC; check: restic check "
       "reading CheckShare of the data, the repository's size and its disk's free space (a local folder)",
       1, 7, fleet_command, false},
  };
}

}  // namespace kestrel::cli
