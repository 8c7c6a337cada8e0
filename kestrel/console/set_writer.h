#pragma once
// The writer of an SRAM backup set on one medium (a PC folder: backup_folder.h; the memory card:
// backup_card.h), and the part of writing a backup part that both share. The backup
// (sram_backup.cpp) runs the parts in the plan's order through a writer, then hands it the
// manifest; each writer keeps the old set whole until the new one is.
#include <optional>
#include <string>
#include <vector>

#include "kestrel/cncitf/file_store.h"
#include "kestrel/console/backup_plan.h"
#include "kestrel/console/console_context.h"
#include "kestrel/console/transfers.h"

namespace kestrel {

// How the write of one part ended.
enum class PartResult {
  done,
  no_store,  // the store cannot be opened (it has said why): the backup ends
  failed,    // said to the user; on a removable medium the part may be written again
  no_room,   // card: no room beside the old file; nothing was left behind
};

class SetWriter {
 public:
  explicit SetWriter(ConsoleContext& ctx) : ctx_(ctx) {}
  virtual ~SetWriter() = default;
  SetWriter(const SetWriter&) = delete;
  SetWriter& operator=(const SetWriter&) = delete;

  // Before anything is written: completes or clears what a backup cut short left. *note (log text
  // ending in a new line, or nothing) says what was done. false, after a message, with *why.
  virtual bool Recover(const std::vector<BackupPart>& parts, std::string* note, std::string* why) = 0;
  // Writes new part `index` of the set; its SHA-256 in *sha256. `so_far` is the manifest of the
  // parts written before it. Asks before an old file is overwritten when `ask_overwrite`.
  virtual PartResult WritePart(size_t index, const BackupPart& part, bool ask_overwrite, const SetManifest& so_far,
                               std::string* sha256) = 0;
  // After no_room: what was written goes, and every part is written again in an order that needs
  // no room beside the old files.
  virtual void StartOver() {}
  // Puts the new set (every part written, `manifest` complete) in place of the old one through
  // `store` (open). failed with *why when it could not: the message is shown, and the writer has
  // removed its files unless they are by then part of the set.
  virtual TransferOutcome Commit(CCncFileStore& store, const SetManifest& manifest, std::string* why) = 0;
  // Removes the files of a backup that does not complete.
  virtual void Drop() = 0;
  // The same after an interface fault, for what can still be removed.
  virtual void DropAfterFault() = 0;

  // The file that holds new part `index` (to verify it).
  const std::string& WrittenAs(size_t index) const { return written_[index]; }

 protected:
  ConsoleContext& ctx_;
  std::vector<std::string> written_;  // per part written: its file
};

// Opens the store for part `part` and checks its old file: a card must be writable, an old file
// on a flash card cannot be overwritten, and with `ask_overwrite` the user is asked before one is.
// *old_size becomes the old file's size when there is one. done to go on.
PartResult OpenPartStore(ConsoleContext& ctx, CCncFileStore& store, const BackupPart& part, bool ask_overwrite,
                         std::optional<uint64_t>* old_size);
// Creates `target` in the open store and writes the part's SRAM blocks into it as they arrive, with
// the part's progress; its SHA-256 in *sha256. A file that cannot be created or written whole is
// deleted and said (with `room_only` a full card is no_room instead, said by the caller). An
// interface fault deletes a folder's unfinished file and goes on as it was.
PartResult WritePartFile(ConsoleContext& ctx, CCncFileStore& store, const BackupPart& part, const std::string& target,
                         bool room_only, std::string* sha256);

}  // namespace kestrel
