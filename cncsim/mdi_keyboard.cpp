/*
 * Keeps a 32-byte bitmap of keys down under a mutex and copies it into the CNC's shared memory
 * through a SharedMemoryAccess. start() must run first: it sets the way's status bits, picks the
 * chain or the way's own place, finds or lays out the chain record, reads the handshake state and
 * publishes all keys up. Each serve() reads the handshake words again, publishes the keys or all
 * zeros, and answers a posted mailbox request with one byte of that same bitmap. press() and
 * release() change only the bitmap and the count of answers owed per byte, which keys_unread()
 * reports to whoever paces the typing.
 */
#include "cncsim/mdi_keyboard.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/byte_order.h"
#include "platform/config_store.h"

namespace cncsim {

std::optional<MdiWay> mdi_way_from_name(const std::string& name) {
  if (name == "chain") return MdiWay::kChain;
  if (name == "block") return MdiWay::kBlock;
  if (name == "mailbox") return MdiWay::kMailbox;
  return std::nullopt;
}

const char* mdi_way_name(MdiWay way) {
  switch (way) {
    case MdiWay::kChain: return "chain";
    case MdiWay::kBlock: return "block";
    case MdiWay::kMailbox: return "mailbox";
  }
  return "?";
}

// Upper-cases first, so 'key_2a' and 'KEY_2A' match. The last digit is the bit and the ones before
// it are the byte: 'KEY_1F3' gives byte 0x1F, bit 3, key 251. A last digit that is a hex letter
// gives a bit above 7 and is refused.
std::optional<unsigned> parse_key_name(const std::string& word) {
  std::string upper = word;
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  if (upper.rfind("KEY_", 0) == 0) {
    const std::string digits = upper.substr(4);
    // Two or three digits: one or two for the byte, then one for the bit.
    if (digits.size() < 2 || digits.size() > 3) return std::nullopt;
    for (char ch : digits)
      if (!std::isxdigit(static_cast<unsigned char>(ch))) return std::nullopt;
    const unsigned byte = unsigned(std::stoul(digits.substr(0, digits.size() - 1), nullptr, 16));
    const int bit = digits.back() - '0';
    // Refusing bytes above 31 keeps every key below 256.
    if (bit < 0 || bit > 7 || byte > 31) return std::nullopt;
    return byte * 8 + unsigned(bit);
  }
  auto n = moxel::parse_dword(word);
  if (!n || *n > 255) return std::nullopt;
  return *n;
}

// The extra length is capped at 22 so that the 10 main bytes plus the extra ones fit the 32-byte
// bitmap.
MdiKeyboard::MdiKeyboard(MdiWay way, uint8_t extra_length)
    : way_(way), extra_length_(std::min<uint8_t>(extra_length, 22)), chain_(way == MdiWay::kChain) {}

unsigned MdiKeyboard::bitmap_bytes() const {
  // With the default extra length: 10 + 2 = 12.
  return chain_ ? 10u + extra_length_ : 12u;
}

void MdiKeyboard::press(unsigned key) {
  if (key >= kKeys) return;
  std::lock_guard lock(mutex_);
  // Only a real change owes answers; pressing a key that is already down leaves the counts alone.
  if (!(keys_[key / 8] & (1u << (key % 8)))) changed(key);
  keys_[key / 8] |= uint8_t(1u << (key % 8));
}

void MdiKeyboard::release(unsigned key) {
  if (key >= kKeys) return;
  std::lock_guard lock(mutex_);
  if (keys_[key / 8] & (1u << (key % 8))) changed(key);
  keys_[key / 8] &= uint8_t(~(1u << (key % 8)));
}

// Under mutex_.
void MdiKeyboard::changed(unsigned key) {
  // Keys in bytes 12 to 31 owe nothing. A change resets its byte's count to 2 even when answers
  // were still owed from an earlier change.
  if (key / 8 < sizeof answers_owed_) answers_owed_[key / 8] = 2;
}

bool MdiKeyboard::keys_unread() const {
  std::lock_guard lock(mutex_);
  // Before the handshake the PC reads all keys up, so owed answers do not hold back the typist.
  if (way_ != MdiWay::kMailbox || chain_) return false;
  return handshake_ && std::any_of(std::begin(answers_owed_), std::end(answers_owed_),
                                   [](uint8_t owed) { return owed != 0; });
}

bool MdiKeyboard::is_down(unsigned key) const {
  if (key >= kKeys) return false;
  std::lock_guard lock(mutex_);
  return keys_[key / 8] & (1u << (key % 8));
}

bool MdiKeyboard::handshake_done() const {
  std::lock_guard lock(mutex_);
  return handshake_;
}

// Words in shared memory are little-endian.
uint16_t MdiKeyboard::read_word(SharedMemoryAccess& memory, uint32_t offset) {
  uint8_t b[2] = {};
  memory.read(offset, b);
  return moxel::get_le16(b);
}

void MdiKeyboard::write_word(SharedMemoryAccess& memory, uint32_t offset, uint16_t value) {
  uint8_t b[2];
  moxel::put_le16(b, value);
  memory.write(offset, b);
}

uint32_t MdiKeyboard::read_dword(SharedMemoryAccess& memory, uint32_t offset) {
  uint8_t b[4] = {};
  memory.read(offset, b);
  return moxel::get_le32(b);
}

// Follows the pointer at kChainPointer to P, P's next field to Q, and Q+4 to R. Each step checks
// that the next read stays inside the shared space, and P must carry the valid word 1. Only then
// are record_ and the extra length taken, the length capped at 22 as in the constructor.
bool MdiKeyboard::adopt_chain(SharedMemoryAccess& memory) {
  constexpr uint32_t kSharedSize = 0x400000;
  const uint32_t p = read_dword(memory, kChainPointer);
  // 0 and all ones count as no pointer. The upper bound leaves room for P's fields, up to 0x70
  // bytes past it.
  if (p == 0 || p == 0xFFFFFFFF || p >= kSharedSize - 0x70) return false;
  if (read_word(memory, p + contract::kMdiChainValid) != 1) return false;
  const uint32_t q = read_dword(memory, p + contract::kMdiChainNext);
  if (q >= kSharedSize - 8) return false;
  const uint32_t r = read_dword(memory, q + 4);
  if (r >= kSharedSize - contract::kMdiKeysExtra - 22) return false;
  uint8_t length[1] = {};
  memory.read(r + contract::kMdiKeysExtraLength, length);
  record_ = r;
  extra_length_ = std::min<uint8_t>(length[0], 22);
  return true;
}

void MdiKeyboard::start(SharedMemoryAccess& memory, bool system_runs) {
  // The status word is also the CNC state word: the communication area lies at the same offset.
  // A running system keeps its state there (bit 3 set), so the PC reads its keys through the chain
  // whatever way this keyboard prefers; the keys then also go where that way puts them. Otherwise
  // the word takes the way's own status bits.
  chain_ = way_ == MdiWay::kChain || system_runs;
  // Clears bits 0x02, 0x04, 0x08 and 0x10 and sets only the way's own bit, so the mailbox way
  // leaves all four clear.
  if (!system_runs) {
    uint16_t status = read_word(memory, kStatus) & ~uint16_t(0x1E);
    if (way_ == MdiWay::kChain) status |= 0x08;
    if (way_ == MdiWay::kBlock) status |= 0x04;
    write_word(memory, kStatus, status);
  }
  // The layout written below is the one adopt_chain checks, so a later start() over the same
  // memory adopts it instead of writing it again.
  if (chain_ && !adopt_chain(memory)) {
    // P at kDescriptor, Q 0x100 after it, R 0x100 after Q.
    const uint32_t p = kDescriptor, q = kDescriptor + 0x100, r = kDescriptor + 0x200;
    auto dword = [&](uint32_t offset, uint32_t value) {
      uint8_t b[4];
      moxel::put_le32(b, value);
      memory.write(offset, b);
    };
    dword(kChainPointer, p);
    write_word(memory, p + contract::kMdiChainValid, 1);
    write_word(memory, p + contract::kMdiChainUnused, 0x0100);
    dword(p + contract::kMdiChainNext, q);
    dword(q + 4, r);
    const uint8_t length[1] = {extra_length_};
    memory.write(r + contract::kMdiKeysExtraLength, length);
    record_ = r;
  }
  // A restarted system has had no handshake yet unless the PC's words still show one.
  const bool done =
      (read_word(memory, kSetUp) & 0x0001) != 0 && (read_word(memory, kSetUpFlags) & 0x0004) != 0;
  {
    std::lock_guard lock(mutex_);
    handshake_ = done;
  }
  // Every key is published as up at first, whatever is already held, until serve() sees the
  // handshake.
  const uint8_t none[32] = {};
  publish(memory, none);
}

void MdiKeyboard::publish(SharedMemoryAccess& memory, const uint8_t* bitmap) {
  if (chain_) {
    memory.write(record_ + contract::kMdiKeysMain, {bitmap, 10});
    // The extra bytes follow at R+0x14. With extra length 0, only the 10 main bytes are written.
    if (extra_length_ != 0) memory.write(record_ + 0x14, {bitmap + 10, extra_length_});
  }
  // A block-way keyboard under a running system writes both the chain and the block.
  if (way_ == MdiWay::kBlock) memory.write(kKeyBlock, {bitmap, 12});
}

bool MdiKeyboard::serve(SharedMemoryAccess& memory) {
  // The handshake is read afresh on each call, so a PC that clears either bit turns the published
  // keys back to all up.
  const bool done =
      (read_word(memory, kSetUp) & 0x0001) != 0 && (read_word(memory, kSetUpFlags) & 0x0004) != 0;
  bool request = false;
  uint16_t index = 0;
  if (way_ == MdiWay::kMailbox) {
    uint8_t box[32] = {};
    memory.read(kMailbox, box);
    const uint16_t flag = moxel::get_le16(box);
    const uint16_t function = moxel::get_le16(box + 2);
    // Only a posted request (flag 1) for the key-byte function is answered; this code leaves any
    // other mailbox contents untouched.
    request = flag == 1 && function == kReadKeyByte;
    index = moxel::get_le16(box + 8);
  }
  uint8_t bitmap[32] = {};
  {
    // The answer and its count come from the same key state.
    std::lock_guard lock(mutex_);
    handshake_ = done;
    if (done) std::memcpy(bitmap, keys_, sizeof bitmap);
    // A request counts against a byte's owed answers only after the handshake. Two reads of a
    // changed byte bring its count to 0, as keys_unread() expects.
    if (request && done && index < sizeof answers_owed_ && answers_owed_[index] != 0)
      --answers_owed_[index];
  }
  publish(memory, bitmap);
  if (!request) return false;

  // An index of 12 or more answers 0, and so does any byte before the handshake, since the bitmap
  // then stays all zero.
  const uint16_t byte = index < 12 ? bitmap[index] : 0;
  write_word(memory, kMailbox + 4, 0);        // status
  write_word(memory, kMailbox + 6, 0);        // error
  write_word(memory, kMailbox + 20, byte);    // O1
  // The flag is cleared after status, error and O1 are written, so a PC waiting on it never sees a
  // finished request with stale values.
  write_word(memory, kMailbox, 0);            // done: flag last
  return true;
}

}  // namespace cncsim
