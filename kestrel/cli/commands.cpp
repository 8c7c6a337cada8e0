/*
 * The shared machinery behind the kestrel-cli commands: the joined command table, error lines
 * carrying a command-and-node prefix, text and number helpers, the boot-console check, the
 * per-user board selection, terminal progress lines, the ConsoleSession that opens a console on
 * one board, and whole-file reads and writes. set_error_context sets a global prefix that every
 * later errorf line carries until it is set again. The selection is one small file per node and
 * daemon socket, holding a key for the daemon and the board number, so a selection made under
 * another daemon is ignored. ConsoleSession builds its CBootConsole only on first use, and Open
 * runs the console check, Start, the board list and the board selection in that order.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>

#include "cnccontract/mailbox.h"
#include "driver/device/device.h"
#include "kestrel/cli/cli.h"
#include "platform/atomic_file.h"
#include "platform/config_store.h"
#include "platform/paths.h"
#include "platform/regular_file.h"

namespace kestrel::cli {

const std::vector<Command>& all_commands() {
  // The table is built once, on the first call, by a lambda that initialises a function-local
  // static. It holds each list's commands in the order the lists are named here.
  static const std::vector<Command> commands = [] {
    std::vector<Command> all;
    for (auto list : {boot_commands, console_commands, state_check_commands, file_commands,
                      screen_commands, transfer_commands, fleet_commands, params_commands}) {
      std::vector<Command> more = list();
      all.insert(all.end(), more.begin(), more.end());
    }
    return all;
  }();
  return commands;
}

namespace {
// The prefix of every errorf line. Until set_error_context runs, it names only the program.
std::string g_error_context = "kestrel-cli: ";
}  // namespace

void set_error_context(const std::string& command, int node) {
  // A negative node leaves out " on node N". For example, ("boards", 3) gives "kestrel-cli: boards
  // on node 3: " and ("help", -1) gives "kestrel-cli: help: ".
  g_error_context = "kestrel-cli: " + command + (node >= 0 ? " on node " + std::to_string(node) : "") + ": ";
}

void errorf(const char* format, ...) {
  // The prefix and the formatted text are written exactly as given, so callers end their own lines
  // with \n.
  std::fputs(g_error_context.c_str(), stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

std::string function_text(uint16_t function) {
  using namespace contract;
  const char* what = nullptr;
  // A code with no case here leaves `what` null, and only the number is printed.
  switch (function) {
    case kFnLeaveConsole: what = "leave the console"; break;
    case kFnIdentify: what = "system identification"; break;
    case kFnListBoards: what = "list of boards"; break;
    case kFnSelectBoard: what = "select the board"; break;
    case kFnReadBlock: what = "read an F-ROM block"; break;
    case kFnWriteBlock: what = "write an F-ROM block"; break;
    case kFnEraseBlock: what = "erase an F-ROM block"; break;
    case kFnDirectory: what = "F-ROM directory"; break;
    case kFnCheckText: what = "check text"; break;
    case kFnAnnounceLoad: what = "announce a load file"; break;
    case kFnInitialize: what = "initialise the F-ROM"; break;
    case kFnModuleHeader: what = "module header"; break;
    case kFnReadSram: what = "read an SRAM block"; break;
    case kFnWriteSram: what = "write an SRAM block"; break;
    case kFnCardStatus: what = "memory card status"; break;
    case kFnCardId: what = "card identifier"; break;
    case kFnCardPrepare1: case kFnCardPrepare2: what = "card preparation"; break;
    case kFnCardCreate: what = "create a card file"; break;
    case kFnCardOpen: what = "open a card file"; break;
    case kFnCardClose: what = "close a card file"; break;
    case kFnCardRead: what = "read a card file"; break;
    case kFnCardWrite: what = "write a card file"; break;
    case kFnCardDelete: what = "delete a card file"; break;
    case kFnCardFindFirst: what = "find the first card file"; break;
    case kFnCardFindNext: what = "find the next card file"; break;
    case kFnCardFormat: what = "format the card"; break;
    case kFnCardOpenVolume: what = "open the card volume"; break;
    case kFnCardCloseVolume: what = "close the card volume"; break;
  }
  char text[80];
  // %03X pads to at least three hex digits. For example, 0x42C gives "0x42C (open the card
  // volume)", and a code with no case, such as 7, gives just "0x007".
  std::snprintf(text, sizeof text, "0x%03X%s%s%s", unsigned(function), what ? " (" : "", what ? what : "",
                what ? ")" : "");
  return text;
}

std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    // Only bytes below 0x20 and 0x7F are escaped; bytes from 0x80 up pass unchanged. For example,
    // a tab becomes \x09.
    if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", unsigned(c));
      out += escaped;
    } else {
      out += char(c);
    }
  }
  return out;
}

std::string iso_time(const std::optional<std::chrono::system_clock::time_point>& time) {
  if (!time) return {};
  const std::time_t t = std::chrono::system_clock::to_time_t(*time);
  std::tm local{};
  char text[32];
  // When localtime_r or strftime fails, the result is "", the same as for no time.
  if (!localtime_r(&t, &local) || !std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local)) return {};
  return text;
}

uint32_t number_arg(const std::string& text, const char* what, uint32_t max) {
  auto value = moxel::parse_dword(text);
  // parse_dword decides which spellings are accepted. A parse failure or a value above max throws
  // UsageError, which exits with 2.
  if (!value || *value > max) throw UsageError(std::string(what) + " must be a number from 0 to " + std::to_string(max) + ": '" + text + "'");
  return *value;
}

std::string console_problem(Context& ctx) {
  // The checks run in order (link up, state word answered, console bit clear), and the first one
  // that fails gives the message.
  if (!ctx.itf.CheckLink()) return "the link to node " + std::to_string(ctx.node) + " is down";
  // The CNC state word is read from shared memory at the interface's area base plus
  // kCncStateOffset.
  const uint16_t state = ctx.client.ShmReadWord(ctx.itf.AreaBase() + contract::kCncStateOffset);
  if (!contract::state_answered(state))
    return "node " + std::to_string(ctx.node) + " does not answer: its CNC state word reads all ones (a busy board or a CNC without power)";
  if (state & contract::kCncNotInConsole) {
    char text[96];
    std::snprintf(text, sizeof text, "node %d is not in its boot console (CNC state word 0x%04x)", ctx.node, state);
    return text;
  }
  return {};
}

bool require_console(Context& ctx) {
  const std::string problem = console_problem(ctx);
  if (!problem.empty()) errorf("%s\n", problem.c_str());
  return problem.empty();
}

// --- the board selection ---

namespace {

// One file per lorandd socket and node: two daemons of one user (another root, a simulator beside the
// real one) keep their selections apart instead of each one's `select` ending the other's. The
// socket's path is named by its 64-bit FNV-1a hash.
std::filesystem::path selection_file(int node) {
  uint64_t hash = 0xcbf29ce484222325ull;
  // 64-bit FNV-1a over each byte of the socket path. A different socket path gives a different
  // file name, so each daemon's selections stay apart.
  for (const unsigned char c : lorand::default_device_path().string()) hash = (hash ^ c) * 0x100000001b3ull;
  char name[64];
  // For node 3 this gives "node3-" followed by 16 hex digits and ".board", in the kestrel-cli
  // folder of the user's runtime directory.
  std::snprintf(name, sizeof name, "node%d-%016llx.board", node, static_cast<unsigned long long>(hash));
  return moxel::user_runtime_dir() / "kestrel-cli" / name;
}

// The lorandd whose nodes the selection is for: its device socket, which a new daemon makes anew
// (path, inode, time). A selection made under another daemon (a restart, another test root) does
// not count.
std::string daemon_key() {
  const std::filesystem::path socket = lorand::default_device_path();
  struct stat st {};
  // If the socket cannot be stat-ed, the key is the path alone. A selection kept then matches
  // again only while stat keeps failing.
  if (::stat(socket.c_str(), &st) != 0) return socket.string();
  // The inode and the modification time, down to nanoseconds, change when a daemon makes its
  // socket anew. The first line of an older selection file then stops matching.
  return socket.string() + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

}  // namespace

std::optional<int> selected_board(int node) {
  std::ifstream in(selection_file(node));
  std::string key, line;
  // There is no selection when the file is missing, when its first line is not the current daemon
  // key, or when it has no second line.
  if (!std::getline(in, key) || key != daemon_key() || !std::getline(in, line)) return std::nullopt;
  auto value = moxel::parse_dword(line);
  // A stored value above 0xFFFF counts as no selection, the same bound that number_arg puts on a
  // board.
  if (!value || *value > 0xFFFF) return std::nullopt;
  return int(*value);
}

bool keep_selected_board(int node, int board) {
  const std::filesystem::path file = selection_file(node);
  std::error_code ec;
  // Errors here are ignored; if the folder is still missing, replace_file fails and its error
  // names the path.
  std::filesystem::create_directories(file.parent_path(), ec);
  moxel::ReplaceError error;
  // The file holds two lines, the daemon key and then the board, and replace_file writes them as a
  // whole.
  if (!moxel::replace_file(file, daemon_key() + "\n" + std::to_string(board) + "\n", &error)) {
    errorf("cannot keep the selection in %s: %s\n", error.path.c_str(), std::strerror(error.error));
    return false;
  }
  return true;
}

bool clear_selected_board(int node) {
  std::error_code ec;
  // Removing a file that does not exist sets no error, so clearing when nothing is selected
  // succeeds.
  std::filesystem::remove(selection_file(node), ec);
  if (ec) {
    errorf("cannot end the selection kept in %s: %s\n", selection_file(node).c_str(), ec.message().c_str());
    return false;
  }
  return true;
}

void note_selected_board(const Context& ctx, const std::string& board_text) {
  // Only a board that came from select gets this note; --board and the default first board stay
  // silent.
  if (ctx.board_from != "select") return;
  std::fprintf(stderr,
               "kestrel-cli: node %d: %s, selected with 'kestrel-cli select' (--board B for another board, "
               "'kestrel-cli select --clear' to end the selection)\n",
               ctx.node, board_text.c_str());
}

std::string progress_line(const std::string& what, uint64_t done, uint64_t total, bool bytes) {
  constexpr int kWidth = 20;
  // done is held to total, so an overshoot shows as 100%. A total of zero gives 100% and a full
  // bar. For example, 96 KB of 256 KB gives 37% and 7 '#' (98304*20/262144 is 7.5, cut to 7).
  done = std::min(done, total);
  const int percent = total ? int(done * 100 / total) : 100;
  const int filled = total ? int(done * kWidth / total) : kWidth;
  // An empty `what` starts the line directly with "[", with no leading space.
  std::string line = what + (what.empty() ? "[" : " [") + std::string(size_t(filled), '#') +
                     std::string(size_t(kWidth - filled), ' ') + "]";
  char tail[64];
  // The KB values come from integer division by 1024, so parts of a KB are dropped.
  if (bytes)
    std::snprintf(tail, sizeof tail, " %4llu KB of %llu KB %3d%%", static_cast<unsigned long long>(done / 1024),
                  static_cast<unsigned long long>(total / 1024), percent);
  else
    std::snprintf(tail, sizeof tail, " %3d%%", percent);
  return line + tail;
}

Progress::Progress(std::string what, uint64_t total)
    : what_(std::move(what)), total_(total), tty_(::isatty(STDERR_FILENO) == 1) {}

void Progress::Show(uint64_t done, uint64_t total) {
  // With no terminal or a zero total nothing is drawn, so shown_ stays -1 and Clear does nothing.
  if (!tty_ || total == 0) return;
  const int percent = int(std::min(done, total) * 100 / total);
  // The line is redrawn only when the percentage or the total changes, so a fixed total costs at
  // most 101 writes.
  if (percent == shown_ && total == shown_total_) return;
  shown_ = percent;
  shown_total_ = total;
  // \r returns to the start of the line and ESC[K erases to its end. The new text follows with no
  // newline, so the next draw replaces it.
  std::fprintf(stderr, "\r\033[K%s", progress_line(what_, done, total, true).c_str());
  std::fflush(stderr);
}

void Progress::Clear() {
  // shown_ of -1 means nothing of this progress is on screen.
  if (shown_ < 0) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  shown_ = -1;
}

// --- the console session ---

namespace {

// Progress of the sequences on standard error, one line rewritten in place, when it is a terminal.
class StderrView : public IConsoleView {
 public:
  ~StderrView() override {
    // If the last status was not empty, it is erased so that later output starts on a clean line.
    if (open_) std::fputs("\r\033[K", stderr);
  }
  void SetStatus(const std::string& text) override {
    if (!tty_) return;
    std::fprintf(stderr, "\r\033[K%s", text.c_str());
    // An empty text clears the line and marks nothing as shown.
    open_ = !text.empty();
    std::fflush(stderr);
  }

 private:
  bool tty_ = ::isatty(STDERR_FILENO) == 1;
  bool open_ = false;
};

}  // namespace

struct ConsoleSession::Parts {
  // view is declared before console_ctx, so it is built first and is ready when console_ctx is
  // given a reference to it.
  explicit Parts(Context& ctx) : console_ctx{ctx.itf, ctx.prompter, view, {}, 1, {}} {}
  StderrView view;
  ConsoleContext console_ctx;
  std::optional<CBootConsole> console;
};

ConsoleSession::ConsoleSession(Context& ctx) : ctx_(ctx), parts_(std::make_unique<Parts>(ctx)) {}

ConsoleSession::~ConsoleSession() = default;

ConsoleContext& ConsoleSession::ConsoleCtx() { return parts_->console_ctx; }

std::string ConsoleSession::BoardText() const {
  const BoardRecord& b = parts_->console_ctx.board;
  // Trailing spaces are cut from the board name. For example, number 1 named "SUB     " gives
  // "board 1 (SUB)". A name of all spaces gives npos+1, which is 0, and so an empty name.
  return "board " + std::to_string(b.number) + " (" + printable(b.name.substr(0, b.name.find_last_not_of(' ') + 1)) + ")";
}

CBootConsole& ConsoleSession::Console() {
  if (!console_) {
    // The lambda copies the service flag on first use, so later changes to ctx_.service do not
    // reach this console.
    parts_->console_ctx.service_mode = [service = ctx_.service] { return service; };
    ConsoleOptions options;
    options.node = ctx_.node;
    options.auto_list = [] { return false; };
    parts_->console.emplace(parts_->console_ctx, std::move(options));
    // console_ marks the console as built; later calls return the same object.
    console_ = &*parts_->console;
  }
  return *console_;
}

bool ConsoleSession::Open() {
  // Each failing step reports once and returns false before any later step runs on the CNC.
  if (!require_console(ctx_)) return false;
  Console();
  if (console_->Start() != kConsoleResultOk) {
    errorf("the CNC refuses its console: %s answered status %x, error %x\n",
           function_text(contract::kFnIdentify).c_str(), ctx_.itf.Status(), ctx_.itf.Error());
    return false;
  }
  if (console_->Boards().empty()) {
    errorf("the CNC lists no boards\n");
    return false;
  }
  // ctx_.board is -1 when neither --board nor select gave a board, which Context documents as the
  // first board the CNC lists.
  if (!console_->SelectBoardNumber(ctx_.board)) {
    errorf("the CNC has no board %d (%s)\n", ctx_.board,
           ctx_.board_from == "select"    ? "the board chosen with 'kestrel-cli select'; choose another"
           : ctx_.board_from == "--board" ? "given with --board"
                                          : "given");
    return false;
  }
  note_selected_board(ctx_, BoardText());
  return true;
}

// --- files ---

namespace {

// Why `path` cannot be taken as a file: empty when it is a regular file (or, with
// `may_be_missing`, nothing at all).
std::string not_a_file(const std::string& path, bool may_be_missing) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes as a file.
  if (::stat(path.c_str(), &st) != 0) {
    // Only a missing path (ENOENT) passes, and only when allowed. Other stat errors, such as
    // EACCES, are reported with their strerror text.
    if (may_be_missing && errno == ENOENT) return {};
    return std::strerror(errno);
  }
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) return "a folder, not a file";
  if (S_ISFIFO(st.st_mode)) return "a FIFO, not a file";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device, not a file";
  if (S_ISSOCK(st.st_mode)) return "a socket, not a file";
  return "not a regular file";
}

}  // namespace

bool write_file(const std::string& path, const uint8_t* data, size_t size) {
  // The check runs before replace_file, so something other than a regular file at `path` is
  // refused before any temporary file is made.
  const std::string why = not_a_file(path, true);
  if (!why.empty()) {
    errorf("cannot write %s: %s\n", path.c_str(), why.c_str());
    return false;
  }
  moxel::ReplaceError error;
  if (moxel::replace_file(path, std::string_view(reinterpret_cast<const char*>(data), size), &error)) return true;
  // A failure at the create step has written nothing, so only failures at later steps report the
  // byte count.
  if (error.step == moxel::ReplaceStep::create)
    errorf("cannot write %s: %s\n", path.c_str(), std::strerror(error.error));
  else
    errorf("cannot write %s: %s (%zu of %zu bytes written)\n", path.c_str(), std::strerror(error.error), error.written,
           size);
  return false;
}

bool read_file(const std::string& path, std::vector<uint8_t>* data) {
  // Here the file must exist: may_be_missing is false, so a missing path is reported as an error.
  const std::string why = not_a_file(path, false);
  if (!why.empty()) {
    errorf("cannot read %s: %s\n", path.c_str(), why.c_str());
    return false;
  }
  // Opened without blocking and read only as a regular file: a FIFO put in its place meanwhile
  // must not hang the read.
  std::string error;
  if (!moxel::read_regular_file(path, data, &error)) {
    errorf("cannot read %s\n", error.c_str());
    return false;
  }
  return true;
}

}  // namespace kestrel::cli
