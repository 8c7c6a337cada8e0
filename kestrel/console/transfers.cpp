#include "kestrel/console/transfers.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <regex>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "cnccontract/mailbox.h"
#include "cnccontract/module_header.h"
#include "kestrel/cncitf/boot_func.h"
#include "kestrel/cncitf/file_store.h"
#include "kestrel/console/tables.h"
#include "platform/json.h"
#include "platform/regular_file.h"

// Deprecated since OpenSSL 3.0 but kept by it: see Sha256.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <zlib.h>


namespace kestrel {
namespace {

using moxel::Answer;
using moxel::Buttons;
using moxel::Icon;

constexpr const char* kCaption = "Kestrel32";

void Tell(ConsoleContext& ctx, const std::string& text, Icon icon = Icon::exclamation) {
  ctx.prompter.tell(kCaption, text, icon);
}

bool AskYes(ConsoleContext& ctx, const std::string& text) {
  return ctx.prompter.ask(kCaption, text, Buttons::yes_no, Icon::question, Answer::yes) == Answer::yes;
}

std::string FullMediumText(const ConsoleContext& ctx) {
  return ctx.store.mcard ? "Memory card is full." : "Disk is full.";
}

std::string ChangeMediumText(const ConsoleContext& ctx) {
  return ctx.store.mcard ? "Change memory card then continue?" : "Change disk then continue?";
}

std::string FileNotFoundText(const std::string& name) {
  return "File " + name + " not found.";
}

// The message after the file `name` could not be created or written (`what`), by its cause: the
// card that cannot be used, a full medium, or what the card (`card_error`) or the folder (`why`)
// answered.
void TellFileFailure(ConsoleContext& ctx, bool card, uint32_t card_error, const std::string& why, const std::string& name,
                     const char* what) {
  if (card) {
    switch (card_error) {
      case 0:
      case kCardFull: Tell(ctx, FullMediumText(ctx)); return;
      case kCardNotAvailable: Tell(ctx, "Memory card is not available.\nChenge memory card."); return;
      case contract::kCardExists: Tell(ctx, name + " already exists on the memory card and could not be replaced."); return;
      case contract::kCardWriteProtected: Tell(ctx, "Memory card is protected.\nTurn off the protect switch."); return;
      default: Tell(ctx, name + " could not be " + what + " on the memory card: " + why + "."); return;
    }
  }
  // No room on the disk, in the quota, or for a file this large here.
  if (why.empty() || why.ends_with(std::strerror(ENOSPC)) || why.ends_with(std::strerror(EDQUOT)) ||
      why.ends_with(std::strerror(EFBIG)))
    Tell(ctx, FullMediumText(ctx));
  else
    Tell(ctx, name + " could not be " + what + ": " + why + ".");
}

void TellCreateFailure(ConsoleContext& ctx, const CCncFileStore& store, const std::string& name) {
  TellFileFailure(ctx, store.IsOnCard(), store.LastCardError(), store.LastErrorText(), name, "created");
}

bool OpenStore(ConsoleContext& ctx, CCncFileStore& store) {
  return store.OpenStore(ctx.store.mcard, ctx.store.folder) != 0;
}

bool FileExists(CCncFileStore& store, const std::string& name) {
  CFileEntry entry;
  const bool found = store.FindFirst(name, &entry) != 0;
  store.EndFind();
  return found;
}

// SRAM blocks of a part of `length` bytes (the last one may be partly the part's).
uint32_t BlockCount(uint32_t length) { return (length + kSramBlockSize - 1) / kSramBlockSize; }

// Reads up to `length` bytes, going on after short reads; the bytes read.

uint32_t ReadFull(CCncFileStore& store, uint8_t* buffer, uint32_t length) {
  uint32_t done = 0;
  while (done < length) {
    const uint32_t got = store.Read(buffer + done, length - done);
    if (got == 0) break;
    done += got;
  }
  return done;
}

// One backup part: its file and the SRAM bytes it holds.
struct Part {
  std::string name;
  uint32_t offset, length;
};

std::vector<Part> Parts(const ConsoleContext& ctx) {
  const uint32_t sram = ctx.board.sram_size, size = BackupPartSize(sram);
  std::vector<Part> parts;
  for (const std::string& name : BackupFileNames(ctx)) {
    const uint32_t offset = uint32_t(parts.size()) * size;
    parts.push_back({name, offset, std::min(size, sram - offset)});
  }
  return parts;
}

// ---- sets ----

// SHA-256 through libcrypto, in lower-case hex as the manifests hold it. Its SHA instructions
// hash a 1 MB set in about a millisecond, where a plain C SHA-256 takes several: time a backup
// or a restore would spend beside every transfer. The direct SHA256_* functions, not EVP: the
// first EVP digest of a process loads the library's configuration and providers, about a
// millisecond of every kestrel-cli backup and restore, for the same hash.
class Sha256 {
 public:
  Sha256() {
    if (SHA256_Init(&ctx_) != 1) Fail();
  }
  void Add(const uint8_t* data, size_t size) {
    if (SHA256_Update(&ctx_, data, size) != 1) Fail();
  }
  std::string Hex() {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    if (SHA256_Final(digest, &ctx_) != 1) Fail();
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : digest) {
      hex += kDigits[byte >> 4];
      hex += kDigits[byte & 0xF];
    }
    return hex;
  }

 private:
  // Never a hash that is no hash: the sequence stops with the reason.
  [[noreturn]] static void Fail() { throw CItfErr(0, "The SHA-256 of the SRAM data cannot be computed (libcrypto failed)."); }
  SHA256_CTX ctx_;
};

// Hashes and writes the blocks of a part into a PC folder on a thread of its own, so that the file
// work of one chain of blocks is done while the next chain travels instead of between them. A
// block handed in is copied at once; a write that failed is seen by the next Add, so the CNC may
// have been asked for a few blocks more by then (reads of its SRAM, harmless). The store and the
// hash are the writer's from construction until Finish returns.
class FolderPartWriter {
 public:
  FolderPartWriter(CCncFileStore& store, Sha256& hash) : store_(store), hash_(hash), thread_([this] { Work(); }) {}
  ~FolderPartWriter() { End(); }
  FolderPartWriter(const FolderPartWriter&) = delete;
  FolderPartWriter& operator=(const FolderPartWriter&) = delete;

  // Hands one block on; false once a write failed (nothing more is written then).
  bool Add(const uint8_t* block) {
    std::unique_lock lock(mutex_);
    // At most two chains' worth waits: the thread is far quicker than the link, so this only
    // binds the memory of a disk that stalls.
    changed_.wait(lock, [&] { return failed_ || queue_.size() < 2 * kChainBlocks; });
    if (failed_) return false;
    std::vector<uint8_t> copy;
    if (!spare_.empty()) {
      copy = std::move(spare_.back());
      spare_.pop_back();
    }
    copy.assign(block, block + kSramBlockSize);
    queue_.push_back(std::move(copy));
    changed_.notify_all();
    return true;
  }
  // Waits until every block handed on is written; whether they all were. A hash that failed is
  // raised here, on the caller's thread.
  bool Finish() {
    End();
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    return !failed_;
  }

 private:
  void End() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return ending_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::vector<uint8_t> block = std::move(queue_.front());
      queue_.pop_front();
      if (!failed_) {
        lock.unlock();
        bool written = false;
        try {
          hash_.Add(block.data(), block.size());
          written = store_.Write(block.data(), uint32_t(block.size())) == block.size();
        } catch (...) {
          error_ = std::current_exception();
        }
        lock.lock();
        failed_ = !written;
      }
      spare_.push_back(std::move(block));
      changed_.notify_all();
    }
  }

  CCncFileStore& store_;
  Sha256& hash_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<uint8_t>> queue_;
  std::vector<std::vector<uint8_t>> spare_;  // written blocks' buffers, used again
  bool failed_ = false;
  bool ending_ = false;
  std::exception_ptr error_;
  std::thread thread_;  // last: started once everything it uses is made
};

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string Trimmed(const std::string& text) {
  const size_t end = text.find_last_not_of(" \0", std::string::npos, 2);
  return end == std::string::npos ? "" : text.substr(0, end + 1);
}

bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

SetManifest NewManifest(ConsoleContext& ctx) {
  SetManifest m;
  cnbus::CCnbusClient& client = ctx.itf.Client();
  m.node = client.GetCurrentNode();
  m.node_name = client.GetNodeName();
  m.cnc_type = ctx.itf.CncType();
  m.board = ctx.board.number;
  m.board_name = Trimmed(ctx.board.name);
  m.extension = ctx.board.extension;
  m.sram_size = ctx.board.sram_size;
  m.naming_value = ctx.naming_value;
  m.time = UtcNow();
  return m;
}

// A temporary name beside `name` in a folder store: ".NAME.PID-N.part".
std::string TemporaryName(const std::string& name) {
  static std::atomic<unsigned> counter{0};
  return "." + name + "." + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".part";
}

