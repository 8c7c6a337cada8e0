/*
 * Builds and checks the messages of the device socket. encode_item writes the 28-byte
 * little-endian item header and then the input, and encode_hello builds on it. decode_request
 * accepts either one lone item without a condition or a batch header followed by items, each
 * checked by decode_item, while it adds up the answer size so the reply fits one message. Decoded
 * inputs are spans into the message, so the message must outlive the Request.
 */
#include "driver/device/wire.h"

#include <cstring>

namespace lorand::wire {

// Grows the message first and then writes at the old end, with the position stored as its low and
// then high 32-bit half.
void encode_item(std::vector<uint8_t>& message, const Item& item) {
  const size_t at = message.size();
  message.resize(at + kItemHeader + item.input.size());
  uint8_t* p = message.data() + at;
  moxel::put_le32(p, item.kind);
  moxel::put_le32(p + 4, item.code);
  moxel::put_le32(p + 8, uint32_t(item.position));
  moxel::put_le32(p + 12, uint32_t(item.position >> 32));
  moxel::put_le32(p + 16, uint32_t(item.input.size()));
  moxel::put_le32(p + 20, item.output_length);
  moxel::put_le32(p + 24, item.condition);
  if (!item.input.empty()) std::memcpy(p + kItemHeader, item.input.data(), item.input.size());
}

std::vector<uint8_t> encode_hello(uint32_t version, uint32_t wait_ms) {
  std::vector<uint8_t> message;
  Item item;
  item.kind = kKindHello;
  item.code = version;
  item.position = wait_ms;
  encode_item(message, item);
  return message;
}

// A hello is exactly one header with no input; a wait too large for 32 bits reads as 0, the same
// as not said.
bool decode_hello(std::span<const uint8_t> message, uint32_t* version, uint32_t* wait_ms) {
  if (message.size() != kItemHeader || moxel::get_le32(message.data()) != kKindHello) return false;
  *version = moxel::get_le32(message.data() + 4);
  if (wait_ms) {
    const uint64_t wait = get64(message.data() + 8);
    *wait_ms = wait > UINT32_MAX ? 0 : uint32_t(wait);
  }
  return true;
}

void encode_batch_header(std::vector<uint8_t>& message, uint32_t count, bool continued) {
  put32(message, continued ? kKindBatchContinued : kKindBatch);
  put32(message, count);
}

namespace {

// Decodes the item at `*offset`; false when it does not fit or does not make sense.
bool decode_item(std::span<const uint8_t> message, size_t* offset, Item& item) {
  // Subtracting before comparing keeps the check from overflowing, since the offset never passes
  // the end of the message.
  if (message.size() - *offset < kItemHeader) return false;
  const uint8_t* p = message.data() + *offset;
  item.kind = moxel::get_le32(p);
  item.code = moxel::get_le32(p + 4);
  item.position = get64(p + 8);
  const uint32_t input_length = moxel::get_le32(p + 16);
  item.output_length = moxel::get_le32(p + 20);
  item.condition = moxel::get_le32(p + 24);
  // The input must fit in what remains after the header, or subspan would reach past the message.
  if (input_length > message.size() - *offset - kItemHeader) return false;
  item.input = message.subspan(*offset + kItemHeader, input_length);
  *offset += kItemHeader + input_length;
  if (item.output_length > kMaxOutput) return false;
  switch (item.kind) {
    case kKindControl:
      break;
    case kKindRead:
      if (input_length != 0) return false;
      break;
    case kKindWrite:
      if (item.output_length != 0) return false;
      break;
    case kKindReadRun:
    case kKindWriteRun: {
      // A run needs its data side to be a nonzero multiple of the unit and its other side empty;
      // for example code 4 with output length 12 gives three units.
      const uint32_t length = item.kind == kKindReadRun ? item.output_length : input_length;
      const uint32_t other = item.kind == kKindReadRun ? input_length : item.output_length;
      if ((item.code != 1 && item.code != 2 && item.code != 4) || other != 0 || length == 0 ||
          length % item.code != 0)
        return false;
      break;
    }
    default:
      return false;
  }
  if (item.condition != 0) {
    // 0x100 | mask is allowed only on a read; 0x200 | 3 << 16 gives distance 3 and is allowed on
    // any transfer.
    const bool on_first_byte = item.kind == kKindRead && (item.condition & ~0xFFu) == kConditional;
    const bool on_zero = is_transfer(item.kind) && zero_distance(item.condition) != 0;
    if (!on_first_byte && !on_zero) return false;
  }
  return true;
}

}  // namespace

bool decode_request(std::span<const uint8_t> message, Request& request) {
  request.items.clear();
  request.batch = false;
  request.continued = false;
  if (message.size() > kMaxMessage || message.size() < 4) return false;
  const uint32_t kind = moxel::get_le32(message.data());
  if (kind != kKindBatch && kind != kKindBatchContinued) {
    Item item;
    size_t offset = 0;
    if (!decode_item(message, &offset, item) || offset != message.size()) return false;
    // A lone item has no item before it, so any condition is refused.
    if (item.condition != 0) return false;
    request.items.push_back(item);
    return true;
  }
  if (message.size() < kBatchHeader) return false;
  const uint32_t count = moxel::get_le32(message.data() + 4);
  // Each item takes at least 28 bytes, so an impossible count is refused before reserve.
  if (count == 0 || count > (message.size() - kBatchHeader) / kItemHeader) return false;
  request.batch = true;
  request.continued = kind == kKindBatchContinued;
  request.items.reserve(count);
  size_t offset = kBatchHeader;
  size_t answer = kBatchAnswerHeader;
  for (uint32_t i = 0; i < count; ++i) {
    // Decoded in place: no copy of the item afterwards.
    Item& item = request.items.emplace_back();
    if (!decode_item(message, &offset, item)) return false;
    // Only a continued batch reaches before its own first item (judged by the daemon).
    if (!request.continued) {
      if (i == 0 && item.condition != 0) return false;
      // Index i has i items before it; the item at index 2 may name distance 1 or 2.
      if (zero_distance(item.condition) > i) return false;
    } else if (i == 0 && (item.condition & kConditional)) {
      return false;
    }
    answer += answer_size(item);
    if (answer > kMaxMessage) return false;
  }
  // Bytes left over after the last item make the message malformed.
  return offset == message.size();
}

}  // namespace lorand::wire
