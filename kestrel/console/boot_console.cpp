/*
 * Implements CBootConsole over the node's CCncItf. Start identifies the CNC under a Hold, reads
 * the board table and selects the first board, which sets up the current tab. SelectBoard and
 * SetTab refill the module or file lists that Buttons and the row queries later read back. Module
 * work runs each CNC call inside a CBoardTurn on the current board, and file work opens a fresh
 * CCncFileStore per operation from ctx_.store, which the constructor reads from the node's profile
 * section and ApplyLocation writes back. Interface faults leave as CItfErr, except in Close, which
 * catches them and answers 0xFFFF.
 */
#include "kestrel/console/boot_console.h"

#include <optional>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>

#include "kestrel/cncitf/boot_func.h"
#include "kestrel/cncitf/file_store.h"
#include "kestrel/console/tables.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using moxel::Answer;
using moxel::Buttons;
using moxel::Icon;

// Profile keys of the node's section, and the folder used when the section has none.
constexpr const char* kMcard = "Mcard";
constexpr const char* kRemovable = "Removable";
constexpr const char* kFolder = "Folder";
constexpr const char* kDefaultFolder = "c:\\";

// The kernel's removable attribute of a sysfs block-device folder: 1, 0, or -1 when it has none.
int removable_attribute(const fs::path& dir) {
  // A missing file or text that is not an integer gives -1; any number other than 1 counts as 0,
  // so "2" gives 0.
  std::ifstream in(dir / "removable");
  int value = 0;
  if (!(in >> value)) return -1;
  return value == 1 ? 1 : 0;
}

// A call whose status the caller examines: CItfErr when the interface was already unusable and
// nothing was asked.
void call(CCncItf& itf, uint16_t function, uint16_t i1 = 0) {
  // A nonzero return from Call becomes CItfErr with the interface's error state; the CNC's own
  // status is left in Status() for the caller to judge.
  if (itf.Call(function, i1, 0, 0, 0, 1) != 0) throw CItfErr(itf.ErrorState());
}

}  // namespace

int FolderOnRemovableDevice(const std::string& folder, const fs::path& sysfs_root) {
  struct stat st;
  // An empty or missing folder gives 0 without looking at sysfs.
  if (folder.empty() || ::stat(folder.c_str(), &st) != 0) return 0;
  // /sys/dev/block/MAJ:MIN links to the device's folder; a file system without a block device
  // behind it (tmpfs, network, overlay) has an anonymous device number with no such link.
  const fs::path link = sysfs_root / "dev" / "block" /
                        (std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)));
  std::error_code ec;
  // The error_code overload reports a missing link (a tmpfs or network device number) instead of
  // throwing, so such a folder gives 0.
  const fs::path dir = fs::canonical(link, ec);
  if (ec) return 0;
  int removable = removable_attribute(dir);
  // A partition carries no removable attribute of its own: its disk, the folder above it, does.
  if (removable < 0 && fs::exists(dir / "partition", ec)) removable = removable_attribute(dir.parent_path());
  // Still -1 when neither the partition nor its disk has the attribute; that counts as fixed.
  return removable == 1 ? 1 : 0;
}

std::string DaemonProblemText(const std::string& problem) {
  return "The FLUX service does not serve: " + problem + ".\nStart it again (systemctl start lorandd).";
}

void HandleItfError(const CItfErr& error, moxel::Prompter& prompter,
                    const std::function<void()>& link_lost,
                    const std::function<std::string()>& daemon_problem) {
  // Code 0 uses the exclamation icon, code 1 may show only the service's problem, and every other
  // code uses the stop icon.
  switch (error.code()) {
    case 0:
      prompter.tell(kConsoleCaption, error.text(), Icon::exclamation);
      break;
    case 1:
      // The service is asked only for code 1; an empty answer means it serves, so only link_lost
      // runs.
      if (daemon_problem) {
        const std::string problem = daemon_problem();
        if (!problem.empty()) prompter.tell(kConsoleCaption, DaemonProblemText(problem), Icon::stop);
      }
      if (link_lost) link_lost();
      break;
    default:
      prompter.tell(kConsoleCaption, error.text(), Icon::stop);
      break;
  }
}

CBootConsole::CBootConsole(ConsoleContext& ctx, ConsoleOptions options)
    : ctx_(ctx), options_(std::move(options)) {
  const std::string section = CKestrelProfile::NodeSection(options_.node);
  // Without the keys, the node starts on the memory card, marked removable, with the default
  // folder.
  ctx_.store.mcard = options_.profile.GetInt(section, kMcard, 1);
  ctx_.store.removable = options_.profile.GetInt(section, kRemovable, 1);
  ctx_.store.folder = options_.profile.GetString(section, kFolder, kDefaultFolder);
}

