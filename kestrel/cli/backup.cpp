/*
 * Runs kestrel-cli's backup, restore, save and load commands on a node's boot console, with no
 * window. backup_command and restore_command parse their options and call backup_node and
 * restore_node. Each opens a NodeConsole, which starts the console and lists the boards, and
 * chooses the SRAM boards. It asks the user once, then selects each board in the CNC and transfers
 * it while holding the interface lock. Restore reads and checks every board's set before it writes
 * anything. Backups into dated folders are pruned after a good run, the metrics file merges the
 * new outcomes into its old samples, run_all_nodes repeats the work over nodes 0 to 7, and
 * print_set_history scans the manifests of the stored sets.
 */
#include "kestrel/cli/backup.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>

#include "kestrel/cli/console_prompter.h"
#include "kestrel/cli/fleet_commands.h"
#include "kestrel/cncitf/boot_func.h"
#include "kestrel/cncitf/itf_err.h"
#include "kestrel/console/boot_console.h"
#include "kestrel/console/tables.h"
#include "kestrel/console/transfers.h"
#include "platform/config_store.h"
#include "platform/metrics_text.h"

namespace kestrel::cli {
namespace {

namespace fs = std::filesystem;

// Progress on standard error while it is a terminal: the log of backup and restore line by line,
// and the status and percentage of a load or save, overwritten in place.
class TerminalView : public IConsoleView {
 public:
  // Whether standard error is a terminal is decided once, here. When it is not, every method still
  // records its log, status or range but prints nothing.
  TerminalView() : tty_(::isatty(2) == 1) {}
  // Ends a progress line that is still open, so that output after this view starts on a fresh
  // line.
  ~TerminalView() override {
    if (tty_ && open_line_) std::fputc('\n', stderr);
  }
  // Each call passes the whole log so far. Only complete lines past printed_lines_ are printed
  // again. Example: "a\nb" prints "a" and leaves "b" open; then "a\nb\nc" skips "a", prints "b"
  // over the open line and leaves "c" open.
  void SetLog(const std::string& text) override {
    log_ = text;
    if (!tty_) return;
    // Lines completed since the last call, then the line in progress.
    size_t start = 0, end;
    int line = 0;
    std::string partial;
    while ((end = text.find('\n', start)) != std::string::npos) {
      // "\r\033[K" returns to the start of the line and clears it, so the open line that was
      // printed before is overwritten, not added to.
      if (line++ >= printed_lines_) std::fprintf(stderr, "\r\033[K%s\n", text.substr(start, end - start).c_str());
      start = end + 1;
    }
    // The count never shrinks: a shorter log reprints none of the complete lines it shares with
    // the longer one.
    printed_lines_ = std::max(printed_lines_, line);
    partial_ = text.substr(start);
    std::fprintf(stderr, "\r\033[K%s", partial_.c_str());
    // The line stays open only when the log does not end with a newline. The empty partial is
    // still printed, which clears the line.
    open_line_ = start < text.size();
    std::fflush(stderr);
  }
  // The blocks of the part in the log's open line, as a bar with the bytes.
  void SetPartProgress(const std::string&, int done, int total) override {
    if (!tty_) return;
    // The block counts are widened to 64 bits before they are multiplied by the block size. The
    // bar is labelled with the log's open line, so it shows which part is being moved.
    std::fprintf(stderr, "\r\033[K%s", progress_line(partial_, uint64_t(done) * kSramBlockSize,
                                                       uint64_t(total) * kSramBlockSize, true).c_str());
    open_line_ = true;
    std::fflush(stderr);
  }
  void SetStatus(const std::string& text) override {
    status_ = text;
    Show(-1);
  }
  void SetProgressRange(int range) override { range_ = range; }
  void SetProgress(int position) override {
    // The position becomes a percentage clamped to 0 to 100. Example: range 40, position 10 gives
    // 25. A range of 0 shows the status text alone.
    Show(range_ > 0 ? std::clamp(position * 100 / range_, 0, 100) : -1);
  }
  // The last line of the log: what became of the last part.
  std::string LastLogLine() const {
    // Trailing newlines are dropped first, so "read A\nwrite B failed\n" yields "write B failed".
    // restore_boards takes this line as the reason a set could not be read.
    std::string text = log_;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  }

 private:
  void Show(int percent) {
    if (!tty_) return;
    // A percentage is drawn as a bar labelled with the status. Without one, the status text is
    // printed on its own.
    if (percent >= 0)
      std::fprintf(stderr, "\r\033[K%s", progress_line(status_, uint64_t(percent), 100, false).c_str());
    else
      std::fprintf(stderr, "\r\033[K%s", status_.c_str());
    // Showing an empty status with no percentage only clears the line, and leaves nothing open for
    // the destructor to end.
    open_line_ = percent >= 0 || !status_.empty();
    std::fflush(stderr);
  }
  bool tty_;
  bool open_line_ = false;
  int printed_lines_ = 0;
  int range_ = 0;
  std::string log_, status_, partial_;
};

// The boot console of one node without a view: its own start (identification, naming value,
// board list) and board change, which every board command here goes through.
class NodeConsole {
 public:
  // The members are declared in the order view_, context_, console_, so context_ exists before
  // console_ is built on it. The context starts with no board, naming value 1 and no store.
  explicit NodeConsole(Context& ctx) : context_{ctx.itf, ctx.prompter, view_, {}, 1, {}}, console_(context_, options(ctx.node)) {}
  // False with *why when the CNC refuses its identification.
  bool Start(std::string* why) {
    // Only kConsoleResultOk counts as a start; any other result is reported as a refused
    // identification.
    if (console_.Start() == kConsoleResultOk) return true;
    *why = "the CNC refused its identification (function 0x002)";
    return false;
  }
  // Read from the context that the console shares. Callers read it after Start.
  uint16_t Naming() const { return context_.naming_value; }
  // Selects board `number` (-1: the first the CNC lists) in the CNC; empty with *why when the CNC
  // lists no such board.
  std::optional<BoardRecord> Select(int number, std::string* why) {
    // An empty board list gets its own message, apart from a board number the CNC does not have.
    if (console_.Boards().empty()) {
      *why = "the CNC lists no boards";
      return std::nullopt;
    }
    if (!console_.SelectBoardNumber(number)) {
      *why = "the CNC has no board " + std::to_string(number);
      return std::nullopt;
    }
    // Returns the board that the shared context holds after the selection.
    return context_.board;
  }
  // Selects again by number a board that was listed at Start. The transfers call this before each
  // board, so the CNC's current board is the one about to be moved.
  bool Use(const BoardRecord& board, std::string* why) { return Select(board.number, why).has_value(); }
  // The boards the CNC listed at Start.
  const std::vector<BoardRecord>& Boards() const { return console_.Boards(); }