// Writes `text` as the file `name` (created; it must not exist). false when not all was written.
bool WriteWholeFile(CCncFileStore& store, const std::string& name, const std::string& text) {
  if (!store.CreateFile(name)) return false;
  const bool written = store.Write(reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size())) == text.size();
  const bool closed = store.CloseFile();
  return written && closed;
}

// The whole file `name` when it is at most `limit` bytes; nullopt when it cannot be opened.
std::optional<std::string> ReadSmallFile(CCncFileStore& store, const std::string& name, uint32_t limit) {
  if (!store.OpenFile(name, 0)) return std::nullopt;
  std::string text(limit + 1, '\0');
  const uint32_t got = ReadFull(store, reinterpret_cast<uint8_t*>(text.data()), uint32_t(text.size()));
  store.CloseFile();
  text.resize(got);
  return text;
}

constexpr uint32_t kManifestLimit = 0x8000;

// ---- backup ----

enum PartResult { kPartDone = 1, kPartNoStore = 2, kPartFailed = 4 };

// On the card a new part whose old file exists is written under a temporary name beside it
// ("~KTMP00.EXT" for the first part, ...) while there is room; the new manifest goes there as
// "~KTMPMF.EXT" before the first old file is replaced.
std::string CardTemporaryName(size_t part, const std::string& extension) {
  char name[32];
  std::snprintf(name, sizeof name, "%s%02u.%s", kCardTemporaryPrefix, unsigned(part), extension.c_str());
  return name;
}
std::string CardPendingManifestName(const std::string& extension) {
  return std::string(kCardTemporaryPrefix) + "MF." + extension;
}

// Writes one part; in a folder under a temporary name (*written_as). On the card: with
// `card_temp` given and the old file there, under that name beside the old file (a card without
// room for it sets *no_room and leaves nothing behind); else in place of the old file after
// `before_change` (the mark of the set as incomplete) ran. The part's SHA-256 in *sha256.
int WritePart(ConsoleContext& ctx, const Part& p, bool ask_overwrite, const std::function<bool(CCncFileStore&)>& before_change,
              const std::string& card_temp, std::string* written_as, std::string* sha256, bool* no_room) {
  CCncFileStore store(ctx.itf, ctx.prompter);
  if (!OpenStore(ctx, store)) return kPartNoStore;
  const bool card = store.IsOnCard();
  if (card && !store.CheckWritable()) return kPartFailed;
  const std::string& name = p.name;
  CFileEntry old;
  const bool exists = store.FindFirst(name, &old) != 0;
  store.EndFind();
  if (exists) {
    if (card && store.IsFlashCard()) {
      Tell(ctx, "Couldn't overwrite.\nThis is a flash type memory card.\nFormat the memory card.");
      return kPartFailed;
    }
    if (ask_overwrite && !AskYes(ctx, "Backup file overwrite OK?")) return kPartFailed;
  }
  // Beside a whole old part on the card: it stays until the new one is whole. Its deletion then
  // frees the room the new part's file takes again, so the replacement never runs out of room.
  // An old file that is no whole part is nothing to keep.
  const bool beside = card && exists && !card_temp.empty() && old.size == p.length;
  if (card && !beside && exists && !before_change(store)) return kPartFailed;
  // The card has no rename: without room beside it the old file goes first. In a folder the old
  // set stays until the new one is complete.
  if (card && exists && !beside) store.DeleteFile(name, 0);
  const std::string target = !card ? TemporaryName(name) : beside ? card_temp : name;
  // A folder's new set is synced as a whole before it replaces the old one (ReplaceSet).
  store.SetSyncOnClose(card);
  if (!store.CreateFile(target)) {
    if (beside && store.LastCardError() == kCardFull) {
      *no_room = true;
      return kPartFailed;
    }
    TellCreateFailure(ctx, store, name);
    return kPartFailed;
  }
  Sha256 hash;
  CBootFunc boot(ctx.itf, &ctx.prompter);
  bool written = true;
  const int blocks = int(BlockCount(p.length));
  int done = 0;
  ctx.view.SetPartProgress(name, 0, blocks);
  // In a folder the file work goes beside the transfer; on the card it is itself a transfer.
  std::optional<FolderPartWriter> writer;
  if (!card) writer.emplace(store, hash);
  try {
    boot.ReadSramBlocks(ctx.board.sram_code, int(p.offset / kSramBlockSize), blocks, !card,
                        [&](const uint8_t* block) {
                          if (writer) {
                            written = writer->Add(block);
                          } else {
                            hash.Add(block, kSramBlockSize);
                            written = store.Write(block, kSramBlockSize) == kSramBlockSize;
                          }
                          if (written) {
                            ctx.view.SetPartProgress(name, ++done, blocks);
                            ctx.view.Pump();
                          }
                          return written;
                        });
    if (writer) written = writer->Finish() && written;
  } catch (...) {
    if (!card) {
      // The link is gone: the unfinished part goes; the old set is untouched.
      writer.reset();
      store.CloseFile();
      store.DeleteFile(target, 0);
    }
    throw;
  }
  // What the store answered to the write that failed, else to the close.
  uint32_t card_error = card ? store.LastCardError() : 0;
  std::string error_text = store.LastErrorText();
  const bool closed = written && store.CloseFile();
  if (written && !closed) card_error = card ? store.LastCardError() : 0, error_text = store.LastErrorText();
  if (!closed) {
    if (beside && card_error == kCardFull) {
      *no_room = true;
    } else {
      TellFileFailure(ctx, card, card_error, error_text, name, "written");
    }
    store.CloseFile();
    store.DeleteFile(target, 0);
    return kPartFailed;
  }
  *written_as = target;
  *sha256 = hash.Hex();
  return kPartDone;
}

// ---- the card's replacement of a set ----

std::string Sha256Hex(const uint8_t* data, size_t size) {
  Sha256 hash;
  hash.Add(data, size);
  return hash.Hex();
}

// The whole card file `name` when it is at most `limit` bytes; nullopt when it cannot be opened
// or read.
std::optional<std::vector<uint8_t>> ReadCardFile(CCncFileStore& store, const std::string& name, uint32_t limit) {
  if (!store.OpenFile(name, 0)) return std::nullopt;
  std::vector<uint8_t> data(limit + 1);
  uint32_t got = 0;
  while (got < data.size()) {
    const uint32_t n = store.Read(data.data() + got, std::min<uint32_t>(kCardTransferLimit, uint32_t(data.size()) - got));
    if (n == 0) break;
    got += n;
  }
  const bool failed = store.LastCardError() != 0;
  store.CloseFile();
  if (failed) return std::nullopt;
  data.resize(got);
  return data;
}

// Makes the card file `name` (deleted first when it is there) hold `data`; false, with the
// partial file deleted, when it could not be written whole.
bool WriteCardFile(CCncFileStore& store, const std::string& name, const uint8_t* data, size_t size) {
  if (FileExists(store, name) && !store.DeleteFile(name, 0)) return false;
  if (!store.CreateFile(name)) return false;
  bool written = true;
  for (size_t at = 0; written && at < size; at += kCardTransferLimit) {
    const uint32_t n = uint32_t(std::min<size_t>(kCardTransferLimit, size - at));
    written = store.Write(data + at, n) == n;
  }
  if (written && store.CloseFile()) return true;
  store.CloseFile();
  store.DeleteFile(name, 0);
  return false;
}

// The card's temporary files of board extension `extension` (a listing asks for them by name).
std::vector<std::string> CardTemporaries(CCncFileStore& store, const std::string& extension) {
  std::vector<std::string> names;
  CFileEntry entry;
  for (int found = store.FindFirst(std::string(kCardTemporaryPrefix) + "*." + extension, &entry); found;
       found = store.FindNext(&entry))
    names.push_back(entry.name);
  store.EndFind();
  return names;
}

// Puts the new set described by the pending manifest in place of the old one: every part whose
// file does not yet hold what the manifest records is made again from its complete temporary
// copy (read through the PC and checked), the old file deleted only then; then the manifest.
// A temporary file goes only once its part's file is whole, so at every moment each part is
// whole on the card under one of its two names. false with the part that failed in *why.
bool CommitCardSet(ConsoleContext& ctx, CCncFileStore& store, const SetManifest& pending,
                   const std::string& pending_text, std::string* why) {
  for (size_t i = 0; i < pending.parts.size(); ++i) {
    const SetPart& part = pending.parts[i];
    const std::string temp = CardTemporaryName(i, pending.extension);
    const bool has_temp = FileExists(store, temp);
    if (has_temp) {
      const auto data = ReadCardFile(store, temp, part.size);
      if (!data || data->size() != part.size || Sha256Hex(data->data(), data->size()) != part.sha256) {
        // The temporary copy is no good; the part's own file may already be the new one.
        const auto own = ReadCardFile(store, part.name, part.size);
        if (own && own->size() == part.size && Sha256Hex(own->data(), own->size()) == part.sha256) {
          store.DeleteFile(temp, 0);
          continue;
        }
        *why = temp + " does not hold the new " + part.name;
        return false;
      }
      ctx.view.Pump();
      if (FileExists(store, part.name)) store.DeleteFile(part.name, 0);
      ctx.view.Pump();
      if (!WriteCardFile(store, part.name, data->data(), data->size())) {
        *why = part.name + ": not written from " + temp + " (" + store.LastErrorText() + ")";
        return false;
      }
      ctx.view.Pump();
      store.DeleteFile(temp, 0);
    } else {
      const auto own = ReadCardFile(store, part.name, part.size);
      if (!own || own->size() != part.size || Sha256Hex(own->data(), own->size()) != part.sha256) {
        *why = part.name + " is not the new part and there is no " + temp;
        return false;
      }
    }
    ctx.view.Pump();
  }
  const std::string manifest_name = ManifestFileName(pending.extension);
  if (FileExists(store, manifest_name)) store.DeleteFile(manifest_name, 0);
  ctx.view.Pump();
  if (!WriteCardFile(store, manifest_name, reinterpret_cast<const uint8_t*>(pending_text.data()), pending_text.size())) {
    *why = manifest_name + ": not written";
    return false;
  }
  ctx.view.Pump();
  store.DeleteFile(CardPendingManifestName(pending.extension), 0);
  return true;
}