// --- start and boards ---

int CBootConsole::Start() {
  // Identification, board list and the first board's choice are one sequence under the lock.
  CCncItf::Hold hold(ctx_.itf);
  // A nonzero status from the CNC returns Fatal before the board table is read; only an unusable
  // interface throws.
  call(ctx_.itf, contract::kFnIdentify);
  if (ctx_.itf.Status() != 0) return kConsoleResultFatal;
  ctx_.naming_value = ctx_.itf.Image().o2;
  boards_ = ReadBoards(ctx_.itf);
  // Reset first, so with no boards CurrentBoard stays -1 and ListModules lists nothing.
  board_index_ = -1;
  tab_ = ConsoleTab::system_data;
  // SelectBoard calls SetTab itself, so each branch sets up the System Data tab exactly once.
  if (boards_.empty())
    SetTab(tab_);
  else
    SelectBoard(0);
  return kConsoleResultOk;
}

std::vector<std::string> CBootConsole::BoardLines() const {
  std::vector<std::string> lines;
  for (const BoardRecord& b : boards_) lines.push_back(board_line(b));
  return lines;
}

void CBootConsole::SelectBoard(int index) {
  // An index outside the table leaves both the console's board and the CNC's selection as they
  // were.
  if (index < 0 || size_t(index) >= boards_.size()) return;
  board_index_ = index;
  ctx_.board = boards_[size_t(index)];
  // The CNC switches board before SetTab, so the module directory read next is the new board's.
  call(ctx_.itf, contract::kFnSelectBoard, ctx_.board.number);
  SetTab(tab_);
}

bool CBootConsole::SelectBoardNumber(int number) {
  for (size_t i = 0; i < boards_.size(); ++i) {
    // A negative number matches the first entry, so -1 picks board 0; with no boards the result is
    // false.
    if (number < 0 || boards_[i].number == number) {
      SelectBoard(int(i));
      return true;
    }
  }
  return false;
}

// --- tabs ---

void CBootConsole::SetTab(ConsoleTab tab) {
  tab_ = tab;
  switch (tab) {
    case ConsoleTab::system_data:
      // Captured here and read by Buttons, so a later switch of service mode changes the button
      // only at the next setup.
      initialize_shown_ = ctx_.service_mode();
      ListModules();
      break;
    case ConsoleTab::sram:
      break;
    case ConsoleTab::file:
      if (options_.auto_list()) ListFiles();
      break;
  }
}

std::array<ConsoleButton, 5> CBootConsole::Buttons() const {
  const bool from = ctx_.board.from_size > 0;
  const bool sram = ctx_.board.sram_size > 0;
  const bool module = module_index_ >= 0;
  auto shown = [](const char* text, bool enabled) { return ConsoleButton{text, true, enabled}; };
  switch (tab_) {
    case ConsoleTab::system_data:
      return {shown("&Load...", from), shown("&Save", module), shown("C&heck", module),
              shown("&Delete", module), ConsoleButton{"&Initialize", initialize_shown_, from}};
    case ConsoleTab::sram:
      return {shown("&Backup", sram), shown("&Restore", sram), {}, {}, {}};
    case ConsoleTab::file:
      return {shown("&Delete", true), shown("&Format", ctx_.store.mcard != 0), shown("&Refresh", true),
              {}, {}};
  }
  // Reached only for a value outside the three tabs, giving five hidden buttons.
  return {};
}

// --- System Data tab ---

void CBootConsole::ListModules() {
  modules_.clear();
  module_index_ = -1;
  // The selection is cleared even when nothing is read, so it never points into an old list.
  if (board_index_ < 0 || ctx_.board.from_size == 0 || !options_.list_modules) return;
  modules_ = ReadModules(ctx_.itf, ctx_.board.number);
}

std::vector<std::string> CBootConsole::ModuleLines() const {
  std::vector<std::string> lines;
  for (const ModuleRecord& m : modules_) lines.push_back(module_line(m));
  return lines;
}

void CBootConsole::SelectModule(int index) {
  module_index_ = index >= 0 && size_t(index) < modules_.size() ? index : -1;
}

int CBootConsole::FindModule(const std::string& name) const {
  auto trimmed = [](std::string s) {
    // Names compare on their first 8 characters with trailing blanks and NULs dropped, so "ABC
    // \0\0\0XYZ" matches "ABC".
    s.resize(std::min<size_t>(s.size(), 8));
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
  };
  const std::string wanted = trimmed(name);
  for (size_t i = 0; i < modules_.size(); ++i)
    if (trimmed(modules_[i].name) == wanted) return int(i);
  return -1;
}

