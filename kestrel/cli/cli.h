#pragma once
// kestrel-cli: the boot console's sequences from a shell, on the same CCncItf/CBootFunc code.
//
// To add commands: write a function returning their table (as boot_commands() in
// boot_commands.cpp does) and append it in all_commands() (commands.cpp). A command gets its
// words after the command name, already counted against min_args/max_args, and returns the exit
// status. CItfErr thrown by a command prints its text on stderr and exits 1; UsageError exits 2.
// Every error line goes through errorf, which names the command and the node.
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cnbusclient/cnbus_client.h"
#include "kestrel/cncitf/cnc_itf.h"
#include "kestrel/console/boot_console.h"
#include "platform/prompter.h"

namespace kestrel::cli {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // the CNC or a file refused; interface errors
constexpr int kExitUsage = 2;   // bad command line, no daemon (also one that stopped), no such node
// A restore failed after its first write: the board's SRAM is partly the old, partly the set's.
constexpr int kExitPartlyRestored = 3;
// backup --all: every node in its boot console was backed up, but at least one node was not in
// its console (skipped), or none was.
constexpr int kExitSkipped = 4;
constexpr int kExitLockTimeout = 5;  // --lock-timeout: the interface lock was not had in time
// fleet status: a node of the inventory never stored, or a last backup is older than --older-than.
constexpr int kExitBackupsLate = 6;
// params diff: parameter values differ (the comparison itself succeeded; 0 when none do).
constexpr int kExitChanged = 7;

// A bad argument found by a command (exit 2).
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Context {
  int node;
  cnbus::CCnbusClient& client;
  CCncItf& itf;
  moxel::Prompter& prompter;
  std::FILE* out;
  // The file store of the file commands: the memory card when empty, else this PC folder.
  std::string folder = {};
  // The board of the console commands: its number, or -1 for the first board the CNC lists.
  int board = -1;
  // Service mode: protection lifted for delete and save; initialise allowed.
  bool service = false;
  // --node was on the command line (commands over all nodes take it as a choice of one).
  bool node_given = false;
  // Where `board` came from: "--board", "select" (the node's selection kept by `select`) or ""
  // (none: the first board).
  std::string board_from = {};
  // --metrics-file: the backup's Prometheus text file (empty: none).
  std::string metrics_file = {};
  // --yes: every question answered yes; a command that must never confirm by itself without a
  // terminal (delete) asks for this instead.
  bool yes = false;
  // --all for a command that goes over the nodes itself (Command::own_all).
  bool all = false;
};

struct Command {
  const char* name;
  const char* args;  // for the usage text, e.g. "BLOCK FILE"
  const char* help;
  size_t min_args, max_args;
  int (*run)(Context&, const std::vector<std::string>& args);
  // False for a command that works without lorandd and a node (its Context's node is unselected).
  bool needs_node = true;
  // True for a command that takes every board of the node unless --board names one: the board
  // kept by `select` does not narrow it.
  bool whole_node = false;
  // True for a command that takes --all (and --metrics-file) and goes over the nodes itself.
  bool own_all = false;
};

const std::vector<Command>& all_commands();
std::vector<Command> boot_commands();
std::vector<Command> console_commands();
std::vector<Command> state_check_commands();
std::vector<Command> file_commands();
std::vector<Command> screen_commands();
std::vector<Command> transfer_commands();
std::vector<Command> fleet_commands();
std::vector<Command> params_commands();

// Helpers for commands.
// An error line on stderr: "kestrel-cli: COMMAND on node N: " and the formatted text.
void set_error_context(const std::string& command, int node);
[[gnu::format(printf, 1, 2)]] void errorf(const char* format, ...);
// The name of a function code for messages, e.g. "0x42C (open the card volume)".
std::string function_text(uint16_t function);
// `text` with control characters (and DEL) shown as \xNN, for names and texts from a CNC or disk.
std::string printable(const std::string& text);
// A time as "2026-12-13 04:36" in local time; "" without a time.
std::string iso_time(const std::optional<std::chrono::system_clock::time_point>& time);

// The board that `select` chose on the node for this user, kept for the commands that follow;
// empty when there is none.
std::optional<int> selected_board(int node);
// Keeps `board` as the node's selection; false (message on stderr) when it cannot be kept.
bool keep_selected_board(int node, int board);
// Ends the node's selection; false (message on stderr) when the file that keeps it stays.
bool clear_selected_board(int node);
// The line on stderr that says a command works on the board kept by `select` (nothing when the
// board came from --board or is the first).
void note_selected_board(const Context& ctx, const std::string& board_text);

// A boot console opened on the context's node and board, as the boot dialog opens it: function
// 0x002 and the board table, then the board of the command line selected in the CNC.
class ConsoleSession {
 public:
  explicit ConsoleSession(Context& ctx);
  ~ConsoleSession();
  // False with a line on stderr when the node is not in its console, refuses it, or has no such
  // board.
  bool Open();
  // The console (made on first use; without Open it has run nothing on the CNC).
  CBootConsole& Console();
  ConsoleContext& ConsoleCtx();
  // "board 1 (SUB)"
  std::string BoardText() const;

 private:
  struct Parts;
  Context& ctx_;
  std::unique_ptr<Parts> parts_;
  CBootConsole* console_ = nullptr;
};

// One line of progress for a terminal: `what`, a bar of `done` of `total`, the bytes when
// `bytes` and the percentage: "SRAM256A.MAN [########            ]  96 KB of 256 KB  37%".
std::string progress_line(const std::string& what, uint64_t done, uint64_t total, bool bytes);

// The share of a long transfer done, on standard error while it is a terminal (nothing at all
// otherwise): one progress_line rewritten in place when its percentage or total changes, and
// cleared at the end.
class Progress {
 public:
  Progress(std::string what, uint64_t total);
  ~Progress() { Clear(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  void Show(uint64_t done) { Show(done, total_); }
  // A total that grows as the work finds more (restic still walking a folder).
  void Show(uint64_t done, uint64_t total);
  void Clear();

 private:
  std::string what_;
  uint64_t total_;
  bool tty_;
  int shown_ = -1;
  uint64_t shown_total_ = 0;
};

// A number in decimal or 0x-hex within [0, max]; UsageError otherwise.
uint32_t number_arg(const std::string& text, const char* what, uint32_t max = 0xFFFF);
// Why the node's CNC cannot take the boot console's commands now; empty when it waits in its
// boot console.
std::string console_problem(Context& ctx);
// Fails (message on stderr, false) unless the node's CNC waits in its boot console.
bool require_console(Context& ctx);
// Whole-file helpers; false with a message on stderr. Only a regular file is read; a folder, a
// FIFO or a device is refused at once (never opened, so nothing hangs). A file is written under a
// temporary name beside it and renamed over `path` only once complete; anything at `path` that is
// not a regular file is refused.
bool write_file(const std::string& path, const uint8_t* data, size_t size);
bool read_file(const std::string& path, std::vector<uint8_t>* data);

}  // namespace kestrel::cli
