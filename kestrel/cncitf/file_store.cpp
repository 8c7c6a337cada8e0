/*
 * Keeps files either on the CNC's memory card, through card functions called over a channel to the
 * CNC interface, or in a local folder through POSIX calls; on_card_, chosen by OpenStore, routes
 * every later call. A store is opened first, then at most one file at a time is created or opened,
 * read or written, and closed, while listings run from FindFirst through FindNext. Card calls
 * place their strings and data in the interface's transfer buffer and hold the interface lock only
 * around one operation. A failing method records its reason in error_text_ and returns 0, whereas
 * a channel failure is thrown as CItfErr. Folder writes reach the disk at close or through
 * SyncFiles, and a replacement takes its target's place only when every write was complete.
 */
#include "kestrel/cncitf/file_store.h"

#include "platform/byte_order.h"
#include "platform/regular_file.h"
#include "platform/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace kestrel {
namespace {

constexpr const char* kCardRoot = "A:";
constexpr const char* kFormatLabel = "MOXEL LTD";
constexpr uint32_t kPatternOffset = contract::kPatternOffset;
// A card write whose length is a whole multiple of this goes out in pieces of this size, so
// copying and writing overlap; any other length goes out in one call.
constexpr uint32_t kWriteChunk = 1024;

constexpr const char* kNotAttached = "Memory card is not attached to CNC.";
constexpr const char* kBatteryAlarm =
    "Memory card is battery alarm state.\nCheck the memory card's battery.";
// Both state bits set: the card reports neither attached nor in alarm; it is not usable yet.
constexpr const char* kNotReady = "Memory card is not ready.\nCheck the memory card.";
constexpr const char* kProtected = "Memory card is protected.\nTurn off the protect switch.";
constexpr const char* kUnformatted = "Memory card is not formatted.\nFormat the memory card.";
constexpr const char* kFlashDelete = "This is a flash type memory card.\nFormat the memory card.";
constexpr const char* kNotAvailable = "Memory card is not available.\nChenge memory card.";
constexpr const char* kFormatFailed = "Couldn't format memory card.\nChange memory card.";

// Must be called right after the failing call, before anything else can change errno.
std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Always keeps the raw detail in hex and adds a meaning when the switch knows it; an unknown
// detail gives the hex code alone, with no trailing colon.
std::string card_error_text(uint32_t detail) {
  const char* known = nullptr;
  switch (detail) {
    case contract::kCardNotFound: known = "no such file"; break;
    case contract::kCardPathNotFound: known = "no such folder"; break;
    case contract::kCardTooManyOpen: known = "too many open files"; break;
    case contract::kCardAccessDenied: known = "access denied"; break;
    case contract::kCardBadHandle: known = "file not open"; break;
    case contract::kCardNotMounted: known = "volume not open"; break;
    case contract::kCardNoMoreFiles: known = "no more files"; break;
    case contract::kCardWriteProtected: known = "write protected"; break;
    case contract::kCardNotReady: known = "no card"; break;
    case kCardNotFormatted: known = "not formatted"; break;
    case contract::kCardFull: known = "card full"; break;
    case contract::kCardExists: known = "file exists"; break;
    case contract::kCardBadParameter: known = "bad parameter"; break;
    case contract::kCardBadName: known = "not an 8.3 name"; break;
    case kCardNotAvailable: known = "card not available"; break;
  }
  char text[96];
  std::snprintf(text, sizeof text, "memory card error 0x%X%s%s", unsigned(detail),
                known ? ": " : "", known ? known : "");
  return text;
}

// "*.*" is every file, as on the card; anything else is a shell pattern.
bool matches(const std::string& pattern, const std::string& name) {
  // Both spellings of all files bypass fnmatch, so "*.*" also takes names without a dot; flags 0
  // lets a wildcard match a leading dot.
  if (pattern == "*.*" || pattern == "*") return true;
  return fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

}  // namespace

// Every path is opened before any syncing, so a missing file fails at once; why gets the path and
// errno text of the first failure, and the descriptors opened so far are closed by their UniqueFd
// owners.
bool SyncFiles(const std::vector<std::string>& paths, std::string* why) {
  std::vector<moxel::UniqueFd> files;
  for (const std::string& path : paths) {
    files.emplace_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!files.back()) {
      *why = errno_text(path);
      return false;
    }
  }
  // All the data written out and waited for: the blocks each file needs are then allocated in the
  // journal's running transaction, which the first sync commits for every one of them.
  for (size_t i = 0; i < files.size(); ++i) {
    // ESPIPE and EINVAL are tolerated: a descriptor that cannot take sync_file_range is left to
    // the fsync pass below.
    if (::sync_file_range(files[i].get(), 0, 0,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0 &&
        errno != ESPIPE && errno != EINVAL) {
      *why = errno_text(paths[i]);
      return false;
    }
  }
  // The fsync of each file then commits; by the comment above, the first commit already carries
  // the others' allocations.
  for (size_t i = 0; i < files.size(); ++i) {
    if (::fsync(files[i].get()) != 0) {
      *why = errno_text(paths[i]);
      return false;
    }
  }
  return true;
}

namespace {

// The card's functions through the node's CNC interface.
class CItfChannel : public CCardChannel {
 public:
  // Holds a reference only, so the interface must outlive the channel.
  explicit CItfChannel(CCncItf& itf) : itf_(itf) {}
  void Call(uint16_t function, uint16_t i1, uint16_t i2, uint32_t i3, uint32_t i4, int wait) override {
    // An interface that already failed does nothing and answers status 0xFFFF; there is then no
    // call for Complete to wait for.
    refused_ = itf_.Call(function, i1, i2, i3, i4, wait) != 0;
  }
  void Complete() override {
    // A refused call posted nothing, so waiting would hang or read a stale answer.
    if (!refused_) itf_.Complete();
  }
  void Release() override { itf_.Release(); }
  // Each Hold pushes a new interface lock and Unhold drops the most recent one, so nested holds
  // unwind in reverse order.
  void Hold() override { holds_.push_back(std::make_unique<CCncItf::Hold>(itf_)); }
  void Unhold() override { holds_.pop_back(); }
  // Copies the status, error and four outputs from the interface's current mailbox image.
  CCardResult Result() const override {
    const MailboxImage& m = itf_.Image();
    return {m.status, m.error, m.o1, m.o2, m.o3, m.o4};
  }
  void WriteBytes(uint32_t offset, const uint8_t* buffer, int count) override {
    itf_.WriteData(offset, buffer, count);
  }
  void ReadBytes(uint32_t offset, uint8_t* buffer, int count) override {
    itf_.ReadData(offset, buffer, count);
  }
  uint32_t BufferBase() const override { return itf_.BufferBase(); }
  // Card faults leave the store the way interface errors do, by throwing CItfErr with code 0;
  // callers get no return value.
  [[noreturn]] void Fail(const std::string& message) override { throw CItfErr(0, message); }

