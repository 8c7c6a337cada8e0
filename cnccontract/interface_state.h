#pragma once
// What the interface state check reads and writes in a running CNC: the interface registers in
// space 0x10, the communication segments in shared memory (0x10000 apart) with their fields, the
// busy and phase words, and the tables reached from the descriptor pointer at shared memory 0x0C.
// Offsets are relative to a segment's start, to the structure named, or (registers) in space 0x10.
#include <cstdint>

namespace contract {

// Interface registers (space kSpaceInterface).
constexpr uint32_t kRegGeneration = 0x110;  // 0xFFFF: no CNC interface behind the board
constexpr uint32_t kRegLatched = 0x620;     // a latched request, acknowledged by writing 1 back

// Segments.
constexpr uint32_t kSegmentStride = 0x10000;
constexpr uint32_t kSecondPassStart = 0x40000;
constexpr uint16_t kSingleSegmentMarker = 0x3531;  // at kSegMarker of the first segment
constexpr uint32_t kSegMarker = 4, kSegCncReady = 6, kSegPmcReady = 10, kSegDescriptor = 12,
                   kSegCount = 0x12, kSegPairA = 22, kSegPairB = 42, kSegBusy = 68, kSegCleared = 72;
constexpr uint32_t kBusyCnc = 0, kBusyPmc = 2, kBusyPhase = 4;  // from the segment's busy words
constexpr uint32_t kClearedBytes = 256;
constexpr uint32_t kClearedEntry = 132;  // the registration's entry, in the cleared area

// The descriptor (pointer at shared memory kDescriptorPointer) and its tables.
constexpr uint32_t kDescriptorPointer = 0x0C;
constexpr uint32_t kTableFirst = 0x60, kTableSecond = 0x260, kTableThird = 0x300;
constexpr uint32_t kTableValid = 0x0C, kTableSize = 8, kTablePointer = 4;  // in each table
constexpr uint32_t kDescEntryTable = 0x104;     // second pass: count word, entry at + 4
constexpr uint32_t kDescRegistration = 0x11C;   // the registration pair
constexpr uint32_t kDescPcEntry = 0x100;        // the PC's entry
constexpr uint16_t kModeMask = 0x31;            // the mode byte's bits of the alternative check
constexpr uint32_t kModeByte = 19;

}  // namespace contract