std::string CBootConsole::CheckText() {
  if (module_index_ < 0) return {};
  const ModuleRecord& m = modules_[size_t(module_index_)];
  CBootFunc boot(ctx_.itf, &ctx_.prompter);
  std::string text;
  for (int i = 0; i < m.block_count; ++i) {
    char line[64];
    std::string check;
    {
      // Each block gets its own turn, so the board turn ends between blocks.
      CBoardTurn turn(ctx_.itf, ctx_.board.number);
      check = boot.CheckText(m.first_block + i);
    }
    // Lines are numbered from 0 within the module; the snprintf cuts a line at 63 characters.
    std::snprintf(line, sizeof line, "%d %s\r\n", i, check.c_str());
    text += line;
  }
  return text;
}

bool CBootConsole::DeleteModule() {
  if (module_index_ < 0) return false;
  // A copy, because ListModules at the end clears modules_.
  const ModuleRecord m = modules_[size_t(module_index_)];
  if (m.protected_module && !ctx_.service_mode()) {
    ctx_.prompter.tell(kConsoleCaption, "PROTECT FILE.", Icon::exclamation);
    return false;
  }
  if (ctx_.prompter.ask(kConsoleCaption, "Delete OK?", Buttons::yes_no, Icon::question, Answer::yes) !=
      Answer::yes)
    return false;
  CBootFunc boot(ctx_.itf, &ctx_.prompter);
  bool erased = true;
  {
    // The module's blocks erased in one turn on its board.
    CBoardTurn turn(ctx_.itf, ctx_.board.number);
    // Erasing stops at the first failed block, so later blocks keep their contents.
    for (int i = 0; erased && i < m.block_count; ++i) erased = boot.EraseBlock(m.first_block + i) != 0;
  }
  if (!erased) {
    // An interface that a fault made unusable answers every call at once: that is the fault's,
    // not an erase that the CNC refused.
    if (ctx_.itf.ErrorState() != 0) throw CItfErr(ctx_.itf.ErrorState());
    ctx_.prompter.tell(kConsoleCaption, "Delete error.", Icon::exclamation);
  }
  // Rebuilt even after a failure, since the blocks before it are already gone.
  ListModules();
  return erased;
}

bool CBootConsole::Initialize() {
  // The same rule as the button: service mode, and a board with F-ROM.
  if (!ctx_.service_mode() || ctx_.board.from_size == 0) return false;
  // Both questions must be answered Yes; No is the default of each.
  for (const char* question : {"Flash ROM initialize OK?", "ARE YOU SURE?"})
    if (ctx_.prompter.ask(kConsoleCaption, question, Buttons::yes_no, Icon::question, Answer::no) !=
        Answer::yes)
      return false;
  // The lambda keeps the board turn around the 0x107 call only.
  const uint16_t status = [&] {
    CBoardTurn turn(ctx_.itf, ctx_.board.number);
    call(ctx_.itf, contract::kFnInitialize);
    return ctx_.itf.Status();
  }();
  // Status 0 means the CNC initialised the F-ROM itself, 1 means the PC must erase, and any other
  // status is a failure with no erasing.
  bool done = status == 0;
  if (status == 1) {
    // The CNC leaves the erasing to the PC, block by block.
    CBootFunc boot(ctx_.itf, &ctx_.prompter);
    // Integer division: a tail shorter than one block is not erased.
    const int blocks = int(ctx_.board.from_size / kFromBlockSize);
    done = true;
    for (int b = 0; b < blocks; ++b) {
      char progress[32];
      // For example, the third of 16 blocks shows "3/16".
      std::snprintf(progress, sizeof progress, "%d/%d", b + 1, blocks);
      ctx_.view.SetStatus(progress);
      bool erased;
      {
        CBoardTurn turn(ctx_.itf, ctx_.board.number);
        erased = boot.EraseBlock(b) != 0;
      }
      if (!erased) {
        if (ctx_.itf.ErrorState() != 0) {
          // The progress text is emptied before the fault leaves, so it does not linger.
          ctx_.view.SetStatus("");
          throw CItfErr(ctx_.itf.ErrorState());
        }
        done = false;
        break;
      }
      // The view processes pending work only after a block was erased.
      ctx_.view.Pump();
    }
  }
  ctx_.prompter.tell(kConsoleCaption, done ? "Flash ROM initialize complete." : "Flash ROM erase error.",
                     done ? Icon::information : Icon::exclamation);
  // Only the PC-side erase wrote progress, so only then is there a status to empty.
  if (status == 1) ctx_.view.SetStatus("");
  ListModules();
  return done;
}

// --- File tab ---

bool CBootConsole::OpenStore(CCncFileStore& store) {
  // On failure the old listing goes, so the tab never shows another location's files.
  if (store.OpenStore(ctx_.store.mcard, ctx_.store.folder)) return true;
  files_.clear();
  return false;
}

