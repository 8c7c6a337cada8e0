#pragma once
// The CNC's parameter service: a request block in its memory through which the vantor library
// reads and writes the CNC's parameters (the option parameters and the whole parameter space of
// its running system) over the FLUX link. Layout (all little-endian, offsets from
// kParamBlockAddress):
//
//   0x00 u16 signature   kParamSignature while the CNC's service runs; anything else: no service
//   0x02 u16 flag        the PC writes 1 once the request is in place; the CNC sets 2 while it
//                        works and 0 when the answer is in place
//   0x04 u16 function    kParam* below
//   0x06 i16 status      the answer: 0 or a vantor status
//   0x08 i16 args[4]     the request's numbers, and the answer's where it has any
//   0x10 u8  data[4096]  a record going in or out
//
// The data area holds 4096 bytes so that one range read brings 512 values (a few thousand
// parameters cost a handful of requests); the PC moves only the bytes a call needs.
//
// The PC writes function, args and data first and the flag last; one request at a time per node
// (the vantor library serialises its processes with a named lock per node).
//
// A parameter's type word: bits 0-1 the kind (0 bit, 1 byte, 2 word, 3 double word), bit 2 an axis
// parameter (a value per axis of the path), bit 3 a path parameter (a value per path).
#include <cstdint>

namespace contract {

constexpr uint32_t kParamBlockAddress = 0x20F80000;
constexpr uint16_t kParamSignature = 0x5650;
constexpr uint32_t kParamFlagOffset = 0x02;
constexpr uint32_t kParamFunctionOffset = 0x04;
constexpr uint32_t kParamStatusOffset = 0x06;
constexpr uint32_t kParamArgsOffset = 0x08;
constexpr uint32_t kParamDataOffset = 0x10;
constexpr uint32_t kParamDataSize = 4096;
constexpr uint32_t kParamBlockSize = kParamDataOffset + kParamDataSize;

constexpr uint16_t kParamFlagIdle = 0, kParamFlagPosted = 1, kParamFlagWorking = 2;

enum ParamFunction : uint16_t {
  kParamOpen = 1,       // a handle is opened on the node: refused while the CNC does not allow it
  kParamClose = 2,
  kParamGetPath = 3,    // answer: args[0] current path, args[1] number of existing paths
  kParamSetPath = 4,    // args[0] path 1 to 5
  kParamInfo = 5,       // args[0] first number, args[1] entries; answer: data = the information
                        // record (count, first, last, then number and type per entry)
  kParamRead = 6,       // args[0] number, args[1] axis (0: none); answer: args[1] type,
                        // data[0..3] the value (32 bits, sign-extended; a bit parameter 0-255)
  kParamWrite = 7,      // args[0] number, args[1] record length (5: bit or byte, 6: word, 8:
                        // double word), args[2] axis (0: none); data[0..3] the value (32 bits,
                        // the record's value sign-extended; a bit parameter takes data[0])
  kParamReadRange = 8,  // args[0] first number, args[1] last number, args[2] at most this many
                        // values; answer: args[0] values in data, args[1] the first number not
                        // read (when args[2] is 0), args[2] 1 when the range is done; data =
                        // kParamRangeRecord values, a parameter's axes never split
  kParamAxes = 9,       // answer: args[0] the current path's number of axes
};

// One value of a range read in the data area: u16 number, u8 type, u8 axis (0: none), i32 value.
constexpr uint32_t kParamRangeRecord = 8;
constexpr uint32_t kParamRangeMax = kParamDataSize / kParamRangeRecord;

// Statuses the service answers (the vantor library's numbers).
constexpr int16_t kParamOk = 0, kParamRefused = 1, kParamBadLength = 2, kParamNoNumber = 3,
                  kParamBadData = 5, kParamProtected = 7, kParamNoPath = 11;

}  // namespace contract
