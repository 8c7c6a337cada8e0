#include "kestrel/console/set_writer.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "kestrel/cncitf/boot_func.h"
#include "kestrel/console/store_io.h"

namespace kestrel {
namespace {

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

// Reads the part's blocks from the SRAM into the open file; false when a write fell short. In a
// folder the file work goes beside the transfer; on the card it is itself a transfer.
bool CopyPartBlocks(ConsoleContext& ctx, CCncFileStore& store, const BackupPart& part, Sha256& hash) {
  const bool card = store.IsOnCard();
  CBootFunc boot(ctx.itf, &ctx.prompter);
  bool written = true;
  const int blocks = int(BlockCount(part.length));
  int done = 0;
  ctx.view.SetPartProgress(part.name, 0, blocks);
  std::optional<FolderPartWriter> writer;
  if (!card) writer.emplace(store, hash);
  boot.ReadSramBlocks(ctx.board.sram_code, int(part.offset / kSramBlockSize), blocks, !card, [&](const uint8_t* block) {
    if (writer) {
      written = writer->Add(block);
    } else {
      hash.Add(block, kSramBlockSize);
      written = store.Write(block, kSramBlockSize) == kSramBlockSize;
    }
    if (written) {
      ctx.view.SetPartProgress(part.name, ++done, blocks);
      ctx.view.Pump();
    }
    return written;
  });
  if (writer) written = writer->Finish() && written;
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
