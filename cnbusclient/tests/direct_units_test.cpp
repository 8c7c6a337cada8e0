// The direct path's register protocol over a scripted port layer: the exact access sequence of each
// unit, the link test, the bound on the busy wait, and failures of the port layer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "cnbusclient/direct_units.h"

namespace cnbus {
namespace {

constexpr uint32_t kBase = 0x300;

// Records every access as "in<w> <offset>" / "out<w> <offset> <value>"; the status register answers
// from a script (then `idle_status`), the data register with `data`.
class ScriptedPorts : public PortAccess {
 public:
  // Answers to status reads, in order; each read takes one, and once it is empty every status read
  // returns idle_status.
  std::deque<uint8_t> status_script;
  uint8_t idle_status = 0x50;
  uint32_t data = 0;
  // allowed() counts this down on each access; when it reaches 0 that access and every later one
  // return false and are not logged. For example, 1 lets the first status read through and fails
  // the next access.
  int fail_after = -1;  // accesses allowed before every access fails (-1: never)
  // Off by default, so the sequence tests see only register accesses; the marking test turns it
  // on.
  bool mark_units = false;  // also log "begin", "last" and "end" of each unit
  std::vector<std::string> log;

  void begin_unit() override { mark("begin"); }
  void last_access() override { mark("last"); }
  void end_unit() override { mark("end"); }

  // A failed access pushes nothing to the log, so the log holds exactly the accesses that
  // succeeded.
  bool in(uint32_t port, unsigned width, uint32_t* value) override {
    if (!allowed()) return false;
    log.push_back("in" + std::to_string(width) + " " + hex(port - kBase));
    // Offset 9 is the status register: it alone answers from the script. Every other offset, the
    // data register at 0 included, answers with `data`.
    if (port - kBase == 9) {
      *value = status_script.empty() ? idle_status : status_script.front();
      if (!status_script.empty()) status_script.pop_front();
    } else {
      *value = data;
    }
    return true;
  }
  bool out(uint32_t port, unsigned width, uint32_t value) override {
    if (!allowed()) return false;
    log.push_back("out" + std::to_string(width) + " " + hex(port - kBase) + " " + hex(value));
    return true;
  }