 private:
  // The console only lists boards here: it never lists on its own and skips the module list.
  static ConsoleOptions options(int node) {
    ConsoleOptions o;
    o.node = node;
    o.auto_list = [] { return false; };
    o.list_modules = false;
    return o;
  }
  IConsoleView view_;
  ConsoleContext context_;
  CBootConsole console_;
};

// The board the transfers work on, selected in the CNC, and the naming value of the backup files.
// Empty, with the reason in *why, when the CNC has no such board or refuses it.
std::optional<BoardRecord> select_board(Context& ctx, uint16_t* naming, std::string* why) {
  // Each call starts a fresh console of its own. Only the module commands use it, through
  // open_module_console.
  NodeConsole console(ctx);
  if (!console.Start(why)) return std::nullopt;
  *naming = console.Naming();
  return console.Select(ctx.board, why);
}

// The boards whose SRAM a backup or restore takes of those the CNC `listed`: ctx.board, or
// every board with SRAM.
std::vector<BoardRecord> sram_boards(const Context& ctx, const std::vector<BoardRecord>& listed, std::string* why) {
  // A negative ctx.board takes every board with SRAM; otherwise only the board with that number.
  std::vector<BoardRecord> chosen;
  for (const BoardRecord& b : listed)
    if (ctx.board < 0 ? b.sram_size > 0 : b.number == ctx.board) chosen.push_back(b);
  // With a negative ctx.board every chosen board has SRAM, so the zero-size case can only be a
  // board named explicitly. Example: board 2 is listed with no SRAM, giving "board 2 has no SRAM"
  // and an empty result.
  if (chosen.empty())
    *why = ctx.board < 0 ? "the CNC lists no board with SRAM" : "the CNC has no board " + std::to_string(ctx.board);
  else if (chosen.front().sram_size == 0)
    *why = "board " + std::to_string(chosen.front().number) + " has no SRAM", chosen.clear();
  // An empty result always comes with a reason in *why.
  return chosen;
}

// Where the files are: the memory card (removable), or a folder, removable when it lies on a
// removable block device (as the console's location setting decides).
StoreSettings store_for(const std::string& folder) {
  // An empty folder means the memory card, which counts as removable.
  if (folder.empty()) return {1, 1, ""};
  return {0, FolderOnRemovableDevice(folder), folder};
}

std::string where(const std::string& folder) { return folder.empty() ? "the memory card" : folder; }

std::string board_text(const BoardRecord& b) {
  // Trailing blanks are cut. A name made only of blanks gives npos + 1, which wraps to 0, so the
  // name becomes empty and the text reads "board N ()".
  std::string name = b.name.substr(0, b.name.find_last_not_of(' ') + 1);
  return "board " + std::to_string(b.number) + " (" + name + ")";
}

std::string board_name(const BoardRecord& b) { return b.name.substr(0, b.name.find_last_not_of(' ') + 1); }

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

// Flushes at once, so each result line keeps its order against the progress on standard error.
// Returns the status so that callers can write return report(...).
int report(Context& ctx, const std::string& line, int status) {
  std::fprintf(ctx.out, "node %d: %s\n", ctx.node, line.c_str());
  std::fflush(ctx.out);
  return status;
}

std::string itf_error_text(const CItfErr& e) {
  // Code 1 is told as a lost link, which backup_boards also takes as the sign to try no further
  // boards.
  if (e.code() == 1) return "the link was lost";
  return e.text().empty() ? "interface error " + std::to_string(e.code()) : e.text();
}

// Answers the sequence's own first question Yes: the command asked it once for all boards.
class AskedPrompter : public moxel::Prompter {
 public:
  explicit AskedPrompter(moxel::Prompter& inner) : inner_(inner) {}
  moxel::Answer ask(const std::string& caption, const std::string& text, moxel::Buttons buttons, moxel::Icon icon,
                    moxel::Answer preset) override {
    // The command asks these exact questions once through ask_once before any board. The same
    // question asked again by each board's sequence is answered Yes here, and all others go to the
    // wrapped prompter.
    if (text == "Backup SRAM data OK?" || text == "Restore SRAM data OK?") return moxel::Answer::yes;
    return inner_.ask(caption, text, buttons, icon, preset);
  }
  void beep() override { inner_.beep(); }

