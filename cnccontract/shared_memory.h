#pragma once
// The CNC's shared memory as both sides use it: where it lies on the Cnbus, the communication
// area with its state words, PC flags, descriptor and mailbox, and the transfer buffer. The
// communication area and the transfer buffer move with the CNC type (type 3 keeps the area at 0
// and the buffer at 0x10000). All multi-byte values are little-endian as the PC sees them.
#include <array>
#include <cstdint>

namespace contract {

// --- Cnbus spaces: the top byte of a Cnbus address, the low 24 bits an offset in the space.
constexpr uint32_t kSpaceInterface = 0x10;  // the CNC's interface registers (window, flags)
constexpr uint32_t kSpaceShared = 0x20;     // shared memory from kSharedStart
constexpr uint32_t kSharedStart = 0xC00000;

constexpr uint32_t cnbus_address(uint32_t space, uint32_t offset) { return space << 24 | (offset & 0xFFFFFF); }
// The Cnbus address of shared-memory offset `offset`.
constexpr uint32_t shared_address(uint32_t offset) { return cnbus_address(kSpaceShared, kSharedStart + offset); }

// --- CNC types whose memory differs.
constexpr int kCncTypeTessel = 3;

// The communication area's and the transfer buffer's shared-memory offsets for a CNC type.
constexpr uint32_t area_base(int cnc_type) { return cnc_type == kCncTypeTessel ? 0 : 0xD0000; }
constexpr uint32_t buffer_base(int cnc_type) { return cnc_type == kCncTypeTessel ? 0x10000 : 0; }

// --- The communication area: offsets from its base, 16-bit words unless said otherwise.
constexpr uint32_t kCncStateOffset = 0x00;    // written by the CNC
constexpr uint32_t kPcStateOffset = 0x02;     // written by the PC
constexpr uint32_t kPcFlagsOffset = 0x04;     // written by the PC
constexpr uint32_t kDescriptorOffset = 0x06;  // 7 words; word 0 doubles as the link test word
constexpr int kDescriptorWords = 7;
constexpr uint32_t kStartCountOffset = 0x24;  // the node's start count after the latest start
constexpr uint32_t kMailboxOffset = 0x100;    // the mailbox, 32 bytes (mailbox.h)

// The CNC state word's bits.
constexpr uint16_t kCncLoading = 0x0001;        // bit 0: the CNC loads its system
constexpr uint16_t kCncBusy1 = 0x0002;          // bit 1: busy
constexpr uint16_t kCncWorking = 0x0004;        // bit 2: its boot software works on its own
constexpr uint16_t kCncRunning = 0x0008;        // bit 3: the CNC's system runs
constexpr uint16_t kCncBusy4 = 0x0010;          // bit 4: busy
constexpr uint16_t kCncScreen = 0x0100;         // bit 8: the boot screen is up
constexpr uint16_t kCncBusy = kCncBusy1 | kCncBusy4;
constexpr uint16_t kCncNoConsole = kCncLoading | kCncWorking;
// All of these clear: the boot software waits in its console for the operator.
constexpr uint16_t kCncNotInConsole = kCncLoading | kCncBusy1 | kCncWorking | kCncRunning | kCncBusy4 | kCncScreen;
// What a read gives when the board did not answer (busy, link down, powered off): all ones. No
// CNC writes it as its state (it would be loading, running and in its console at once), so the
// word says nothing about the CNC and none of its bits may be acted on.
constexpr uint16_t kCncUnanswered = 0xFFFF;
constexpr bool state_answered(uint16_t state) { return state != kCncUnanswered; }
// The CNC shows its boot screen, so its request words at the mailbox's place are screen requests:
// the word was answered and asks for the screen, or says the CNC loads its system.
constexpr bool shows_boot_screen(uint16_t state) {
  return state_answered(state) && ((state & kCncScreen) != 0 || (state & (kCncLoading | kCncRunning)) == kCncLoading);
}

// The PC state word's bits.
constexpr uint16_t kPcDescriptorWritten = 0x0001;  // bit 0: the descriptor is in place
constexpr uint16_t kPcAtConsole = 0x0008;          // bit 3: the PC's boot sequence reached the console
// The PC flags' bits.
constexpr uint16_t kPcFlagInConsole = 0x0001;        // bit 0: cleared when the PC leaves the console
constexpr uint16_t kPcFlagDescriptor = 0x0004;       // bit 2: set with the descriptor
constexpr uint16_t kPcFlagProgramsStarted = 0x0008;  // bit 3: set after the programs were started

constexpr uint16_t kLinkTestWord = 0x0020;

// The descriptor the PC publishes at kDescriptorOffset for an area at `area`.
constexpr std::array<uint16_t, kDescriptorWords> descriptor(uint32_t area) {
  const uint16_t low = uint16_t(area & 0xFFFF);
  return {kLinkTestWord, uint16_t(low + 0x100), 0x1950, uint16_t(low + 0x1000), uint16_t(low + 0x200),
          uint16_t(low + 0x300), 0x0400};
}

// --- The transfer buffer: bulk data of the function calls, from the buffer base.
constexpr uint32_t kTransferBufferSize = 0x40000;  // what the pair read of F-ROM blocks needs

}  // namespace contract
