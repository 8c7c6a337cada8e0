// The SRAM restore: the whole set read into memory and checked against its manifest (a set whose
// replacement was cut short is read from where each new part is whole), and only then the SRAM
// written.
#include <cstring>

#include "kestrel/cncitf/boot_func.h"
#include "kestrel/console/backup_card.h"
#include "kestrel/console/backup_folder.h"
#include "kestrel/console/store_io.h"
#include "kestrel/console/transfers.h"

namespace kestrel {
namespace {

using moxel::Answer;
using moxel::Buttons;
using moxel::Icon;

// The reading of one board's set into an SRAM image.
class SetReader {
 public:
  explicit SetReader(ConsoleContext& ctx)
      : ctx_(ctx),
        parts_(PlanParts(ctx.board, ctx.naming_value)),
        manifest_name_(ManifestFileName(ctx.board.extension)),
        manifest_source_(manifest_name_),
        image_(ctx.board.sram_size) {}

  std::optional<std::vector<uint8_t>> Read(std::optional<SetManifest>* used) {
    if (!FindManifest() || !IdentityAccepted()) return std::nullopt;
    for (size_t i = 0; i < parts_.size(); ++i)
      if (!ReadPart(i)) return std::nullopt;
    if (used) *used = manifest_;
    return std::move(image_);
  }

 private:
  bool Refuse(const std::string& name, const std::string& text) {
    ctx_.view.SetLog(name + " -> FAIL");
    Tell(ctx_, text + "\nNothing was restored.");
    return false;
  }

  // The manifest the set is checked against, if any. A card backup that was cut short while it
  // replaced the set leaves the new set's manifest under its temporary name: that set is the one
  // to restore, each part from its own file or, where that is not yet the new part, from its whole
  // temporary copy. In a folder the switch record of a backup cut short during its renames holds
  // the new set's manifest and says under which name each part is. false after a refusal.
  bool FindManifest() {
    CCncFileStore store(ctx_.itf, ctx_.prompter);
    if (!OpenStore(ctx_, store)) {
      const std::string why = store.LastErrorText();
      const std::string where = ctx_.store.mcard ? "the memory card" : "the folder " + ctx_.store.folder;
      ctx_.view.SetLog(where + " cannot be used" + (why.empty() ? "" : ": " + why));
      return false;
    }
    if (store.IsOnCard())
      FindPendingCardManifest(store);
    else if (!FindFolderSwitch(store))
      return false;
    if (pending_ || folder_switch_ || !FileExists(store, manifest_name_)) return true;
    const auto text = ReadSmallFile(store, manifest_name_, kManifestLimit);
    std::string why;
    if (text) manifest_ = ParseManifest(*text, &why);
    if (!manifest_)
      return Refuse(manifest_name_, "The manifest " + manifest_name_ + " cannot be read: " +
                                        (text ? why : store.LastErrorText()) + ".");
    if (const std::string problem = ManifestProblem(ctx_.board, *manifest_, parts_); !problem.empty())
      return Refuse(manifest_name_, "The manifest " + manifest_name_ + " does not fit: " + problem + ".");
    return true;
  }

  // Card: the pending manifest of a replacement cut short, when it is whole and of this board.
  void FindPendingCardManifest(CCncFileStore& store) {
    const std::string pending_name = CardPendingManifestName(ctx_.board.extension);
    if (!FileExists(store, pending_name)) return;
    const auto text = ReadSmallFile(store, pending_name, kManifestLimit);
    std::string ignored;
    if (text) manifest_ = ParseManifest(*text, &ignored);
    pending_ = manifest_ && manifest_->complete && ManifestProblem(ctx_.board, *manifest_, parts_).empty();
    if (!pending_) manifest_.reset();
    if (pending_) manifest_source_ = pending_name;
  }

  // Folder: the switch record of a backup cut short, which must be readable and fit. false after a
  // refusal.
  bool FindFolderSwitch(CCncFileStore& store) {
    std::string why;
    const std::string record_name = SwitchRecordName(ctx_.board.extension);
    folder_switch_ = ReadSwitchRecord(store.Root(), ctx_.board.extension, &why);
    if (!why.empty())
      return Refuse(record_name, "The record of a backup that was cut short, " + record_name + ", cannot be read: " + why + ".");
    if (folder_switch_) {
      manifest_ = ParseManifest(folder_switch_->manifest, &why);
      if (!manifest_) return Refuse(record_name, "The manifest in " + record_name + " cannot be read: " + why + ".");
      if (const std::string problem = ManifestProblem(ctx_.board, *manifest_, parts_); !problem.empty())
        return Refuse(record_name, "The manifest in " + record_name + " does not fit: " + problem + ".");
      manifest_source_ = record_name;
    } else if (const std::string odd = NotRegularText(store.Root() + manifest_name_); !odd.empty()) {
      // Never taken for "no manifest": the set would go unchecked.
      return Refuse(manifest_name_, "The manifest " + manifest_name_ + " is " + odd + ": the set cannot be checked.");
    }
    return true;
  }

  // A set of another node or CNC type is restored only when the question is answered Yes.
  bool IdentityAccepted() {
    if (!manifest_ || SameIdentity(ctx_, *manifest_)) return true;
    std::string text = SetIdentityText(ctx_, *manifest_);
    text[0] = 'T';
    if (ctx_.prompter.ask(kConsoleCaption, text + ".\nRestore this set onto the target anyway?", Buttons::yes_no,
                          Icon::stop, Answer::no) == Answer::yes)
      return true;
    ctx_.view.SetLog(manifest_source_ + " -> FAIL: another node's set, not restored");
    return false;
  }