 private:
  moxel::Prompter& inner_;
};

bool ask_once(Context& ctx, const char* question) {
  // Yes is the preset answer.
  return ctx.prompter.ask("Kestrel32", question, moxel::Buttons::yes_no, moxel::Icon::question, moxel::Answer::yes) ==
         moxel::Answer::yes;
}

int backup_boards(Context& ctx, const std::string& folder, bool verify, std::vector<BoardOutcome>* outcomes) {
  // A failure before the boards are known is recorded with an empty board name. write_metrics then
  // marks every board it knows of that node.
  auto fail_node = [&](const std::string& why) {
    if (outcomes) outcomes->push_back({ctx.node, "", 0, kExitFailed});
    return report(ctx, "backup FAILED: " + why, kExitFailed);
  };
  const std::string problem = console_problem(ctx);
  if (!problem.empty()) return fail_node(problem);
  // Only a folder store needs creating; the memory card has no folder.
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail_node("cannot make " + folder + ": " + ec.message());
  }
  // One view and one prompter chain serve every board of the node.
  TerminalView view;
  BoundedRetryPrompter bounded(ctx.prompter);
  AskedPrompter prompter(bounded);
  std::string why;
  uint16_t naming = 1;
  std::vector<BoardRecord> boards;
  NodeConsole node_console(ctx);
  // Interface errors while the console starts and lists its boards fail the whole node, and no
  // board is tried.
  try {
    if (!node_console.Start(&why)) return fail_node(why);
    boards = sram_boards(ctx, node_console.Boards(), &why);
    if (boards.empty()) return fail_node(why);
    naming = node_console.Naming();
  } catch (const CItfErr& e) {
    return fail_node(itf_error_text(e));
  }
  // Asked after the boards are known and before any transfer. A refusal writes nothing and records
  // no outcome.
  if (!ask_once(ctx, "Backup SRAM data OK?")) return report(ctx, "backup not done: declined", kExitFailed);
  std::vector<std::string> pieces;
  bool all_ok = true, lost = false;
  for (const BoardRecord& board : boards) {
    // Only the first piece names the destination, so the joined line reads "board 0 (X) into F:
    // ...; board 1 (Y): ...".
    const std::string head = pieces.empty() ? board_text(board) + " into " + where(folder) : board_text(board);
    int status = kExitFailed;
    std::string result;
    // After a lost link the remaining boards are not tried. Each still gets a failed piece and a
    // failed outcome, so every board shows in the report and the metrics.
    if (lost) {
      result = " FAILED: not tried, the link was lost";
    } else {
      try {
        // Each board gets its own context, with the node's naming value and the same store.
        ConsoleContext console{ctx.itf, prompter, view, board, naming, store_for(folder)};
        console.service_mode = [service = ctx.service] { return service; };
        std::string reason;
        // The board chosen in the CNC is the CNC's state: chosen and read under one taking of the
        // interface lock, so no other program's call chooses another in between.
        CCncItf::Hold hold(ctx.itf);
        // The board is selected inside the lock's scope. The selection, the transfer and the file
        // names all happen under one taking of the lock.
        if (!node_console.Use(board, &reason)) {
          result = " FAILED: " + reason;
        } else if (BackupSramSet(console, verify, &reason) == TransferOutcome::done) {
          // The result names every file of the set and then the manifest file.
          std::vector<std::string> files = BackupFileNames(console);
          files.push_back(ManifestFileName(board.extension));
          result = ": " + joined(files);
          status = kExitOk;
        } else {
          result = " FAILED: " + reason;
        }
      } catch (const CItfErr& e) {
        result = " FAILED: " + itf_error_text(e);
        // A link is taken as lost on code 1, or when the interface reports an error state even for
        // another code.
        lost = e.code() == 1 || ctx.itf.ErrorState() != 0;
      }
    }
    pieces.push_back(head + result);
    all_ok = all_ok && status == kExitOk;
    // Bytes are counted only for a good backup; a failed board records 0.
    if (outcomes) outcomes->push_back({ctx.node, board_name(board), status == kExitOk ? board.sram_size : 0, status});
  }
  std::string line;
  for (const std::string& p : pieces) line += (line.empty() ? "" : "; ") + p;
  // One line covers the whole node. "(verified)" is added only when every board succeeded.
  if (all_ok) return report(ctx, "backup of " + line + (verify ? " (verified)" : ""), kExitOk);
  return report(ctx, "backup FAILED: " + line, kExitFailed);
}

// True when a file in `folder` carries the board's extension (its set, or part of it).
bool folder_has_set_of(const std::string& folder, const BoardRecord& board) {
  // A folder that cannot be listed, or does not exist, gives false.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string ext = it->path().extension().string();
    const std::string& want = board.extension;
    // The path's extension includes its dot, hence the extra one in the size. The compare ignores
    // case, so a board extension "B01" matches "SET.b01".
    if (ext.size() == want.size() + 1 && std::equal(want.begin(), want.end(), ext.begin() + 1, [](char x, char y) {
          return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
        }))
      return true;
  }
  return false;
}

