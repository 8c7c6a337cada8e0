// Little-endian values in byte buffers: the bytes each value becomes, values whose top bits are set
// (no sign spreads into the result), values at odd offsets, and a put read back by a get.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "platform/byte_order.h"

namespace {

TEST(ByteOrder, ValuesAndTheirBytes) {
  struct Case16 {
    uint16_t value;
    std::array<uint8_t, 2> bytes;
  };
  for (const Case16& c : {Case16{0x0000, {0x00, 0x00}}, Case16{0x1234, {0x34, 0x12}},
                          Case16{0x00FF, {0xFF, 0x00}}, Case16{0xFF00, {0x00, 0xFF}},
                          Case16{0x8001, {0x01, 0x80}}, Case16{0xFFFF, {0xFF, 0xFF}}}) {
    EXPECT_EQ(moxel::get_le16(c.bytes.data()), c.value) << std::hex << c.value;
    std::array<uint8_t, 2> out{};
    moxel::put_le16(out.data(), c.value);
    EXPECT_EQ(out, c.bytes) << std::hex << c.value;
  }
  struct Case32 {
    uint32_t value;
    std::array<uint8_t, 4> bytes;
  };
  for (const Case32& c : {Case32{0x00000000, {0x00, 0x00, 0x00, 0x00}}, Case32{0x12345678, {0x78, 0x56, 0x34, 0x12}},
                          Case32{0x80000000, {0x00, 0x00, 0x00, 0x80}}, Case32{0x000000FF, {0xFF, 0x00, 0x00, 0x00}},
                          Case32{0xFF00FF00, {0x00, 0xFF, 0x00, 0xFF}}, Case32{0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}}}) {
    EXPECT_EQ(moxel::get_le32(c.bytes.data()), c.value) << std::hex << c.value;
    std::array<uint8_t, 4> out{};
    moxel::put_le32(out.data(), c.value);
    EXPECT_EQ(out, c.bytes) << std::hex << c.value;
  }
}

// At an offset of a span: only the value's own bytes change, at any alignment.
TEST(ByteOrder, AtAnOffsetOfASpanOnlyTheValuesBytesChange) {
  for (size_t at = 0; at < 4; ++at) {
    std::vector<uint8_t> b(10, 0xAA);
    moxel::put_le32(b, at, 0xC0FFEE01);
    moxel::put_le16(b, at + 4, 0xBEEF);
    std::vector<uint8_t> want(10, 0xAA);
    const uint8_t value_bytes[] = {0x01, 0xEE, 0xFF, 0xC0, 0xEF, 0xBE};
    std::copy(std::begin(value_bytes), std::end(value_bytes), want.begin() + long(at));
    EXPECT_EQ(b, want) << "at " << at;
    EXPECT_EQ(moxel::get_le32(b, at), 0xC0FFEE01u) << "at " << at;
    EXPECT_EQ(moxel::get_le16(b, at + 4), 0xBEEF) << "at " << at;
    EXPECT_EQ(moxel::get_le16(b, at + 2), 0xC0FF) << "at " << at;  // the upper half of the 32-bit value
  }
}

}  // namespace