  // Card, pending set: part `i` from its temporary copy when that is whole and the new part.
  bool TakeTemporaryCopy(CCncFileStore& store, size_t i) {
    const BackupPart& p = parts_[i];
    const auto copy = ReadCardFile(store, CardTemporaryName(i, ctx_.board.extension), p.length);
    if (!copy || copy->size() != p.length || Sha256Hex(copy->data(), copy->size()) != manifest_->parts[i].sha256)
      return false;
    std::copy(copy->begin(), copy->end(), image_.begin() + p.offset);
    return true;
  }

  // The file that holds part `p`: its own, or in a folder switch its temporary one while it is there.
  std::string FileOf(CCncFileStore& store, const BackupPart& p) const {
    std::string file = p.name;
    if (folder_switch_)
      for (const auto& [temp, name] : folder_switch_->moves)
        if (name == p.name && PathExists(store.Root() + temp)) file = temp;
    return file;
  }

  // Reads part `i` into the image and checks it; on a removable medium a part not found may be
  // read again after the medium is changed. false after a refusal.
  bool ReadPart(size_t i) {
    const BackupPart& p = parts_[i];
    for (;;) {
      ctx_.view.SetLog(p.name + " -> READING");
      CCncFileStore store(ctx_.itf, ctx_.prompter);
      if (!OpenStore(ctx_, store)) return false;
      // Deleted before its new file was made from the temporary copy.
      if (pending_ && !FileExists(store, p.name) && TakeTemporaryCopy(store, i)) return true;
      const std::string file = FileOf(store, p);
      if (!store.IsOnCard())
        if (const std::string odd = NotRegularText(store.Root() + file); !odd.empty())
          return Refuse(p.name, "File " + p.name + " is " + odd + ".");
      if (!store.OpenFile(file, 0)) {
        ctx_.view.SetLog(p.name + " -> FAIL");
        if (!ctx_.store.removable) {
          Tell(ctx_, FileNotFoundText(p.name));
          return false;
        }
        if (!AskYes(ctx_, FileNotFoundText(p.name) + "\n" + ChangeMediumText(ctx_))) return false;
        continue;
      }
      return CheckPartRead(store, i, ReadOpenPart(store, p));
    }
  }

  // Reads the open file into the part's place in the image: the bytes read, and one more when the
  // file is longer.
  uint32_t ReadOpenPart(CCncFileStore& store, const BackupPart& p) {
    const uint32_t piece = store.IsOnCard() ? kCardTransferLimit : p.length;
    uint32_t got = 0;
    while (got < p.length) {
      const uint32_t n = store.Read(image_.data() + p.offset + got, std::min(piece, p.length - got));
      if (n == 0) break;
      got += n;
      ctx_.view.Pump();
    }
    uint8_t extra = 0;
    if (got == p.length && store.Read(&extra, 1) != 0) ++got;
    store.CloseFile();
    return got;
  }

  // Whether part `i`, read as `got` bytes, is whole and as its manifest records; a pending card
  // set takes the part's temporary copy instead of an own file that is not the new part yet.
  bool CheckPartRead(CCncFileStore& store, size_t i, uint32_t got) {
    const BackupPart& p = parts_[i];
    const bool same_hash = got == p.length && (!manifest_ || Sha256Hex(image_.data() + p.offset, p.length) ==
                                                                 manifest_->parts[i].sha256);
    if (pending_ && !same_hash && TakeTemporaryCopy(store, i)) return true;
    if (got < p.length)
      return Refuse(p.name, "File " + p.name + " is " + std::to_string(p.length - got) +
                                " bytes shorter than its part of the SRAM (" + std::to_string(p.length) + " bytes).");
    if (got > p.length)
      return Refuse(p.name, "File " + p.name + " is longer than its part of the SRAM (" + std::to_string(p.length) +
                                " bytes): it is not a backup of this board.");
    if (!same_hash)
      return Refuse(p.name, "File " + p.name + " does not hold what the manifest " + manifest_source_ +
                                " recorded (its SHA-256 differs): the file was changed or damaged.");
    return true;
  }

  ConsoleContext& ctx_;
  const std::vector<BackupPart> parts_;
  const std::string manifest_name_;
  std::string manifest_source_;  // the file the manifest was read from
  std::vector<uint8_t> image_;
  std::optional<SetManifest> manifest_;
  bool pending_ = false;  // card: the pending set of a replacement cut short
  std::optional<SwitchRecord> folder_switch_;
};

}  // namespace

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
  return SetReader(ctx).Read(used);
}

void WriteSramSet(ConsoleContext& ctx, const std::vector<uint8_t>& image, bool* started) {
  std::string log;
  for (const BackupPart& p : PlanParts(ctx.board, ctx.naming_value)) {
    ctx.view.SetLog(log + p.name + " -> READING");
    CBootFunc boot(ctx.itf, &ctx.prompter);
    const uint8_t* at = image.data() + p.offset;
    const uint8_t* end = image.data() + p.offset + p.length;
    *started = true;
    const int blocks = int(BlockCount(p.length));
    int done = 0;
    ctx.view.SetPartProgress(p.name, 0, blocks);
    boot.WriteSramBlocks(ctx.board.sram_code, int(p.offset / kSramBlockSize), blocks, true, [&](uint8_t* block) {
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
  return "the SRAM of board " + TrimmedName(board.name) +
         " is partly restored: restore it again before starting the CNC";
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

}  // namespace kestrel