// Runs in three phases: find the boards, read and check every set, then ask once and write.
// Nothing is written unless every chosen board's set was read.
int restore_boards(Context& ctx, const std::string& folder, const std::string& question, bool only_with_set) {
  const std::string problem = console_problem(ctx);
  if (!problem.empty()) return report(ctx, "restore FAILED: " + problem, kExitFailed);
  TerminalView view;
  BoundedRetryPrompter bounded(ctx.prompter);
  AskedPrompter prompter(bounded);
  std::string why;
  uint16_t naming = 1;
  std::vector<BoardRecord> boards;
  NodeConsole node_console(ctx);
  std::vector<std::vector<uint8_t>> images;
  std::vector<std::string> pieces;
  try {
    if (!node_console.Start(&why)) return report(ctx, "restore FAILED: " + why, kExitFailed);
    boards = sram_boards(ctx, node_console.Boards(), &why);
    // With only_with_set, boards that have no file in the folder are left alone. The restore fails
    // only when no chosen board has one.
    if (only_with_set && !boards.empty()) {
      std::vector<BoardRecord> with_set;
      std::string without;
      for (const BoardRecord& b : boards)
        (folder_has_set_of(folder, b) ? with_set.push_back(b) : void(without += (without.empty() ? "" : ", ") + board_text(b)));
      // The message names every board that was dropped.
      if (with_set.empty()) return report(ctx, "restore FAILED, nothing written: no set of " + without + " in " + where(folder), kExitFailed);
      if (!without.empty())
        std::fprintf(ctx.out, "node %d: %s: no set in %s; left as it is\n", ctx.node, without.c_str(), where(folder).c_str());
      boards = std::move(with_set);
    }
    // Reached with no boards only when sram_boards failed, and *why holds its reason.
    if (boards.empty()) return report(ctx, "restore FAILED: " + why, kExitFailed);
    naming = node_console.Naming();
    // Every board's set is read and checked before anything is written; the node's sets are
    // checked as a whole: when one board's set has a manifest, every board's must.
    std::string with_manifest, without_manifest;
    // The sets are read in the order of boards, so images[i] belongs to boards[i] during the
    // writes.
    for (const BoardRecord& board : boards) {
      ConsoleContext console{ctx.itf, prompter, view, board, naming, store_for(folder)};
      std::optional<SetManifest> manifest;
      // A failed read leaves its reason as the last line it logged to the view.
      auto image = ReadSramSet(console, &manifest);
      if (!image)
        return report(ctx, "restore FAILED, nothing written: " + board_text(board) + " from " + where(folder) + ": " +
                               view.LastLogLine(),
                      kExitFailed);
      // The identity of each set that has a manifest goes to standard error before the question is
      // asked.
      if (manifest)
        std::fprintf(stderr, "kestrel-cli: node %d: %s: %s\n", ctx.node, board_text(board).c_str(),
                     SetIdentityText(console, *manifest).c_str());
      (manifest ? with_manifest : without_manifest) = board_text(board);
      // Only the last board with a manifest and the last without one are kept, to name them in the
      // message below.
      images.push_back(std::move(*image));
    }
    // A mix of boards with and without manifests is refused, because a lost manifest cannot be
    // told from a set that never had one.
    if (!with_manifest.empty() && !without_manifest.empty())
      return report(ctx, "restore FAILED, nothing written: the set of " + without_manifest + " in " + where(folder) +
                             " has no manifest, that of " + with_manifest +
                             " has one: its manifest was lost, the set cannot be checked",
                    kExitFailed);
  } catch (const CItfErr& e) {
    return report(ctx, "restore FAILED, nothing written: " + itf_error_text(e), kExitFailed);
  }
  // The caller's question decides whether the restore goes ahead. AskedPrompter still answers the
  // sequence's own "Restore SRAM data OK?" with Yes.
  if (!ask_once(ctx, question.c_str())) return report(ctx, "restore not done: declined", kExitFailed);
  for (size_t i = 0; i < boards.size(); ++i) {
    const BoardRecord& board = boards[i];
    bool started = false;
    try {
      ConsoleContext console{ctx.itf, prompter, view, board, naming, store_for(folder)};
      // From the board's choice to its last block under one taking of the interface lock: no other
      // program's call (a boot console opening, another board chosen) falls between two blocks.
      CCncItf::Hold hold(ctx.itf);
      // A board that cannot be selected stops the restore. The message lists the boards already
      // written before naming this one.
      if (!node_console.Use(board, &why)) {
        std::string done;
        for (const std::string& p : pieces) done += p + "; ";
        return report(ctx, "restore FAILED: " + done + board_text(board) + ": " + why, kExitFailed);
      }
      // started is set once writing to the board has begun, which separates a board left half
      // written from one never touched.
      WriteSramSet(console, images[i], &started);
      pieces.push_back(board_text(board) + (pieces.empty() ? " from " + where(folder) : "") + ": " +
                       joined(BackupFileNames(console)));
    } catch (const CItfErr& e) {
      std::string done;
      for (const std::string& p : pieces) done += p + "; ";
      // A board left half written gets the partly restored text on standard error as well as in
      // the report, and the distinct exit status kExitPartlyRestored.
      if (started) {
        std::string text = PartlyRestoredText(board);
        std::fprintf(stderr, "kestrel-cli: node %d: %s\n", ctx.node, text.c_str());
        return report(ctx, "restore FAILED: " + done + text + " (" + itf_error_text(e) + ")", kExitPartlyRestored);
      }
      return report(ctx, "restore FAILED: " + done + board_text(board) + ": " + itf_error_text(e), kExitFailed);
    }
  }
  std::string line;
  for (const std::string& p : pieces) line += (line.empty() ? "" : "; ") + p;
  return report(ctx, "restore of " + line, kExitOk);
}

// The console context of the module commands: the chosen board and the store of the command line.
struct ModuleConsole {
  // The prompter and view are declared before console, which refers to them. console stays empty
  // until a board has been selected.
  explicit ModuleConsole(Context& ctx) : prompter(ctx.prompter) {}
  BoundedRetryPrompter prompter;
  TerminalView view;
  std::optional<ConsoleContext> console;
};

