#include "kestrel/console/set_writer.h"

#include "kestrel/cncitf/boot_func.h"
#include "kestrel/console/store_io.h"

namespace kestrel {
namespace {

// Reads the part's blocks from the SRAM into the open file, hashing them on the way; false when a
// write fell short. Each block is hashed and written as it is handed on, straight from the transfer's
// buffer: in a folder that is a copy into the page cache, far quicker than the block's transfer
// (and on the card the write is itself a transfer), so a thread of its own beside the link would
// cost more CPU, in its copies and hand-overs, than the little wall time it saves.
bool CopyPartBlocks(ConsoleContext& ctx, CCncFileStore& store, const BackupPart& part, Sha256& hash) {
  CBootFunc boot(ctx.itf, &ctx.prompter);
  bool written = true;
  const int blocks = int(BlockCount(part.length));
  int done = 0;
  ctx.view.SetPartProgress(part.name, 0, blocks);
  boot.ReadSramBlocks(ctx.board.sram_code, int(part.offset / kSramBlockSize), blocks, !store.IsOnCard(),
                      [&](const uint8_t* block) {
                        hash.Add(block, kSramBlockSize);
                        written = store.Write(block, kSramBlockSize) == kSramBlockSize;
                        if (written) {
                          ctx.view.SetPartProgress(part.name, ++done, blocks);
                          ctx.view.Pump();
                        }
                        return written;
                      });
  return written;
}

}  // namespace

PartResult OpenPartStore(ConsoleContext& ctx, CCncFileStore& store, const BackupPart& part, bool ask_overwrite,
                         std::optional<uint64_t>* old_size) {
  if (!OpenStore(ctx, store)) return PartResult::no_store;
  const bool card = store.IsOnCard();
  if (card && !store.CheckWritable()) return PartResult::failed;
  CFileEntry old;
  const bool exists = store.FindFirst(part.name, &old) != 0;
  store.EndFind();
  if (!exists) return PartResult::done;
  if (card && store.IsFlashCard()) {
    Tell(ctx, "Couldn't overwrite.\nThis is a flash type memory card.\nFormat the memory card.");
    return PartResult::failed;
  }
  if (ask_overwrite && !AskYes(ctx, "Backup file overwrite OK?")) return PartResult::failed;
  *old_size = old.size;
  return PartResult::done;
}

PartResult WritePartFile(ConsoleContext& ctx, CCncFileStore& store, const BackupPart& part, const std::string& target,
                         bool room_only, std::string* sha256) {
  const bool card = store.IsOnCard();
  if (!store.CreateFile(target)) {
    if (room_only && store.LastCardError() == kCardFull) return PartResult::no_room;
    TellCreateFailure(ctx, store, part.name);
    return PartResult::failed;
  }
  Sha256 hash;
  bool written = false;
  try {
    written = CopyPartBlocks(ctx, store, part, hash);
  } catch (...) {
    if (!card) {
      // The link is gone: the unfinished part goes; the old set is untouched.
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
  if (closed) {
    *sha256 = hash.Hex();
    return PartResult::done;
  }
  const bool no_room = room_only && card_error == kCardFull;
  if (!no_room) TellFileFailure(ctx, card, card_error, error_text, part.name, "written");
  store.CloseFile();
  store.DeleteFile(target, 0);
  return no_room ? PartResult::no_room : PartResult::failed;
}

}  // namespace kestrel
