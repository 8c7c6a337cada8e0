#pragma once
// The 128-byte header of a system-data module, as the boot software keeps it for every module in
// its F-ROM directory and hands it out with function 0x108. A module saved by the boot console is
// this header followed by the module's data; a load file is the same: the boot software checks
// the first 1024 bytes it is shown (function 0x106) by the header in their first 128 bytes, and
// the data begins at offset 128. So a saved module loads back as it was.
//
//   offset  size  field
//   0       8     "MOXELROM"
//   8       16    module name, ASCII, NUL-padded (the directory shows its first 8 characters)
//   24      4     data size in bytes, little-endian: the data that follows the header
//   28      4     CRC-32 of the data (its `size` bytes; interleaved: as in the file, bytes
//                 alternating), little-endian; 0: not recorded
//   32      16    version text, free, NUL-padded
//   58      2     "01" interleaved (stored over pairs of blocks, bytes alternating), "00" not
//   60      1     flags: bit 0 protected, bit 1 plain copy (saved block by block)
//   124     4     CRC-32 (the zlib/IEEE polynomial) of bytes 0 to 123, little-endian
//
// A header is valid when the magic, the name (not empty), a size above 0, the interleave text and
// the CRC are right. The module occupies size / 128 KB blocks rounded up (an interleaved one an
// even number: size / 256 KB rounded up, times 2).
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "cnccontract/mailbox.h"
#include "platform/byte_order.h"

namespace contract {

constexpr char kModuleMagic[] = "MOXELROM";
constexpr uint32_t kMhMagic = 0, kMhMagicSize = 8, kMhName = 8, kMhNameSize = 16, kMhSize = 24, kMhDataCrc = 28,
                   kMhVersion = 32, kMhVersionSize = 16, kMhInterleave = 58, kMhFlags = 60, kMhCrc = 124;
constexpr uint8_t kModuleProtected = 0x01;
constexpr uint8_t kModulePlainCopy = 0x02;

struct ModuleInfo {
  std::string name;  // at most 16 characters
  uint32_t size = 0;
  bool interleaved = false;
  uint8_t flags = 0;
  std::string version;
  uint32_t data_crc = 0;  // 0: not recorded
};

using ModuleHeader = std::array<uint8_t, kModuleHeaderSize>;

// CRC-32 (zlib) of `data`.
inline uint32_t crc32_of(std::span<const uint8_t> data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes at most a uInt at a time.
  for (size_t at = 0; at < data.size();) {
    const size_t n = std::min<size_t>(data.size() - at, 1u << 30);
    crc = crc32(crc, data.data() + at, uInt(n));
    at += n;
  }
  return uint32_t(crc);
}

namespace detail {
inline std::string text_at(std::span<const uint8_t> b, size_t at, size_t size) {
  std::string s(reinterpret_cast<const char*>(b.data() + at), size);
  return s.substr(0, s.find('\0'));
}
}  // namespace detail

// Sets the magic and the interleave text of a header whose other fields are still zero (what the
// PC writes in front of a module whose header the CNC does not give).
inline void frame_module_header(std::span<uint8_t> h, bool interleaved) {
  std::memcpy(h.data() + kMhMagic, kModuleMagic, kMhMagicSize);
  h[kMhInterleave] = '0';
  h[kMhInterleave + 1] = interleaved ? '1' : '0';
}

inline ModuleHeader make_module_header(const ModuleInfo& info) {
  ModuleHeader h{};
  frame_module_header(h, info.interleaved);
  std::memcpy(h.data() + kMhName, info.name.data(), std::min<size_t>(info.name.size(), kMhNameSize));
  moxel::put_le32(h, kMhSize, info.size);
  moxel::put_le32(h, kMhDataCrc, info.data_crc);
  std::memcpy(h.data() + kMhVersion, info.version.data(), std::min<size_t>(info.version.size(), kMhVersionSize));
  h[kMhFlags] = info.flags;
  moxel::put_le32(h, kMhCrc, crc32_of(std::span(h).first(kMhCrc)));
  return h;
}

// False when the header is not valid (see above).
inline bool parse_module_header(std::span<const uint8_t> header, ModuleInfo* info) {
  if (header.size() < kModuleHeaderSize) return false;
  if (std::memcmp(header.data() + kMhMagic, kModuleMagic, kMhMagicSize) != 0) return false;
  if (moxel::get_le32(header, kMhCrc) != crc32_of(header.first(kMhCrc))) return false;
  const uint8_t a = header[kMhInterleave], b = header[kMhInterleave + 1];
  if (a != '0' || (b != '0' && b != '1')) return false;
  ModuleInfo m;
  m.name = detail::text_at(header, kMhName, kMhNameSize);
  m.size = moxel::get_le32(header, kMhSize);
  m.data_crc = moxel::get_le32(header, kMhDataCrc);
  m.version = detail::text_at(header, kMhVersion, kMhVersionSize);
  m.interleaved = b == '1';
  m.flags = header[kMhFlags];
  if (m.name.empty() || m.name[0] == ' ' || m.size == 0) return false;
  if (info) *info = m;
  return true;
}

inline uint32_t module_blocks(const ModuleInfo& info) {
  const uint64_t size = info.size;
  if (info.interleaved) return uint32_t((size + 2 * kFromBlockSize - 1) / (2 * kFromBlockSize) * 2);
  return uint32_t((size + kFromBlockSize - 1) / kFromBlockSize);
}

}  // namespace contract
