#pragma once
// The SRAM of a simulated node's board for the kestrel-cli tests: filled with a pattern before a
// backup, read back after a restore, block by block through the test's own client.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cnbusclient/cnbus_client.h"
#include "kestrel/cncitf/boot_func.h"

namespace kestrel::cli::test {

// `size` bytes that differ from seed to seed.
inline std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> data(size);
  uint32_t x = seed * 2654435761u + 7;
  for (uint8_t& b : data) b = uint8_t((x = x * 1103515245u + 12345u) >> 16);
  return data;
}

// Runs `each(boot, offset, block)` for every SRAM block of the first `size` bytes of the node.
template <class Each>
void sram_blocks(int node, uint32_t size, Each each) {
  cnbus::CCnbusClient client;
  EXPECT_EQ(client.SelectNode(node), 1);
  CCncItf itf(client);
  CBootFunc boot(itf);
  for (uint32_t at = 0; at < size; at += kSramBlockSize) each(boot, at, int(at / kSramBlockSize));
}

// Fills the board with SRAM access code `code` with pattern(size, seed); the bytes written.
inline std::vector<uint8_t> fill_sram(int node, uint32_t size, uint32_t seed, int code = 0) {
  const auto data = pattern(size, seed);
  sram_blocks(node, size, [&](CBootFunc& boot, uint32_t at, int block) { boot.WriteSramBlock(code, data.data() + at, block); });
  return data;
}

inline std::vector<uint8_t> sram(int node, uint32_t size, int code = 0) {
  std::vector<uint8_t> data(size);
  sram_blocks(node, size, [&](CBootFunc& boot, uint32_t at, int block) { boot.ReadSramBlock(code, data.data() + at, block); });
  return data;
}

}  // namespace kestrel::cli::test