// Prints its own reason on failure, so the callers return kExitFailed without saying more.
bool open_module_console(Context& ctx, ModuleConsole* mc) {
  if (!require_console(ctx)) return false;
  uint16_t naming = 1;
  std::string why;
  const auto board = select_board(ctx, &naming, &why);
  if (!board) {
    std::fprintf(stderr, "kestrel-cli: %s\n", why.c_str());
    return false;
  }
  // Records the board chosen for this command.
  note_selected_board(ctx, board_text(*board));
  mc->console.emplace(ConsoleContext{ctx.itf, mc->prompter, mc->view, *board, naming, store_for(ctx.folder)});
  mc->console->service_mode = [service = ctx.service] { return service; };
  return true;
}

std::string trimmed(const std::string& text) {
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

// Equal length and a compare that ignores case, so "prog" matches "PROG".
bool same_name(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// Options are parsed first. --restic hands the whole command to restic_backup and skips the local
// store, the metrics and the pruning here.
int backup_command(Context& ctx, const std::vector<std::string>& args) {
  const BackupOptions options = parse_backup_options(args);
  if (options.restic)
    return restic_backup(ctx.prompter, ctx.out, {"backup", args, ctx.folder, ctx.board, ctx.service, ctx.metrics_file},
                         ctx.node, options.verify);
  if (options.dated && ctx.folder.empty()) throw UsageError("--dated needs --folder DIR");
  // With --dated the set goes into FOLDER/<today's local date>, a name that prune_dated_folders
  // recognises.
  const std::string folder = options.dated ? (fs::path(ctx.folder) / dated_folder_name()).string() : ctx.folder;
  std::vector<BoardOutcome> outcomes;
  int status = backup_node(ctx, folder, options.verify, &outcomes);
  // Failing to write the metrics fails the command even when the backup succeeded.
  if (!ctx.metrics_file.empty() && !write_metrics(ctx.metrics_file, outcomes, {}, std::time(nullptr)))
    status = kExitFailed;
  // Pruning runs only after a good backup. The name of the folder just written is passed so that
  // folder is always kept.
  if (status == kExitOk && options.keep > 0 && !prune_dated_folders(ctx.folder, "", options.keep, fs::path(folder).filename().string()))
    return kExitFailed;
  return status;
}

int restore_command(Context& ctx, const std::vector<std::string>& args) {
  // Any argument means a restore from the restic repository; with none, the set comes from the
  // store.
  if (!args.empty()) return restic_restore(ctx, args);
  return restore_node(ctx, ctx.folder);
}

int save_command(Context& ctx, const std::vector<std::string>& args) {
  ModuleConsole mc(ctx);
  if (!open_module_console(ctx, &mc)) return kExitFailed;
  // The board's module list is read fresh. args[0] exists because save takes exactly one argument,
  // as its entry in transfer_commands states.
  const std::vector<ModuleRecord> modules = ReadModules(ctx.itf, mc.console->board.number);
  // Module names are matched without their trailing blanks and without regard to case.
  auto it = std::find_if(modules.begin(), modules.end(),
                         [&](const ModuleRecord& m) { return same_name(trimmed(m.name), args[0]); });
  if (it == modules.end()) {
    std::fprintf(stderr, "kestrel-cli: the board holds no module %s\n", args[0].c_str());
    return kExitFailed;
  }
  // An empty plan means nothing is saved; the command returns without printing anything more here.
  const auto plan = PrepareSave(*mc.console, &*it);
  if (!plan) return kExitFailed;
  bool crc_mismatch = false;
  const bool saved = SaveModule(*mc.console, *plan, &crc_mismatch);
  // Clears the progress line before the result is printed on its own line.
  mc.view.SetProgressRange(0);
  mc.view.SetStatus("");
  std::fflush(stderr);
  if (!saved) {
    errorf("%s of %s was not saved\n", plan->source.c_str(), board_text(mc.console->board).c_str());
    return kExitFailed;
  }
  std::fprintf(ctx.out, "saved %s of %s as %s in %s%s\n", plan->source.c_str(), board_text(mc.console->board).c_str(),
               plan->target.c_str(), where(ctx.folder).c_str(),
               crc_mismatch ? " (its data do not match the CRC in its header)" : "");
  // A CRC mismatch still leaves the file saved, but the command exits as failed.
  return crc_mismatch ? kExitFailed : kExitOk;
}

int load_command(Context& ctx, const std::vector<std::string>& args) {
  ModuleConsole mc(ctx);
  if (!open_module_console(ctx, &mc)) return kExitFailed;
  int status = kExitOk;
  const std::string board = board_text(mc.console->board);
  for (const std::string& file : args) {
    // The module list is read again for each file, so each load sees the board as the previous
    // load left it.
    const bool loaded = LoadModuleFile(*mc.console, ReadModules(ctx.itf, mc.console->board.number), file);
    // The progress line is cleared before the result goes out on its own line.
    mc.view.SetProgressRange(0);
    mc.view.SetStatus("");
    std::fflush(stderr);
    if (loaded) {
      std::fprintf(ctx.out, "loaded %s onto %s\n", file.c_str(), board.c_str());
    } else {
      std::fprintf(ctx.out, "FAILED to load %s onto %s\n", file.c_str(), board.c_str());
      errorf("%s was not loaded onto %s\n", file.c_str(), board.c_str());
      status = kExitFailed;
    }
    std::fflush(ctx.out);
  }
  return status;
}

}  // namespace

// The exported entry point; run_all_nodes calls it for each node.
int backup_node(Context& ctx, const std::string& folder, bool verify, std::vector<BoardOutcome>* outcomes) {
  return backup_boards(ctx, folder, verify, outcomes);
}

int restore_node(Context& ctx, const std::string& folder, const std::string& question, bool only_with_set) {
  return restore_boards(ctx, folder, question, only_with_set);
}

// Options that take a value need one to follow. A "--keep" or "--host" at the end falls through to
// the error that lists the valid options.
BackupOptions parse_backup_options(const std::vector<std::string>& args) {
  BackupOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--verify") {
      options.verify = true;
    } else if (args[i] == "--dated") {
      options.dated = true;
    } else if (args[i] == "--restic") {
      options.restic = true;
    } else if (args[i] == "--host" && i + 1 < args.size()) {
      options.host = args[++i];
      if (options.host.empty()) throw UsageError("--host needs a host name");
    } else if (args[i] == "--keep" && i + 1 < args.size()) {
      // --keep accepts 1 to 10000. Example: "--keep 0" is refused with that number quoted.
      const auto n = moxel::parse_dword(args[++i]);
      if (!n || *n < 1 || *n > 10000) throw UsageError("--keep takes a number of folders from 1, not '" + args[i] + "'");
      options.keep = int(*n);
    } else {
      throw UsageError("backup takes --verify, --dated, --keep N, --restic and --host NAME, not '" + args[i] + "'");
    }
  }
  // The checks that combine options come after the loop, so the order of the options on the line
  // does not matter.
  if (options.keep > 0 && !options.dated) throw UsageError("--keep goes with --dated");
  if (options.restic && options.dated) throw UsageError("--restic keeps its own nights: not with --dated");
  if (!options.host.empty() && !options.restic) throw UsageError("--host goes with --restic");
  return options;
}