void CBootConsole::ListFiles() {
  files_.clear();
  CCncFileStore store(ctx_.itf, ctx_.prompter);
  if (!OpenStore(store)) return;
  CFileEntry entry;
  // FindFirst and FindNext answer nonzero while an entry was found; EndFind closes the search
  // before the store.
  for (int found = store.FindFirst("*.*", &entry); found; found = store.FindNext(&entry)) {
    if (entry.name == "." || entry.name == "..") continue;
    files_.push_back({entry.name, FileSizeText(entry.size), FileTimeText(entry.time)});
  }
  store.EndFind();
  store.CloseStore();
}

bool CBootConsole::DeleteFiles(const std::vector<std::string>& names) {
  bool all = true;
  {
    CCncFileStore store(ctx_.itf, ctx_.prompter);
    if (!OpenStore(store)) return false;
    // Only the card is checked for write protection; a folder goes straight to deleting.
    if (store.IsOnCard() && !store.CheckWritable()) {
      store.CloseStore();
      return false;
    }
    for (const std::string& name : names)
      if (!store.DeleteFile(name, 1)) all = false;
    store.CloseStore();
  }
  // The inner scope has ended the first store before ListFiles opens its own.
  ListFiles();
  return all;
}

bool CBootConsole::FormatCard() {
  if (!ctx_.store.mcard) return false;
  {
    CCncFileStore store(ctx_.itf, ctx_.prompter);
    // A cancelled card check also empties the listing, like a failed format.
    if (!store.CheckCard()) {
      files_.clear();
      return false;
    }
    if (!store.CheckWritable()) return false;
    if (ctx_.prompter.ask(kConsoleCaption, "Format OK?", Buttons::yes_no, Icon::question, Answer::no) !=
        Answer::yes)
      return false;
    if (!store.FormatCard()) {
      files_.clear();
      return false;
    }
  }
  ListFiles();
  return true;
}

bool CBootConsole::CheckCardForLoad() {
  if (!ctx_.store.mcard) return true;
  // Only a CheckCard answer of 1 lets Load go on.
  return CCncFileStore(ctx_.itf, ctx_.prompter).CheckCard() == 1;
}

// --- location ---

bool CBootConsole::ApplyLocation(bool on_card, const std::string& folder) {
  ctx_.store.mcard = on_card ? 1 : 0;
  ctx_.store.folder = folder;
  // For a folder, the flag is taken from sysfs at the moment of the choice.
  ctx_.store.removable = on_card ? 1 : FolderOnRemovableDevice(folder, options_.sysfs_root);
  const std::string section = CKestrelProfile::NodeSection(options_.node);
  const CKestrelProfile& profile = options_.profile;
  // The && stops at the first write that fails, so later keys are left as they were in the
  // profile.
  const bool written = profile.SetInt(section, kMcard, ctx_.store.mcard) &&
                       profile.SetInt(section, kRemovable, ctx_.store.removable) &&
                       profile.SetString(section, kFolder, ctx_.store.folder);
  if (tab_ == ConsoleTab::file) SetTab(tab_);
  return written;
}

// --- link and close ---

void CBootConsole::CheckLink() {
  // Code 1 makes HandleItfError call link_lost.
  if (!ctx_.itf.CheckLink()) throw CItfErr(1);
}

uint16_t CBootConsole::Close() {
  CCncItf& itf = ctx_.itf;
  // The board choice's end and the leave-console call are one sequence under the lock.
  std::optional<CCncItf::Hold> hold;
  try {
    // Taking the lock throws when the interface is already unusable; nothing has been sent then.
    hold.emplace(itf);
  } catch (const CItfErr&) {
    return 0xFFFF;
  }
  try {
    // The board selection ends with the console; whether the CNC took it matters no more.
    itf.Call(contract::kFnSelectBoard, 0, 0, 0, 0, 1);
  } catch (const CItfErr&) {
  }
  try {
    // A nonzero return means the call was not made properly; otherwise the CNC's status is the
    // answer.
    if (itf.Call(contract::kFnLeaveConsole, 0, 0, 0, 0, 1) != 0) return 0xFFFF;
  } catch (const CItfErr&) {
    return 0xFFFF;
  }
  const uint16_t status = itf.Status();
  if (status == 0) {
    try {
      // Read-modify-write keeps the other bits of the PC flags word.
      const uint32_t flags = itf.AreaBase() + kPcFlagsOffset;
      itf.WriteWord(flags, uint16_t(itf.ReadWord(flags) & ~contract::kPcFlagInConsole));
    } catch (const CItfErr&) {
      // The CNC has left its console all the same; the flag stays for its next start.
    }
  }
  return status;
}

}  // namespace kestrel
