#pragma once
// The boot console's four transfers of whole data sets between the CNC and its file store: a load
// file into the F-ROM, an F-ROM module into a file, the SRAM into backup files and back. Each runs
// on the calling thread (the node's thread), shows its progress through the context's view and
// asks every question through the context's prompter. Interface faults leave as CItfErr; the
// caller ends the console as it does for any other call.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrel/cncitf/boot_records.h"
#include "kestrel/console/backup_plan.h"
#include "kestrel/console/console_context.h"

namespace kestrel {

// Files are read and written in 32 KB pieces.
constexpr uint32_t kFilePieceSize = 0x8000;

// ---- SRAM backup sets ----
//
// A set is every part of one board's SRAM plus its manifest (backup_plan.h). Each medium keeps
// the old set whole until the new one is: a PC folder through temporary names and a switch record
// (backup_folder.h), the memory card through temporary copies beside the old files
// (backup_card.h).

// Every part's file name for the context's board and naming value, in address order.
std::vector<std::string> BackupFileNames(const ConsoleContext& ctx);
// Shown (and put in the log) when the card has no room for the new parts beside the old ones.
extern const char* const kCardNoRoomText;
// Removes from `folder` the temporary files of processes that no longer run; the names removed.
std::vector<std::string> SweepTemporaryFiles(const std::string& folder);
// Checks the parts of a set in a PC folder against its manifest: each there as a regular file, of
// the recorded size and SHA-256. "" when they all are, else the first problem.
std::string CheckSetFiles(const std::string& folder, const SetManifest& manifest);

// How a whole backup or restore ended.
enum class TransferOutcome {
  done,      // every part written / read
  declined,  // the first question was answered No: nothing done
  failed,    // ended early (the log and the messages say why)
};

// "&Backup": asks "Backup SRAM data OK?", then BackupSramSet (`why` as there).
TransferOutcome BackupSram(ConsoleContext& ctx, std::string* why = nullptr);
// Writes every part and then the manifest, with the log lines and the questions to change the
// medium. With `verify` every part file is compared with the SRAM read again before the set
// replaces the old one; a difference ends the backup with the old set in place and the reason
// in *why (when given). An interface fault (a lost link, ...) ends it too: the log and *why then
// say "<part> -> FAIL" for the part being written, and the fault goes on as the CItfErr it was.
TransferOutcome BackupSramSet(ConsoleContext& ctx, bool verify = false, std::string* why = nullptr);

// "&Restore": asks "Restore SRAM data OK?", reads and checks the whole set (ReadSramSet), and
// only then writes the SRAM (WriteSramSet). A fault after the first block went out shows the
// partly-restored message, sets *partly (when given) and leaves as the CItfErr it was.
TransferOutcome RestoreSram(ConsoleContext& ctx, bool* partly = nullptr);
// Reads every part of the board's set into memory and checks it before anything is written:
// every part present (on a removable medium the change question) as a regular file, of its exact
// size, and, when the set has a manifest, the manifest complete, of this board, and every part's
// SHA-256 as recorded. A manifest that is there but no regular file is refused. A set made on
// another node (number, name or CNC type) is taken only after a question answered Yes (preset
// No). The SRAM image, or nullopt after a message naming the part and what is wrong (the log's
// last line says it too). *used (when given) becomes the manifest the set was checked against.
std::optional<std::vector<uint8_t>> ReadSramSet(ConsoleContext& ctx, std::optional<SetManifest>* used = nullptr);
// "the set is of node N (NAME), CNC type T; the target is node M (NAME), CNC type U".
std::string SetIdentityText(ConsoleContext& ctx, const SetManifest& manifest);
// True when the set was made on the target node: its number, its name and its CNC type.
bool SameIdentity(ConsoleContext& ctx, const SetManifest& manifest);
// Writes the image into the board's SRAM, part by part with the log lines; *started becomes true
// before the first block goes out.
void WriteSramSet(ConsoleContext& ctx, const std::vector<uint8_t>& image, bool* started);
// "the SRAM of board NAME is partly restored: restore it again before starting the CNC".
std::string PartlyRestoredText(const BoardRecord& board);

// Reads the SRAM again and compares it with the backup files in the store, then checks the set's
// manifest. true when every part file holds exactly what the SRAM holds and the manifest (when
// there is one) is complete and matches; otherwise false with the first problem in *why.
bool VerifySramBackup(ConsoleContext& ctx, std::string* why);

// ---- Load of F-ROM modules ----

// Loads one store file into the F-ROM: "Loading: NAME" in the status, "Illegal format file." for a
// file shorter than the data size its header gives, the header check of the board, the erase of an older module of the same name at another place, the blocks (0xFF padded,
// split byte by byte for an interleaved module) with progress 0 .. block count x 5. `modules` is
// the current F-ROM directory. true when every block was written.
bool LoadModuleFile(ConsoleContext& ctx, const std::vector<ModuleRecord>& modules,
                    const std::string& file);
// Loads `files` in order, reading the directory again before each and emptying the status and
// progress after each (as the load dialog does). The number of files loaded.
int LoadModuleFiles(ConsoleContext& ctx, const std::vector<std::string>& files);

// ---- Save of an F-ROM module ----

struct SavePlan {
  ModuleRecord module;
  std::string source;  // the module's list line up to the tab, right-trimmed ("From:")
  std::string target;  // "%s.%03d" of the first free number ("To:")
};

// What the copy dialog does on opening: nothing for no module; "PROTECT FILE." for a protected
// module outside service mode; the first free target name 0..31, or "Max file extention
// over.\nDelete backup files." when all exist. Empty when the save cannot go on.
std::optional<SavePlan> PrepareSave(ConsoleContext& ctx, const ModuleRecord* module);
// OK of the copy dialog: writes the module's header (read from the CNC, or synthesised) and its
// data (merged byte by byte for an interleaved module without the plain-copy flag) into the
// target file, progress 0 .. block count x 5 + 1. A short write or a failed close shows the
// full-medium message and deletes the partial file. true when the file is complete. When the
// header records a CRC-32 of the data and the data read differ from it (a load cut short), a
// message says so and *crc_mismatch (when given) becomes true; the file stays as read.
bool SaveModule(ConsoleContext& ctx, const SavePlan& plan, bool* crc_mismatch = nullptr);

}  // namespace kestrel
