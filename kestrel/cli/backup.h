#pragma once
// kestrel-cli's transfers: SRAM backup and restore, module save and load, on the boot console's
// own sequences (kestrel/console/transfers.h), for one node or for every node in its console.
//
// A backup or restore reports one line per node on the context's output: "node N: ..." saying
// what was written or read, or why it failed. Questions go to the context's prompter.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cnbusclient/cnbus_client.h"
#include "kestrel/cli/cli.h"
#include "platform/prompter.h"

namespace kestrel::cli {

// What became of one board in a backup (for the metrics file): the board's name ("" when the
// node failed before its boards were known), the bytes backed up and the exit status.
struct BoardOutcome {
  int node = 0;
  std::string board;
  uint64_t bytes = 0;
  int status = 0;
};

// Backs the SRAM of every board of the node that has SRAM (or only ctx.board when given) up into
// `folder` (created when missing), or onto the node's memory card when `folder` is empty, each
// board as a set of its own (kestrel/console/transfers.h). With `verify` each set is compared with
// the SRAM read again before it replaces the old one. One line for the node on ctx.out naming
// every board and its result. kExitOk or kExitFailed; interface errors are reported, not thrown.
// Each board's outcome is appended to *outcomes when given.
int backup_node(Context& ctx, const std::string& folder, bool verify, std::vector<BoardOutcome>* outcomes = nullptr);
// Restores the SRAM of every board with SRAM (or ctx.board) from its set in `folder` (or on the
// card). Every board's set is read and checked before the first write; one question for all.
// kExitOk, kExitFailed (nothing written), or kExitPartlyRestored. `question` is the one question;
// with `only_with_set` the boards whose extension no file in `folder` carries are left out (a
// snapshot of one board's set), and a line names them.
int restore_node(Context& ctx, const std::string& folder, const std::string& question = "Restore SRAM data OK?",
                 bool only_with_set = false);

// Writes the Prometheus text file `path` atomically: the entries of `outcomes` (at time `now`)
// over those the file held, so a node that was skipped keeps its last success and its age grows.
// `skipped` lists the nodes not in their console: their entries get the attempt and the status
// kExitSkipped. false (with a line on stderr) when the file cannot be written.
bool write_metrics(const std::string& path, const std::vector<BoardOutcome>& outcomes, const std::vector<int>& skipped,
                   int64_t now);

// The words after "backup": --verify, --dated (into a folder named by today's date, YYYY-MM-DD,
// under the folder given), --keep N (with --dated: afterwards only the N newest dated folders
// stay), --restic (into the staging folder, then into the shared restic repository; not with
// --dated), --host NAME (with --restic: store under that PC's name). UsageError on anything else.
struct BackupOptions {
  bool verify = false;
  bool dated = false;
  int keep = 0;  // 0: keep every dated folder
  bool restic = false;
  std::string host;  // --host NAME with --restic: the PC name the sets are stored under
};
BackupOptions parse_backup_options(const std::vector<std::string>& args);
// Today's folder name, YYYY-MM-DD in local time.
std::string dated_folder_name();
// Keeps the `keep` newest good sets of one node under `base`: in each YYYY-MM-DD folder the node's
// sets are in `sub` (node<N>, or the dated folder itself when empty); a good set holds at least
// one complete manifest. Older folders of that node go, good or not; nothing goes while the node
// has fewer than `keep` good sets; other entries are left alone, dated folders left empty go.
// The folder named `written` (the one this run wrote) is never removed and counts as good, whatever
// the dates of the folders beside it. Reports what it could not remove on stderr; false then.
bool prune_dated_folders(const std::string& base, const std::string& sub, int keep, const std::string& written);
// The same with `good` telling a good set's folder (the parameter snapshots have no manifest).
bool prune_dated_folders(const std::string& base, const std::string& sub, int keep, const std::string& written,
                         const std::function<bool(const std::filesystem::path&)>& good);

// Everything the command line gave that is not per node.
struct AllNodesRequest {
  std::string command;  // "backup" or "restore"
  std::vector<std::string> args;
  std::string folder;  // empty: each node's memory card; else each node's files in folder/node<N>
  int board = -1;
  bool service = false;
  std::string metrics_file = {};
};
// --all: runs the backup or restore on every present node whose CNC waits in its boot console,
// one line per node (nodes not in their console are listed as skipped). kExitOk when every node
// run succeeded and at least one ran.
int run_all_nodes(cnbus::CCnbusClient& client, moxel::Prompter& prompter, std::FILE* out,
                  const AllNodesRequest& request);

// The newest complete set of each node and board found in `folder` and its subfolders (dated
// folders, node<N>, staging folders; three levels deep), as a table: node, node name, board,
// the set's time (local), its age at `now`, and where it is. `node` >= 0: that node only.
// With `verify` every set is first checked against its manifest (each part's size and SHA-256):
// a damaged set is named on stderr and never shown as the last good one.
// kExitOk, or kExitFailed when the folder cannot be read or (with `verify`) a set is damaged.
int print_set_history(const std::string& folder, int node, std::FILE* out, int64_t now, bool verify = false);

// "backup", "restore", "save" and "load" for one node.
std::vector<Command> transfer_commands();

}  // namespace kestrel::cli
