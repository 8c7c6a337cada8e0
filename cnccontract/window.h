#pragma once
// The window through which the PC's board reaches the CNC's memory, as the PC sets it up once per
// boot: the interface registers (space 0x10) that give the window nibble and the board generation
// the CNC needs, a nibble's window word and registers, and the set-up words the CNC leaves in
// shared memory. Beside them the board's link control word (space 0x30).
#include <cstdint>

#include "cnccontract/shared_memory.h"

namespace contract {

// --- Interface registers (space kSpaceInterface).
constexpr uint32_t kWindowNibbleRegister = 0xE0110;  // low 4 bits: the window nibble
// A nibble's window word and its two window registers.
constexpr uint32_t window_word(uint32_t nibble) { return nibble * 16; }
constexpr uint32_t first_window_register(uint32_t nibble) { return (nibble + 0x20) * 16; }
constexpr uint32_t second_window_register(uint32_t nibble) { return (nibble + 0xA0) * 16; }
// A nibble's generation word: low byte kGenerationMarker when the CNC names, in bits 12-15, the
// board generation it needs.
constexpr uint32_t generation_word(uint32_t nibble) { return 0xE0000 + (nibble + 0x30) * 16; }
constexpr uint16_t kGenerationMarker = 0xAA;

// --- The set-up words in shared memory: which windows the CNC asks for (bit 0 the first, bit 1
// the second), the space they show and their offsets (32 bits each).
constexpr uint32_t kWindowFlags = 0xD0014;
constexpr uint32_t kWindowSpace = 0xD0016;
constexpr uint32_t kFirstWindowOffset = 0xD0018;
constexpr uint32_t kSecondWindowOffset = 0xD001C;
// The default mapping, taken when the CNC asks for no window: its space and offset (low 24 bits).
constexpr uint32_t kDefaultWindowSpace = 0x16;
constexpr uint32_t kDefaultWindowOffset = 0x18;

// --- The board's link control word: the board keeps it itself, so it answers while the link is
// down. The PC writes kLinkReset there to reset a lost link.
constexpr uint32_t kSpaceLinkControl = 0x30;
constexpr uint32_t kLinkControlOffset = 0x800000;
constexpr uint32_t kLinkControlAddress = cnbus_address(kSpaceLinkControl, kLinkControlOffset);
constexpr uint16_t kLinkReset = 0x10;
static_assert(kLinkControlAddress == 0x30800000);

}  // namespace contract
