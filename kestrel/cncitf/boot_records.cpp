/*
 * Turns the raw board entries and F-ROM directory entries from the boot software into records, and
 * formats the console lines for them. Fields are read at the contract's offsets, mostly
 * little-endian. Text fields end at their first NUL byte.
 */
#include "kestrel/cncitf/boot_records.h"

#include <cstdio>
#include <cstring>

#include "platform/byte_order.h"

namespace kestrel {
namespace {

// With no NUL in the field, find gives npos and substr keeps all `size` bytes.
std::string text(std::span<const uint8_t> b, size_t at, size_t size) {
  std::string s(reinterpret_cast<const char*>(b.data() + at), size);
  return s.substr(0, s.find('\0'));
}

std::string size_text(const char* what, uint32_t bytes) {
  char out[48];
  const uint32_t kb = bytes / 1024;
  // Sizes use whole KB, so 1023 bytes shows as 0 KB; from 1024 KB it switches to MB, e.g. 1536 KB
  // gives 1536 / 1024.0, shown as "1.5 MB".
  if (kb < 1024)
    std::snprintf(out, sizeof out, "%s %u KB", what, kb);
  else
    std::snprintf(out, sizeof out, "%s %.1f MB", what, kb / 1024.0);
  return out;
}

}  // namespace

BoardRecord parse_board_entry(std::span<const uint8_t> e) {
  BoardRecord b;
  using namespace contract;
  b.number = moxel::get_le16(e, kBoardNumber);
  b.from_size = moxel::get_le32(e, kBoardFromSize);
  b.sram_size = moxel::get_le32(e, kBoardSramSize);
  b.name = text(e, kBoardName, kBoardNameSize);
  b.extension = text(e, kBoardExtension, kBoardExtensionSize);
  b.sram_code = moxel::get_le16(e, kBoardSramCode);
  return b;
}

ModuleRecord parse_directory_entry(std::span<const uint8_t> e) {
  ModuleRecord m;
  using namespace contract;
  m.name = text(e, kDirName, kDirNameSize);
  m.interleaved = e[kDirInterleaved] == '1';
  m.block_count = uint16_t(e[kDirBlockCount] << 8 | e[kDirBlockCount + 1]);  // high byte first
  m.first_block = moxel::get_le16(e, kDirFirstBlock);
  // A clear low bit means protected; the plain-copy flag is the opposite, set when the bit is 1.
  m.protected_module = (e[kDirProtect] & 1) == 0;
  m.plain_copy = (e[kDirPlainCopy] & 1) != 0;
  return m;
}

std::string board_line(const BoardRecord& board) {
  char head[32];
  // The name is padded or cut to exactly 8 columns, so the size columns line up.
  std::snprintf(head, sizeof head, "%2d %-8.8s  ", board.number, board.name.c_str());
  return head + size_text("F-ROM", board.from_size) + "  " + size_text("SRAM", board.sram_size);
}

std::string module_line(const ModuleRecord& module) {
  char line[32];
  std::snprintf(line, sizeof line, "%.8s\t(%d)", module.name.c_str(), module.block_count);
  return line;
}

}  // namespace kestrel