 private:
  void mark(const char* what) {
    if (mark_units) log.push_back(what);
  }
  bool allowed() {
    if (fail_after == 0) return false;
    if (fail_after > 0) --fail_after;
    return true;
  }
  static std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%x", v);
    return b;
  }
};

using Log = std::vector<std::string>;

struct ReadCase {
  const char* name;
  unsigned size;
  std::deque<uint8_t> statuses;
  bool expect_value;
  Log expect_log;
};

// Each case pins the whole access sequence. In every case the status is read first. For reads, the
// address goes to offset 4, then a command byte of 0x80 plus the size goes to offset 8, and the
// data is read from offset 0 once the status is not busy. A status that ends the unit as link down
// stops it with no more accesses.
TEST(CnbusDirectUnits, ReadSequences) {
  const ReadCase cases[] = {
      {"byte, board idle", 1, {}, true,
       {"in1 9", "out4 4 20c01001", "out1 8 81", "in1 9", "in1 0"}},
      {"dword, busy before and after the command", 4, {0xD0, 0xD0, 0x50, 0xC0, 0x40}, true,
       {"in1 9", "in1 9", "in1 9", "out4 4 20c01001", "out1 8 84", "in1 9", "in1 9", "in4 0"}},
      {"link down at the first status read", 4, {0x10}, false, {"in1 9"}},
      {"link down while busy before the command", 2, {0xC0, 0x80}, false, {"in1 9", "in1 9"}},
      {"link lost while the unit runs", 2, {0x50, 0x90}, false,
       {"in1 9", "out4 4 20c01001", "out1 8 82", "in1 9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPorts ports;
    ports.status_script = c.statuses;
    // Masks the data to the read's width: for size 1 it gives 0xD4, for size 2 0xC3D4. Size 4 is
    // taken as a whole because 1u << 32 is undefined.
    ports.data = 0xA1B2C3D4 & (c.size == 4 ? 0xFFFFFFFF : (1u << (8 * c.size)) - 1);
    DirectUnits units(ports, kBase);
    auto value = units.read(0x20C01001, c.size);
    EXPECT_EQ(value.has_value(), c.expect_value);
    if (c.expect_value) {
      EXPECT_EQ(*value, ports.data);
    }
    EXPECT_EQ(ports.log, c.expect_log);
  }
}

struct WriteCase {
  const char* name;
  bool control;
  uint32_t address;
  unsigned size;
  std::deque<uint8_t> statuses;
  bool expect_done;
  Log expect_log;
};

// Writes put the data before the address and the command (the size alone, e.g. 2 for a word). They
// end with the command and never wait for the board afterwards. The control-word case goes ahead
// on statuses the other cases treat as link down, and an odd control address is refused before any
// access.
TEST(CnbusDirectUnits, WriteSequences) {
  const WriteCase cases[] = {
      {"word write does not wait for its end", false, 0x20C02002, 2, {0x50}, true,
       {"in1 9", "out2 0 3344", "out4 4 20c02002", "out1 8 2"}},
      {"dword write after a busy board", false, 0x20C02004, 4, {0xC0, 0x40}, true,
       {"in1 9", "in1 9", "out4 0 11223344", "out4 4 20c02004", "out1 8 4"}},
      {"write with the link down writes nothing", false, 0x20C02000, 1, {0x00}, false, {"in1 9"}},
      {"control word ignores the link bit", true, 0x30800000, 2, {0x80, 0x00}, true,
       {"in1 9", "in1 9", "out2 0 3344", "out4 4 30800000", "out1 8 2"}},
      {"control word at an odd address writes nothing", true, 0x30800001, 2, {}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPorts ports;
    ports.status_script = c.statuses;
    DirectUnits units(ports, kBase);
    const uint32_t value = c.size == 4 ? 0x11223344 : c.size == 2 ? 0x3344 : 0x44;
    bool done = c.control ? units.write_control_word(c.address, uint16_t(value))
                          : units.write(c.address, c.size, value);
    EXPECT_EQ(done, c.expect_done);
    EXPECT_EQ(ports.log, c.expect_log);
  }
}

// Each unit is marked to the port layer (which keeps it whole where it is shared with other
// programs): begun before its first access, its last access announced, and ended on every way
// out, early ones included. Single register accesses are no unit.
TEST(CnbusDirectUnits, EveryUnitIsMarkedFromItsFirstAccessToItsEnd) {
  enum Op { kRead, kWrite, kControl, kRegister };
  struct Case {
    const char* name;
    Op op;
    uint32_t address;
    std::deque<uint8_t> statuses;
    int fail_after;
    Log expect;
  };
  // "last" comes before a read's data read but before a write's command write. "end" follows even
  // when an access fails or the link is down. An odd control address and a single register read
  // log no marks at all.
  const Case cases[] = {
      {"read", kRead, 0x20C00000, {0xD0, 0x50, 0x50}, -1,
       {"begin", "in1 9", "in1 9", "out4 4 20c00000", "out1 8 81", "in1 9", "last", "in1 0", "end"}},
      {"read with the link down", kRead, 0x20C00000, {0x00}, -1, {"begin", "in1 9", "end"}},
      {"read whose address write fails", kRead, 0x20C00000, {}, 1, {"begin", "in1 9", "end"}},
      {"write", kWrite, 0x20C00010, {}, -1,
       {"begin", "in1 9", "out1 0 44", "out4 4 20c00010", "last", "out1 8 1", "end"}},
      {"write whose command write fails", kWrite, 0x20C00010, {}, 3,
       {"begin", "in1 9", "out1 0 44", "out4 4 20c00010", "last", "end"}},
      {"control word", kControl, 0x30800000, {}, -1,
       {"begin", "in1 9", "out2 0 44", "out4 4 30800000", "last", "out1 8 2", "end"}},
      {"control word at an odd address", kControl, 0x30800001, {}, -1, {}},
      {"register read", kRegister, 9, {}, -1, {"in1 9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPorts ports;
    ports.mark_units = true;
    ports.status_script = c.statuses;
    ports.fail_after = c.fail_after;
    DirectUnits units(ports, kBase);
    switch (c.op) {
      case kRead: units.read(c.address, 1); break;
      case kWrite: units.write(c.address, 1, 0x44); break;
      case kControl: units.write_control_word(c.address, 0x44); break;
      case kRegister: units.read_register(c.address); break;
    }
    EXPECT_EQ(ports.log, c.expect);
  }
}

// Passing `bound` to the constructor limits the busy wait. A board that is busy for ever makes
// each of the three units fail, and the read alone is timed to last at least the bound.
TEST(CnbusDirectUnits, StuckBusyBoardIsGivenUpAfterTheBound) {
  ScriptedPorts ports;
  ports.idle_status = 0xC0;  // link up, busy for ever
  const auto bound = std::chrono::milliseconds(20);
  DirectUnits units(ports, kBase, bound);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(units.read(0x20C00000, 4).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, bound);
  EXPECT_FALSE(units.write(0x20C00000, 4, 1));
  EXPECT_FALSE(units.write_control_word(0x30800000, 0x10));
  // Only status reads: the address and command registers were never touched.
  ASSERT_GT(ports.log.size(), 3u);
  for (const auto& line : ports.log) EXPECT_EQ(line, "in1 9");
}

TEST(CnbusDirectUnits, FailedPortAccessGivesTheUnitUp) {
  // Allowing 0 to 4 accesses fails the read at each of its five accesses in turn. A log of exactly
  // `allowed` lines shows that nothing is retried or attempted after the first failure.
  for (int allowed = 0; allowed < 5; ++allowed) {
    SCOPED_TRACE(allowed);
    ScriptedPorts ports;
    ports.fail_after = allowed;
    DirectUnits units(ports, kBase);
    EXPECT_FALSE(units.read(0x20C00000, 4).has_value());
    EXPECT_EQ(ports.log.size(), size_t(allowed));
  }
}

TEST(CnbusDirectUnits, RegisterAccessStaysInsideTheBlock) {
  ScriptedPorts ports;
  ports.idle_status = 0x5A;
  DirectUnits units(ports, kBase);
  // Register offsets 0 to 15 reach the ports directly. Offset 16 is refused without any access, so
  // the log holds only the two valid ones.
  EXPECT_EQ(units.read_register(9), std::optional<uint8_t>(0x5A));
  EXPECT_TRUE(units.write_register(10, 0x0A));
  EXPECT_FALSE(units.read_register(16).has_value());
  EXPECT_FALSE(units.write_register(16, 1));
  EXPECT_EQ(ports.log, (Log{"in1 9", "out1 a a"}));
}

}  // namespace
}  // namespace cnbus
