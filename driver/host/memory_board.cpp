/*
 * Emulates a board's 16-byte register window over a sparse byte map: port reads and writes of
 * width 1, 2 or 4 become offsets from base_ and are stored little-endian in registers_. Writing
 * one byte to the command register moves 1, 2 or 4 bytes between registers_[0..] and memory_ at
 * the 32-bit address held in registers 4 to 7. mutex_ guards both. Offsets outside the window read
 * as all ones and drop writes.
 */
#include "driver/host/memory_board.h"

#include "driver/core/status.h"
#include "platform/byte_order.h"

namespace lorand::host {

uint32_t MemoryBoard::read_block(uint32_t offset, unsigned width) {
  // All ones of the asked width: width 1 gives 0xFF, width 2 gives 0xFFFF, width 4 shifts by 0 and
  // gives 0xFFFFFFFF.
  if (offset >= 16) return 0xFFFFFFFFu >> (32 - 8 * width);
  std::lock_guard guard(mutex_);
  // A one-byte status read always shows link and ready, plus the low nibble last stored there.
  if (offset == kRegStatus && width == 1) return kStatusLink | kStatusReady | (registers_[kRegStatus] & 0x0F);
  uint32_t value = 0;
  // Little-endian, and cut at the window's end: a 4-byte read at offset 14 takes only bytes 14 and
  // 15.
  for (unsigned i = 0; i < width && offset + i < 16; ++i) value |= uint32_t(registers_[offset + i]) << (8 * i);
  if (offset == kRegScratch && width == 1) value &= 0x0F;
  return value;
}

void MemoryBoard::write_block(uint32_t offset, unsigned width, uint32_t value) {
  if (offset >= 16) return;
  {
    std::lock_guard guard(mutex_);
    for (unsigned i = 0; i < width && offset + i < 16; ++i) registers_[offset + i] = uint8_t(value >> (8 * i));
  }
  // The guard is already released, so command() can take the lock itself.
  if (offset == kRegCommand && width == 1) command(uint8_t(value));
}

void MemoryBoard::command(uint8_t value) {
  std::lock_guard guard(mutex_);
  const unsigned size = value & 7;
  // Bit 7 set copies memory into the registers, clear copies the registers into memory. For
  // example, 0x84 reads 4 bytes and 0x02 writes 2, while 0x83 does nothing.
  if (size != 1 && size != 2 && size != 4) return;
  const uint32_t address = moxel::get_le32(registers_ + 4);
  for (unsigned i = 0; i < size; ++i) {
    if (value & 0x80) {
      auto it = memory_.find(address + i);
      registers_[i] = it == memory_.end() ? 0xFF : it->second;  // unwritten memory reads as ones
    } else {
      memory_[address + i] = registers_[i];
    }
  }
}

// port - base_ is unsigned, so a port below base_ wraps to a large offset and is treated like any
// other out-of-window access.
uint8_t MemoryBoard::in8(uint32_t port) { return uint8_t(read_block(port - base_, 1)); }
uint16_t MemoryBoard::in16(uint32_t port) { return uint16_t(read_block(port - base_, 2)); }
uint32_t MemoryBoard::in32(uint32_t port) { return read_block(port - base_, 4); }
void MemoryBoard::out8(uint32_t port, uint8_t value) { write_block(port - base_, 1, value); }
void MemoryBoard::out16(uint32_t port, uint16_t value) { write_block(port - base_, 2, value); }
void MemoryBoard::out32(uint32_t port, uint32_t value) { write_block(port - base_, 4, value); }

}  // namespace lorand::host