// Compares the file `file` of the store with part `p` of the SRAM read again; false with the
// first difference in *why, which names the part.
bool VerifyPartFile(ConsoleContext& ctx, CCncFileStore& store, const std::string& file, const Part& p,
                    std::string* why) {
  const std::string& name = p.name;
  if (!store.OpenFile(file, 0)) {
    *why = name + ": cannot be opened";
    return false;
  }
  CBootFunc boot(ctx.itf, &ctx.prompter);
  std::vector<uint8_t> file_block(kSramBlockSize);
  uint32_t at = 0;  // the bytes of the part compared so far
  bool same = true;
  try {
    boot.ReadSramBlocks(ctx.board.sram_code, int(p.offset / kSramBlockSize), int(BlockCount(p.length)),
                        !store.IsOnCard(), [&](const uint8_t* sram_block) {
                          const uint32_t got = ReadFull(store, file_block.data(), kSramBlockSize);
                          if (got < kSramBlockSize) {
                            *why = name + ": ends at byte " + std::to_string(at + got) + " of " +
                                   std::to_string(p.length);
                            return same = false;
                          }
                          const auto diff = std::mismatch(sram_block, sram_block + kSramBlockSize,
                                                          file_block.begin());
                          if (diff.first != sram_block + kSramBlockSize) {
                            char text[160];
                            std::snprintf(text, sizeof text, "%s: byte %u holds %02x, the SRAM %02x",
                                          name.c_str(), unsigned(at + (diff.first - sram_block)),
                                          *diff.second, *diff.first);
                            *why = text;
                            return same = false;
                          }
                          at += kSramBlockSize;
                          ctx.view.Pump();
                          return true;
                        });
  } catch (...) {
    store.CloseFile();
    throw;
  }
  if (!same) {
    store.CloseFile();
    return false;
  }
  uint8_t extra = 0;
  const bool longer = store.Read(&extra, 1) != 0;
  store.CloseFile();
  if (longer) {
    *why = name + ": longer than its " + std::to_string(p.length) + " bytes";
    return false;
  }
  return true;
}

// ---- the folder's switch from the old set to the new one ----
//
// Before the first part of a new set takes its final name, a switch record
// (".MANIFEST.EXT.switch.part") is put in place: the new manifest's text and every temporary file
// with the name it takes. From then until the record is removed each part of the new set is whole
// under one of its two names (a rename is atomic), so a restore reads the new set from there and
// the next backup into the folder carries the renames through before it does anything else.
// Before the record, the old set is untouched; after it, the new set is in place.

using Moves = std::vector<std::pair<std::string, std::string>>;  // temporary name, final name

struct SwitchRecord {
  long pid = 0;  // the process that switches
  std::string manifest;
  Moves moves;
};

std::string SwitchRecordName(const std::string& extension) { return ".MANIFEST." + extension + ".switch.part"; }

std::string SwitchText(const SwitchRecord& r) {
  using moxel::json::Json;
  Json moves = Json::array();
  for (const auto& [from, to] : r.moves) moves.push_back({{"from", from}, {"to", to}});
  const Json root{{"format", "kestrel SRAM set switch 1"}, {"pid", r.pid}, {"manifest", r.manifest}, {"moves", moves}};
  return moxel::json::dump(root, 4) + "\n";
}

std::optional<SwitchRecord> ParseSwitch(const std::string& text) {
  namespace json = moxel::json;
  std::string error;
  const std::optional<json::Json> doc = json::parse(text, &error);
  if (!doc || !doc->is_object() || json::text(*doc, "format") != "kestrel SRAM set switch 1") return std::nullopt;
  SwitchRecord r;
  r.pid = long(json::integer(*doc, "pid"));
  r.manifest = json::text(*doc, "manifest");
  // Names of files in the record's own folder only: a record never moves anything elsewhere.
  auto plain = [](const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
  };
  for (const json::Json& m : json::array(*doc, "moves")) {
    r.moves.emplace_back(json::text(m, "from"), json::text(m, "to"));
    if (!plain(r.moves.back().first) || !plain(r.moves.back().second)) return std::nullopt;
  }
  if (r.moves.empty()) return std::nullopt;
  return r;
}

bool SyncFolder(const std::string& root, std::string* why) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool synced = fd >= 0 && ::fsync(fd) == 0;
  if (!synced) *why = root + ": " + std::strerror(errno);
  if (fd >= 0) ::close(fd);
  return synced;
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// What is at `path` when it is there but no regular file ("" for a regular file or nothing).
std::string NotRegularText(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return "";
  const char* kind = S_ISDIR(st.st_mode) ? "a folder" : S_ISFIFO(st.st_mode) ? "a FIFO"
                   : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device" : S_ISSOCK(st.st_mode) ? "a socket"
                   : "something else";
  return std::string("not a regular file (") + kind + ")";
}

// Writes `text` as `root + name`: under a temporary name, synced, then renamed into place and the
// folder synced.
bool WriteFolderFileWhole(const std::string& root, const std::string& name, const std::string& text, std::string* why) {
  const std::string temp = root + TemporaryName(name);
  FileStep("create", name);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    *why = temp + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  const bool synced = done == text.size() && ::fsync(fd) == 0;
  if (!synced) *why = temp + ": " + std::strerror(errno ? errno : EIO);
  ::close(fd);
  if (synced) FileStep("rename", name);
  if (!synced || ::rename(temp.c_str(), (root + name).c_str()) != 0) {
    if (synced) *why = root + name + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
  }
  return SyncFolder(root, why);
}

// Carries the renames of a switch record through (those not yet made) and removes the record.
// false with *why when a part is under neither of its names.
bool CarryOutSwitch(const std::string& root, const std::string& record_name, const SwitchRecord& r, std::string* why) {
  for (const auto& [temp, name] : r.moves) {
    if (!PathExists(root + temp)) {
      if (PathExists(root + name)) continue;  // renamed already
      *why = root + name + ": neither it nor " + temp + " is there";
      return false;
    }
    FileStep("rename", name);
    if (::rename((root + temp).c_str(), (root + name).c_str()) != 0) {
      *why = root + name + ": " + std::strerror(errno);
      return false;
    }
  }
  if (!SyncFolder(root, why)) return false;
  FileStep("delete", record_name);
  if (::unlink((root + record_name).c_str()) != 0) {
    *why = root + record_name + ": " + std::strerror(errno);
    return false;
  }
  return SyncFolder(root, why);
}

// Folder only: syncs the temporary files, puts the switch record in place, makes the renames (the
// manifest last) and removes the record. *switched becomes true once the record is in place: the
// temporary files are then part of the set and must stay.
bool ReplaceSet(const std::string& root, const std::string& extension, const Moves& moves, const std::string& manifest,
                bool* switched, std::string* why) {
  std::vector<std::string> temporaries;
  for (const auto& move : moves) temporaries.push_back(root + move.first);
  if (!SyncFiles(temporaries, why)) return false;
  const SwitchRecord record{long(::getpid()), manifest, moves};
  const std::string record_name = SwitchRecordName(extension);
  if (!WriteFolderFileWhole(root, record_name, SwitchText(record), why)) return false;
  *switched = true;
  return CarryOutSwitch(root, record_name, record, why);
}

// The switch record of the board in a folder store: nullopt when there is none; *why set when
// there is one that cannot be read (never written half: it is renamed into place whole).
std::optional<SwitchRecord> ReadSwitchRecord(const std::string& root, const std::string& extension, std::string* why) {
  const std::string path = root + SwitchRecordName(extension);
  if (!PathExists(path)) return std::nullopt;
  std::string text, error;
  if (!moxel::read_regular_file(path, &text, &error)) {
    *why = error;
    return std::nullopt;
  }
  auto record = ParseSwitch(text);
  if (!record) *why = path + ": not a switch record";
  return record;
}

