#pragma once
// An SRAM backup set on the memory card, which has no rename. Each new part whose old file exists
// is written beside it ("~KTMP00.EXT", ...), then the new manifest beside the old one
// ("~KTMPMF.EXT"); only then is each old file deleted and made again from its temporary copy
// (through the PC), the temporary copy deleted once it is, and the manifest last. At every moment
// each part is whole under one of its two names: the next backup completes a replacement cut
// short (or removes the temporary files of one that had not begun), and a restore takes the
// pending set. A card without room for that keeps the old order (old file deleted, new one
// written) and says so; its manifest is first rewritten as incomplete, so a set cut short there
// is refused by a restore.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrel/console/set_writer.h"

namespace kestrel {

// The whole card file `name` when it is at most `limit` bytes; nullopt when it cannot be opened
// or read.
std::optional<std::vector<uint8_t>> ReadCardFile(CCncFileStore& store, const std::string& name, uint32_t limit);

class CardSetWriter : public SetWriter {
 public:
  using SetWriter::SetWriter;
  // Carries through a replacement that an earlier run began (its pending manifest written) and
  // did not end, then removes every temporary file of the board that is left.
  bool Recover(const std::vector<BackupPart>& parts, std::string* note, std::string* why) override;
  PartResult WritePart(size_t index, const BackupPart& part, bool ask_overwrite, const SetManifest& so_far,
                       std::string* sha256) override;
  void StartOver() override;
  TransferOutcome Commit(CCncFileStore& store, const SetManifest& manifest, std::string* why) override;
  void Drop() override;
  // The card cannot be reached after an interface fault: its files stay for the next backup.
  void DropAfterFault() override {}

 private:
  // Before the first old part goes, the old manifest is rewritten to say the set is incomplete.
  bool MarkIncomplete(CCncFileStore& store, const SetManifest& so_far);
  // The temporary copies written so far.
  std::vector<std::string> Temporaries() const;

  bool beside_ = true;  // new parts go beside the old ones while the card has room
  bool marked_ = false;
};

}  // namespace kestrel