std::string dated_folder_name() {
  // Uses the local date in the form YYYY-MM-DD, which is also the form prune_dated_folders
  // matches. The result is 11 bytes, which fits the buffer.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char name[16];
  std::strftime(name, sizeof name, "%Y-%m-%d", &local);
  return name;
}

namespace {

// A folder that holds a complete set of at least one board.
bool holds_good_set(const fs::path& folder) {
  // True as soon as any MANIFEST.* file in the folder parses as a complete manifest. A folder that
  // cannot be listed gives false.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("MANIFEST.") || !entry.is_regular_file(ec)) continue;
    std::vector<uint8_t> bytes;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string why;
    const auto manifest = ParseManifest(text, &why);
    if (manifest && manifest->complete) return true;
  }
  return false;
}

}  // namespace

// The default check for pruning: a dated folder counts as good only when it holds a complete set.
bool prune_dated_folders(const std::string& base, const std::string& sub, int keep, const std::string& written) {
  return prune_dated_folders(base, sub, keep, written, holds_good_set);
}

bool prune_dated_folders(const std::string& base, const std::string& sub, int keep, const std::string& written,
                         const std::function<bool(const fs::path&)>& good_set) {
  // Only folders named exactly like dated_folder_name's output are candidates; all other entries
  // in base are left alone.
  static const std::regex dated(R"(\d{4}-\d{2}-\d{2})");
  std::vector<fs::path> folders;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(base, ec))
    if (entry.is_directory() && std::regex_match(entry.path().filename().string(), dated))
      folders.push_back(entry.path());
  if (ec) {
    std::fprintf(stderr, "kestrel-cli: cannot list %s: %s\n", base.c_str(), ec.message().c_str());
    return false;
  }
  // Sorting the names backwards puts the newest date first.
  std::sort(folders.rbegin(), folders.rend());  // newest first: the names sort by date
  int good = 0;
  bool ok = true;
  for (const fs::path& day : folders) {
    const fs::path set = sub.empty() ? day : day / sub;
    // A day without this node's subfolder is skipped and does not count toward keep.
    if (!fs::exists(set, ec)) continue;
    // The set this run wrote stays whatever the folders beside it are called: dated folders
    // ahead of the clock sort before it.
    if (day.filename() == written) {
      ++good;
      continue;
    }
    // Among the newest folders, only good sets count toward keep, so damaged ones are kept without
    // using up a place. Example with keep 2 and folders D5 (written), D4 (bad), D3 (good), D2, D1:
    // D5 and D3 count, D4 is kept, and D2 and D1 are removed.
    if (good < keep) {
      good += good_set(set) ? 1 : 0;
      continue;
    }
    // A removal that fails is reported and the pruning goes on; the call then returns false.
    fs::remove_all(set, ec);
    if (ec) {
      std::fprintf(stderr, "kestrel-cli: cannot remove %s: %s\n", set.c_str(), ec.message().c_str());
      ok = false;
      continue;
    }
    // With a node subfolder, the dated folder is removed too once no other node's set is left in
    // it.
    if (!sub.empty() && fs::is_empty(day, ec)) fs::remove(day, ec);
  }
  return ok;
}

