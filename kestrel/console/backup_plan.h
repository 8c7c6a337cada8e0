#pragma once
// The plan of an SRAM backup set, with no I/O: which parts a board's SRAM is cut into, the name
// of each part's file and of the set's other files, the order they are written in, the manifest
// that describes a whole set, and when a manifest fits a board. The writers of each medium
// (backup_folder.h, backup_card.h), the backup and the restore all take their names from here.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrel/cncitf/boot_records.h"

namespace kestrel {

// A backup part is at most 512 KB.
constexpr uint32_t kBackupPartLimit = 0x80000;

// The size of each backup part: 512 KB, or the whole SRAM when that is smaller.
uint32_t BackupPartSize(uint32_t sram_size);
// The file name of part `part` (from 0): "FILE%d.%s" for naming value 0, else "SRAM%d%c.%s" below
// 512 KB and "SRAM%.1f%c.%s" (with its sixth character made "_") from 512 KB.
std::string BackupFileName(uint16_t naming_value, uint32_t sram_size, const std::string& extension,
                           int part);

// One backup part: its file and the SRAM bytes it holds.
struct BackupPart {
  std::string name;
  uint32_t offset = 0, length = 0;
};
// Every part of the board's SRAM in address order, which is the order they are written and read
// in. None for a board without SRAM.
std::vector<BackupPart> PlanParts(const BoardRecord& board, uint16_t naming_value);
// SRAM blocks of a part of `length` bytes (the last one may be partly the part's).
uint32_t BlockCount(uint32_t length);

// ---- the other files of a set ----

// The manifest, written after every part: "MANIFEST.<extension>".
std::string ManifestFileName(const std::string& extension);
// Card: the temporary copy of new part `part` beside its old file ("~KTMP00.EXT", ...) and the
// new manifest beside the old one ("~KTMPMF.EXT").
std::string CardTemporaryName(size_t part, const std::string& extension);
std::string CardPendingManifestName(const std::string& extension);
// Folder: the record of a switch from the old set to the new one (".MANIFEST.EXT.switch.part").
std::string SwitchRecordName(const std::string& extension);
// True for the temporary name of an unfinished folder write (".NAME.PID-N.part").
bool IsTemporaryFileName(const std::string& name);

// ---- the manifest ----

struct SetPart {
  std::string name;
  uint32_t size = 0;
  std::string sha256;  // lower-case hex
};
struct SetManifest {
  bool complete = false;  // false: a backup that replaces the set is (or was) under way
  int node = -1;
  std::string node_name;
  int cnc_type = 0;
  int board = 0;
  std::string board_name, extension;
  uint32_t sram_size = 0;
  int naming_value = 1;
  std::string time;  // UTC, "YYYY-MM-DDTHH:MM:SSZ"
  std::vector<SetPart> parts;
};
std::string ManifestText(const SetManifest& manifest);
// nullopt with *why when `text` is no manifest.
std::optional<SetManifest> ParseManifest(const std::string& text, std::string* why);
// Why the manifest does not describe a whole set of `board` cut into `parts`: marked incomplete,
// of another board (name, extension or SRAM size), or other parts (count, name or size); "" when
// it does.
std::string ManifestProblem(const BoardRecord& board, const SetManifest& manifest, const std::vector<BackupPart>& parts);

// The board's name without its padding (spaces and NULs at the end).
std::string TrimmedName(const std::string& text);

}  // namespace kestrel
