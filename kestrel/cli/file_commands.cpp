// The file commands: the boot console's file store (the memory card in the CNC, or a PC folder
// with --folder DIR) listed, written, read, deleted and formatted from a shell.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <vector>

#include "cnccontract/mailbox.h"
#include "kestrel/cli/cli.h"
#include "kestrel/cli/console_prompter.h"
#include "kestrel/cncitf/file_store.h"

namespace kestrel::cli {
namespace {

// One card read or write moves at most this much (a multiple of 1024, so writes are pipelined).
constexpr uint32_t kPiece = kCardTransferLimit;

// The store of the command line's choice, open; the command fails when it cannot be opened.
struct OpenStore {
  BoundedRetryPrompter prompter;
  CCncFileStore store;
  bool open = false;

  explicit OpenStore(Context& ctx) : prompter(ctx.prompter), store(ctx.itf, prompter) {
    if (ctx.folder.empty() && !require_console(ctx)) return;
    open = store.OpenStore(ctx.folder.empty() ? 1 : 0, ctx.folder) == 1;
    if (!open) report(ctx.folder.empty() ? "the memory card cannot be used" : "the folder " + ctx.folder + " cannot be used");
  }
  // Writing on the card: not while its protect switch is on.
  bool writable() {
    if (!store.IsOnCard() || store.CheckWritable() == 1) return true;
    report("the memory card is write protected");
    return false;
  }
  void report(const std::string& what) {
    const std::string& why = store.LastErrorText();
    const bool said = why.empty() || (what.size() >= why.size() &&
                                      what.compare(what.size() - why.size(), why.size(), why) == 0);
    errorf("%s%s%s\n", what.c_str(), said ? "" : ": ", said ? "" : why.c_str());
  }
  // Closes the store; a card volume that does not close is a failure (CItfErr).
  void close() { store.CloseStore(); }
  std::string where() const { return store.IsOnCard() ? "the memory card" : store.Root(); }
};

// Ctrl-C or a TERM during a put ends it between two pieces, so the partial file can be deleted.
volatile std::sig_atomic_t g_interrupted = 0;
void note_interrupt(int) { g_interrupted = 1; }

class InterruptGuard {
 public:
  InterruptGuard() {
    g_interrupted = 0;
    struct sigaction sa {};
    sa.sa_handler = note_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_int_);
    sigaction(SIGTERM, &sa, &old_term_);
  }
  ~InterruptGuard() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
  }

 private:
  struct sigaction old_int_ {}, old_term_ {};
};

int files(Context& ctx, const std::vector<std::string>&) {
  OpenStore s(ctx);
  if (!s.open) return kExitFailed;
  CFileEntry e;
  int ok = s.store.FindFirst("*.*", &e);
  for (; ok; ok = s.store.FindNext(&e)) {
    if (e.name == "." || e.name == "..") continue;
    std::fprintf(ctx.out, "%-12s %8s  %s\n", printable(e.name).c_str(), FileSizeText(e.size).c_str(),
                 iso_time(e.time).c_str());
  }
  const bool ended = s.store.FindEnded();
  const std::string why = s.store.LastErrorText();
  s.store.EndFind();
  if (!ended) {
    errorf("the listing of %s failed%s%s\n", s.where().c_str(), why.empty() ? "" : ": ", why.c_str());
    return kExitFailed;
  }
  s.close();
  return kExitOk;
}

int put(Context& ctx, const std::vector<std::string>& args) {
  const std::string& local = args[0];
  const std::string& name = args[1];
  std::vector<uint8_t> data;
  if (!read_file(local, &data)) return kExitFailed;
  OpenStore s(ctx);
  if (!s.open || !s.writable()) return kExitFailed;
  if (!s.store.CreateFile(name)) {
    s.report("cannot create " + name);
    return kExitFailed;
  }
  InterruptGuard interrupts;
  Progress progress("put " + name, data.size());
  std::string failure;
  size_t at = 0;
  try {
    while (at < data.size()) {
      if (g_interrupted) {
        failure = "interrupted";
        break;
      }
      const uint32_t piece = uint32_t(std::min<size_t>(kPiece, data.size() - at));
      const uint32_t n = s.store.Write(data.data() + at, piece);
      at += n;
      progress.Show(at);
      if (n != piece) {
        failure = s.store.LastErrorText().empty() ? std::string("the write stopped") : s.store.LastErrorText();
        break;
      }
    }
    if (failure.empty() && !s.store.CloseFile())
      failure = "the file did not close" + (s.store.LastErrorText().empty() ? "" : ": " + s.store.LastErrorText());
  } catch (...) {
    progress.Clear();
    // An interface fault or the lock's time-out: the partial file cannot be deleted now.
    errorf("%s in %s is INCOMPLETE (%zu of %zu bytes written); delete it once the store works again\n",
           name.c_str(), s.where().c_str(), at, data.size());
    throw;
  }
  progress.Clear();
  if (failure.empty()) {
    s.close();
    return kExitOk;
  }
  errorf("%s: %zu of %zu bytes written: %s\n", name.c_str(), at, data.size(), failure.c_str());
  s.store.CloseFile();
  // A partial file is no copy: it goes, or it is named as incomplete.
  if (!s.store.DeleteFile(name, 0)) {
    errorf("%s in %s is INCOMPLETE and could not be deleted%s%s\n", name.c_str(), s.where().c_str(),
           s.store.LastErrorText().empty() ? "" : ": ", s.store.LastErrorText().c_str());
  }
  return kExitFailed;
}