// Rewrites the whole metrics file. Earlier samples are merged with this run's outcomes, so nodes
// and boards not touched this run keep their values.
bool write_metrics(const std::string& path, const std::vector<BoardOutcome>& outcomes, const std::vector<int>& skipped,
                   int64_t now) {
  // Per node and board: last success, last attempt, bytes, last result.
  struct Entry {
    // Each field stays empty until a sample or an outcome sets it. Only the success time gets a
    // default when the file is written.
    std::optional<double> success, attempt, bytes, result;
  };
  static const char* const kNames[] = {"kestrel_backup_last_success_timestamp_seconds",
                                       "kestrel_backup_last_attempt_timestamp_seconds", "kestrel_backup_bytes",
                                       "kestrel_backup_last_result"};
  static const char* const kHelp[] = {"Time of the last good backup of the board's SRAM; 0: never.",
                                      "Time of the last backup run that tried the board (or its node).",
                                      "Bytes of SRAM in the board's last good backup.",
                                      "Exit status of the last attempt: 0 ok, 1 failed (also when the set could not "
                                      "be stored), 4 node not in its boot console."};
  std::map<std::pair<int, std::string>, Entry> entries;
  // What the file held before: our own samples only.
  std::ifstream in(path, std::ios::binary);
  // A missing file reads as empty, and the merge starts from nothing.
  const std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const moxel::metrics::Sample& sample : moxel::metrics::parse_samples(old)) {
    const auto node = moxel::parse_dword(sample.label("node"));
    // Samples without a numeric node label, or with a node above 7, are dropped when the file is
    // rewritten.
    if (!node || *node > 7) continue;
    Entry& e = entries[{int(*node), sample.label("board")}];
    if (sample.name == kNames[0]) e.success = sample.value;
    else if (sample.name == kNames[1]) e.attempt = sample.value;
    else if (sample.name == kNames[2]) e.bytes = sample.value;
    else if (sample.name == kNames[3]) e.result = sample.value;
  }
  for (const BoardOutcome& o : outcomes) {
    // An outcome with an empty board name is a node that failed before its boards were known.
    if (o.board.empty()) {
      // The node failed before its boards were known: every board it had gets the attempt.
      bool any = false;
      for (auto& [key, e] : entries)
        if (key.first == o.node) e.attempt = double(now), e.result = o.status, any = true;
      // A node with no earlier entries gets an entry with an empty board name. It has an attempt
      // time and a result, but no bytes and no success time.
      if (!any) entries[{o.node, ""}] = {{}, double(now), {}, double(o.status)};
      continue;
    }
    Entry& e = entries[{o.node, o.board}];
    e.attempt = double(now);
    e.result = o.status;
    // Only status 0 moves the success time and the bytes; a failure leaves the last good values in
    // place.
    if (o.status == 0) e.success = double(now), e.bytes = double(o.bytes);
  }
  // Skipped nodes are marked the same way, with result kExitSkipped.
  for (int node : skipped) {
    bool any = false;
    for (auto& [key, e] : entries)
      if (key.first == node) e.attempt = double(now), e.result = kExitSkipped, any = true;
    if (!any) entries[{node, ""}] = {{}, double(now), {}, double(kExitSkipped)};
  }
  // A node or board that never had a good backup shows success time 0, so that an alert on the
  // age of the last success fires for it too.
  moxel::metrics::TextWriter w;
  // Writes the four families in a fixed order, each with its help text and one sample per node and
  // board that has a value.
  for (int k = 0; k < 4; ++k) {
    w.family(kNames[k], kHelp[k]);
    for (const auto& [key, e] : entries) {
      std::optional<double> v = k == 0 ? e.success : k == 1 ? e.attempt : k == 2 ? e.bytes : e.result;
      // A missing success time is written as 0, so an alert on the age of the last success also
      // fires for a board that never had one.
      if (k == 0 && !v) v = 0;
      if (v) w.sample(kNames[k], {{"node", std::to_string(key.first)}, {"board", key.second}}, *v);
    }
  }
  std::string error;
  // On failure the writer's error is printed and false is returned.
  if (moxel::metrics::write_file(path, w.text(), &error)) return true;
  std::fprintf(stderr, "kestrel-cli: %s\n", error.c_str());
  return false;
}

int run_all_nodes(cnbus::CCnbusClient& client, moxel::Prompter& prompter, std::FILE* out,
                  const AllNodesRequest& request) {
  // Every request is a restore unless it is named backup. Only backup takes arguments.
  const bool backup = request.command == "backup";
  BackupOptions options;
  if (backup) options = parse_backup_options(request.args);
  else if (!request.args.empty()) throw UsageError("restore --all takes no arguments");
  // restic_backup is given node -1 and handles every node itself.
  if (options.restic) return restic_backup(prompter, out, request, -1, options.verify);
  if (options.dated && request.folder.empty()) throw UsageError("--dated needs --folder DIR");
  // The dated folder is chosen once, so every node of this run shares one date.
  const fs::path base = options.dated ? fs::path(request.folder) / dated_folder_name() : fs::path(request.folder);
  int ran = 0, failed = 0, partly = 0;
  std::vector<int> skipped;
  std::vector<BoardOutcome> outcomes;
  bool pruned_ok = true;
  // Nodes that cannot be selected are passed over without a word.
  for (int node = 0; node < 8; ++node) {
    if (client.SelectNode(node) != 1) continue;
    CCncItf itf(client);
    // Each node gets its own nodeN subfolder. An empty folder sends every node to its own memory
    // card.
    const std::string folder = request.folder.empty() ? "" : (base / ("node" + std::to_string(node))).string();
    Context ctx{node, client, itf, prompter, out, folder, request.board, request.service};
    if (const std::string problem = console_problem(ctx); !problem.empty()) {
      // The returned status is dropped; the skipped node is counted in skipped instead.
      report(ctx, "skipped: " + problem, kExitOk);
      skipped.push_back(node);
      continue;
    }
    ++ran;
    const int status = backup ? backup_node(ctx, folder, options.verify, &outcomes) : restore_node(ctx, folder);
    // A partly restored node counts apart from failed ones, because it has the stronger exit
    // status.
    if (status == kExitPartlyRestored) ++partly;
    else if (status != kExitOk) ++failed;
    // A node's old sets go only after a good one of its own: a node skipped or failed keeps them.
    if (status == kExitOk && options.keep > 0)
      pruned_ok = prune_dated_folders(request.folder, "node" + std::to_string(node), options.keep, base.filename().string()) &&
                  pruned_ok;
  }
  // A partly restored node outranks a failure or a failed pruning, which outranks a skipped node.
  // Example: one node failed and one was skipped gives kExitFailed.
  int status = partly ? kExitPartlyRestored : failed || !pruned_ok ? kExitFailed : skipped.empty() ? kExitOk : kExitSkipped;
  // When nothing ran and no node was skipped, no node could be selected, and that counts as
  // failure.
  if (ran == 0) {
    std::fprintf(out, "no node waits in its boot console\n");
    if (skipped.empty()) status = kExitFailed;
  }
  // A metrics file that cannot be written can only turn an ok status into a failure, never hide
  // another status.
  if (backup && !request.metrics_file.empty() &&
      !write_metrics(request.metrics_file, outcomes, skipped, std::time(nullptr)) && status == kExitOk)
    status = kExitFailed;
  return status;
}

