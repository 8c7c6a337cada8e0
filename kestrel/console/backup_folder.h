#pragma once
// An SRAM backup set in a PC folder. The parts and the manifest are written under temporary names
// (".NAME.PID-N.part") and put in place of the old set only once every part is written (and
// verified when asked), the manifest last, behind a switch record (".MANIFEST.EXT.switch.part":
// the new manifest and each temporary name with its final name) written before the first rename
// and removed after the last. A run that dies before the record leaves the old set whole; one
// that dies after it leaves each new part whole under one of its two names, which a restore reads
// and the next backup puts in place.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrel/console/set_writer.h"

namespace kestrel {

using Moves = std::vector<std::pair<std::string, std::string>>;  // temporary name, final name

struct SwitchRecord {
  long pid = 0;  // the process that switches
  std::string manifest;
  Moves moves;
};

// The switch record of the board in the folder at `root` (ending in "/"): nullopt when there is
// none; *why set when there is one that cannot be read (never written half: it is renamed into
// place whole).
std::optional<SwitchRecord> ReadSwitchRecord(const std::string& root, const std::string& extension, std::string* why);
bool PathExists(const std::string& path);
// What is at `path` when it is there but no regular file ("" for a regular file or nothing).
std::string NotRegularText(const std::string& path);

class FolderSetWriter : public SetWriter {
 public:
  using SetWriter::SetWriter;
  // Carries through the switches of runs that died during their renames, then removes the
  // temporary files of runs that no longer go on.
  bool Recover(const std::vector<BackupPart>& parts, std::string* note, std::string* why) override;
  PartResult WritePart(size_t index, const BackupPart& part, bool ask_overwrite, const SetManifest& so_far,
                       std::string* sha256) override;
  TransferOutcome Commit(CCncFileStore& store, const SetManifest& manifest, std::string* why) override;
  void Drop() override;
  void DropAfterFault() override { Drop(); }

 private:
  Moves moves_;
};

}  // namespace kestrel
