#pragma once
// CCncFileStore: where the boot console keeps system files and SRAM backups, either the memory card
// in the CNC (every operation a CNC function call, data through the transfer buffer) or a folder on
// the PC, behind one small file interface. Questions and messages go through the prompter.
//
// Card paths are "A:\" + name, as the CNC's file system wants them. A folder is a Linux folder: its
// root ends with "/", and a name never leaves it ("..", "/" and "\" inside a name are refused).
// Reads and writes in a folder loop over short transfers and report the bytes really moved; a
// folder file written for writing is synced before Close file reports success. For backups that
// must never lose the good copy, CreateReplacement writes a new file under a temporary name and
// puts it in place of the old one only once it is complete and synced.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cnccontract/mailbox.h"
#include "kestrel/cncitf/card_channel.h"
#include "kestrel/cncitf/cnc_itf.h"
#include "platform/atomic_file.h"
#include "platform/prompter.h"

namespace kestrel {

// One entry of a listing.
struct CFileEntry {
  std::string name;
  // Last-write time (UTC); empty when the card's date and time words are not a valid date.
  std::optional<std::chrono::system_clock::time_point> time;
  uint64_t size = 0;
  // The card entry's DOS attributes (0x01 read-only, 0x10 folder, 0x20 archive); 0 in a folder.
  uint8_t attributes = 0;
};
constexpr uint8_t kCardAttributeReadOnly = 0x01;

// The 43-byte search record of the card (the DOS find record) and what a caller gets from it.
constexpr size_t kCardEntrySize = contract::kCardEntrySize;
CFileEntry DecodeCardEntry(const uint8_t* entry);
// A DOS date and time (local time, two-second resolution) as UTC; empty when not a valid date.
std::optional<std::chrono::system_clock::time_point> DosTimeToUtc(uint16_t date, uint16_t time);

// Listing texts of the boot console's File tab: "%dKB" with a remainder counting as one more KB,
// and the local date and time in the user's locale ("" when there is no time).
std::string FileSizeText(uint64_t size);
std::string FileTimeText(const std::optional<std::chrono::system_clock::time_point>& time);

// Error detail of a card that cannot be used (function 0x42B, and a create on such a card).
constexpr uint32_t kCardNotAvailable = contract::kCardUnavailable;
// Error detail of a card write or create that found no room.
constexpr uint32_t kCardFull = contract::kCardFull;
// Error detail of function 0x42C for a card that is not formatted.
constexpr uint32_t kCardNotFormatted = contract::kCardNotFormatted;
// The most one card read or write moves: the transfer buffer's block.
constexpr uint32_t kCardTransferLimit = contract::kTransferBufferSize;
// The SRAM backup writes its new parts on the card under temporary names that begin with
// "~KTMP" ("~KTMP00.EXT", ..., "~KTMPMF.EXT" for the manifest) and replaces the old files only
// once they are complete. A card listing leaves them out unless its pattern begins with "~".
constexpr const char* kCardTemporaryPrefix = "~KTMP";
bool IsCardTemporaryName(const std::string& name);
// Caption of the store's message boxes.
constexpr const char* kStoreCaption = "Kestrel32";

// Brings the written files at `paths` to the disk: their data first, all of them, then each
// file's sync, so that a file system with a journal commits them together rather than once per
// file. False with the path and the reason in *why when any of them fails.
bool SyncFiles(const std::vector<std::string>& paths, std::string* why);

// Every change the stores of this process make to their files (create, write, close of a file
// written, delete) and every rename of a backup set passes FileStep first, naming the step and the
// file. A hook set here sees each one before it is made: a test stops a process there to prove
// that the files are sound after every step. Without a hook nothing happens.
using FileStepHook = void (*)(const char* step, const std::string& name);
void SetFileStepHook(FileStepHook hook);
void FileStep(const char* step, const std::string& name);

class CCncFileStore {
 public:
  // `itf` is the dialog's CNC interface; not owned, used only for the memory card. Failures of the
  // store's card calls leave as CItfErr.
  explicit CCncFileStore(CCncItf& itf, moxel::Prompter& prompter = moxel::prompter());
  // The same over any channel to the card's functions (tests).
  explicit CCncFileStore(CCardChannel& channel, moxel::Prompter& prompter = moxel::prompter());
  ~CCncFileStore();
  CCncFileStore(const CCncFileStore&) = delete;
  CCncFileStore& operator=(const CCncFileStore&) = delete;

  // 1 when the card is ready; 0 when the operator cancelled (each not-ready state asks Retry or
  // Cancel).
  int CheckCard();
  // 0, after a message, when the card is write protected; else 1.
  int CheckWritable();
  int IsFlashCard();
  // The card's state as function 0x301 gives it: O1 (bits 0-1 the state, 4 write protected) and
  // O2 (1: a flash card). False when the status could not be read.
  bool CardStatus(uint16_t* o1, uint16_t* o2);

