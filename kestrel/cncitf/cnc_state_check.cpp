/*
 * Checks before boot that a CNC node's interface is usable: the hardware answers, SYSFAIL is off,
 * the CNC and PMC have set up their communication segments, and the boot tables are in place. Run
 * carries out the steps in a fixed order and stops at the first failure, which Fail or LinkTest
 * records in outcome_ before throwing Failed; Run turns that into 0 and a full pass into 1.
 * Hardware access goes through a CncStateBus: either a ClientStateBus over the driver client,
 * owned here, or one the caller passes in. The waits are bounded by a Limit over the injected
 * whole-second clock.
 */
#include "kestrel/cncitf/cnc_state_check.h"

#include <chrono>

#include "cnbusclient/cnbus_client.h"
#include "cnccontract/interface_state.h"
#include "cnccontract/shared_memory.h"

namespace kestrel {
namespace {

using namespace contract;
constexpr int kInterfaceSpace = int(contract::kSpaceInterface);
// In the first segment: only that segment is examined, and the second pass is skipped
// (kSingleSegmentMarker).

// Fields of a communication segment, relative to its start.
constexpr uint32_t kMarker = kSegMarker, kCncReady = kSegCncReady, kPmcReady = kSegPmcReady,
                   kDescriptor = kSegDescriptor, kSegmentCount = kSegCount, kPairA = kSegPairA,
                   kPairB = kSegPairB, kBusyWords = kSegBusy, kClearedArea = kSegCleared;
// Busy and phase words, relative to the segment's busy-word offset.
constexpr uint32_t kCncBusy = kBusyCnc, kPmcBusy = kBusyPmc, kPhase = kBusyPhase;

}  // namespace

// --- the bus over the driver client ---

int ClientStateBus::IsLinkUp() { return client_.IsLinkUp(); }
// Each member forwards to the driver client unchanged, so a check built over another CncStateBus
// runs the same steps.
uint8_t ClientStateBus::ReadByte(int space, uint32_t offset) { return client_.ReadByte(space, offset); }
uint16_t ClientStateBus::ReadWord(int space, uint32_t offset) { return client_.ReadWord(space, offset); }
uint32_t ClientStateBus::ReadDword(int space, uint32_t offset) {
  return client_.ReadDword(space, offset);
}
void ClientStateBus::WriteByte(int space, uint32_t offset, uint8_t value) {
  client_.WriteByte(space, offset, value);
}
void ClientStateBus::WriteWord(int space, uint32_t offset, uint16_t value) {
  client_.WriteWord(space, offset, value);
}
void ClientStateBus::WriteDword(int space, uint32_t offset, uint32_t value) {
  client_.WriteDword(space, offset, value);
}
uint16_t ClientStateBus::RefreshWindowNibble() { return client_.RefreshWindowNibble(); }
int ClientStateBus::WindowFlag0() { return client_.WindowFlag0(); }
int ClientStateBus::WindowFlag1() { return client_.WindowFlag1(); }

// --- the check ---

const char* CCncStateCheck::MessageText(Message message) {
  // The texts Fail shows the user; a value outside the enum gets an empty text.
  switch (message) {
    case Message::kHardware:
      return "CNC is not accessible.\nFLUX hardware state is not normal.\nBoot process will be aborted.";
    case Message::kSysfail:
      return "SYSFAIL signal is ON.\nBoot process will be aborted.";
    case Message::kCncBuffer:
      return "Communication buffer is not initialized by CNC.\nBoot process will be aborted.";
    case Message::kPmcBuffer:
      return "Communication buffer is not initialized by PMC.\nBoot process will be aborted.";
    case Message::kParity:
      return "Common RAM parity is occurred in CNC.\nBoot process will be aborted.";
  }
  return "";
}

// Whole seconds of the system clock since its epoch, the kind of reading Limit compares.
int64_t CCncStateCheck::SystemSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// bus_ is bound to *own_bus_, which is valid only because own_bus_ is declared, and so
// initialized, before bus_.
CCncStateCheck::CCncStateCheck(cnbus::CCnbusClient& client, std::function<void()> link_lost,
                               moxel::Prompter& prompter)
    : own_bus_(std::make_unique<ClientStateBus>(client)),
      bus_(*own_bus_),
      link_lost_(std::move(link_lost)),
      prompter_(prompter) {}

// bus_ is a reference, so the caller's bus must outlive this object; own_bus_ stays empty.
CCncStateCheck::CCncStateCheck(CncStateBus& bus, std::function<void()> link_lost,
                               moxel::Prompter& prompter)
    : bus_(bus), link_lost_(std::move(link_lost)), prompter_(prompter) {}

// A time limit started now: expired once the whole-second readings differ by more than the limit.
class CCncStateCheck::Limit {
 public:
  explicit Limit(const CCncStateCheck& check) : check_(check), start_(check.clock_()) {}
  // With limit_ 120 and a start reading of 1000, the first expired reading is 1121; since readings
  // are whole seconds, the real wait lies between 120 and 121 seconds.
  bool Expired() const { return check_.clock_() - start_ > check_.limit_; }

