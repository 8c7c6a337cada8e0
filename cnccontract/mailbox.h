#pragma once
// The mailbox through which the PC calls the functions of the CNC's boot software: 32 bytes at
// kMailboxOffset of the communication area. The PC writes the request with the flag 0, then the
// flag 1; the CNC sets a busy value (neither 0 nor 1) while it works, writes status, error and
// outputs, and sets the flag to 0.
#include <cstdint>

#include "cnccontract/shared_memory.h"

namespace contract {

// Field offsets in the mailbox.
constexpr uint32_t kMbFlag = 0, kMbFunction = 2, kMbStatus = 4, kMbError = 6, kMbI1 = 8, kMbI2 = 10,
                   kMbI3 = 12, kMbI4 = 16, kMbO1 = 20, kMbO2 = 22, kMbO3 = 24, kMbO4 = 28;
constexpr uint32_t kMailboxSize = 32;

constexpr uint16_t kFlagIdle = 0;
constexpr uint16_t kFlagPosted = 1;

// The function codes.
enum Function : uint16_t {
  kFnLeaveConsole = 0x001,
  kFnIdentify = 0x002,       // I3 = buf: 32-byte text; O2 the naming value
  kFnListBoards = 0x004,     // I3 = buf: O1 board entries (kBoardEntrySize)
  kFnSelectBoard = 0x005,    // I1 = board number
  kFnReadBlock = 0x101,      // I1 = block, I3 = buf: 128 KB
  kFnWriteBlock = 0x102,     // I1 = block, I3 = buf
  kFnEraseBlock = 0x103,     // I1 = block
  kFnDirectory = 0x104,      // I3 = buf: O1 directory entries (kDirectoryEntrySize)
  kFnCheckText = 0x105,      // I1 = block, I3 = buf: 32-byte text
  kFnAnnounceLoad = 0x106,   // I3 = buf (1 KB header), I4 = buf + kAnnounceNameOffset
  kFnInitialize = 0x107,
  kFnModuleHeader = 0x108,   // I1 = module, I3 = buf: 128 bytes
  kFnReadSram = 0x201,       // I1 access code, I2 block, I3 = buf: 32 KB
  kFnWriteSram = 0x202,      // I1 access code, I2 block, I3 = buf holding 32 KB
  kFnCardStatus = 0x301,     // O1 bits 0-1 state, O1 = 4 protected, O2 = 1 flash card
  kFnCardId = 0x302,         // O1 = card
  kFnCardPrepare1 = 0x401,
  kFnCardPrepare2 = 0x402,
  kFnCardCreate = 0x403,     // I1 = 1, I3 = buf (path): O1 = handle
  kFnCardOpen = 0x404,       // I1 = 1 writing / 0 reading, I3 = buf (path): O1 = handle
  kFnCardClose = 0x405,      // I1 = handle
  kFnCardRead = 0x406,       // I1 = handle, I3 = buf, I4 = length: O3 = bytes read
  kFnCardWrite = 0x407,      // I1 = handle, I3 = buf + position, I4 = length: O3 = bytes written
  kFnCardDelete = 0x408,     // I3 = buf (path)
  kFnCardFindFirst = 0x424,  // I3 = buf + kPatternOffset, I4 = buf: entry at buf
  kFnCardFindNext = 0x425,   // I4 = buf holding the previous entry
  kFnCardFormat = 0x42B,     // I1 = card, I3 = buf (label): O4 error detail
  kFnCardOpenVolume = 0x42C, // I1 = card, I3 = buf (drive): O4 = kCardNotFormatted
  kFnCardCloseVolume = 0x42D,// I1 = card
};

// Errors of 0x106.
constexpr uint16_t kAnnounceBadFormat = 1, kAnnounceNoSpace = 2;
// Errors 1 to 3 of 0x201 and 0x202 (SRAM parity / NMI / uncorrectable; verify / ECC / restore).
constexpr uint16_t kSramErrorFirst = 1, kSramErrorLast = 3;
// Status 1 of 0x107: the PC erases the blocks itself.
constexpr uint16_t kInitializeByBlocks = 1;

// --- Sizes and places in the transfer buffer.
constexpr uint32_t kFromBlockSize = 0x20000;    // F-ROM block
constexpr uint32_t kSramBlockSize = 0x8000;     // SRAM block
constexpr uint32_t kLoadHeaderSize = 1024;      // shown to 0x106
constexpr uint32_t kModuleHeaderSize = 128;     // of 0x108 (module_header.h)
constexpr uint32_t kAnnounceNameOffset = 0x1000;  // 0x106 leaves the module name there
constexpr uint32_t kCheckTextSize = 32;
constexpr uint32_t kIdentifySize = 32;
constexpr uint32_t kModuleNameSize = 16;
constexpr uint32_t kPatternOffset = 0x100;      // 0x424's pattern, behind the entry

// Board entry of 0x004, 32 bytes.
constexpr uint32_t kBoardEntrySize = 32;
constexpr uint32_t kBoardNumber = 0, kBoardFromSize = 4, kBoardSramSize = 8, kBoardName = 12,
                   kBoardNameSize = 8, kBoardExtension = 20, kBoardExtensionSize = 4, kBoardSramCode = 24;
// Directory entry of 0x104, 48 bytes.
constexpr uint32_t kDirectoryEntrySize = 48;
constexpr uint32_t kDirName = 0, kDirNameSize = 8, kDirInterleaved = 9, kDirBlockCount = 10,
                   kDirFirstBlock = 32, kDirProtect = 34, kDirPlainCopy = 35;

// Memory card: 0x301's O1, the 43-byte search entry of 0x424/0x425, O4 details.
constexpr uint16_t kCardStateMask = 0x3;
constexpr uint16_t kCardReady = 0, kCardNotAttached = 1, kCardBatteryAlarm = 2;
constexpr uint16_t kCardProtected = 4;
constexpr uint16_t kCardFlash = 1;  // O2 of 0x301
constexpr uint32_t kCardEntrySize = 43;
constexpr uint32_t kCardEntryAttributes = 21, kCardEntryTime = 22, kCardEntryDate = 24, kCardEntrySize32 = 26,
                   kCardEntryName = 30, kCardEntryNameSize = 13;

// Error details of the card functions (status 1, the detail in the error word and in O4); the
// numbers are those of DOS where DOS has one.
enum CardError : uint32_t {
  kCardOk = 0,
  kCardNotFound = 2,        // no such file
  kCardPathNotFound = 3,    // a folder in the path does not exist
  kCardTooManyOpen = 4,     // the open-file limit is reached
  kCardAccessDenied = 5,    // read-only file, flash card delete, folder, wrong open mode
  kCardBadHandle = 6,       // not an open file (also every handle of a pulled card)
  kCardNotMounted = 15,     // the volume is not open
  kCardNoMoreFiles = 18,    // find: no further match
  kCardWriteProtected = 19,
  kCardNotReady = 21,       // no card in the slot
  kCardNotFormatted = 35,   // 0x42C: the card is not formatted
  kCardFull = 39,
  kCardExists = 80,
  kCardBadParameter = 87,   // a transfer outside the shared memory, a bad card number
  kCardBadName = 123,       // not an 8.3 name
  kCardUnavailable = 0x2002F,  // 0x42B: the card cannot be formatted
};

}  // namespace contract