namespace {

// Example: 90061 s gives "1 d 1 h" and 3720 s gives "1 h 2 min". A negative age, from a set
// stamped later than now, shows "0 h 0 min".
std::string age_text(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const int64_t days = seconds / 86400, hours = seconds % 86400 / 3600, minutes = seconds % 3600 / 60;
  char text[48];
  if (days > 0)
    std::snprintf(text, sizeof text, "%lld d %lld h", static_cast<long long>(days), static_cast<long long>(hours));
  else
    std::snprintf(text, sizeof text, "%lld h %lld min", static_cast<long long>(hours), static_cast<long long>(minutes));
  return text;
}

// "YYYY-MM-DDTHH:MM:SSZ" as Unix time; -1 when malformed.
int64_t utc_seconds(const std::string& text) {
  // Parsed with timegm, so the time in the manifest is read as UTC whatever the local zone is.
  std::tm t{};
  if (!::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &t)) return -1;
  return int64_t(::timegm(&t));
}

}  // namespace

int print_set_history(const std::string& folder, int node, std::FILE* out, int64_t now, bool verify) {
  struct Newest {
    SetManifest manifest;
    int64_t time = -1;
    fs::path where;
  };
  // Keeps one set per node and board name: the one with the latest manifest time.
  std::map<std::pair<int, std::string>, Newest> newest;
  int damaged = 0;
  std::error_code ec;
  // Folders it is not allowed to read are skipped rather than ending the scan.
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) {
    std::fprintf(stderr, "kestrel-cli: cannot read %s: %s\n", folder.c_str(), ec.message().c_str());
    return kExitFailed;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    // Entries down to depth 3 below the folder are still looked at, but nothing deeper is entered.
    if (it.depth() >= 3) it.disable_recursion_pending();
    const std::string name = it->path().filename().string();
    if (!name.starts_with("MANIFEST.") || !it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string why;
    const auto m = ParseManifest(text, &why);
    // Only complete manifests count. With node 0 or above, only that node's sets count.
    if (!m || !m->complete || m->node < 0 || (node >= 0 && m->node != node)) continue;
    const int64_t time = utc_seconds(m->time);
    // With verify, the files of each set are checked against its manifest. A damaged set is left
    // out and makes the exit status failed.
    if (verify) {
      const std::string problem = CheckSetFiles(it->path().parent_path().string(), *m);
      if (!problem.empty()) {
        std::fprintf(stderr, "kestrel-cli: history: the set of %s is damaged: %s\n", it->path().c_str(), problem.c_str());
        ++damaged;
        continue;  // never shown as a good backup
      }
    }
    Newest& n = newest[{m->node, m->board_name}];
    // The manifest and its folder replace the kept ones only when the time is strictly later.
    if (time > n.time) n = {*m, time, it->path().parent_path()};
  }
  // Damaged sets fail the command even when good sets are listed.
  const int status = damaged > 0 ? kExitFailed : kExitOk;
  if (newest.empty()) {
    std::fprintf(out, "no complete%s backup set in %s\n", verify ? ", sound" : "", folder.c_str());
    return status;
  }
  std::fprintf(out, "%4s  %-19s  %-8s  %-16s  %-12s  %s\n", "Node", "Name", "Board", "Last good backup", "Age", "Folder");
  for (const auto& [key, n] : newest) {
    // A time that did not parse shows "?" for both the date and the age.
    char when[32] = "?";
    if (n.time >= 0) {
      const std::time_t t = std::time_t(n.time);
      std::tm local{};
      ::localtime_r(&t, &local);
      std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &local);
    }
    std::fprintf(out, "%4d  %-19s  %-8s  %-16s  %-12s  %s\n", key.first, n.manifest.node_name.c_str(), key.second.c_str(),
                 when, n.time >= 0 ? age_text(now - n.time).c_str() : "?", n.where.c_str());
  }
  return status;
}

// The numbers after each help text bound how many arguments the command takes. save gets exactly
// one module name and load up to 64 files.
std::vector<Command> transfer_commands() {
  return {
      {"backup", "[--verify] [--dated [--keep N] | --restic [--host NAME]]",
       "back the SRAM of every board (or --board B) up into the store (--verify: compare again; --dated: into DIR/YYYY-MM-DD, "
       "keeping the N newest; --restic: then into the shared restic repository, under this PC's name or NAME)", 0, 6,
       backup_command, true, true},
      {"restore", "[--from SNAPSHOT|latest|DATE [--host NAME]]",
       "restore the SRAM of every board (or --board B) from its backup set in the store, or from a snapshot in "
       "the shared restic repository; every set is checked before the first write", 0, 4, restore_command, true, true},
      {"save", "MODULE", "save an F-ROM module into the store as MODULE.000 to .031", 1, 1, save_command},
      {"load", "FILE...", "load module files of the store into the F-ROM", 1, 64, load_command},
  };
}

}  // namespace kestrel::cli