int get(Context& ctx, const std::vector<std::string>& args) {
  const std::string& name = args[0];
  const std::string& local = args[1];
  OpenStore s(ctx);
  if (!s.open) return kExitFailed;
  // The size from the listing, for the progress only.
  size_t total = 0;
  CFileEntry e;
  for (int ok = s.store.FindFirst(name, &e); ok; ok = s.store.FindNext(&e))
    if (e.name == name) total = size_t(e.size);
  s.store.EndFind();
  if (!s.store.OpenFile(name, 0)) {
    s.report("cannot open " + name);
    return kExitFailed;
  }
  Progress progress("get " + name, total);
  std::vector<uint8_t> data;
  std::vector<uint8_t> piece(kPiece);
  for (;;) {
    const uint32_t n = s.store.Read(piece.data(), kPiece);
    if (n == 0) break;
    data.insert(data.end(), piece.begin(), piece.begin() + n);
    progress.Show(std::min(data.size(), total));
  }
  progress.Clear();
  // A read that failed (rather than reaching the end) says why.
  if (!s.store.LastErrorText().empty()) {
    s.report("cannot read " + name + " (" + std::to_string(data.size()) + " bytes read)");
    s.store.CloseFile();
    return kExitFailed;
  }
  s.store.CloseFile();
  s.close();
  return write_file(local, data.data(), data.size()) ? kExitOk : kExitFailed;
}

int remove(Context& ctx, const std::vector<std::string>& args) {
  // A delete is confirmed by a person at a terminal or by --yes: never by a line a script or a
  // pipe happens to hold.
  if (!ctx.yes && ::isatty(STDIN_FILENO) != 1) {
    errorf("%s not deleted: there is no terminal to ask on (--yes deletes without asking)\n", args[0].c_str());
    return kExitFailed;
  }
  OpenStore s(ctx);
  if (!s.open || !s.writable()) return kExitFailed;
  if (!ctx.yes && s.prompter.ask(kStoreCaption, "Delete " + args[0] + " from " + s.where() + "?", moxel::Buttons::yes_no,
                                 moxel::Icon::question, moxel::Answer::no) != moxel::Answer::yes) {
    errorf("%s not deleted: the question was answered No\n", args[0].c_str());
    return kExitFailed;
  }
  if (!s.store.DeleteFile(args[0], 1)) {
    s.report("cannot delete " + args[0]);
    return kExitFailed;
  }
  s.close();
  return kExitOk;
}

int format(Context& ctx, const std::vector<std::string>&) {
  if (!ctx.folder.empty()) throw UsageError("format works on the memory card only");
  if (!require_console(ctx)) return kExitFailed;
  BoundedRetryPrompter prompter(ctx.prompter);
  CCncFileStore store(ctx.itf, prompter);
  if (!store.CheckCard()) {
    errorf("the memory card is not ready: %s\n", store.LastErrorText().c_str());
    return kExitFailed;
  }
  if (!store.CheckWritable()) {
    errorf("the memory card is write protected\n");
    return kExitFailed;
  }
  if (prompter.ask(kStoreCaption, "Format OK?", moxel::Buttons::yes_no, moxel::Icon::question,
                   moxel::Answer::no) != moxel::Answer::yes) {
    errorf("not formatted: the question was answered No\n");
    return kExitFailed;
  }
  if (!store.FormatCard()) {
    errorf("the memory card was not formatted%s%s\n", store.LastErrorText().empty() ? "" : ": ",
           store.LastErrorText().c_str());
    return kExitFailed;
  }
  return kExitOk;
}

int card_status(Context& ctx, const std::vector<std::string>&) {
  if (!require_console(ctx)) return kExitFailed;
  CCncFileStore store(ctx.itf, ctx.prompter);
  uint16_t o1 = 0, o2 = 0;
  if (!store.CardStatus(&o1, &o2)) {
    errorf("%s\n", store.LastErrorText().c_str());
    return kExitFailed;
  }
  static const char* const states[] = {"ready", "not attached", "battery alarm", "not ready"};
  std::fprintf(ctx.out, "card %s%s%s\n", states[o1 & contract::kCardStateMask],
               o1 == contract::kCardProtected ? ", write protected" : "",
               o2 == contract::kCardFlash ? ", flash type" : "");
  return kExitOk;
}

}  // namespace

std::vector<Command> file_commands() {
  return {
      {"files", "", "list the file store: name, size, local date and time (YYYY-MM-DD HH:MM)", 0, 0, files},
      {"put", "LOCAL NAME",
       "copy a local file into the file store as NAME (a new file; an unfinished copy is deleted, or named INCOMPLETE)",
       2, 2, put},
      {"get", "NAME LOCAL", "copy NAME from the file store into a local file (replaced only once complete)", 2, 2, get},
      {"delete", "NAME", "delete NAME from the file store (asks [y/N]; without a terminal only with --yes)", 1, 1,
       remove},
      {"format", "", "format the memory card (asks first unless --yes)", 0, 0, format},
      {"card-status", "", "the memory card's state: attached, battery, protect, flash", 0, 0,
       card_status},
  };
}

}  // namespace kestrel::cli