 private:
  CCncItf& itf_;
  // Set anew by every Call, so it always describes the last posted call.
  bool refused_ = false;
  std::vector<std::unique_ptr<CCncItf::Hold>> holds_;
};

// The interface lock over one card operation (its strings, calls and data), never over a
// question to the operator.
class CardHold {
 public:
  // The lock is taken in the constructor and given back in the destructor, so a throw from a card
  // call still releases it.
  explicit CardHold(CCardChannel& channel) : channel_(channel) { channel_.Hold(); }
  ~CardHold() { channel_.Unhold(); }
  CardHold(const CardHold&) = delete;
  CardHold& operator=(const CardHold&) = delete;

 private:
  CCardChannel& channel_;
};

}  // namespace

// Unpacks a FAT date and time read as local time: date bits 15–9 are years since 1980, 8–5 month,
// 4–0 day; time bits 15–11 hour, 10–5 minute, 4–0 seconds halved. E.g. time 0x6A4F gives 27215 >>
// 11 = 13 hours, (27215 >> 5) & 63 = 18 minutes and (15) * 2 = 30 seconds.
std::optional<std::chrono::system_clock::time_point> DosTimeToUtc(uint16_t date, uint16_t time) {
  std::tm local{};
  local.tm_year = 80 + (date >> 9);
  local.tm_mon = ((date >> 5) & 15) - 1;
  local.tm_mday = date & 31;
  local.tm_hour = time >> 11;
  local.tm_min = (time >> 5) & 63;
  local.tm_sec = (time & 31) * 2;
  local.tm_isdst = -1;  // the offset that held on that date, summer or winter
  // Fields out of range are refused here because mktime would otherwise normalize them silently
  // into another time.
  if (local.tm_mon < 0 || local.tm_mon > 11 || local.tm_mday < 1 || local.tm_hour > 23 ||
      local.tm_min > 59 || local.tm_sec > 59)
    return std::nullopt;
  // mktime runs on a copy since it normalizes in place; a day past the month's end rolls into the
  // next month, and the mday comparison then catches it.
  std::tm check = local;
  time_t t = std::mktime(&check);
  if (t == time_t(-1) || check.tm_mday != local.tm_mday) return std::nullopt;  // 31 April
  return std::chrono::system_clock::from_time_t(t);
}

// Reads a raw directory entry at the card contract's offsets: the name ends at its first NUL or at
// the field's size, date, time and size are little-endian, and an invalid date leaves the time
// empty.
CFileEntry DecodeCardEntry(const uint8_t* e) {
  CFileEntry entry;
  using namespace contract;
  const char* name = reinterpret_cast<const char*>(e + kCardEntryName);
  entry.name.assign(name, strnlen(name, kCardEntryNameSize));
  const uint8_t* date = e + kCardEntryDate;
  const uint8_t* time = e + kCardEntryTime;
  const uint8_t* size = e + kCardEntrySize32;
  entry.time = DosTimeToUtc(moxel::get_le16(date), moxel::get_le16(time));
  entry.size = moxel::get_le32(size);
  entry.attributes = e[kCardEntryAttributes];
  return entry;
}

// Rounds up to whole kilobytes: 0 bytes gives "0KB", 1 and 1024 give "1KB", 1025 gives "2KB".
std::string FileSizeText(uint64_t size) {
  return std::to_string(size / 1024 + (size % 1024 ? 1 : 0)) + "KB";
}

// Uses the locale's date and time formats; no time, or a failure of localtime_r or strftime, gives
// an empty string.
std::string FileTimeText(const std::optional<std::chrono::system_clock::time_point>& time) {
  if (!time) return {};
  time_t t = std::chrono::system_clock::to_time_t(*time);
  std::tm local{};
  char text[64];
  if (!localtime_r(&t, &local) || !std::strftime(text, sizeof text, "%x %X", &local)) return {};
  return text;
}

// channel_ binds to the channel this store owns, which relies on own_channel_ being constructed
// first.
CCncFileStore::CCncFileStore(CCncItf& itf, moxel::Prompter& prompter)
    : own_channel_(std::make_unique<CItfChannel>(itf)), channel_(*own_channel_), prompter_(prompter) {}

// The caller keeps the channel, which must outlive the store.
CCncFileStore::CCncFileStore(CCardChannel& channel, moxel::Prompter& prompter)
    : channel_(channel), prompter_(prompter) {}

CCncFileStore::~CCncFileStore() {
  // Leaving with a replacement unfinished must not put a partial file in place of the old one.
  DropReplacement();
  // CloseFile and CloseStore reach the channel, which can throw, and nothing may escape a
  // destructor.
  try {
    CloseFile();
    CloseStore();
  } catch (...) {
    // The CNC interface already failed; its error was reported where it was thrown.
  }
}

void CCncFileStore::Tell(const std::string& text, moxel::Icon icon) {
  prompter_.tell(kStoreCaption, text, icon);
}

// Always returns 0 so int methods can end with "return Fail(...)"; uint32_t and bool callers
// convert that 0.
int CCncFileStore::Fail(const std::string& why) {
  error_text_ = why;
  return 0;
}

// Copies size() + 1 bytes so the terminating NUL ends the string on the CNC side; offset is
// relative to the transfer buffer's base.
void CCncFileStore::PutString(const std::string& text, uint32_t offset) {
  channel_.WriteBytes(channel_.BufferBase() + offset, reinterpret_cast<const uint8_t*>(text.c_str()),
                      int(text.size() + 1));
}

// Posts the function and waits for it, with i2 always 0. A nonzero status turns the detail in o4
// into error_text_, but success leaves error_text_ as it was.
uint16_t CCncFileStore::CardCall(uint16_t function, uint16_t i1, uint32_t i3, uint32_t i4) {
  channel_.Call(function, i1, 0, i3, i4, 1);
  uint16_t status = channel_.Result().status;
  if (status != 0) error_text_ = card_error_text(channel_.Result().o4);
  return status;
}

// Reads the card identifier into card_, runs the two prepare functions with their statuses
// ignored, then passes text through the buffer to function with card_ as first input. prepared
// tells whether the identifier step passed; when it did not, 0xFFFF comes back and error_text_
// already says why. The lock covers only the string and the final call.
uint16_t CCncFileStore::PreparedCardCall(uint16_t function, const char* text, bool* prepared) {
  if (CardCall(contract::kFnCardId) != 0) {
    Fail("memory card identifier could not be read");
    return 0xFFFF;
  }
  card_ = channel_.Result().o1;
  CardCall(contract::kFnCardPrepare1);
  CardCall(contract::kFnCardPrepare2);
  *prepared = true;
  CardHold hold(channel_);
  PutString(text);
  return CardCall(function, card_, channel_.BufferBase());
}

// Loops as long as the operator picks retry: a ready state returns 1, and any other state under
// kCardStateMask is named in a retry/cancel box; cancel ends with that text as the error.
int CCncFileStore::CheckCard() {
  error_text_.clear();
  for (;;) {
    // An interface that already failed answers every call at once with a nonzero status and no
    // outputs of its own: the card then counts as not ready rather than ready by an old answer.
    if (CardCall(contract::kFnCardStatus) != 0) return Fail("memory card status could not be read");
    const char* text = nullptr;
    switch (channel_.Result().o1 & contract::kCardStateMask) {
      case contract::kCardReady: return 1;
      case contract::kCardNotAttached: text = kNotAttached; break;
      case contract::kCardBatteryAlarm: text = kBatteryAlarm; break;
      default: text = kNotReady; break;
    }
    // Cancel is the default: a prompter that answers unasked (no one to ask) must not loop.
    moxel::Answer a = prompter_.ask(kStoreCaption, text, moxel::Buttons::retry_cancel,
                                    moxel::Icon::exclamation, moxel::Answer::cancel);
    if (a != moxel::Answer::retry) return Fail(text);
  }
}

int CCncFileStore::CheckWritable() {
  error_text_.clear();
  if (CardCall(contract::kFnCardStatus) != 0) return Fail("memory card status could not be read");
  // Compares the whole o1, not the masked state that CheckCard uses.
  if (channel_.Result().o1 == contract::kCardProtected) {
    Tell(kProtected);
    return Fail(kProtected);
  }
  return 1;
}

bool CCncFileStore::CardStatus(uint16_t* o1, uint16_t* o2) {
  error_text_.clear();
  // Fail returns 0, so the comparison turns it into false; the outputs stay untouched on failure.
  if (CardCall(contract::kFnCardStatus) != 0) return Fail("memory card status could not be read") != 0;
  *o1 = channel_.Result().o1;
  *o2 = channel_.Result().o2;
  return true;
}

int CCncFileStore::IsFlashCard() {
  // Leaves error_text_ uncleared; a failed status call counts as not flash.
  return CardCall(contract::kFnCardStatus) == 0 && channel_.Result().o2 == contract::kCardFlash ? 1 : 0;
}

int CCncFileStore::OpenStore(int on_card, const std::string& folder) {
  error_text_.clear();
  // Opening again (as every listing does) starts afresh: a failure leaves the store closed, never
  // open on the old root with the new kind.
  store_open_ = false;
  on_card_ = on_card != 0;
  if (on_card_) {
    if (!CheckCard()) return 0;
    bool prepared = false;
    // On success card_ names the volume that CloseStore later closes.
    uint16_t status = PreparedCardCall(contract::kFnCardOpenVolume, kCardRoot, &prepared);
    if (!prepared) return 0;
    if (status != 0) {
      // Only the low 16 bits of o4 are compared; the unformatted card alone is shown to the
      // operator and returned as a failure.
      if ((channel_.Result().o4 & 0xFFFF) == kCardNotFormatted) {
        Tell(kUnformatted);
        return Fail(kUnformatted);
      }
      // Any other open failure is thrown through the channel rather than returned.
      channel_.Fail("");
    }
    root_ = kCardRoot;
  } else {
    root_ = folder;
    struct stat st;
    // Checked first, which also keeps root_.back() below from running on an empty string.
    if (root_.empty()) return Fail("no folder given");
    if (::stat(root_.c_str(), &st) != 0) return Fail(errno_text(root_));
    if (!S_ISDIR(st.st_mode)) return Fail(root_ + ": not a folder");
  }
  // Card paths use backslashes and folder paths slashes; the trailing separator lets a bare name
  // be appended, e.g. "/data" becomes "/data/" and file "X.NC" then "/data/X.NC".
  const char separator = on_card_ ? '\\' : '/';
  if (root_.back() != separator) root_ += separator;
  store_open_ = true;
  return 1;
}

void CCncFileStore::CloseStore() {
  // Only an open card store has a volume to close; clearing store_open_ makes a second call do
  // nothing.
  if (store_open_ && on_card_) CardCall(contract::kFnCardCloseVolume, card_);
  store_open_ = false;
}

// Refuses any name that could leave the root or name the root itself, returning an empty path that
// callers test for.
std::string CCncFileStore::FolderPath(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
    Fail("'" + name + "' is not a file name in the folder (a name may not be empty, \".\" or "
         "\"..\", nor hold \"/\" or \"\\\")");
    return {};
  }
  return root_ + name;
}

