#pragma once
// The CNC's MDI interface block, through which the keyboard service reads the MDI keys of node 0,
// and the key descriptor chain. Offsets are shared-memory offsets (shared_memory.h).
#include <cstdint>

namespace contract {

constexpr uint32_t kMdiChainPointer = 0x0000C;  // 32-bit pointer P to the key descriptor chain
constexpr uint32_t kMdiChainValid = 0x6C;       // P + 0x6C: must be 1
constexpr uint32_t kMdiChainUnused = 0x68;      // P + 0x68: read, not used
constexpr uint32_t kMdiChainNext = 0x64;        // P + 0x64: pointer Q; Q + 4: pointer R
constexpr uint32_t kMdiKeysMain = 0x08;         // R + 0x08: the 10 main key bytes
constexpr uint32_t kMdiKeysExtraLength = 0x13;  // R + 0x13: extra length L
constexpr uint32_t kMdiKeysExtra = 0x14;        // R + 0x14: L extra key bytes

constexpr uint32_t kMdiStatus = 0xD0000;
constexpr uint32_t kMdiSetUp = 0xD0002;         // bit 1: already set up; the reader sets 0 and 1
constexpr uint32_t kMdiSetUpFlags = 0xD0004;    // the reader sets bit 2
constexpr uint32_t kMdiPresence = 0xD0006;      // presence word, then the set-up descriptor
constexpr uint32_t kMdiMailbox = 0xD0100;       // command word: 1 posted, 0 done
constexpr uint32_t kMdiMailboxFunction = 0xD0102;
constexpr uint32_t kMdiMailboxArgument = 0xD0108;
constexpr uint32_t kMdiMailboxResult = 0xD0114;
constexpr uint32_t kMdiKeyBlock = 0xD0300;      // the fixed 12-byte key block

constexpr uint16_t kMdiSetUpDone = 0x0002;  // in kMdiSetUp: the interface is already set up
constexpr uint16_t kMdiSetUpBits = 0x0003;  // what the reader sets in kMdiSetUp
constexpr uint16_t kMdiSetUpFlag = 0x0004;  // what the reader sets in kMdiSetUpFlags
constexpr uint16_t kMdiPresenceWord = 0x0020;
constexpr uint16_t kMdiReadKeyByte = 6;         // mailbox function: one key byte

// Status bits.
constexpr uint16_t kMdiStatusNoData = 0x12;  // 0x02 or 0x10: no key data this tick
constexpr uint16_t kMdiStatusBlock = 0x04;
constexpr uint16_t kMdiStatusChain = 0x08;

constexpr unsigned kMdiMainBytes = 10;
constexpr unsigned kMdiFixedBytes = 12;

// The set-up descriptor written at kMdiPresence, little-endian.
inline constexpr uint8_t kMdiSetUpDescriptor[14] = {0x20, 0x00, 0x00, 0x01, 0x50, 0x19, 0x00,
                                             0x10, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04};

}  // namespace contract