// Deletes the temporary files of a backup that does not complete.
void DropTemporaries(ConsoleContext& ctx, const Moves& moves) {
  if (moves.empty()) return;
  CCncFileStore store(ctx.itf, ctx.prompter);
  if (!OpenStore(ctx, store)) return;
  for (const auto& move : moves) store.DeleteFile(move.first, 0);
}

// ---- restore ----

// The problem with a set's manifest for this board, or "".
std::string ManifestProblem(const ConsoleContext& ctx, const SetManifest& m, const std::vector<Part>& parts) {
  if (!m.complete) return "it is marked incomplete: the backup that began to replace the set did not end";
  if (!SameText(m.extension, ctx.board.extension) || m.sram_size != ctx.board.sram_size ||
      m.board_name != Trimmed(ctx.board.name))
    return "the set is of board " + std::to_string(m.board) + " (" + m.board_name + ", " + m.extension + ", " +
           std::to_string(m.sram_size) + " bytes of SRAM), not of board " + std::to_string(ctx.board.number) +
           " (" + Trimmed(ctx.board.name) + ", " + ctx.board.extension + ", " + std::to_string(ctx.board.sram_size) +
           " bytes)";
  if (m.parts.size() != parts.size()) return "it lists " + std::to_string(m.parts.size()) + " parts, the board has " +
                                              std::to_string(parts.size());
  for (size_t i = 0; i < parts.size(); ++i)
    if (!SameText(m.parts[i].name, parts[i].name) || m.parts[i].size != parts[i].length)
      return "its part " + std::to_string(i + 1) + " is " + m.parts[i].name + " of " + std::to_string(m.parts[i].size) +
             " bytes, not " + parts[i].name + " of " + std::to_string(parts[i].length);
  return "";
}

// ---- load ----

std::string Upper(std::string text) {
  for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The first module of the list whose line begins with `name` (as the list shows names, at most 8
// characters of it, ignoring case).
const ModuleRecord* FindModule(const std::vector<ModuleRecord>& modules, const std::string& name) {
  const std::string key = Upper(name.substr(0, 8));
  if (key.empty()) return nullptr;
  for (const ModuleRecord& m : modules)
    if (Upper(module_line(m)).starts_with(key)) return &m;
  return nullptr;
}

// Reads one 32 KB piece into `at`, padding what the file lacks with 0xFF.
void ReadPiece(CCncFileStore& store, uint8_t* at) {
  const uint32_t got = ReadFull(store, at, kFilePieceSize);
  std::fill(at + got, at + kFilePieceSize, uint8_t(0xFF));
}

// Runs `work` in one turn on the context's board (CBoardTurn): the board chosen again first.
template <class Work>
auto OnBoard(ConsoleContext& ctx, Work work) {
  CBoardTurn turn(ctx.itf, ctx.board.number);
  return work();
}

// The boxes a block operation shows while its turn holds the interface lock, kept and shown once
// the turn is over, so that no box waits for the user while other programs wait for the lock.
// Only for boxes with an OK button alone (the block operations only tell): each is answered OK.
class HeldMessages : public moxel::Prompter {
 public:
  moxel::Answer ask(const std::string& caption, const std::string& text, moxel::Buttons, Icon icon,
                    moxel::Answer preset) override {
    shown_.push_back({caption, text, icon});
    return preset;
  }
  void beep() override { ++beeps_; }
  void ShowOn(moxel::Prompter& prompter) {
    for (const Shown& s : shown_) prompter.tell(s.caption, s.text, s.icon);
    for (; beeps_ > 0; --beeps_) prompter.beep();
    shown_.clear();
  }

 private:
  struct Shown {
    std::string caption, text;
    Icon icon;
  };
  std::vector<Shown> shown_;
  int beeps_ = 0;
};

bool LoadData(ConsoleContext& ctx, CCncFileStore& store, int first, int count, bool interleaved) {
  CBootFunc boot(ctx.itf, &ctx.prompter);
  int position = 0;
  auto step = [&] { ctx.view.SetProgress(++position); };
  auto write = [&](int block, const uint8_t* data) {
    if (OnBoard(ctx, [&] { return boot.WriteBlock(block, data); }) == 1) {
      step();
      return true;
    }
    Tell(ctx, "Flash ROM write error.");
    return false;
  };
  ctx.view.SetProgressRange(count * 5);
  if (!interleaved) {
    std::vector<uint8_t> block(kFromBlockSize);
    for (int b = 0; b < count; ++b) {
      for (uint32_t piece = 0; piece < kFromBlockSize; piece += kFilePieceSize) {
        ReadPiece(store, block.data() + piece);
        step();
      }
      if (!write(first + b, block.data())) return false;
      ctx.view.Pump();
    }
    return true;
  }
  std::vector<uint8_t> pair(2 * kFromBlockSize), a(kFromBlockSize), b(kFromBlockSize);
  for (int n = 0; n < count; n += 2) {
    for (uint32_t piece = 0; piece < pair.size(); piece += kFilePieceSize) {
      ReadPiece(store, pair.data() + piece);
      step();
    }
    for (uint32_t i = 0; i < kFromBlockSize; ++i) {
      a[i] = pair[2 * i];
      b[i] = pair[2 * i + 1];
    }
    if (!write(first + n, a.data()) || !write(first + n + 1, b.data())) return false;
    ctx.view.Pump();
  }
  return true;
}

// ---- save ----

// The module header's fields that the console reads itself: the magic, the size of the data
// after the header, and the CRC-32 of that data (0: not recorded).
constexpr char kModuleMagic[] = "MOXELROM";
constexpr uint32_t kModuleDataSizeAt = 24;
constexpr uint32_t kModuleDataCrcAt = 28;

uint32_t Get32(const uint8_t* at) {
  return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

// The CRC-32 of the `size` data bytes after the module header of store file `file`; nullopt when
// it cannot be read.
std::optional<uint32_t> FileDataCrc(CCncFileStore& store, const std::string& file, uint32_t size) {
  if (!store.OpenFile(file, 0)) return std::nullopt;
  std::vector<uint8_t> piece(kFilePieceSize);
  uLong crc = crc32(0L, Z_NULL, 0);
  bool whole = ReadFull(store, piece.data(), kModuleHeaderSize) == kModuleHeaderSize;
  for (uint32_t left = size; whole && left > 0;) {
    const uint32_t want = std::min(left, kFilePieceSize);
    whole = ReadFull(store, piece.data(), want) == want;
    crc = crc32(crc, piece.data(), want);
    left -= want;
  }
  store.CloseFile();
  if (!whole) return std::nullopt;
  return uint32_t(crc);
}

bool WriteAll(CCncFileStore& store, const uint8_t* data, uint32_t length) {
  return store.Write(data, length) == length;
}

}  // namespace

uint32_t BackupPartSize(uint32_t sram_size) { return std::min(sram_size, kBackupPartLimit); }

std::string BackupFileName(uint16_t naming_value, uint32_t sram_size, const std::string& extension,
                           int part) {
  char name[64];
  if (naming_value == 0) {
    std::snprintf(name, sizeof name, "FILE%d.%s", part + 1, extension.c_str());
  } else if (sram_size < kBackupPartLimit) {
    std::snprintf(name, sizeof name, "SRAM%d%c.%s", int(sram_size / 1024), char('A' + part),
                  extension.c_str());
  } else {
    std::snprintf(name, sizeof name, "SRAM%.1f%c.%s", sram_size / (1024.0 * 1024.0),
                  char('A' + part), extension.c_str());
    name[5] = '_';
  }
  return name;
}

std::vector<std::string> BackupFileNames(const ConsoleContext& ctx) {
  std::vector<std::string> names;
  const uint32_t part = BackupPartSize(ctx.board.sram_size);
  int k = 0;
  for (uint32_t offset = 0; part > 0 && offset < ctx.board.sram_size; offset += part, ++k)
    names.push_back(BackupFileName(ctx.naming_value, ctx.board.sram_size, ctx.board.extension, k));
  return names;
}

TransferOutcome BackupSram(ConsoleContext& ctx, std::string* why) {
  if (!AskYes(ctx, "Backup SRAM data OK?")) return TransferOutcome::declined;
  return BackupSramSet(ctx, false, why);
}

namespace {

// Deletes a card file that a run cut short left; false with the real cause in *why when the
// card keeps it (a read-only file, a protected card, ...).
bool DeleteCardLeftover(CCncFileStore& store, const std::string& name, std::string* why) {
  if (store.DeleteFile(name, 0)) return true;
  const uint32_t error = store.LastCardError();
  const std::string answer = store.LastErrorText();
  CFileEntry entry;
  const bool listed = store.FindFirst(name, &entry) != 0;
  store.EndFind();
  if (!listed && error == contract::kCardNotFound) return true;
  if (listed && (entry.attributes & kCardAttributeReadOnly))
    *why = name + " is read-only on the memory card (attribute R), so it cannot be deleted: remove it on the CNC or "
                  "format the card";
  else if (error == contract::kCardWriteProtected)
    *why = "the memory card is write protected: " + name + " cannot be deleted";
  else
    *why = name + " cannot be deleted from the memory card: " + (answer.empty() ? "the card refused" : answer);
  return false;
}

// Before a card backup of the board: a set replacement that an earlier run began (its pending
// manifest written) and did not end is carried through, so the set on the card is whole and new
// again; then every temporary file of the board that is left is removed. *note says what was
// done (empty: nothing). false with *why when the replacement cannot be completed: the
// temporary files then stay, as they may hold the only whole copy of a part.
bool RecoverCardSet(ConsoleContext& ctx, const std::vector<Part>& parts, std::string* note, std::string* why) {
  CCncFileStore store(ctx.itf, ctx.prompter);
  if (!OpenStore(ctx, store)) return true;  // the backup itself says why the card cannot be used
  const std::string& extension = ctx.board.extension;
  const std::string pending_name = CardPendingManifestName(extension);
  const std::string board = "board " + std::to_string(ctx.board.number) + " (" + Trimmed(ctx.board.name) + ")";
  // A run that was killed left its open files open on the card, where they cannot be deleted or
  // opened again: closing the volume closes them.
  if (!CardTemporaries(store, extension).empty()) {
    store.CloseStore();
    if (!OpenStore(ctx, store)) return true;
  }
  if (FileExists(store, pending_name)) {
    const auto text = ReadSmallFile(store, pending_name, kManifestLimit);
    std::string ignored;
    const auto pending = text ? ParseManifest(*text, &ignored) : std::nullopt;
    // A pending manifest that is not whole was being written: no old file had been replaced.
    if (pending && pending->complete && ManifestProblem(ctx, *pending, parts).empty()) {
      if (!CommitCardSet(ctx, store, *pending, *text, why)) return false;
      *note = "The backup of " + board + " that was cut short on the memory card was completed from its temporary files.";
    }
  }
  int swept = 0;
  for (const std::string& name : CardTemporaries(store, extension)) {
    if (!DeleteCardLeftover(store, name, why)) return false;
    ++swept;
  }
  if (swept > 0 && note->empty())
    *note = std::to_string(swept) + " temporary file" + (swept == 1 ? "" : "s") + " of a backup of " + board +
            " that was cut short removed from the memory card; the set it was to replace is whole.";
  return true;
}

// Before a backup into a folder: every switch record left by a run that ended during its renames
// is carried through, so each set there is whole under its own names again (the records of a run
// that still goes on are left to it). false with *why for a record that cannot be carried
// through: its temporary files then stay, as they may hold the only whole copy of a part.
bool FinishFolderSwitches(const std::string& folder, std::string* why) {
  static const std::regex record_name(R"(\.MANIFEST\..+\.switch\.part)");
  const std::string root = folder.ends_with('/') ? folder : folder + "/";
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* d = ::readdir(dir))
      if (std::regex_match(d->d_name, record_name)) names.push_back(d->d_name);
    ::closedir(dir);
  }
  for (const std::string& name : names) {
    std::string text, error;
    if (!moxel::read_regular_file(root + name, &text, &error)) {
      *why = error;
      return false;
    }
    const auto record = ParseSwitch(text);
    if (!record) {
      *why = root + name + ": not a switch record";
      return false;
    }
    if (record->pid > 0 && record->pid != ::getpid() && (::kill(pid_t(record->pid), 0) == 0 || errno == EPERM))
      continue;
    if (!CarryOutSwitch(root, name, *record, why)) return false;
  }
  return true;
}

// Removes card files of a backup that does not complete (those that are there).
void DropCardFiles(ConsoleContext& ctx, const std::vector<std::string>& names) {
  if (names.empty()) return;
  CCncFileStore store(ctx.itf, ctx.prompter);
  if (!OpenStore(ctx, store)) return;
  for (const std::string& name : names)
    if (FileExists(store, name)) store.DeleteFile(name, 0);
}

}  // namespace