int CCncFileStore::OpenFolderFile(const std::string& name, int flags, bool for_writing) {
  std::string path = FolderPath(name);
  if (path.empty()) return 0;
  // Opened without blocking and refused unless it is a regular file: a FIFO or a device given as a
  // load file or restore set must not hang the transfer.
  std::string why;
  moxel::UniqueFd fd = moxel::open_regular_file(path, &why, flags);
  if (!fd) return Fail(why);
  // The descriptor leaves its owner here and is closed by CloseFile.
  fd_ = fd.release();
  write_mode_ = for_writing;
  // unflushed_ counts bytes written since Write last started writeback.
  unflushed_ = 0;
  file_open_ = true;
  return 1;
}

// The handle in o1 becomes card_file_ for later reads, writes and the close; on failure
// error_text_ holds the card error and no file is open.
int CCncFileStore::CardOpen(const std::string& name, uint16_t function, uint16_t i1,
                            bool for_writing) {
  CardHold hold(channel_);
  PutString(root_ + name);
  if (CardCall(function, i1, channel_.BufferBase()) != 0) return 0;
  card_file_ = channel_.Result().o1;
  write_mode_ = for_writing;
  file_open_ = true;
  return 1;
}

namespace {
// Atomic so a hook set on one thread is seen whole by FileStep on another; null means no hook.
std::atomic<FileStepHook> g_file_step_hook{nullptr};
}  // namespace

