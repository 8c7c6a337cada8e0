#pragma once
// What the transfers of the console share (not for use outside kestrel/console): the messages
// they show about files and media, the small reads and writes they make through a file store, and
// the SHA-256 of set parts.
#include <cstdint>
#include <optional>
#include <string>

#include "kestrel/cncitf/file_store.h"
#include "kestrel/console/console_context.h"

// Deprecated since OpenSSL 3.0 but kept by it: see Sha256.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace kestrel {

constexpr const char* kConsoleCaption = "Kestrel32";
// A manifest or switch record larger than this is no manifest.
constexpr uint32_t kManifestLimit = 0x8000;

void Tell(ConsoleContext& ctx, const std::string& text, moxel::Icon icon = moxel::Icon::exclamation);
bool AskYes(ConsoleContext& ctx, const std::string& text);
std::string FullMediumText(const ConsoleContext& ctx);
std::string ChangeMediumText(const ConsoleContext& ctx);
std::string FileNotFoundText(const std::string& name);
// The message after the file `name` could not be created or written (`what`), by its cause: the
// card that cannot be used, a full medium, or what the card (`card_error`) or the folder (`why`)
// answered.
void TellFileFailure(ConsoleContext& ctx, bool card, uint32_t card_error, const std::string& why,
                     const std::string& name, const char* what);
void TellCreateFailure(ConsoleContext& ctx, const CCncFileStore& store, const std::string& name);

bool OpenStore(ConsoleContext& ctx, CCncFileStore& store);
bool FileExists(CCncFileStore& store, const std::string& name);
// Reads up to `length` bytes, going on after short reads; the bytes read.
uint32_t ReadFull(CCncFileStore& store, uint8_t* buffer, uint32_t length);
// The whole file `name` when it is at most `limit` bytes; nullopt when it cannot be opened.
std::optional<std::string> ReadSmallFile(CCncFileStore& store, const std::string& name, uint32_t limit);
// Writes `text` as the file `name` (created; it must not exist). false when not all was written.
bool WriteWholeFile(CCncFileStore& store, const std::string& name, const std::string& text);

// SHA-256 through libcrypto, in lower-case hex as the manifests hold it. Its SHA instructions
// hash a 1 MB set in about a millisecond, where a plain C SHA-256 takes several: time a backup
// or a restore would spend beside every transfer. The direct SHA256_* functions, not EVP: the
// first EVP digest of a process loads the library's configuration and providers, about a
// millisecond of every kestrel-cli backup and restore, for the same hash.
class Sha256 {
 public:
  Sha256();
  void Add(const uint8_t* data, size_t size);
  std::string Hex();

 private:
  SHA256_CTX ctx_;
};
std::string Sha256Hex(const uint8_t* data, size_t size);

}  // namespace kestrel
