// The SRAM backup: the plan's parts written in order through the writer of the medium, verified
// when asked, then put in place of the old set by the writer; and the verification of a set
// against the SRAM.
#include <ctime>
#include <memory>

#include "kestrel/cncitf/boot_func.h"
#include "kestrel/console/backup_card.h"
#include "kestrel/console/backup_folder.h"
#include "kestrel/console/store_io.h"
#include "kestrel/console/transfers.h"

namespace kestrel {
namespace {

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

SetManifest NewManifest(ConsoleContext& ctx) {
  SetManifest m;
  cnbus::CCnbusClient& client = ctx.itf.Client();
  m.node = client.GetCurrentNode();
  m.node_name = client.GetNodeName();
  m.cnc_type = ctx.itf.CncType();
  m.board = ctx.board.number;
  m.board_name = TrimmedName(ctx.board.name);
  m.extension = ctx.board.extension;
  m.sram_size = ctx.board.sram_size;
  m.naming_value = ctx.naming_value;
  m.time = UtcNow();
  return m;
}

// Compares the file `file` of the store with part `p` of the SRAM read again; false with the
// first difference in *why, which names the part.
bool VerifyPartFile(ConsoleContext& ctx, CCncFileStore& store, const std::string& file, const BackupPart& p,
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

// One backup of the context's board: the log it shows, the manifest it builds and the part it is
// writing (for the log of an interface fault).
class BackupRun {
 public:
  BackupRun(ConsoleContext& ctx, bool verify)
      : ctx_(ctx), verify_(verify), parts_(PlanParts(ctx.board, ctx.naming_value)) {
    if (ctx.store.mcard)
      writer_ = std::make_unique<CardSetWriter>(ctx);
    else
      writer_ = std::make_unique<FolderSetWriter>(ctx);
  }

  TransferOutcome Run(std::string* why) {
    std::string reason;
    if (!writer_->Recover(parts_, &log_, &reason))
      return Failed("the backup cut short earlier cannot be completed: " + reason, why);
    if (!log_.empty()) ctx_.view.SetLog(log_);
    manifest_ = NewManifest(ctx_);
    try {
      return WriteAndCommit(why);
    } catch (...) {
      // The CNC interface failed (the link went down, ...): the part being written failed with
      // the backup, and the log says so before the fault goes on to its handler.
      if (writing_) {
        ctx_.view.SetLog(run_log_ + writing_->name + " -> FAIL");
        if (why) *why = writing_->name + " -> FAIL";
      }
      writer_->DropAfterFault();
      throw;
    }
  }

 private:
  static TransferOutcome Failed(const std::string& reason, std::string* why) {
    if (why) *why = reason;
    return TransferOutcome::failed;
  }
  // Ends a backup whose files the writer still holds: they go.
  TransferOutcome Abandon(const std::string& reason, std::string* why) {
    writer_->Drop();
    return Failed(reason, why);
  }

  TransferOutcome WriteAndCommit(std::string* why) {
    std::string reason;
    if (!WriteParts(&reason)) return Abandon(reason, why);
    CCncFileStore store(ctx_.itf, ctx_.prompter);
    if (!OpenStore(ctx_, store)) return Abandon("the file store cannot be opened again", why);
    if (verify_ && !VerifyParts(store, &reason)) {
      store.CloseStore();
      return Abandon("verification: " + reason, why);
    }
    manifest_.complete = true;
    const TransferOutcome outcome = writer_->Commit(store, manifest_, &reason);
    return outcome == TransferOutcome::done ? outcome : Failed(reason, why);
  }

  // Every part in order. A card without room for the new parts beside the old ones starts again
  // in the old order (each old part deleted before its new one). false with *why.
  bool WriteParts(std::string* why) {
    for (bool again = false;; again = true) {
      const PartResult result = WriteEveryPart(again, why);
      if (result != PartResult::no_room) return result == PartResult::done;
      writer_->StartOver();
      manifest_.parts.clear();
      ctx_.view.SetLog(log_ += std::string(kCardNoRoomText) + "\n");
      Tell(ctx_, kCardNoRoomText, moxel::Icon::information);
    }
  }

  PartResult WriteEveryPart(bool again, std::string* why) {
    run_log_ = log_;
    for (size_t i = 0; i < parts_.size(); ++i)
      if (const PartResult result = WritePart(i, i == 0 && !again, why); result != PartResult::done) return result;
    return PartResult::done;
  }

  // One part, with its log lines. A store that cannot be opened has said why (and a card has had
  // its own Retry/Cancel question): the backup ends. A failed part on a removable medium may be
  // written again after the medium is changed.
  PartResult WritePart(size_t i, bool ask_overwrite, std::string* why) {
    const BackupPart& p = parts_[i];
    writing_ = &p;
    for (;;) {
      ctx_.view.SetLog(run_log_ + p.name + " -> WRITING ");
      std::string sha256;
      const PartResult result = writer_->WritePart(i, p, ask_overwrite, manifest_, &sha256);
      if (result == PartResult::done) {
        manifest_.parts.push_back({p.name, p.length, sha256});
        run_log_ += p.name + " -> COMPLETE\n";
        ctx_.view.SetLog(run_log_);
        writing_ = nullptr;
        return result;
      }
      if (result == PartResult::no_room) return result;
      ctx_.view.SetLog(run_log_ + p.name + " -> FAIL");
      if (result == PartResult::no_store || !ctx_.store.removable || !AskYes(ctx_, ChangeMediumText(ctx_))) {
        *why = p.name + " -> FAIL";
        return PartResult::failed;
      }
    }
  }

  bool VerifyParts(CCncFileStore& store, std::string* why) {
    for (size_t i = 0; i < parts_.size(); ++i)
      if (!VerifyPartFile(ctx_, store, writer_->WrittenAs(i), parts_[i], why)) return false;
    return true;
  }

  ConsoleContext& ctx_;
  const bool verify_;
  const std::vector<BackupPart> parts_;
  std::unique_ptr<SetWriter> writer_;
  SetManifest manifest_;
  std::string log_;      // what the run has said before its parts (recovery, no room)
  std::string run_log_;  // and the parts written since
  const BackupPart* writing_ = nullptr;
};

}  // namespace

const char* const kCardNoRoomText =
    "The memory card has no room to keep the old backup while the new one is written: each old part is "
    "deleted before its new part is written.";

std::vector<std::string> BackupFileNames(const ConsoleContext& ctx) {
  std::vector<std::string> names;
  for (const BackupPart& part : PlanParts(ctx.board, ctx.naming_value)) names.push_back(part.name);
  return names;
}

TransferOutcome BackupSram(ConsoleContext& ctx, std::string* why) {
  if (!AskYes(ctx, "Backup SRAM data OK?")) return TransferOutcome::declined;
  return BackupSramSet(ctx, false, why);
}

TransferOutcome BackupSramSet(ConsoleContext& ctx, bool verify, std::string* why) {
  return BackupRun(ctx, verify).Run(why);
}

bool VerifySramBackup(ConsoleContext& ctx, std::string* why) {
  CCncFileStore store(ctx.itf, ctx.prompter);
  if (!OpenStore(ctx, store)) {
    *why = "the file store cannot be opened: " + store.LastErrorText();
    return false;
  }
  const std::vector<BackupPart> parts = PlanParts(ctx.board, ctx.naming_value);
  for (const BackupPart& p : parts)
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
  if (const std::string problem = ManifestProblem(ctx.board, *manifest, parts); !problem.empty()) {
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

}  // namespace kestrel
