/*
 * Turns a mailbox card call into a MemoryCard call. Offsets into shared memory are validated,
 * NUL-terminated strings and data buffers are read, the card is called, and output buffers or find
 * records are written back. The CardResult is then packed into a CardAnswer. Any offset or string
 * that does not fit the shared memory answers kCardBadParameter before the card is touched, and
 * SpanMemory's read and write use the same bounds check.
 */
#include "cncsim/card_functions.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cnccontract/mailbox.h"

namespace cncsim {
namespace {

// Longest path or label the card functions take, with its NUL.
constexpr uint32_t kMaxString = 260;

// Compares the length with the room left after offset instead of adding the two, so nothing can
// wrap around. With size 0x1000, offset 0xFF0 and length 0x20 fail, because only 0x10 bytes
// remain.
bool inside(const SharedMemoryAccess& m, uint32_t offset, uint64_t length) {
  return offset <= m.size() && length <= m.size() - offset;
}

// Reads at most 260 bytes, or up to the end of memory if that comes first. A string with no NUL in
// that range is rejected rather than cut.
std::optional<std::string> read_string(SharedMemoryAccess& m, uint32_t offset) {
  if (offset >= m.size()) return std::nullopt;
  std::vector<uint8_t> bytes(std::min<uint32_t>(kMaxString, m.size() - offset));
  if (!m.read(offset, bytes)) return std::nullopt;
  auto end = std::find(bytes.begin(), bytes.end(), 0);
  if (end == bytes.end()) return std::nullopt;
  return std::string(bytes.begin(), end);
}

// error keeps only the low 16 bits of the detail, while O4 carries all 32.
CardAnswer answer(const CardResult& r) {
  CardAnswer a;
  a.status = r.ok() ? 0 : 1;
  a.error = uint16_t(r.error);
  a.o1 = r.o1;
  a.o2 = r.o2;
  a.o3 = r.o3;
  a.o4 = r.error;
  return a;
}

CardAnswer bad_parameter() { return answer(CardResult{kCardBadParameter}); }

}  // namespace

bool SpanMemory::read(uint32_t offset, std::span<uint8_t> out) {
  if (!inside(*this, offset, out.size())) return false;
  // memcpy is skipped for an empty span, whose data pointer may be null.
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
  return true;
}

bool SpanMemory::write(uint32_t offset, std::span<const uint8_t> data) {
  if (!inside(*this, offset, data.size())) return false;
  if (!data.empty()) std::memcpy(bytes_.data() + offset, data.data(), data.size());
  return true;
}

bool is_card_function(uint16_t f) {
  using namespace contract;
  return f == kFnCardStatus || f == kFnCardId || (f >= kFnCardPrepare1 && f <= kFnCardDelete) ||
         f == kFnCardFindFirst || f == kFnCardFindNext || (f >= kFnCardFormat && f <= kFnCardCloseVolume);
}

CardAnswer serve_card_function(MemoryCard& card, const CardCall& call, SharedMemoryAccess& memory) {
  auto with_string = [&](uint32_t offset, auto&& run) {
    std::optional<std::string> text = read_string(memory, offset);
    return text ? answer(run(*text)) : bad_parameter();
  };
  switch (call.function) {
    case contract::kFnCardStatus: return answer(card.status());
    case contract::kFnCardId: return answer(card.identifier());
    case contract::kFnCardPrepare1:
    case contract::kFnCardPrepare2: return answer(card.prepare());
    case contract::kFnCardCreate:
      return with_string(call.i3, [&](const std::string& path) { return card.create(path); });
    case contract::kFnCardOpen:
      // I1 equal to 1 opens for writing; any other value opens for reading.
      return with_string(call.i3, [&](const std::string& path) { return card.open(path, call.i1 == 1); });
    case contract::kFnCardClose: return answer(card.close(call.i1));
    case contract::kFnCardRead: {
      // I3 is the buffer offset and I4 its length. Only the bytes actually read are copied back,
      // so the rest of the PC's buffer keeps its old contents.
      if (!inside(memory, call.i3, call.i4)) return bad_parameter();
      std::vector<uint8_t> data(call.i4);
      CardResult r = card.read(call.i1, data);
      if (r.o3 > 0 && !memory.write(call.i3, std::span(data).first(r.o3))) return bad_parameter();
      return answer(r);
    }
    case contract::kFnCardWrite: {
      if (!inside(memory, call.i3, call.i4)) return bad_parameter();
      std::vector<uint8_t> data(call.i4);
      if (!memory.read(call.i3, data)) return bad_parameter();
      return answer(card.write(call.i1, data));
    }
    case contract::kFnCardDelete:
      return with_string(call.i3, [&](const std::string& path) { return card.remove(path); });
    case contract::kFnCardFindFirst:
    case contract::kFnCardFindNext: {
      // I4 locates the 43-byte record and is checked before either call, so the record's later
      // read and write stay in range. For find next the PC's record carries the search state, and
      // a record is written back only on a match.
      if (!inside(memory, call.i4, kFindEntrySize)) return bad_parameter();
      FindEntry entry{};
      CardResult r;
      if (call.function == contract::kFnCardFindFirst) {
        std::optional<std::string> pattern = read_string(memory, call.i3);
        if (!pattern) return bad_parameter();
        r = card.find_first(*pattern, entry);
      } else {
        memory.read(call.i4, entry);
        r = card.find_next(entry);
      }
      if (r.ok()) memory.write(call.i4, entry);
      return answer(r);
    }
    case contract::kFnCardFormat:
      return with_string(call.i3, [&](const std::string& label) { return card.format(call.i1, label); });
    case contract::kFnCardOpenVolume:
      return with_string(call.i3, [&](const std::string& drive) { return card.open_volume(call.i1, drive); });
    case contract::kFnCardCloseVolume: return answer(card.close_volume(call.i1));
    // Function numbers this card does not serve answer bad parameter.
    default: return bad_parameter();
  }
}

}  // namespace cncsim
