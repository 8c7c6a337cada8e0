// A program on the direct path (vorkey95 on a simulated board) runs the register protocol through
// lorandd's register requests while another program (kestrel32's monitor, a backup) has lorandd
// carry out units on the same node. Each unit of the direct-path program runs whole: lorandd keeps
// the node's lock from the unit's first register request to its last, so no unit of the other
// program falls between them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cnbusclient/direct_units.h"
#include "cnbusclient/port_access.h"
#include "cnbusclient/shared_device.h"
#include "cnbusclient/tests/daemon_fixture.h"
#include "driver/device/device.h"

namespace cnbus {
namespace {

using testing::Daemon;
using testing::make_config;
using testing::SimNode;

constexpr uint32_t kBase = 0x300;
constexpr uint32_t kShared = 0x20C00000;
constexpr uint32_t kDirectRead = kShared + 0x100;    // the direct client's known bytes
constexpr uint32_t kDirectWrite = kShared + 0x200;   // where it writes and reads back
constexpr uint32_t kOtherRead = kShared + 0x10000;   // the driver-path client's known bytes
constexpr uint32_t kOtherWrite = kShared + 0x20000;  // where it writes

// Bytes of the two clients never meet: the direct client's are 0x01..0x3F, the other's 0x80..0xFF.
uint8_t direct_byte(size_t i) { return uint8_t(0x01 + i % 0x3F); }
uint8_t other_byte(size_t i) { return uint8_t(0x80 + i % 0x80); }

std::string hex(const std::vector<uint8_t>& bytes) {
  std::string s;
  char b[4];
  for (uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%02x", v);
    s += b;
  }
  return s;
}

// The direct client reads its known bytes and writes then reads back its own, unit by unit; the
// driver-path client reads its known block and writes its bytes elsewhere, in runs, on a
// connection of its own. Without the hold, one to several in a hundred direct units had one of the
// other client's units inside it: the direct client then read a 0x80+ byte, or wrote one at its
// own address (lorandd's read unit leaves its data byte in the data register between the direct
// client's data write and its command write).
TEST(CnbusDirectUnitHold, NoUnitOfAnotherClientFallsInsideADirectUnit) {
  Daemon daemon(make_config({{0, kBase, 2, "MAIN"}}, "", "UnitTime0=0"));
  ASSERT_TRUE(daemon.started()) << daemon.log();

  std::vector<uint8_t> direct_known(64), other_known(1024), other_bytes(1024);
  for (size_t i = 0; i < direct_known.size(); ++i) direct_known[i] = direct_byte(i);
  for (size_t i = 0; i < other_known.size(); ++i) other_known[i] = other_byte(i);
  for (size_t i = 0; i < other_bytes.size(); ++i) other_bytes[i] = other_byte(i + 7);
  daemon.poke(0, kDirectRead, hex(direct_known));
  daemon.poke(0, kOtherRead, hex(other_known));

  std::atomic<bool> stop{false};
  std::atomic<long> other_units{0}, other_failures{0}, other_bad_reads{0};
  std::thread other([&] {
    lorand::Device device;
    if (!device.open(lorand::default_device_path())) {
      ++other_failures;
      return;
    }
    std::vector<uint8_t> back(other_known.size());
    while (!stop) {
      const auto r = device.read_run(lorand::file_position(0, kOtherRead), 1, back);
      const auto w = device.write_run(lorand::file_position(0, kOtherWrite), 1, other_bytes);
      if (r.status != lorand::STATUS_SUCCESS || w.status != lorand::STATUS_SUCCESS) ++other_failures;
      if (back != other_known) ++other_bad_reads;
      other_units += long(r.information + w.information);
    }
  });

  SharedDevice shared;
  ASSERT_TRUE(shared.open(lorand::default_device_path()));
  DevicePorts ports(shared, 0, kBase);
  DirectUnits units(ports, kBase);
  long direct_units = 0, failed_units = 0, foreign_reads = 0, foreign_writes = 0;
  std::string first_foreign;
  auto foreign = [&](const char* what, uint32_t address, uint32_t got, uint32_t expected) {
    if (first_foreign.empty()) {
      char b[128];
      std::snprintf(b, sizeof b, "%s at %08x: %02x, expected %02x", what, address, got, expected);
      first_foreign = b;
    }
  };
  // Until the other client has done many units meanwhile (the positive control that the two ran
  // side by side), with a bound for a machine that never lets it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  for (size_t i = 0; (direct_units - failed_units < 6000 || other_units < 20000) &&
                     std::chrono::steady_clock::now() < until;
       ++i) {
    const uint32_t k = uint32_t(i % direct_known.size());
    const auto read = units.read(kDirectRead + k, 1);
    ++direct_units;
    if (!read) {
      ++failed_units;
    } else if (*read != direct_known[k]) {
      ++foreign_reads;
      foreign("read", kDirectRead + k, *read, direct_known[k]);
    }
    const uint8_t mine = direct_byte(i * 5 + 3);
    const uint32_t at = kDirectWrite + uint32_t(i % 16);
    const bool wrote = units.write(at, 1, mine);
    const auto back = units.read(at, 1);
    direct_units += 2;
    if (!wrote || !back) {
      ++failed_units;
    } else if (*back != mine) {
      // Only this client writes there: another byte is one it never wrote.
      ++foreign_writes;
      foreign("written", at, *back, mine);
    }
  }
  stop = true;
  other.join();
  // A unit fails only where lorandd ended its hold because this process got no core for the whole
  // bound (a busy machine): it is then given up, never finished around another client's unit.
  EXPECT_GE(direct_units - failed_units, 6000) << failed_units << " of " << direct_units << " failed";
  EXPECT_GE(other_units, 20000) << "the driver-path client did too little beside the direct one";
  EXPECT_EQ(other_failures, 0);
  EXPECT_EQ(other_bad_reads, 0) << "the direct client's register requests spoiled a driver-path read";
  EXPECT_EQ(foreign_reads, 0) << "of " << direct_units << " direct units beside " << other_units
                              << " driver-path units; first: " << first_foreign;
  EXPECT_EQ(foreign_writes, 0) << "of " << direct_units << " direct units beside " << other_units
                               << " driver-path units; first: " << first_foreign;
}

}  // namespace
}  // namespace cnbus
