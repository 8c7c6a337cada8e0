#include "kestrel/console/backup_card.h"

#include <algorithm>

#include "cnccontract/mailbox.h"
#include "kestrel/console/store_io.h"

namespace kestrel {
namespace {

bool HoldsPart(const std::optional<std::vector<uint8_t>>& data, const SetPart& part) {
  return data && data->size() == part.size && Sha256Hex(data->data(), data->size()) == part.sha256;
}

// Makes the card file `name` (deleted first when it is there) hold `data`; false, with the
// partial file deleted, when it could not be written whole.
bool WriteCardFile(CCncFileStore& store, const std::string& name, const uint8_t* data, size_t size) {
  if (FileExists(store, name) && !store.DeleteFile(name, 0)) return false;
  if (!store.CreateFile(name)) return false;
  bool written = true;
  for (size_t at = 0; written && at < size; at += kCardTransferLimit) {
    const uint32_t n = uint32_t(std::min<size_t>(kCardTransferLimit, size - at));
    written = store.Write(data + at, n) == n;
  }
  if (written && store.CloseFile()) return true;
  store.CloseFile();
  store.DeleteFile(name, 0);
  return false;
}

bool WriteCardText(CCncFileStore& store, const std::string& name, const std::string& text) {
  return WriteCardFile(store, name, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The card's temporary files of board extension `extension` (a listing asks for them by name).
std::vector<std::string> CardTemporaries(CCncFileStore& store, const std::string& extension) {
  std::vector<std::string> names;
  CFileEntry entry;
  for (int found = store.FindFirst(std::string(kCardTemporaryPrefix) + "*." + extension, &entry); found;
       found = store.FindNext(&entry))
    names.push_back(entry.name);
  store.EndFind();
  return names;
}

// Makes part `index`'s own file the new part, from its temporary copy when that is whole; the
// copy goes once the part's file is whole. false with *why.
bool CommitCardPart(ConsoleContext& ctx, CCncFileStore& store, const SetManifest& pending, size_t index,
                    std::string* why) {
  const SetPart& part = pending.parts[index];
  const std::string temp = CardTemporaryName(index, pending.extension);
  if (!FileExists(store, temp)) {
    if (HoldsPart(ReadCardFile(store, part.name, part.size), part)) return true;
    *why = part.name + " is not the new part and there is no " + temp;
    return false;
  }
  const auto data = ReadCardFile(store, temp, part.size);
  if (!HoldsPart(data, part)) {
    // The temporary copy is no good; the part's own file may already be the new one.
    if (HoldsPart(ReadCardFile(store, part.name, part.size), part)) {
      store.DeleteFile(temp, 0);
      return true;
    }
    *why = temp + " does not hold the new " + part.name;
    return false;
  }
  ctx.view.Pump();
  if (FileExists(store, part.name)) store.DeleteFile(part.name, 0);
  ctx.view.Pump();
  if (!WriteCardFile(store, part.name, data->data(), data->size())) {
    *why = part.name + ": not written from " + temp + " (" + store.LastErrorText() + ")";
    return false;
  }
  ctx.view.Pump();
  store.DeleteFile(temp, 0);
  return true;
}

// Puts the new set described by the pending manifest in place of the old one: every part whose
// file does not yet hold what the manifest records is made again from its complete temporary
// copy (read through the PC and checked), the old file deleted only then; then the manifest.
// A temporary file goes only once its part's file is whole, so at every moment each part is
// whole on the card under one of its two names. false with the part that failed in *why.
bool CommitCardSet(ConsoleContext& ctx, CCncFileStore& store, const SetManifest& pending,
                   const std::string& pending_text, std::string* why) {
  for (size_t i = 0; i < pending.parts.size(); ++i) {
    if (!CommitCardPart(ctx, store, pending, i, why)) return false;
    ctx.view.Pump();
  }
  const std::string manifest_name = ManifestFileName(pending.extension);
  if (FileExists(store, manifest_name)) store.DeleteFile(manifest_name, 0);
  ctx.view.Pump();
  if (!WriteCardText(store, manifest_name, pending_text)) {
    *why = manifest_name + ": not written";
    return false;
  }
  ctx.view.Pump();
  store.DeleteFile(CardPendingManifestName(pending.extension), 0);
  return true;
}

// Deletes a card file that a run cut short left; false with the real cause in *why when the
// card keeps it (a read-only file, a protected card, ...).
bool DeleteCardLeftover(CCncFileStore& store, const std::string& name, std::string* why) {
  if (store.DeleteFile(name, 0)) return true;
  const uint32_t error = store.LastCardError();
  const std::string answer = store.LastErrorText();
  CFileEntry entry;
  const bool listed = store.FindFirst(name, &entry) != 0;
  store.EndFind();
  if (!listed && error == contract::kCardNotFound) return true;
  if (listed && (entry.attributes & kCardAttributeReadOnly))
    *why = name + " is read-only on the memory card (attribute R), so it cannot be deleted: remove it on the CNC or "
                  "format the card";
  else if (error == contract::kCardWriteProtected)
    *why = "the memory card is write protected: " + name + " cannot be deleted";
  else
    *why = name + " cannot be deleted from the memory card: " + (answer.empty() ? "the card refused" : answer);
  return false;
}

// A set replacement that an earlier run began (its pending manifest written) and did not end is
// carried through, so the set on the card is whole and new again; then every temporary file of
// the board that is left is removed. *note says what was done (empty: nothing). false with *why
// when the replacement cannot be completed: the temporary files then stay, as they may hold the
// only whole copy of a part.
bool RecoverCardSet(ConsoleContext& ctx, const std::vector<BackupPart>& parts, std::string* note, std::string* why) {
  CCncFileStore store(ctx.itf, ctx.prompter);
  if (!OpenStore(ctx, store)) return true;  // the backup itself says why the card cannot be used
  const std::string& extension = ctx.board.extension;
  const std::string pending_name = CardPendingManifestName(extension);
  const std::string board = "board " + std::to_string(ctx.board.number) + " (" + TrimmedName(ctx.board.name) + ")";
  // A run that was killed left its open files open on the card, where they cannot be deleted or
  // opened again: closing the volume closes them.
  if (!CardTemporaries(store, extension).empty()) {
    store.CloseStore();
    if (!OpenStore(ctx, store)) return true;
  }
  if (FileExists(store, pending_name)) {
    const auto text = ReadSmallFile(store, pending_name, kManifestLimit);
    std::string ignored;
    const auto pending = text ? ParseManifest(*text, &ignored) : std::nullopt;
    // A pending manifest that is not whole was being written: no old file had been replaced.
    if (pending && pending->complete && ManifestProblem(ctx.board, *pending, parts).empty()) {
      if (!CommitCardSet(ctx, store, *pending, *text, why)) return false;
      *note = "The backup of " + board + " that was cut short on the memory card was completed from its temporary files.";
    }
  }
  int swept = 0;
  for (const std::string& name : CardTemporaries(store, extension)) {
    if (!DeleteCardLeftover(store, name, why)) return false;
    ++swept;
  }
  if (swept > 0 && note->empty())
    *note = std::to_string(swept) + " temporary file" + (swept == 1 ? "" : "s") + " of a backup of " + board +
            " that was cut short removed from the memory card; the set it was to replace is whole.";
  return true;
}

// Removes the card files `names` that are there.
void DropCardFiles(ConsoleContext& ctx, const std::vector<std::string>& names) {
  if (names.empty()) return;
  CCncFileStore store(ctx.itf, ctx.prompter);
  if (!OpenStore(ctx, store)) return;
  for (const std::string& name : names)
    if (FileExists(store, name)) store.DeleteFile(name, 0);
}

}  // namespace

std::optional<std::vector<uint8_t>> ReadCardFile(CCncFileStore& store, const std::string& name, uint32_t limit) {
  if (!store.OpenFile(name, 0)) return std::nullopt;
  std::vector<uint8_t> data(limit + 1);
  uint32_t got = 0;
  while (got < data.size()) {
    const uint32_t n = store.Read(data.data() + got, std::min<uint32_t>(kCardTransferLimit, uint32_t(data.size()) - got));
    if (n == 0) break;
    got += n;
  }
  const bool failed = store.LastCardError() != 0;
  store.CloseFile();
  if (failed) return std::nullopt;
  data.resize(got);
  return data;
}

bool CardSetWriter::Recover(const std::vector<BackupPart>& parts, std::string* note, std::string* why) {
  std::string done;
  if (!RecoverCardSet(ctx_, parts, &done, why)) {
    Tell(ctx_, "A backup that was cut short on the memory card cannot be completed:\n" + *why +
                   "\nIts temporary files stay on the card.");
    return false;
  }
  if (!done.empty()) *note = done + "\n";
  return true;
}

PartResult CardSetWriter::WritePart(size_t index, const BackupPart& part, bool ask_overwrite, const SetManifest& so_far,
                                    std::string* sha256) {
  CCncFileStore store(ctx_.itf, ctx_.prompter);
  std::optional<uint64_t> old_size;
  if (const PartResult opened = OpenPartStore(ctx_, store, part, ask_overwrite, &old_size); opened != PartResult::done)
    return opened;
  // Beside a whole old part: it stays until the new one is whole. Its deletion then frees the
  // room the new part's file takes again, so the replacement never runs out of room. An old file
  // that is no whole part is nothing to keep. Without room beside it the old file goes first.
  const bool beside = beside_ && old_size == part.length;
  if (old_size && !beside) {
    if (!MarkIncomplete(store, so_far)) return PartResult::failed;
    store.DeleteFile(part.name, 0);
  }
  const std::string target = beside ? CardTemporaryName(index, ctx_.board.extension) : part.name;
  store.SetSyncOnClose(true);
  const PartResult result = WritePartFile(ctx_, store, part, target, beside, sha256);
  if (result == PartResult::done) written_.push_back(target);
  return result;
}

void CardSetWriter::StartOver() {
  DropCardFiles(ctx_, Temporaries());
  written_.clear();
  beside_ = false;
}

TransferOutcome CardSetWriter::Commit(CCncFileStore& store, const SetManifest& manifest, std::string* why) {
  const std::string text = ManifestText(manifest);
  if (Temporaries().empty()) {
    // Every part was written in place of its old file.
    const std::string manifest_name = ManifestFileName(ctx_.board.extension);
    if (FileExists(store, manifest_name)) store.DeleteFile(manifest_name, 0);
    if (WriteWholeFile(store, manifest_name, text)) return TransferOutcome::done;
    TellCreateFailure(ctx_, store, manifest_name);
    *why = manifest_name + ": not written";
    Drop();
    return TransferOutcome::failed;
  }
  // The new manifest goes beside the old set first: from the moment it is whole, a restore and
  // the next backup know the new set and find each part under one of its two names.
  const std::string pending_name = CardPendingManifestName(ctx_.board.extension);
  if (!WriteCardText(store, pending_name, text) ||
      ReadSmallFile(store, pending_name, kManifestLimit) != std::optional<std::string>(text)) {
    TellCreateFailure(ctx_, store, pending_name);
    store.CloseStore();
    *why = pending_name + ": not written";
    Drop();
    return TransferOutcome::failed;
  }
  if (CommitCardSet(ctx_, store, manifest, text, why)) return TransferOutcome::done;
  // Every part is still whole under one of its names; the next backup completes the set.
  Tell(ctx_, "The new backup set could not replace the old one:\n" + *why +
                 "\nIts temporary files stay on the card; the next backup completes the replacement.");
  return TransferOutcome::failed;
}

void CardSetWriter::Drop() {
  std::vector<std::string> names = Temporaries();
  if (!names.empty()) names.push_back(CardPendingManifestName(ctx_.board.extension));
  DropCardFiles(ctx_, names);
}

bool CardSetWriter::MarkIncomplete(CCncFileStore& store, const SetManifest& so_far) {
  if (marked_) return true;
  SetManifest open = so_far;
  open.complete = false;
  const std::string manifest_name = ManifestFileName(ctx_.board.extension);
  if (FileExists(store, manifest_name)) store.DeleteFile(manifest_name, 0);
  if (!WriteWholeFile(store, manifest_name, ManifestText(open))) {
    TellCreateFailure(ctx_, store, manifest_name);
    return false;
  }
  return marked_ = true;
}

std::vector<std::string> CardSetWriter::Temporaries() const {
  std::vector<std::string> names;
  for (const std::string& name : written_)
    if (IsCardTemporaryName(name)) names.push_back(name);
  return names;
}

}  // namespace kestrel