void SetFileStepHook(FileStepHook hook) { g_file_step_hook = hook; }

void FileStep(const char* step, const std::string& name) {
  // The hook is loaded once, so a concurrent change cannot clear it between the test and the call.
  if (FileStepHook hook = g_file_step_hook.load()) hook(step, name);
}

int CCncFileStore::CreateFile(const std::string& name) {
  error_text_.clear();
  if (!store_open_) return Fail("the store is not open");
  if (file_open_) return Fail("a file is already open");
  FileStep("create", name);
  open_name_ = name;
  if (on_card_) return CardOpen(name, contract::kFnCardCreate, 1, true);
  // O_EXCL makes a folder create fail when the name already exists; open_name_ is set first for
  // the close step.
  return OpenFolderFile(name, O_WRONLY | O_CREAT | O_EXCL, true);
}

// Writes go to a temporary file; CloseFile puts it in place of name only when writes_complete_
// stayed true, and only Write clears that flag.
int CCncFileStore::CreateReplacement(const std::string& name) {
  error_text_.clear();
  if (!store_open_ || on_card_) return Fail("a replacement is made in a folder store only");
  if (file_open_) return Fail("a file is already open");
  std::string path = FolderPath(name);
  if (path.empty()) return 0;
  FileStep("create", name);
  open_name_ = name;
  auto replacement = std::make_unique<moxel::FileReplacement>();
  moxel::ReplaceError error;
  if (!replacement->begin(path, {}, &error)) return Fail(error.text());
  fd_ = replacement->fd();
  replacement_ = std::move(replacement);
  unflushed_ = 0;
  writes_complete_ = true;
  write_mode_ = true;
  file_open_ = true;
  return 1;
}