const char* const kCardNoRoomText =
    "The memory card has no room to keep the old backup while the new one is written: each old part is "
    "deleted before its new part is written.";

TransferOutcome BackupSramSet(ConsoleContext& ctx, bool verify, std::string* why) {
  const std::vector<Part> parts = Parts(ctx);
  const std::string manifest_name = ManifestFileName(ctx.board.extension);
  const bool card = ctx.store.mcard != 0;
  if (!card) {
    std::string reason;
    if (!FinishFolderSwitches(ctx.store.folder, &reason)) {
      Tell(ctx, "A backup that was cut short in the folder cannot be completed:\n" + reason +
                    "\nIts temporary files stay in the folder.");
      if (why) *why = "the backup cut short earlier cannot be completed: " + reason;
      return TransferOutcome::failed;
    }
    SweepTemporaryFiles(ctx.store.folder);
  }
  std::string log;
  if (card) {
    std::string note, reason;
    if (!RecoverCardSet(ctx, parts, &note, &reason)) {
      Tell(ctx, "A backup that was cut short on the memory card cannot be completed:\n" + reason +
                    "\nIts temporary files stay on the card.");
      if (why) *why = "the backup cut short earlier cannot be completed: " + reason;
      return TransferOutcome::failed;
    }
    if (!note.empty()) ctx.view.SetLog(log = note + "\n");
  }
  SetManifest manifest = NewManifest(ctx);
  // Card, old order: before the first old part goes, the old manifest says the set is incomplete.
  bool marked = false;
  auto mark_incomplete = [&](CCncFileStore& store) {
    if (marked) return true;
    SetManifest open = manifest;
    open.complete = false;
    if (FileExists(store, manifest_name)) store.DeleteFile(manifest_name, 0);
    if (!WriteWholeFile(store, manifest_name, ManifestText(open))) {
      TellCreateFailure(ctx, store, manifest_name);
      return false;
    }
    return marked = true;
  };
  Moves moves;  // folder: temporary name, final name
  std::vector<std::string> written;                        // per part: the file the new part is in
  auto card_temporaries = [&] {
    std::vector<std::string> names;
    for (const std::string& name : written)
      if (IsCardTemporaryName(name)) names.push_back(name);
    return names;
  };
  auto fail = [&](const std::string& reason) {
    DropTemporaries(ctx, moves);
    if (card) {
      std::vector<std::string> names = card_temporaries();
      if (!names.empty()) names.push_back(CardPendingManifestName(ctx.board.extension));
      DropCardFiles(ctx, names);
    }
    if (why) *why = reason;
    return TransferOutcome::failed;
  };
  const Part* writing = nullptr;  // the part being written, for the log of an interface fault
  std::string run_log;
  try {
    // On the card the new parts go beside the old ones while it has room; a card without room
    // for that starts again in the old order (each old part deleted before its new one).
    bool beside = card, again = false;
    for (;;) {
      bool no_room = false;
      run_log = log;
      for (size_t i = 0; i < parts.size() && !no_room; ++i) {
        const Part& p = parts[i];
        writing = &p;
        for (;;) {
          ctx.view.SetLog(run_log + p.name + " -> WRITING ");
          std::string written_as, sha256;
          const std::string temp = beside ? CardTemporaryName(i, ctx.board.extension) : "";
          const int result = WritePart(ctx, p, i == 0 && !again, mark_incomplete, temp, &written_as, &sha256, &no_room);
          if (result == kPartDone) {
            written.push_back(written_as);
            if (!card) moves.emplace_back(written_as, p.name);
            manifest.parts.push_back({p.name, p.length, sha256});
            run_log += p.name + " -> COMPLETE\n";
            ctx.view.SetLog(run_log);
            writing = nullptr;
            break;
          }
          if (no_room) break;
          ctx.view.SetLog(run_log + p.name + " -> FAIL");
          // A store that cannot be opened has said why (and a card has had its own Retry/Cancel
          // question): the backup ends. A failed part on a removable medium may be written again.
          if (!(result != kPartNoStore && ctx.store.removable && AskYes(ctx, ChangeMediumText(ctx))))
            return fail(p.name + " -> FAIL");
        }
      }
      if (!no_room) break;
      DropCardFiles(ctx, card_temporaries());
      written.clear();
      manifest.parts.clear();
      beside = false;
      again = true;
      ctx.view.SetLog(log += std::string(kCardNoRoomText) + "\n");
      Tell(ctx, kCardNoRoomText, Icon::information);
    }
    CCncFileStore store(ctx.itf, ctx.prompter);
    if (!OpenStore(ctx, store)) return fail("the file store cannot be opened again");
    if (verify) {
      for (size_t i = 0; i < parts.size(); ++i) {
        std::string reason;
        if (!VerifyPartFile(ctx, store, written[i], parts[i], &reason)) {
          store.CloseStore();
          return fail("verification: " + reason);
        }
      }
    }
    manifest.complete = true;
    const std::string text = ManifestText(manifest);
    if (card && !card_temporaries().empty()) {
      // The new manifest goes beside the old set first: from the moment it is whole, a restore
      // and the next backup know the new set and find each part under one of its two names.
      const std::string pending_name = CardPendingManifestName(ctx.board.extension);
      const bool pending_written =
          WriteCardFile(store, pending_name, reinterpret_cast<const uint8_t*>(text.data()), text.size()) &&
          ReadSmallFile(store, pending_name, kManifestLimit) == std::optional<std::string>(text);
      if (!pending_written) {
        TellCreateFailure(ctx, store, pending_name);
        store.CloseStore();
        return fail(pending_name + ": not written");
      }
      std::string reason;
      if (!CommitCardSet(ctx, store, manifest, text, &reason)) {
        // Every part is still whole under one of its names; the next backup completes the set.
        Tell(ctx, "The new backup set could not replace the old one:\n" + reason +
                      "\nIts temporary files stay on the card; the next backup completes the replacement.");
        if (why) *why = reason;
        return TransferOutcome::failed;
      }
      return TransferOutcome::done;
    }
    if (card) {
      if (FileExists(store, manifest_name)) store.DeleteFile(manifest_name, 0);
      if (!WriteWholeFile(store, manifest_name, text)) {
        TellCreateFailure(ctx, store, manifest_name);
        return fail(manifest_name + ": not written");
      }
      return TransferOutcome::done;
    }
    const std::string temp = TemporaryName(manifest_name);
    moves.emplace_back(temp, manifest_name);
    store.SetSyncOnClose(false);  // synced with the parts
    if (!WriteWholeFile(store, temp, text)) {
      TellFileFailure(ctx, false, 0, store.LastErrorText(), manifest_name, "written");
      store.CloseStore();
      return fail(manifest_name + ": not written");
    }
    std::string reason;
    bool switched = false;
    if (!ReplaceSet(store.Root(), ctx.board.extension, moves, text, &switched, &reason)) {
      store.CloseStore();
      if (switched) {
        // Every part is whole under one of its names; the next backup completes the switch.
        Tell(ctx, "The new backup set could not replace the old one:\n" + reason +
                      "\nIts temporary files stay in the folder; the next backup completes the replacement.");
        if (why) *why = reason;
        return TransferOutcome::failed;
      }
      Tell(ctx, "The new backup set could not replace the old one:\n" + reason);
      return fail(reason);
    }
    return TransferOutcome::done;
  } catch (...) {
    // The CNC interface failed (the link went down, ...): the part being written failed with the
    // backup, and the log says so before the fault goes on to its handler.
    if (writing) {
      ctx.view.SetLog(run_log + writing->name + " -> FAIL");
      if (why) *why = writing->name + " -> FAIL";
    }
    DropTemporaries(ctx, moves);
    throw;
  }
}

