#pragma once
// Little-endian 16- and 32-bit values in byte buffers: the order of the CNC's memory, of the FLUX
// board's registers, of the memory card's entries and of the device socket's messages. Built from
// single bytes, so the result is the same whatever the PC's own order and wherever the value sits
// (no aligned access assumed).
#include <cstddef>
#include <cstdint>
#include <span>

namespace moxel {

inline uint16_t get_le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t get_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void put_le16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void put_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// The same at offset `at` of a span; the span must hold the whole value.
inline uint16_t get_le16(std::span<const uint8_t> b, size_t at) { return get_le16(b.subspan(at, 2).data()); }
inline uint32_t get_le32(std::span<const uint8_t> b, size_t at) { return get_le32(b.subspan(at, 4).data()); }
inline void put_le16(std::span<uint8_t> b, size_t at, uint16_t v) { put_le16(b.subspan(at, 2).data(), v); }
inline void put_le32(std::span<uint8_t> b, size_t at, uint32_t v) { put_le32(b.subspan(at, 4).data(), v); }

}  // namespace moxel