int CCncFileStore::OpenFile(const std::string& name, int for_writing) {
  error_text_.clear();
  if (!store_open_) return Fail("the store is not open");
  if (file_open_) return Fail("a file is already open");
  open_name_ = name;
  // Opening for writing does not truncate (no O_TRUNC); on the card the flag becomes input i1.
  if (on_card_) return CardOpen(name, contract::kFnCardOpen, for_writing ? 1 : 0, for_writing != 0);
  return OpenFolderFile(name, for_writing ? O_WRONLY : O_RDONLY, for_writing != 0);
}

// Does nothing without a replacement; fd_ becomes -1 because the descriptor belonged to the
// replacement and closes with it.
void CCncFileStore::DropReplacement() {
  if (!replacement_) return;
  replacement_.reset();  // closes and removes the temporary file
  fd_ = -1;
  file_open_ = false;
}

int CCncFileStore::CloseFile() {
  // No open file returns 0 without setting an error.
  if (!file_open_) return 0;
  if (write_mode_) FileStep("close", open_name_);
  if (on_card_) {
    // Cleared before the call, so a failing or throwing close still leaves no file open.
    file_open_ = false;
    return CardCall(contract::kFnCardClose, card_file_) == 0 ? 1 : 0;
  }
  if (replacement_) {
    // A short write drops the replacement, so the target keeps its old contents.
    if (!writes_complete_) {
      const std::string target = replacement_->target();
      DropReplacement();
      return Fail(target + ": not replaced, a write came up short");
    }
    moxel::ReplaceError error;
    const bool replaced = replacement_->commit(&error);
    DropReplacement();
    return replaced ? 1 : Fail(error.text());
  }
  // What was written counts as kept only once it reached the disk (now, or by the caller's
  // SyncFiles).
  bool synced = !write_mode_ || !sync_on_close_ || ::fsync(fd_) == 0;
  std::string why = synced ? "" : errno_text("sync");
  // close runs even after a failed sync so the descriptor is never kept; when both fail, the sync
  // error is reported.
  bool closed = ::close(fd_) == 0;
  if (!closed && synced) why = errno_text("close");
  fd_ = -1;
  file_open_ = false;
  return synced && closed ? 1 : Fail(why);
}

