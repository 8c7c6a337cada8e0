/*
 * Builds, checks and sizes the fixed 128-byte module header. make_module_header writes a
 * ModuleInfo at fixed offsets, little-endian, and seals bytes 0 to 123 with a CRC-32 at offset
 * 124. parse_module_header accepts a header only when the magic, that CRC, the interleave text,
 * the name and the size all pass. module_blocks turns the size into a count of F-ROM blocks.
 */
#include "cncsim/cnc/module_header.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace cncsim::cnc {
namespace {

constexpr char kMagic[] = "MOXELROM";

uint32_t get32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

void put32(std::span<uint8_t> b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// The field is cut at its first NUL, so a name filling all 16 bytes comes back whole and a leading
// NUL gives an empty string.
std::string text_at(std::span<const uint8_t> b, size_t at, size_t size) {
  std::string s(reinterpret_cast<const char*>(b.data() + at), size);
  return s.substr(0, s.find('\0'));
}

}  // namespace

uint32_t crc32_of(std::span<const uint8_t> data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes at most a uInt at a time.
  for (size_t at = 0; at < data.size();) {
    // Chunks of at most 1 GiB keep every length within zlib's uInt.
    const size_t n = std::min<size_t>(data.size() - at, 1u << 30);
    crc = crc32(crc, data.data() + at, uInt(n));
    at += n;
  }
  return uint32_t(crc);
}

ModuleHeader make_module_header(const ModuleInfo& info) {
  ModuleHeader h{};
  std::memcpy(h.data(), kMagic, 8);
  // Longer names are cut to 16 bytes; the unused bytes stay zero from h{}.
  std::memcpy(h.data() + 8, info.name.data(), std::min<size_t>(info.name.size(), 16));
  put32(h, 24, info.size);
  put32(h, 28, info.data_crc);
  std::memcpy(h.data() + 32, info.version.data(), std::min<size_t>(info.version.size(), 16));
  h[58] = '0';
  h[59] = info.interleaved ? '1' : '0';
  h[60] = info.flags;
  // The CRC is computed last, after every field is in place, so any later change to bytes 0 to 123
  // makes parse_module_header reject the header.
  put32(h, 124, crc32_of(std::span(h).first(124)));
  return h;
}

bool parse_module_header(std::span<const uint8_t> header, ModuleInfo* info) {
  if (header.size() < kModuleHeaderSize) return false;
  if (std::memcmp(header.data(), kMagic, 8) != 0) return false;
  if (get32(header, 124) != crc32_of(header.first(124))) return false;
  if (header[58] != '0' || (header[59] != '0' && header[59] != '1')) return false;
  ModuleInfo m;
  m.name = text_at(header, 8, 16);
  m.size = get32(header, 24);
  m.data_crc = get32(header, 28);
  m.version = text_at(header, 32, 16);
  m.interleaved = header[59] == '1';
  m.flags = header[60];
  // The checks run in this order: a bad CRC rejects the header before any field is trusted.
  if (m.name.empty() || m.name[0] == ' ' || m.size == 0) return false;
  if (info) *info = m;
  return true;
}

uint32_t module_blocks(const ModuleInfo& info) {
  const uint64_t size = info.size;
  // An interleaved module is rounded up to whole pairs of blocks. Example, size 300000:
  // interleaved, (300000 + 262143) / 262144 = 2, times 2 = 4 blocks; plain, (300000 + 131071) /
  // 131072 = 3 blocks.
  if (info.interleaved) return uint32_t((size + 2 * kFromBlockSize - 1) / (2 * kFromBlockSize) * 2);
  return uint32_t((size + kFromBlockSize - 1) / kFromBlockSize);
}

}  // namespace cncsim::cnc