 private:
  const CCncStateCheck& check_;
  int64_t start_;
};

// Records the message as the outcome, shows it with a stop icon and ends the check by throwing
// Failed, which Run catches.
void CCncStateCheck::Fail(Message message) {
  outcome_ = Outcome::kMessage;
  message_ = message;
  prompter_.tell(kCaption, MessageText(message), moxel::Icon::stop);
  throw Failed{};
}

// A lost link is reported through the owner's callback, not a message; outcome_ tells the two
// kinds of failure apart.
void CCncStateCheck::LinkTest() {
  if (bus_.IsLinkUp()) return;
  outcome_ = Outcome::kLinkLost;
  if (link_lost_) link_lost_();
  throw Failed{};
}

int CCncStateCheck::Run() {
  // Reset first, so a Failed throw keeps the outcome set by Fail or LinkTest, and any other
  // exception leaves kNotRun.
  outcome_ = Outcome::kNotRun;
  try {
    CheckInterface();
    WaitSystemFail();
    WaitNonzero(kCncReady, Message::kCncBuffer);
    ScanSegments();
    WalkTables();
  } catch (const Failed&) {
    return 0;
  }
  outcome_ = Outcome::kPassed;
  return 1;
}

void CCncStateCheck::CheckInterface() {
  // All ones from the generation register counts as hardware not answering, but only after the
  // link test, since a lost link reads the same.
  const uint16_t v = bus_.ReadWord(kInterfaceSpace, kRegGeneration);
  LinkTest();
  if (v == 0xFFFF) Fail(Message::kHardware);
}

void CCncStateCheck::WaitSystemFail() {
  const Limit limit(*this);
  for (;;) {
    // A request the CNC latched at 0x620 is acknowledged by writing it back.
    const uint16_t latched = bus_.ReadWord(kInterfaceSpace, kRegLatched);
    LinkTest();
    if (latched == 1) bus_.WriteWord(kInterfaceSpace, kRegLatched, 1);
    // SYSFAIL is read between two readings of the window nibble and trusted only when both agree,
    // so a flag read while the window changed is read again.
    const uint16_t n1 = bus_.RefreshWindowNibble();
    const int sysfail = bus_.WindowFlag1();
    const uint16_t n2 = bus_.RefreshWindowNibble();
    LinkTest();
    if (n1 == n2 && sysfail == 0) return;
    // The loop polls without a pause until the limit expires.
    if (limit.Expired()) Fail(Message::kSysfail);
  }
}

// A lost link reads every word as all ones, which would pass a wait for nonzero or hold one for
// zero until its limit: each pass tests the link before it judges the word.
void CCncStateCheck::WaitNonzero(uint32_t x, Message message) {
  const Limit limit(*this);
  for (;;) {
    const uint16_t v = W(x);
    LinkTest();
    if (v != 0) return;
    if (limit.Expired()) Fail(message);
  }
}

void CCncStateCheck::WaitZero(uint32_t x, Message message) {
  const Limit limit(*this);
  for (;;) {
    const uint16_t v = W(x);
    LinkTest();
    if (v == 0) return;
    if (limit.Expired()) Fail(message);
  }
}

void CCncStateCheck::ParityTest() {
  const int parity = bus_.WindowFlag0();
  LinkTest();  // a lost link reads the flag as 1: report the link, not a parity error
  if (parity) Fail(Message::kParity);
}

void CCncStateCheck::ScanSegments() {
  ParityTest();

  // First pass.
  unsigned count = bus_.ReadByte(kShmSpace, kShmBase + kSegmentCount);
  // A count of 0 or of 0x20 and above is treated as 1; e.g. 0x25 checks the first segment alone.
  if (count == 0 || count >= 0x20) count = 1;
  const bool single = W(kMarker) == kSingleSegmentMarker;
  if (single) count = 1;
  for (unsigned i = 0; i < count; ++i) CheckSegment(i * kSegmentStride, false);
  LinkTest();

  // Second pass, over the segments the first segment's tables announce.
  if (!single) {
    // The offsets of this pass come from the first segment's fields without adding a segment
    // start; it runs only when the word at g is at least 30 and bit 0 of the word at u+26 is set,
    // and checks m segments.
    const uint32_t d = D(kDescriptor);
    const uint32_t g = D(d + kDescEntryTable);
    const uint32_t u = D(g + 4);
    if (W(g) >= 30 && (W(u + 26) & 1) != 0) {
      const uint16_t m = W(u + 28);
      for (uint32_t i = 0; i < m; ++i) {
        const uint32_t s = kSecondPassStart + i * kSegmentStride;
        CheckSegment(s, true);
        if (ModeTest(s)) CheckSegmentPmc(s);
      }
    }
    LinkTest();
  }

  // Tested again after the scan, so a parity fault raised while the segments were worked on is
  // still reported.
  ParityTest();
}

// The word at x names the space and the dword at x+2 the request word, with the answer word 2
// bytes after it. Answer 5 with request 0 gives pending and reset; answer 5 with request 3 pending
// only; answer 0 with request 3 pending only; both 0 neither.
CCncStateCheck::Pair CCncStateCheck::ReadPair(uint32_t x) {
  Pair p;
  p.space = W(x);
  p.offset = D(x + 2);
  p.answer = bus_.ReadWord(p.space, p.offset + 2);
  const uint16_t request = bus_.ReadWord(p.space, p.offset);
  if (p.answer != 0) {
    p.pending = true;
    p.reset = request == 0;
  } else {
    p.pending = request != 0;
  }
  LinkTest();
  return p;
}

// Marks the side busy before writing 1 to the request word; as a reset pair is also pending,
// CheckSegment then waits for that busy word to return to 0.
void CCncStateCheck::ResetPair(const Pair& pair, uint32_t busy_word) {
  PutW(busy_word, 1);
  bus_.WriteWord(pair.space, pair.offset, 1);
  LinkTest();
}

// Writes the same value to the phase word and to the pair's answer word.
void CCncStateCheck::Answer(const Pair& pair, uint32_t phase_word, uint16_t value) {
  PutW(phase_word, value);
  bus_.WriteWord(pair.space, pair.offset + 2, value);
  LinkTest();
}

// busy and z are offsets stored in the segment relative to its start. The second pass handles pair
// A only; CheckSegmentPmc does pair B for it when ModeTest asks.
void CCncStateCheck::CheckSegment(uint32_t s, bool second_pass) {
  const bool first_pass = !second_pass;
  WaitNonzero(s + kCncReady, Message::kCncBuffer);
  if (first_pass) WaitNonzero(s + kPmcReady, Message::kPmcBuffer);

  const Pair a = ReadPair(s + kPairA);
  Pair b;
  if (first_pass) b = ReadPair(s + kPairB);
  const uint32_t busy = s + D(s + kBusyWords);

  if (a.reset) ResetPair(a, busy + kCncBusy);
  if (first_pass && b.reset) ResetPair(b, busy + kPmcBusy);
  if (a.answer != 0) Answer(a, busy + kPhase, 0);
  if (first_pass && b.answer != 0) Answer(b, busy + kPhase, 0);
  if (a.pending) WaitZero(busy + kCncBusy, Message::kCncBuffer);
  if (first_pass && b.pending) WaitZero(busy + kPmcBusy, Message::kPmcBuffer);
  Answer(a, busy + kPhase, 1);
  if (first_pass) Answer(b, busy + kPhase, 1);

  const uint32_t z = s + D(s + kClearedArea);
  // Cleared one byte per access, so this costs kClearedBytes link accesses.
  for (uint32_t i = 0; i < kClearedBytes; ++i) bus_.WriteByte(kShmSpace, kShmBase + z + i, 0);

  Register(s, z);
}

// Waits until the CNC changes its registration word pair, then leaves the PC's entry in the
// cleared area.
void CCncStateCheck::Register(uint32_t s, uint32_t z) {
  const uint32_t a = D(s + kDescriptor);
  const uint32_t e = s + D(a + s + kDescRegistration);
  const Limit limit(*this);
  for (;;) {
    const uint16_t first = W(e);
    const uint16_t second = W(e + 2);
    LinkTest();
    // The pair counts as changed as soon as its two words differ, whatever their values.
    if (first != second) break;
    if (limit.Expired()) Fail(Message::kCncBuffer);
  }
  const uint32_t entry = D(s + 4 + D(a + kDescPcEntry + s + 4));
  // Written at offset 132 of the cleared area, and only after the pair changed; a time-out leaves
  // the area cleared.
  bus_.WriteDword(kShmSpace, kShmBase + z + 132, entry);
}

bool CCncStateCheck::ModeTest(uint32_t s) {
  const uint32_t a = D(s + kDescriptor);
  const uint32_t t = D(a + s + kDescEntryTable);
  const uint32_t u2 = D(s + t + 4);
  // All offsets here are taken relative to the segment start s, unlike the second-pass header read
  // in ScanSegments.
  return (W(u2 + s + kModeByte) & kModeMask) != 0;
}

// The PMC half of a segment check, for the segments of the second pass whose mode asks for it.
void CCncStateCheck::CheckSegmentPmc(uint32_t s) {
  WaitNonzero(s + kPmcReady, Message::kPmcBuffer);
  const Pair b = ReadPair(s + kPairB);
  const uint32_t busy = s + D(s + kBusyWords);
  if (b.reset) ResetPair(b, busy + kPmcBusy);
  if (b.answer != 0) Answer(b, busy + kPhase, 0);
  if (b.pending) WaitZero(busy + kPmcBusy, Message::kPmcBuffer);
  Answer(b, busy + kPhase, 1);
}

uint32_t CCncStateCheck::TableBase() {
  // Read anew by each table step; 0 or all ones fails as hardware, judged after the link test so a
  // lost link is reported as such.
  const uint32_t p = D(kDescriptor);
  LinkTest();
  if (p == 0 || p == 0xFFFFFFFF) Fail(Message::kHardware);
  return p;
}

bool CCncStateCheck::TableValid(uint32_t q, uint16_t minimum) {
  // Valid when the word at +0x0C is 1 and the word at +8 is at least minimum; the link is tested
  // only when the table fails.
  if (W(q + 0x0C) == 1 && W(q + 8) >= minimum) return true;
  LinkTest();  // a table read over a lost link is all ones: report the link instead
  return false;
}

void CCncStateCheck::WalkTables() {
  uint32_t p = TableBase();
  const uint32_t q = p + kTableFirst;
  if (!TableValid(q, 0x20)) Fail(Message::kHardware);
  first_table_ = D(D(q + 4) + 4);
  LinkTest();
  // The high byte of the word: 0x0300 gives 3 segments.
  segment_count_ = W(first_table_ + 0x12) >> 8;
  fixed_count_ = 10;

  p = TableBase();
  const uint32_t q2 = p + kTableSecond;
  // With 3 segments the second table needs at least (3+10)*96 = 1248; even 255 segments give
  // 25440, which still fits in 16 bits.
  if (!TableValid(q2, uint16_t((segment_count_ + fixed_count_) * 96))) Fail(Message::kHardware);
  second_table_ = D(D(q2 + 4) + 4);
  LinkTest();

  p = TableBase();
  const uint32_t q3 = p + kTableThird;
  // The third table needs 1 at +0x0C and 0 in its first word; the link test comes before Fail so a
  // lost link is not reported as hardware.
  if (W(q3 + 0x0C) != 1 || W(q3) != 0) {
    LinkTest();
    Fail(Message::kHardware);
  }

  const uint32_t x = D(q3 + 4);
  PutW(x, 2);
  PutW(D(x + 4), 0);
  LinkTest();

  const uint32_t y = D(q3 + 0x1C);
  // The words at y+2 and at k are each read and written back one higher, so 0xFFFF becomes 0; the
  // second lies in the space that the third table names at +0x12.
  PutW(y + 2, uint16_t(W(y + 2) + 1));
  LinkTest();

  const uint32_t k = D(q3 + 0x14);
  const int space = W(q3 + 0x12);
  bus_.WriteWord(space, k, uint16_t(bus_.ReadWord(space, k) + 1));
  LinkTest();
}

}  // namespace kestrel
