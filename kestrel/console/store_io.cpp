/*
 * Shared helpers of the console transfers: messages shown through the prompter under the console
 * caption, the choice of message after a failed create or write, small reads and writes through a
 * CCncFileStore, and SHA-256 through libcrypto's direct SHA256_* calls. ReadFull underlies both
 * the small-file read here and the part reads of backup and restore. Any libcrypto failure throws
 * CItfErr, so a hash either completes or ends the sequence like an interface fault.
 */
#include "kestrel/console/store_io.h"

#include <cerrno>
#include <cstring>

#include "cnccontract/mailbox.h"

namespace kestrel {

using moxel::Answer;
using moxel::Buttons;
using moxel::Icon;

void Tell(ConsoleContext& ctx, const std::string& text, Icon icon) { ctx.prompter.tell(kConsoleCaption, text, icon); }

bool AskYes(ConsoleContext& ctx, const std::string& text) {
  return ctx.prompter.ask(kConsoleCaption, text, Buttons::yes_no, Icon::question, Answer::yes) == Answer::yes;
}

std::string FullMediumText(const ConsoleContext& ctx) {
  return ctx.store.mcard ? "Memory card is full." : "Disk is full.";
}

std::string ChangeMediumText(const ConsoleContext& ctx) {
  return ctx.store.mcard ? "Change memory card then continue?" : "Change disk then continue?";
}

std::string FileNotFoundText(const std::string& name) { return "File " + name + " not found."; }

void TellFileFailure(ConsoleContext& ctx, bool card, uint32_t card_error, const std::string& why,
                     const std::string& name, const char* what) {
  if (card) {
    // A card failure with no error code (0) is shown as a full card, the same as kCardFull.
    switch (card_error) {
      case 0:
      case kCardFull: Tell(ctx, FullMediumText(ctx)); return;
      case kCardNotAvailable: Tell(ctx, "Memory card is not available.\nChenge memory card."); return;
      case contract::kCardExists: Tell(ctx, name + " already exists on the memory card and could not be replaced."); return;
      case contract::kCardWriteProtected: Tell(ctx, "Memory card is protected.\nTurn off the protect switch."); return;
      default: Tell(ctx, name + " could not be " + what + " on the memory card: " + why + "."); return;
    }
  }
  // No room on the disk, in the quota, or for a file this large here.
  if (why.empty() || why.ends_with(std::strerror(ENOSPC)) || why.ends_with(std::strerror(EDQUOT)) ||
      why.ends_with(std::strerror(EFBIG)))
    Tell(ctx, FullMediumText(ctx));
  else
    Tell(ctx, name + " could not be " + what + ": " + why + ".");
}

// Takes the card error and text the store last recorded, so it reports whatever store call failed
// most recently.
void TellCreateFailure(ConsoleContext& ctx, const CCncFileStore& store, const std::string& name) {
  TellFileFailure(ctx, store.IsOnCard(), store.LastCardError(), store.LastErrorText(), name, "created");
}

bool OpenStore(ConsoleContext& ctx, CCncFileStore& store) {
  return store.OpenStore(ctx.store.mcard, ctx.store.folder) != 0;
}

// EndFind runs whether or not the name was found, so no search is left open on the store.
bool FileExists(CCncFileStore& store, const std::string& name) {
  CFileEntry entry;
  const bool found = store.FindFirst(name, &entry) != 0;
  store.EndFind();
  return found;
}

// Stops only at `length` or a zero read: asking 10 and getting 4 then 6 returns 10; getting 4 then
// 0 returns 4.
uint32_t ReadFull(CCncFileStore& store, uint8_t* buffer, uint32_t length) {
  uint32_t done = 0;
  while (done < length) {
    const uint32_t got = store.Read(buffer + done, length - done);
    if (got == 0) break;
    done += got;
  }
  return done;
}

std::optional<std::string> ReadSmallFile(CCncFileStore& store, const std::string& name, uint32_t limit) {
  if (!store.OpenFile(name, 0)) return std::nullopt;
  // One byte beyond the limit is asked for, so a larger file comes back as limit+1 bytes (0x8001
  // for kManifestLimit) rather than looking whole.
  std::string text(limit + 1, '\0');
  const uint32_t got = ReadFull(store, reinterpret_cast<uint8_t*>(text.data()), uint32_t(text.size()));
  store.CloseFile();
  text.resize(got);
  return text;
}

bool WriteWholeFile(CCncFileStore& store, const std::string& name, const std::string& text) {
  if (!store.CreateFile(name)) return false;
  const bool written = store.Write(reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size())) == text.size();
  // Closed even after a short write, so the file is not left open; both steps must succeed.
  const bool closed = store.CloseFile();
  return written && closed;
}

namespace {
// Never a hash that is no hash: the sequence stops with the reason.
[[noreturn]] void HashFailed() { throw CItfErr(0, "The SHA-256 of the SRAM data cannot be computed (libcrypto failed)."); }
}  // namespace

Sha256::Sha256() {
  if (SHA256_Init(&ctx_) != 1) HashFailed();
}

void Sha256::Add(const uint8_t* data, size_t size) {
  if (SHA256_Update(&ctx_, data, size) != 1) HashFailed();
}

// Finalizes the context, so each Sha256 yields one digest: 32 bytes, each as two digits high
// nibble first (0x3a gives "3a"), 64 characters.
std::string Sha256::Hex() {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (SHA256_Final(digest, &ctx_) != 1) HashFailed();
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : digest) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
  }
  return hex;
}

std::string Sha256Hex(const uint8_t* data, size_t size) {
  Sha256 hash;
  hash.Add(data, size);
  return hash.Hex();
}

}  // namespace kestrel