  // 1, or 0 when the store cannot be used (card not ready or not formatted, folder missing).
  int OpenStore(int on_card, const std::string& folder);
  void CloseStore();

  // Creation fails when the file exists.
  int CreateFile(const std::string& name);
  // Folder only: a new file that takes the place of `name` (existing or not) when Close file
  // succeeds after every write moved all its bytes; until then the old file is untouched. Close
  // file then reports 0 and leaves the old file; so does destroying the store with it open.
  int CreateReplacement(const std::string& name);
  int OpenFile(const std::string& name, int for_writing);
  int CloseFile();
  // Folder files written with Create file are synced to the disk when they are closed, unless
  // this is turned off: the caller then owes the sync (SyncFiles) before it counts them as kept.
  void SetSyncOnClose(bool sync) { sync_on_close_ = sync; }

  // Bytes moved; 0 on failure. A card transfer is at most kCardTransferLimit bytes.
  uint32_t Read(uint8_t* buffer, uint32_t length);
  uint32_t Write(const uint8_t* buffer, uint32_t length);

  // Lists files (not folders) matching `pattern` ("*.*" is every file).
  int FindFirst(const std::string& pattern, CFileEntry* entry);
  int FindNext(CFileEntry* entry);
  void EndFind();
  // After Find first or Find next answered 0: true when that was the end of the list (no more
  // matching files), false when the search itself failed.
  bool FindEnded() const { return find_ended_; }

  int DeleteFile(const std::string& name, int show_messages);
  int FormatCard();

  // O4 of the last function call while the store is open on the card, else 0.
  uint32_t LastCardError() const;
  // Why the last operation failed, for programs that report in text (empty when it did not fail).
  const std::string& LastErrorText() const { return error_text_; }

  bool IsStoreOpen() const { return store_open_; }
  bool IsOnCard() const { return on_card_; }
  const std::string& Root() const { return root_; }

 private:
  void Tell(const std::string& text, moxel::Icon icon = moxel::Icon::exclamation);
  int Fail(const std::string& why);
  // Writes `text` with its NUL to the transfer buffer at `offset` from its base.
  void PutString(const std::string& text, uint32_t offset = 0);
  // Card call with wait; the result's status.
  uint16_t CardCall(uint16_t function, uint16_t i1 = 0, uint32_t i3 = 0, uint32_t i4 = 0);
  // The card identifier and preparation (0x302, 0x401, 0x402), then `function` with I1 = the card
  // and `text` in the transfer buffer; its status. *prepared stays false when the identifier
  // could not be read.
  uint16_t PreparedCardCall(uint16_t function, const char* text, bool* prepared);
  // The folder path of a name; empty (with the reason recorded) when the name would leave it.
  std::string FolderPath(const std::string& name);
  int OpenFolderFile(const std::string& name, int flags, bool for_writing);
  int CardOpen(const std::string& name, uint16_t function, uint16_t i1, bool for_writing);
  uint32_t CardWrite(const uint8_t* buffer, uint32_t length);
  int FolderFindNext(CFileEntry* entry);
  int CardFound(CFileEntry* entry);
  // Removes an unfinished replacement without touching the file it was to replace.
  void DropReplacement();

  std::unique_ptr<CCardChannel> own_channel_;
  CCardChannel& channel_;
  moxel::Prompter& prompter_;
  bool store_open_ = false;
  bool on_card_ = false;
  bool file_open_ = false;
  bool write_mode_ = false;
  bool sync_on_close_ = true;
  int fd_ = -1;               // folder file
  // Bytes written to the folder file since its writeback was last started (every kWritebackChunk).
  // Each start is a request to the disk with a cost of its own, whatever its size: a megabyte
  // keeps them few (one per half-second of a link at its own speed) while the final sync still
  // finds at most that much left to write.
  uint32_t unflushed_ = 0;
  static constexpr uint32_t kWritebackChunk = 0x100000;
  uint16_t card_file_ = 0;    // card file handle
  std::string root_;
  uint16_t card_ = 0;
  uint8_t card_entry_[kCardEntrySize] = {};
  // Folder search: the matching file names, and the next to look at.
  std::vector<std::string> found_;
  size_t found_next_ = 0;
  // Folder replacement in progress (its temporary file is fd_), and whether every write so far
  // moved all its bytes.
  std::unique_ptr<moxel::FileReplacement> replacement_;
  std::string open_name_;  // the name the open file was created or opened under
  bool writes_complete_ = true;
  std::string error_text_;
  bool find_ended_ = false;
  bool card_hides_temporaries_ = true;
};

}  // namespace kestrel