std::string SetIdentityText(ConsoleContext& ctx, const SetManifest& m) {
  cnbus::CCnbusClient& client = ctx.itf.Client();
  return "the set is of node " + std::to_string(m.node) + " (" + m.node_name + "), CNC type " + std::to_string(m.cnc_type) +
         "; the target is node " + std::to_string(client.GetCurrentNode()) + " (" + client.GetNodeName() + "), CNC type " +
         std::to_string(ctx.itf.CncType());
}

bool SameIdentity(ConsoleContext& ctx, const SetManifest& m) {
  cnbus::CCnbusClient& client = ctx.itf.Client();
  return m.node == client.GetCurrentNode() && m.node_name == client.GetNodeName() && m.cnc_type == ctx.itf.CncType();
}

std::optional<std::vector<uint8_t>> ReadSramSet(ConsoleContext& ctx, std::optional<SetManifest>* used) {
  const std::vector<Part> parts = Parts(ctx);
  const std::string manifest_name = ManifestFileName(ctx.board.extension);
  std::vector<uint8_t> image(ctx.board.sram_size);
  std::optional<SetManifest> manifest;
  auto refuse = [&](const std::string& name, const std::string& text) {
    ctx.view.SetLog(name + " -> FAIL");
    Tell(ctx, text + "\nNothing was restored.");
    return std::nullopt;
  };
  auto refuse_store = [&](const CCncFileStore& store) {
    const std::string why = store.LastErrorText();
    const std::string where = ctx.store.mcard ? "the memory card" : "the folder " + ctx.store.folder;
    ctx.view.SetLog(where + " cannot be used" + (why.empty() ? "" : ": " + why));
    return std::nullopt;
  };
  // A card backup that was cut short while it replaced the set leaves the new set's manifest
  // under its temporary name: that set is the one to restore, each part from its own file or,
  // where that is not yet the new part, from its whole temporary copy. In a folder the switch
  // record of a backup cut short during its renames holds the new set's manifest and says under
  // which name each part is.
  bool pending = false;
  std::optional<SwitchRecord> folder_switch;
  std::string manifest_source = manifest_name;
  {
    CCncFileStore store(ctx.itf, ctx.prompter);
    if (!OpenStore(ctx, store)) return refuse_store(store);
    const std::string pending_name = CardPendingManifestName(ctx.board.extension);
    if (store.IsOnCard() && FileExists(store, pending_name)) {
      const auto text = ReadSmallFile(store, pending_name, kManifestLimit);
      std::string ignored;
      if (text) manifest = ParseManifest(*text, &ignored);
      pending = manifest && manifest->complete && ManifestProblem(ctx, *manifest, parts).empty();
      if (!pending) manifest.reset();
      if (pending) manifest_source = pending_name;
    }
    if (!store.IsOnCard()) {
      std::string why;
      const std::string record_name = SwitchRecordName(ctx.board.extension);
      folder_switch = ReadSwitchRecord(store.Root(), ctx.board.extension, &why);
      if (!why.empty())
        return refuse(record_name, "The record of a backup that was cut short, " + record_name + ", cannot be read: " + why + ".");
      if (folder_switch) {
        manifest = ParseManifest(folder_switch->manifest, &why);
        if (!manifest) return refuse(record_name, "The manifest in " + record_name + " cannot be read: " + why + ".");
        if (const std::string problem = ManifestProblem(ctx, *manifest, parts); !problem.empty())
          return refuse(record_name, "The manifest in " + record_name + " does not fit: " + problem + ".");
        manifest_source = record_name;
      } else if (const std::string odd = NotRegularText(store.Root() + manifest_name); !odd.empty()) {
        // Never taken for "no manifest": the set would go unchecked.
        return refuse(manifest_name, "The manifest " + manifest_name + " is " + odd + ": the set cannot be checked.");
      }
    }
    if (!pending && !folder_switch && FileExists(store, manifest_name)) {
      const auto text = ReadSmallFile(store, manifest_name, kManifestLimit);
      std::string why;
      if (text) manifest = ParseManifest(*text, &why);
      if (!manifest) return refuse(manifest_name, "The manifest " + manifest_name + " cannot be read: " +
                                                      (text ? why : store.LastErrorText()) + ".");
      if (const std::string problem = ManifestProblem(ctx, *manifest, parts); !problem.empty())
        return refuse(manifest_name, "The manifest " + manifest_name + " does not fit: " + problem + ".");
    }
  }
  // A set of another node or CNC type is restored only when the question is answered Yes.
  if (manifest && !SameIdentity(ctx, *manifest)) {
    std::string text = SetIdentityText(ctx, *manifest);
    text[0] = 'T';
    if (ctx.prompter.ask(kCaption, text + ".\nRestore this set onto the target anyway?", Buttons::yes_no, Icon::stop,
                         Answer::no) != Answer::yes) {
      ctx.view.SetLog(manifest_source + " -> FAIL: another node's set, not restored");
      return std::nullopt;
    }
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    const Part& p = parts[i];
    for (;;) {
      ctx.view.SetLog(p.name + " -> READING");
      CCncFileStore store(ctx.itf, ctx.prompter);
      if (!OpenStore(ctx, store)) return std::nullopt;
      if (pending && !FileExists(store, p.name)) {
        // Deleted before its new file was made from the temporary copy.
        const auto copy = ReadCardFile(store, CardTemporaryName(i, ctx.board.extension), p.length);
        if (copy && copy->size() == p.length && Sha256Hex(copy->data(), copy->size()) == manifest->parts[i].sha256) {
          std::copy(copy->begin(), copy->end(), image.begin() + p.offset);
          break;
        }
      }
      std::string file = p.name;
      if (folder_switch)
        for (const auto& [temp, name] : folder_switch->moves)
          if (name == p.name && PathExists(store.Root() + temp)) file = temp;
      if (!store.IsOnCard())
        if (const std::string odd = NotRegularText(store.Root() + file); !odd.empty())
          return refuse(p.name, "File " + p.name + " is " + odd + ".");
      if (!store.OpenFile(file, 0)) {
        ctx.view.SetLog(p.name + " -> FAIL");
        if (!ctx.store.removable) {
          Tell(ctx, FileNotFoundText(p.name));
          return std::nullopt;
        }
        if (!AskYes(ctx, FileNotFoundText(p.name) + "\n" + ChangeMediumText(ctx))) return std::nullopt;
        continue;
      }
      // One byte past the part tells a longer file.
      const uint32_t piece = store.IsOnCard() ? kCardTransferLimit : p.length;
      uint32_t got = 0;
      while (got < p.length) {
        const uint32_t n = store.Read(image.data() + p.offset + got, std::min(piece, p.length - got));
        if (n == 0) break;
        got += n;
        ctx.view.Pump();
      }
      uint8_t extra = 0;
      const bool longer = got == p.length && store.Read(&extra, 1) != 0;
      store.CloseFile();
      if (pending && (got < p.length || longer || Sha256Hex(image.data() + p.offset, p.length) != manifest->parts[i].sha256)) {
        const auto copy = ReadCardFile(store, CardTemporaryName(i, ctx.board.extension), p.length);
        if (copy && copy->size() == p.length && Sha256Hex(copy->data(), copy->size()) == manifest->parts[i].sha256) {
          std::copy(copy->begin(), copy->end(), image.begin() + p.offset);
          break;
        }
      }
      if (got < p.length)
        return refuse(p.name, "File " + p.name + " is " + std::to_string(p.length - got) +
                                  " bytes shorter than its part of the SRAM (" + std::to_string(p.length) + " bytes).");
      if (longer)
        return refuse(p.name, "File " + p.name + " is longer than its part of the SRAM (" + std::to_string(p.length) +
                                  " bytes): it is not a backup of this board.");
      if (manifest && Sha256Hex(image.data() + p.offset, p.length) != manifest->parts[i].sha256)
        return refuse(p.name, "File " + p.name + " does not hold what the manifest " + manifest_source +
                                  " recorded (its SHA-256 differs): the file was changed or damaged.");
      break;
    }
  }
  if (used) *used = manifest;
  return image;
}