// Card reads fit in one transfer buffer and one call. Folder reads repeat over short reads and
// EINTR until length bytes or end of file, so a shorter count means end of file or an error, told
// apart by error_text_.
uint32_t CCncFileStore::Read(uint8_t* buffer, uint32_t length) {
  error_text_.clear();
  if (!file_open_) return uint32_t(Fail("no file is open"));
  if (on_card_) {
    if (length > kCardTransferLimit) return uint32_t(Fail("read longer than the transfer buffer"));
    CardHold hold(channel_);
    if (CardCall(contract::kFnCardRead, card_file_, channel_.BufferBase(), length) != 0) return 0;
    // A CNC that claims more than was asked for cannot make the caller's buffer overflow.
    uint32_t n = std::min(channel_.Result().o3, length);
    if (n > 0) channel_.ReadBytes(channel_.BufferBase(), buffer, int(n));
    return n;
  }
  uint32_t done = 0;
  while (done < length) {
    ssize_t n = ::read(fd_, buffer + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Fail(errno_text("read"));
      break;
    }
    if (n == 0) break;
    done += uint32_t(n);
  }
  return done;
}

// Posts the first chunk without waiting (wait 0), then for each further chunk copies it to its own
// buffer offset, waits for the previous call and posts the next. E.g. 3072 bytes make three
// 1024-byte calls at base, base + 1024 and base + 2048; 1500 bytes make one call. total sums o3 of
// completed calls, so a failure returns what was written before it.
uint32_t CCncFileStore::CardWrite(const uint8_t* buffer, uint32_t length) {
  const uint32_t base = channel_.BufferBase();
  const uint32_t chunk = length % kWriteChunk == 0 ? kWriteChunk : length;
  // Each chunk goes into the transfer buffer while the CNC still writes the one before it.
  channel_.WriteBytes(base, buffer, int(chunk));
  channel_.Call(contract::kFnCardWrite, card_file_, 0, base, chunk, 0);
  uint32_t total = 0;
  for (uint32_t position = chunk; position < length; position += chunk) {
    try {
      channel_.WriteBytes(base + position, buffer + position, int(chunk));
    } catch (...) {
      // The link failed while a call was posted: the interface must not stay taken.
      channel_.Release();
      throw;
    }
    channel_.Complete();
    total += channel_.Result().o3;
    if (channel_.Result().status != 0) {
      error_text_ = card_error_text(channel_.Result().o4);
      return total;
    }
    channel_.Call(contract::kFnCardWrite, card_file_, 0, base + position, chunk, 0);
  }
  // The last posted call is always waited for here, including the single one of a short write.
  channel_.Complete();
  if (channel_.Result().status != 0) error_text_ = card_error_text(channel_.Result().o4);
  return total + channel_.Result().o3;
}

