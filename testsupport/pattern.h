#pragma once
// Test data that differs from block to block and from seed to seed, so that a block written to the
// wrong place, left out or taken from another run does not compare equal.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace moxel::test {

inline std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> data(size);
  uint32_t x = seed * 2654435761u + 1;
  for (uint8_t& b : data) {
    x = x * 1103515245u + 12345u;
    b = uint8_t(x >> 16);
  }
  return data;
}

}  // namespace moxel::test