void WriteSramSet(ConsoleContext& ctx, const std::vector<uint8_t>& image, bool* started) {
  std::string log;
  for (const Part& p : Parts(ctx)) {
    ctx.view.SetLog(log + p.name + " -> READING");
    CBootFunc boot(ctx.itf, &ctx.prompter);
    const uint8_t* at = image.data() + p.offset;
    const uint8_t* end = image.data() + p.offset + p.length;
    *started = true;
    const int blocks = int(BlockCount(p.length));
    int done = 0;
    ctx.view.SetPartProgress(p.name, 0, blocks);
    boot.WriteSramBlocks(ctx.board.sram_code, int(p.offset / kSramBlockSize), blocks, true,
                         [&](uint8_t* block) {
                           if (at > image.data() + p.offset) {
                             ctx.view.SetPartProgress(p.name, ++done, blocks);
                             ctx.view.Pump();
                           }
                           const uint32_t n = uint32_t(std::min<ptrdiff_t>(end - at, kSramBlockSize));
                           std::memcpy(block, at, n);
                           at += n;
                           return n == kSramBlockSize;
                         });
    ctx.view.SetPartProgress(p.name, blocks, blocks);
    log += p.name + " -> COMPLETE\n";
    ctx.view.SetLog(log);
  }
}

std::string PartlyRestoredText(const BoardRecord& board) {
  return "the SRAM of board " + Trimmed(board.name) + " is partly restored: restore it again before starting the CNC";
}

TransferOutcome RestoreSram(ConsoleContext& ctx, bool* partly) {
  if (!AskYes(ctx, "Restore SRAM data OK?")) return TransferOutcome::declined;
  const auto image = ReadSramSet(ctx);
  if (!image) return TransferOutcome::failed;
  bool started = false;
  try {
    WriteSramSet(ctx, *image, &started);
  } catch (...) {
    if (started) {
      if (partly) *partly = true;
      std::string text = PartlyRestoredText(ctx.board);
      text[0] = 'T';
      Tell(ctx, text + ".", Icon::stop);
    }
    throw;
  }
  return TransferOutcome::done;
}

bool VerifySramBackup(ConsoleContext& ctx, std::string* why) {
  CCncFileStore store(ctx.itf, ctx.prompter);
  if (!OpenStore(ctx, store)) {
    *why = "the file store cannot be opened: " + store.LastErrorText();
    return false;
  }
  const std::vector<Part> parts = Parts(ctx);
  for (const Part& p : parts)
    if (!VerifyPartFile(ctx, store, p.name, p, why)) return false;
  const std::string manifest_name = ManifestFileName(ctx.board.extension);
  if (!FileExists(store, manifest_name)) return true;  // a set written before manifests
  const auto text = ReadSmallFile(store, manifest_name, kManifestLimit);
  std::string reason;
  const auto manifest = text ? ParseManifest(*text, &reason) : std::nullopt;
  if (!manifest) {
    *why = manifest_name + ": cannot be read" + (reason.empty() ? "" : ": " + reason);
    return false;
  }
  if (const std::string problem = ManifestProblem(ctx, *manifest, parts); !problem.empty()) {
    *why = manifest_name + ": " + problem;
    return false;
  }
  // The files equal the SRAM; the SRAM's hash is the files'.
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!store.OpenFile(parts[i].name, 0)) {
      *why = parts[i].name + ": cannot be opened";
      return false;
    }
    Sha256 hash;
    std::vector<uint8_t> piece(kFilePieceSize);
    for (uint32_t n; (n = ReadFull(store, piece.data(), kFilePieceSize)) > 0;) hash.Add(piece.data(), n);
    store.CloseFile();
    if (hash.Hex() != manifest->parts[i].sha256) {
      *why = parts[i].name + ": its SHA-256 is not the one " + manifest_name + " recorded";
      return false;
    }
  }
  return true;
}

std::string ManifestFileName(const std::string& extension) { return "MANIFEST." + extension; }

std::string CheckSetFiles(const std::string& folder, const SetManifest& m) {
  if (m.parts.empty()) return "the manifest lists no parts";
  const std::string root = folder.ends_with('/') ? folder : folder + "/";
  for (const SetPart& part : m.parts) {
    std::vector<uint8_t> data;
    std::string error;
    if (!moxel::read_regular_file(root + part.name, &data, &error)) return error;
    if (data.size() != part.size)
      return part.name + " holds " + std::to_string(data.size()) + " bytes, the manifest records " + std::to_string(part.size);
    if (Sha256Hex(data.data(), data.size()) != part.sha256) return part.name + ": its SHA-256 is not the one recorded";
  }
  return "";
}

bool IsTemporaryFileName(const std::string& name) {
  static const std::regex temporary(R"(\..+\.\d+-\d+\.part)");
  return std::regex_match(name, temporary);
}

std::vector<std::string> SweepTemporaryFiles(const std::string& folder) {
  static const std::regex temporary(R"(\..+\.(\d+)-\d+\.part)");
  std::vector<std::string> removed;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return removed;
  std::vector<std::string> names;
  while (dirent* d = ::readdir(dir)) names.push_back(d->d_name);
  ::closedir(dir);
  const std::string root = folder.ends_with('/') ? folder : folder + "/";
  for (const std::string& name : names) {
    std::smatch m;
    if (!std::regex_match(name, m, temporary)) continue;
    const long pid = std::strtol(m[1].str().c_str(), nullptr, 10);
    // A process that still runs may still be writing it.
    if (pid > 0 && pid != ::getpid() && ::kill(pid_t(pid), 0) == 0) continue;
    if (pid > 0 && pid != ::getpid() && errno == EPERM) continue;
    FileStep("delete", name);
    if (::unlink((root + name).c_str()) == 0) removed.push_back(name);
  }
  return removed;
}

std::string ManifestText(const SetManifest& m) {
  using moxel::json::Json;
  Json parts = Json::array();
  for (const SetPart& p : m.parts) parts.push_back({{"name", p.name}, {"size", p.size}, {"sha256", p.sha256}});
  const Json root{{"format", "kestrel SRAM set 1"},
                  {"complete", m.complete},
                  {"node", m.node},
                  {"node_name", m.node_name},
                  {"cnc_type", m.cnc_type},
                  {"board", m.board},
                  {"board_name", m.board_name},
                  {"extension", m.extension},
                  {"sram_size", m.sram_size},
                  {"naming_value", m.naming_value},
                  {"time", m.time},
                  {"parts", parts}};
  return moxel::json::dump(root, 4) + "\n";
}

std::optional<SetManifest> ParseManifest(const std::string& text, std::string* why) {
  namespace json = moxel::json;
  std::string error;
  const std::optional<json::Json> doc = json::parse(text, &error);
  if (!doc || !doc->is_object()) {
    *why = "not JSON (" + (doc ? std::string("not an object") : error) + ")";
    return std::nullopt;
  }
  const json::Json& o = *doc;
  if (json::text(o, "format") != "kestrel SRAM set 1") {
    *why = "not a set manifest";
    return std::nullopt;
  }
  SetManifest m;
  m.complete = json::flag(o, "complete");
  m.node = int(json::integer(o, "node", -1));
  m.node_name = json::text(o, "node_name");
  m.cnc_type = int(json::integer(o, "cnc_type"));
  m.board = int(json::integer(o, "board"));
  m.board_name = json::text(o, "board_name");
  m.extension = json::text(o, "extension");
  m.sram_size = uint32_t(json::integer(o, "sram_size"));
  m.naming_value = int(json::integer(o, "naming_value", 1));
  m.time = json::text(o, "time");
  for (const json::Json& p : json::array(o, "parts"))
    m.parts.push_back({json::text(p, "name"), uint32_t(json::integer(p, "size")), json::text(p, "sha256")});
  return m;
}

