#pragma once
// The boot screen: while the CNC loads its system it posts requests to the PC through words of
// the communication area (offsets from its base; the request words lie in the mailbox region)
// and keeps an 80 x 25 character/attribute screen with a changed flag per line.
#include <cstdint>

namespace contract {

constexpr int kScreenLines = 25;
constexpr int kScreenColumns = 80;
constexpr int kScreenLineBytes = kScreenColumns * 2;  // character, attribute

constexpr uint32_t kScreenRequestFlag = 0x100;  // 1 posted by the CNC; 0xFFFF taken; 0 answered
constexpr uint32_t kScreenRequestCode = 0x102;
constexpr uint32_t kScreenAnswer = 0x104;       // 0 done, 1 not served
constexpr uint32_t kScreenKey = 0x114;          // the key answered to a key request
constexpr uint32_t kScreenLineFlags = 0x200;    // 25 bytes
constexpr uint32_t kScreenText = 0x1000;        // 25 x 160 bytes

constexpr uint16_t kScreenPosted = 1, kScreenTaken = 0xFFFF, kScreenAnswered = 0;
constexpr uint16_t kRequestEnd = 0x8001;
constexpr uint16_t kRequestUpdate = 0x8002;
constexpr uint16_t kRequestKey = 0x8003;
constexpr uint16_t kAnswerDone = 0, kAnswerNotServed = 1;
constexpr uint16_t kNoKey = 0xFFFF;

}  // namespace contract