uint32_t CCncFileStore::Write(const uint8_t* buffer, uint32_t length) {
  error_text_.clear();
  if (!file_open_) return uint32_t(Fail("no file is open"));
  // Zero length returns before any file step is announced.
  if (length == 0) return 0;
  FileStep("write", open_name_);
  if (on_card_) {
    if (length > kCardTransferLimit) return uint32_t(Fail("write longer than the transfer buffer"));
    CardHold hold(channel_);
    uint32_t n = CardWrite(buffer, length);
    return std::min(n, length);
  }
  uint32_t done = 0;
  while (done < length) {
    ssize_t n = ::write(fd_, buffer + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure so the loop cannot spin without progress.
    if (n <= 0) {
      Fail(n < 0 ? errno_text("write") : std::string("write: nothing written"));
      break;
    }
    done += uint32_t(n);
  }
  // Marks an open replacement as not to be committed.
  if (done < length) writes_complete_ = false;
  // The disk starts on what was written while the caller goes on, so the sync at the end finds
  // little left to write.
  unflushed_ += done;
  if (unflushed_ >= kWritebackChunk) {
    ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    unflushed_ = 0;
  }
  return done;
}

bool IsCardTemporaryName(const std::string& name) {
  // Compares the first five characters upper-cased with kCardTemporaryPrefix; shorter names never
  // match.
  if (name.size() < 5) return false;
  std::string head = name.substr(0, 5);
  for (char& c : head) c = char(std::toupper(static_cast<unsigned char>(c)));
  return head == kCardTemporaryPrefix;
}

// Keeps the entry the CNC left at the buffer base in card_entry_, which FindNext writes back so
// the CNC continues the search from it.
int CCncFileStore::CardFound(CFileEntry* entry) {
  find_ended_ = false;
  channel_.ReadBytes(channel_.BufferBase(), card_entry_, int(kCardEntrySize));
  *entry = DecodeCardEntry(card_entry_);
  return 1;
}

int CCncFileStore::FindFirst(const std::string& pattern, CFileEntry* entry) {
  error_text_.clear();
  find_ended_ = false;
  if (!store_open_) return Fail("the store is not open");
  if (on_card_) {
    CardHold hold(channel_);
    // The pattern sits at kPatternOffset so the entry the CNC writes at the base does not
    // overwrite it.
    PutString(root_ + pattern, kPatternOffset);
    uint32_t base = channel_.BufferBase();
    if (CardCall(contract::kFnCardFindFirst, 0, base + kPatternOffset, base) != 0) {
      // find_ended_ tells a normal end of listing from a failed call.
      find_ended_ = channel_.Result().o4 == contract::kCardNoMoreFiles;
      return 0;
    }
    CardFound(entry);
    // The backups' temporary files are nobody's files, unless the pattern asks for them.
    card_hides_temporaries_ = !pattern.starts_with('~');
    if (card_hides_temporaries_ && IsCardTemporaryName(entry->name)) return FindNext(entry);
    return 1;
  }
  // The pattern is checked like a file name, so one holding a separator is refused.
  if (FolderPath(pattern).empty()) return 0;
  found_.clear();
  found_next_ = 0;
  // The folder is read whole into a snapshot, filtered and sorted, then handed out one name per
  // call.
  DIR* dir = ::opendir(root_.c_str());
  if (!dir) return Fail(errno_text(root_));
  while (dirent* d = ::readdir(dir)) {
    std::string name = d->d_name;
    // The hidden temporary files of unfinished writes (".NAME.PID-N.part") are nobody's files.
    const bool temporary = name.starts_with('.') && name.ends_with(".part");
    if (name != "." && name != ".." && !temporary && matches(pattern, name)) found_.push_back(name);
  }
  ::closedir(dir);
  std::sort(found_.begin(), found_.end());
  return FolderFindNext(entry);
}

// Skips names whose stat fails or that are not regular files; the time keeps nanoseconds. An
// exhausted list sets find_ended_ and fails with "no more files".
int CCncFileStore::FolderFindNext(CFileEntry* entry) {
  while (found_next_ < found_.size()) {
    const std::string& name = found_[found_next_++];
    struct stat st;
    // Folders and anything else that is not a file are passed over; so is a file gone meanwhile.
    if (::stat((root_ + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    entry->name = name;
    entry->time = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    entry->size = uint64_t(st.st_size);
    return 1;
  }
  find_ended_ = true;
  return Fail("no more files");
}

int CCncFileStore::FindNext(CFileEntry* entry) {
  error_text_.clear();
  find_ended_ = false;
  if (!store_open_) return Fail("the store is not open");
  if (on_card_) {
    CardHold hold(channel_);
    uint32_t base = channel_.BufferBase();
    // Keeps asking while the entry is a hidden temporary, so a run of them is passed over in one
    // call.
    for (;;) {
      channel_.WriteBytes(base, card_entry_, int(kCardEntrySize));
      if (CardCall(contract::kFnCardFindNext, 0, 0, base) != 0) {
        find_ended_ = channel_.Result().o4 == contract::kCardNoMoreFiles;
        return 0;
      }
      CardFound(entry);
      if (!card_hides_temporaries_ || !IsCardTemporaryName(entry->name)) return 1;
    }
  }
  return FolderFindNext(entry);
}

// Frees the folder snapshot; the card search has no ending call here.
void CCncFileStore::EndFind() {
  found_.clear();
  found_next_ = 0;
}

int CCncFileStore::DeleteFile(const std::string& name, int show_messages) {
  error_text_.clear();
  if (!store_open_) return Fail("the store is not open");
  FileStep("delete", name);
  if (on_card_) {
    // A flash card is refused before anything is deleted; the box appears only when show_messages
    // is nonzero.
    if (IsFlashCard()) {
      if (show_messages) Tell(kFlashDelete);
      return Fail(kFlashDelete);
    }
    CardHold hold(channel_);
    PutString(root_ + name);
    return CardCall(contract::kFnCardDelete, 0, channel_.BufferBase()) == 0 ? 1 : 0;
  }
  std::string path = FolderPath(name);
  if (path.empty()) return 0;
  return ::unlink(path.c_str()) == 0 ? 1 : Fail(errno_text(path));
}

int CCncFileStore::FormatCard() {
  error_text_.clear();
  if (!CheckCard()) return 0;
  bool prepared = false;
  // The label goes to the format function as its text through PreparedCardCall.
  uint16_t status = PreparedCardCall(contract::kFnCardFormat, kFormatLabel, &prepared);
  if (!prepared) return 0;
  if (status != 0) {
    // A card reported as not available and any other failure each get their own stop box.
    const char* text = channel_.Result().o4 == kCardNotAvailable ? kNotAvailable : kFormatFailed;
    Tell(text);
    return Fail(text);
  }
  return 1;
}

uint32_t CCncFileStore::LastCardError() const {
  // A closed or folder store gives 0; otherwise o4 of the last card call, whether it failed or
  // not.
  return store_open_ && on_card_ ? channel_.Result().o4 : 0;
}

}  // namespace kestrel