bool LoadModuleFile(ConsoleContext& ctx, const std::vector<ModuleRecord>& modules,
                    const std::string& file) {
  ctx.view.SetStatus("Loading: " + file);
  CCncFileStore store(ctx.itf, ctx.prompter);
  if (!OpenStore(ctx, store)) return false;
  std::vector<uint8_t> header(kLoadHeaderSize);
  if (!store.OpenFile(file, 0)) {
    const std::string& why = store.LastErrorText();
    Tell(ctx, why.empty() ? std::string("File read error.") : "File read error.\n" + why);
    return false;
  }
  const uint32_t got = ReadFull(store, header.data(), kLoadHeaderSize);
  store.CloseFile();
  if (got < kLoadHeaderSize) {
    Tell(ctx, "File read error.");
    return false;
  }
  // A file shorter than its header says would load padded with 0xFF as if it were whole.
  if (std::memcmp(header.data(), kModuleMagic, 8) == 0) {
    CFileEntry entry;
    const bool listed = store.FindFirst(file, &entry) != 0;
    store.EndFind();
    const uint32_t data_size = Get32(header.data() + kModuleDataSizeAt);
    if (listed && entry.size < uint64_t(kModuleHeaderSize) + data_size) {
      Tell(ctx, "Illegal format file.", Icon::stop);
      return false;
    }
    // Data that do not match the CRC their header records are said before anything is written.
    const uint32_t recorded = Get32(header.data() + kModuleDataCrcAt);
    if (recorded != 0) {
      const auto crc = FileDataCrc(store, file, data_size);
      if (!crc) {
        Tell(ctx, "File read error.\n" + file + ": " + store.LastErrorText());
        return false;
      }
      if (*crc != recorded) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "%s: the module's data do not match the CRC in its header (data %08X, header %08X): the file "
                      "is damaged or was changed.\nLoad it anyway?",
                      file.c_str(), unsigned(*crc), unsigned(recorded));
        if (ctx.prompter.ask(kCaption, text, Buttons::yes_no, Icon::stop, Answer::no) != Answer::yes) return false;
      }
    }
  }
  HeldMessages held;
  CBootFunc boot(ctx.itf, &held);
  int first = 0, count = 0, interleaved = 0;
  std::string name;
  // The announcement and the erase of an older copy of the module elsewhere, in one turn.
  enum class Announced { refused, not_erased, ready };
  const Announced announced = OnBoard(ctx, [&] {
    if (!boot.AnnounceLoadFile(header.data(), &first, &count, &interleaved, &name)) return Announced::refused;
    if (const ModuleRecord* old = FindModule(modules, name); old && old->first_block != first)
      for (int b = old->first_block; b < old->first_block + old->block_count; ++b)
        if (boot.EraseBlock(b) != 1) return Announced::not_erased;
    return Announced::ready;
  });
  held.ShowOn(ctx.prompter);
  if (announced == Announced::not_erased) Tell(ctx, "Delete error.");
  if (announced != Announced::ready) return false;
  if (!store.OpenFile(file, 0) || ReadFull(store, header.data(), kModuleHeaderSize) < kModuleHeaderSize) {
    store.CloseFile();
    Tell(ctx, "File read error.");
    return false;
  }
  const bool loaded = LoadData(ctx, store, first, count, interleaved != 0);
  store.CloseFile();
  return loaded;
}

int LoadModuleFiles(ConsoleContext& ctx, const std::vector<std::string>& files) {
  int loaded = 0;
  for (const std::string& file : files) {
    if (LoadModuleFile(ctx, ReadModules(ctx.itf, ctx.board.number), file)) ++loaded;
    ctx.view.SetProgress(0);
    ctx.view.SetStatus("");
  }
  return loaded;
}

std::optional<SavePlan> PrepareSave(ConsoleContext& ctx, const ModuleRecord* module) {
  if (!module) return std::nullopt;
  if (module->protected_module && !ctx.service_mode()) {
    Tell(ctx, "PROTECT FILE.");
    return std::nullopt;
  }
  CCncFileStore store(ctx.itf, ctx.prompter);
  if (!OpenStore(ctx, store)) return std::nullopt;
  SavePlan plan{*module, module_line(*module), {}};
  plan.source = plan.source.substr(0, plan.source.find('\t'));
  while (!plan.source.empty() && std::isspace(static_cast<unsigned char>(plan.source.back())))
    plan.source.pop_back();
  std::string base = plan.source.substr(0, plan.source.find('.'));
  std::replace(base.begin(), base.end(), ' ', '_');
  for (int n = 0; n < 32; ++n) {
    char target[64];
    std::snprintf(target, sizeof target, "%s.%03d", base.c_str(), n);
    if (!FileExists(store, target)) {
      plan.target = target;
      return plan;
    }
  }
  Tell(ctx, "Max file extention over.\nDelete backup files.");
  return std::nullopt;
}

bool SaveModule(ConsoleContext& ctx, const SavePlan& plan, bool* crc_mismatch) {
  CCncFileStore store(ctx.itf, ctx.prompter);
  if (!OpenStore(ctx, store)) return false;
  if (store.IsOnCard() && !store.CheckWritable()) return false;
  if (!store.CreateFile(plan.target)) {
    TellCreateFailure(ctx, store, plan.target);
    return false;
  }
  const ModuleRecord& m = plan.module;
  CBootFunc boot(ctx.itf, &ctx.prompter);
  auto fail = [&] {
    TellFileFailure(ctx, store.IsOnCard(), store.LastCardError(), store.LastErrorText(), plan.target, "written");
    store.CloseFile();
    store.DeleteFile(plan.target, 0);
    return false;
  };
  uint8_t header[kModuleHeaderSize];
  if (!OnBoard(ctx, [&] { return boot.ModuleHeader(m.first_block, header); })) {
    std::memset(header, 0, sizeof header);
    contract::frame_module_header(header, m.interleaved);
  }
  if (!WriteAll(store, header, kModuleHeaderSize)) return fail();
  // The data's CRC-32 over the size the header gives, compared with the one it records.
  const bool real_header = std::memcmp(header, kModuleMagic, 8) == 0;
  uint64_t crc_left = real_header ? Get32(header + kModuleDataSizeAt) : 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  auto add_crc = [&](const uint8_t* data, uint32_t length) {
    const uint32_t n = uint32_t(std::min<uint64_t>(crc_left, length));
    crc = crc32(crc, data, n);
    crc_left -= n;
  };
  int position = 1;
  ctx.view.SetProgressRange(m.block_count * 5 + 1);
  ctx.view.SetProgress(position);
  auto write_pieces = [&](const uint8_t* data, uint32_t length) {
    add_crc(data, length);
    for (uint32_t at = 0; at < length; at += kFilePieceSize) {
      ctx.view.SetProgress(++position);
      if (!WriteAll(store, data + at, kFilePieceSize)) return false;
    }
    return true;
  };
  if (!m.interleaved || m.plain_copy) {
    std::vector<uint8_t> block(kFromBlockSize);
    for (int b = 0; b < m.block_count; ++b) {
      OnBoard(ctx, [&] { boot.ReadBlock(m.first_block + b, block.data()); });
      if (!write_pieces(block.data(), kFromBlockSize)) return fail();
      ctx.view.Pump();
    }
  } else {
    std::vector<uint8_t> a(kFromBlockSize), b(kFromBlockSize), merged(2 * kFromBlockSize);
    for (int n = 0; n < m.block_count; n += 2) {
      OnBoard(ctx, [&] { boot.ReadBlockPair(m.first_block + n, a.data(), b.data()); });
      for (uint32_t i = 0; i < kFromBlockSize; ++i) {
        merged[2 * i] = a[i];
        merged[2 * i + 1] = b[i];
      }
      if (!write_pieces(merged.data(), uint32_t(merged.size()))) return fail();
      ctx.view.Pump();
    }
  }
  if (!store.CloseFile()) {
    TellFileFailure(ctx, store.IsOnCard(), store.LastCardError(), store.LastErrorText(), plan.target, "written");
    store.DeleteFile(plan.target, 0);
    return false;
  }
  const uint32_t recorded = real_header ? Get32(header + kModuleDataCrcAt) : 0;
  if (recorded != 0 && uint32_t(crc) != recorded) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "%s: the module's data do not match the CRC in its header (data %08X, header %08X).\n"
                  "Its load may have been cut short: load it again. The file %s was written as read.",
                  plan.source.c_str(), unsigned(crc), unsigned(recorded), plan.target.c_str());
    Tell(ctx, text, Icon::stop);
    if (crc_mismatch) *crc_mismatch = true;
  }
  return true;
}

}  // namespace kestrel
