#include "kestrel/cncitf/boot_func.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <optional>
#include <vector>

namespace kestrel {

namespace {

using Slices = std::array<cnbus::ShmTransfer, kFromBlockSize / kSliceSize>;

// The length of a block run's next chain, after one of `chain` links that sent `sent` and got
// `completed` through. Every link of a chain travels, whether or not the links before it found
// their blocks ended: a CNC that needs longer for a block than the link takes to move the one
// before breaks each chain after its first link, and the rest is sent for nothing. So the next
// chain is as long as the last one got (at least one link), and one link longer after a chain that
// got through: a CNC slow for a while costs a link or so per chain, and once it keeps up again the
// chains are whole again.
int NextChain(int chain, size_t sent, size_t completed) {
  return completed < sent ? std::max(1, int(completed)) : std::min(int(kChainBlocks), chain + 1);
}

// `bytes` bytes at `offset` of shared memory in double-word units: every block, header and text
// of these functions starts on a multiple of 4 of an aligned transfer buffer and is a multiple
// of 4 long, and a link transaction costs the same for 1 byte as for 4. The bytes of `data` are
// the little-endian double words in order, so they land exactly as a byte transfer places them.
cnbus::ShmTransfer Dwords(bool write, uint32_t offset, uint32_t bytes, const uint8_t* data) {
  assert(offset % 4 == 0 && bytes % 4 == 0);
  // Written data is only ever read from.
  return {write, 4, offset, int(bytes / 4), const_cast<uint8_t*>(data)};
}

// The slices of one F-ROM block at `offset` of the transfer buffer.
Slices BlockSlices(bool write, uint32_t offset, const uint8_t* data) {
  Slices slices;
  for (uint32_t k = 0; k < slices.size(); ++k)
    slices[k] = Dwords(write, offset + k * kSliceSize, kSliceSize, data + k * kSliceSize);
  return slices;
}

}  // namespace

void CBootFunc::Move(std::span<cnbus::ShmTransfer> slices) {
  itf_.Run(slices);
  itf_.Pump();
}

// A call on an interface that a fault already made unusable does nothing; what the transfer
// buffer holds then is no answer, so reading or writing data on would pass stale bytes as good.
void CBootFunc::Call(uint16_t function, uint16_t i1, uint16_t i2, uint32_t i3, int wait,
                     CCncItf::Carried carried) {
  if (const int state = itf_.Call(function, i1, i2, i3, 0, wait, carried); state != 0)
    throw CItfErr(state);
}

// Between a call without wait and its Complete the lock is held; a fault there gives it up.
template <class Transfer>
void CBootFunc::Between(Transfer transfer) {
  try {
    transfer();
  } catch (...) {
    itf_.Release();
    throw;
  }
}

void CBootFunc::ReadBlock(int block, uint8_t* buffer) {
  CCncItf::Hold hold(itf_);
  const uint32_t b = itf_.BufferBase();
  Slices slices = BlockSlices(false, b, buffer);
  Call(contract::kFnReadBlock, uint16_t(block), 0, b, 1, {.after = std::span(slices).first(1)});
  Move(std::span(slices).subspan(1));
}

void CBootFunc::ReadBlockPair(int block, uint8_t* first, uint8_t* second) {
  CCncItf::Hold hold(itf_);
  const uint32_t b = itf_.BufferBase();
  Slices one = BlockSlices(false, b, first);
  Slices two = BlockSlices(false, b + kFromBlockSize, second);
  Call(contract::kFnReadBlock, uint16_t(block), 0, b, 1, {.after = std::span(one).first(1)});
  Call(contract::kFnReadBlock, uint16_t(block + 1), 0, b + kFromBlockSize, 0);
  Between([&] { Move(std::span(one).subspan(1)); });
  itf_.Complete(std::span(two).first(1));
  Move(std::span(two).subspan(1));
}

int CBootFunc::WriteBlock(int block, const uint8_t* data) {
  CCncItf::Hold hold(itf_);
  const uint32_t b = itf_.BufferBase();
  if (itf_.Call(contract::kFnEraseBlock, uint16_t(block), 0, 0, 0, 0) != 0) return 0;
  Slices slices = BlockSlices(true, b, data);
  Between([&] { Move(slices); });
  // The write goes out in the request that finds the erase ended well; after an erase that did
  // not, on its own, as the erase's outcome is not examined.
  if (itf_.CompleteThenCall({}, {contract::kFnWriteBlock, uint16_t(block), 0, b}))
    itf_.Complete();
  else
    itf_.Call(contract::kFnWriteBlock, uint16_t(block), 0, b, 0, 1);
  return itf_.Status() == 0 ? 1 : 0;
}

int CBootFunc::EraseBlock(int block) {
  itf_.Call(contract::kFnEraseBlock, uint16_t(block), 0, 0, 0, 1);
  return itf_.Status() == 0 ? 1 : 0;
}

std::string CBootFunc::CheckText(int block) {
  CCncItf::Hold hold(itf_);
  const uint32_t b = itf_.BufferBase();
  uint8_t text[kCheckTextSize + 1] = {};
  cnbus::ShmTransfer read = Dwords(false, b, kCheckTextSize, text);
  Call(contract::kFnCheckText, uint16_t(block), 0, b, 1, {.after = std::span(&read, 1)});
  return reinterpret_cast<const char*>(text);
}

int CBootFunc::AnnounceLoadFile(const uint8_t* header, int* first_block, int* block_count,
                                int* interleaved, std::string* name) {
  CCncItf::Hold hold(itf_);
  const uint32_t b = itf_.BufferBase();
  uint8_t text[kModuleNameSize + 1] = {};
  cnbus::ShmTransfer transfers[2] = {Dwords(true, b, kLoadHeaderSize, header),
                                     Dwords(false, b + contract::kAnnounceNameOffset, kModuleNameSize, text)};
  itf_.Call(contract::kFnAnnounceLoad, 0, 0, b, b + contract::kAnnounceNameOffset, 1, {std::span(transfers, 1), std::span(transfers + 1, 1)});
  if (itf_.Status() != 0) {
    if (itf_.Status() == 0xFFFF) return 0;  // the interface is already unusable
    if (itf_.Error() == 1) {
      prompter().tell("Kestrel32", "Illegal format file.", moxel::Icon::stop);
      return 0;
    }
    if (itf_.Error() == 2) {
      prompter().tell("Kestrel32", "Flash ROM no space.", moxel::Icon::stop);
      return 0;
    }
    throw CItfErr(0);
  }
  *first_block = itf_.Image().o1;
  *block_count = itf_.Image().o2;
  *interleaved = int(itf_.Image().o3 & 0xFF);
  *name = reinterpret_cast<const char*>(text);
  return 1;
}

int CBootFunc::ModuleHeader(int module, uint8_t* buffer) {
  CCncItf::Hold hold(itf_);
  const uint32_t b = itf_.BufferBase();
  // The header lands in `buffer` only with status 0.
  uint8_t header[kModuleHeaderSize];
  cnbus::ShmTransfer read = Dwords(false, b, kModuleHeaderSize, header);
  itf_.Call(contract::kFnModuleHeader, uint16_t(module), 0, b, 0, 1, {.after = std::span(&read, 1)});
  if (itf_.Status() != 0) return 0;
  std::memcpy(buffer, header, kModuleHeaderSize);
  return 1;
}

void CBootFunc::ReadSramBlock(int i1, uint8_t* buffer, int i2) {
  CCncItf::Hold hold(itf_);
  const uint32_t b = itf_.BufferBase();
  cnbus::ShmTransfer read = Dwords(false, b, kSramBlockSize, buffer);
  Call(contract::kFnReadSram, uint16_t(i1), uint16_t(i2), b, 1, {.after = std::span(&read, 1)});
}

void CBootFunc::WriteSramBlock(int i1, const uint8_t* data, int i2) {
  CCncItf::Hold hold(itf_);
  const uint32_t b = itf_.BufferBase();
  cnbus::ShmTransfer write = Dwords(true, b, kSramBlockSize, data);
  Call(contract::kFnWriteSram, uint16_t(i1), uint16_t(i2), b, 1, {.before = std::span(&write, 1)});
}

void CBootFunc::Drain() {
  try {
    itf_.Complete();
  } catch (const CItfErr&) {
  }
}

void CBootFunc::ReadSramBlocks(int i1, int first, int count, bool overlap,
                               const std::function<bool(const uint8_t*)>& sink) {
  std::vector<uint8_t> block(kSramBlockSize);
  if (!overlap) {
    for (int k = first; k < first + count; ++k) {
      ReadSramBlock(i1, block.data(), k);
      if (!sink(block.data())) return;
    }
    return;
  }
  if (count <= 0) return;
  CCncItf::Hold hold(itf_);
  const uint32_t b = itf_.BufferBase();
  // The blocks alternate between two halves of the transfer buffer. The link that finds block k
  // read posts block k + 1 into the other half first and then reads block k, so the CNC copies
  // one block while the one before travels. Up to kChainBlocks blocks go in one chain of requests
  // that the daemon runs without waiting for the PC in between; a block the CNC has not ended yet
  // is waited for on its own; the chains follow the CNC's pace (NextChain).
  auto slot = [&](int k) { return b + uint32_t((k - first) % 2) * kSramBlockSize; };
  const int end = first + count;
  int chain = int(kChainBlocks);
  std::vector<uint8_t> blocks(kChainBlocks * kSramBlockSize);
  std::array<cnbus::ShmTransfer, kChainBlocks> reads;
  std::array<ChainLink, kChainBlocks> links;
  auto next_of = [&](int k) -> std::optional<NextCall> {
    if (k + 1 >= end) return std::nullopt;
    return NextCall{contract::kFnReadSram, uint16_t(i1), uint16_t(k + 1), slot(k + 1), 0, {}, {}, /*ahead=*/true};
  };
  Call(contract::kFnReadSram, uint16_t(i1), uint16_t(first), slot(first), 0);
  bool under_way = true;  // block k's call is posted
  for (int k = first; k < end;) {
    if (!under_way) Call(contract::kFnReadSram, uint16_t(i1), uint16_t(k), slot(k), 0);
    const int n = std::min(chain, end - k);
    for (int j = 0; j < n; ++j) {
      reads[j] = Dwords(false, slot(k + j), kSramBlockSize, blocks.data() + j * kSramBlockSize);
      links[j] = {std::span(&reads[j], 1), next_of(k + j)};
    }
    ChainEnd done = itf_.CompleteChain(std::span(links).first(size_t(n)));
    chain = NextChain(chain, size_t(n), done.completed);
    if (done.completed == 0) {
      // Block k is not ended yet: its wait, with the next call posted in the pass that sees the end.
      if (const auto next = next_of(k)) {
        done = {1, itf_.CompleteThenCall(std::span(&reads[0], 1), *next)};
      } else {
        itf_.Complete(std::span(&reads[0], 1));
        done = {1, false};
      }
    }
    for (size_t j = 0; j < done.completed; ++j) {
      if (!sink(blocks.data() + j * kSramBlockSize)) {
        if (done.under_way) Drain();
        return;
      }
    }
    k += int(done.completed);
    under_way = done.under_way;
  }
}

void CBootFunc::WriteSramBlocks(int i1, int first, int count, bool overlap,
                                const std::function<bool(uint8_t*)>& source) {
  if (!overlap) {
    std::vector<uint8_t> block(kSramBlockSize);
    for (int k = first; k < first + count; ++k) {
      if (!source(block.data())) return;
      WriteSramBlock(i1, block.data(), k);
    }
    return;
  }
  if (count <= 0) return;
  const int end = first + count;
  // The data `source` gave and the transfer buffer does not hold yet, by block number, in a ring:
  // a chain takes at most kChainBlocks blocks ahead of the buffer.
  constexpr int kRing = int(kChainBlocks) + 2;
  std::vector<uint8_t> ring(size_t(kRing) * kSramBlockSize);
  auto data = [&](int k) { return ring.data() + size_t((k - first) % kRing) * kSramBlockSize; };
  int pulled = first - 1;  // the last block whose data `source` gave
  bool exhausted = false;
  // Whether block k's data is had, taken from `source` when it is the next one.
  auto pull = [&](int k) {
    if (k <= pulled) return true;
    if (exhausted || k >= end || !source(data(k))) return !(exhausted = true);
    pulled = k;
    return true;
  };
  if (!pull(first)) return;
  CCncItf::Hold hold(itf_);
  const uint32_t b = itf_.BufferBase();
  // The blocks alternate between two halves of the transfer buffer. The link that finds block k
  // written posts block k + 1 (its data already in its half) and then moves the data of block
  // k + 2 into the half block k used, so the CNC writes one block while the next one travels. Up
  // to kChainBlocks blocks go in one chain of requests that the daemon runs without waiting for
  // the PC in between; a block the CNC has not ended yet is waited for on its own. The chains follow
  // the CNC's pace (NextChain); here the data moved behind a link that did not get through travels
  // again.
  auto slot = [&](int k) { return b + uint32_t((k - first) % 2) * kSramBlockSize; };
  int chain = int(kChainBlocks);
  auto move_of = [&](int k) { return Dwords(true, slot(k), kSramBlockSize, data(k)); };
  cnbus::ShmTransfer write = move_of(first);
  Call(contract::kFnWriteSram, uint16_t(i1), uint16_t(first), slot(first), 0, {.before = std::span(&write, 1)});
  int sent = first;  // the blocks up to `sent` have their data in the transfer buffer
  std::array<cnbus::ShmTransfer, kChainBlocks> moves;
  std::array<ChainLink, kChainBlocks> links;
  std::array<int, kChainBlocks> sent_after;  // per link: `sent` once it moved its data
  for (int k = first; k < end;) {
    // Block k's call is under way.
    if (sent < k + 1 && pull(k + 1)) {
      cnbus::ShmTransfer next = move_of(k + 1);
      Between([&] { Move(std::span(&next, 1)); });
      sent = k + 1;
    }
    if (sent < k + 1) {
      itf_.Complete();
      return;
    }
    // Link j ends block k + j and posts block k + j + 1, whose data is in the buffer from the link
    // before (or from earlier), and moves the data of block k + j + 2 when there is one.
    const int n = std::min(chain, end - k);
    size_t used = 0;
    for (int j = 0, have = sent; j < n; ++j) {
      std::optional<NextCall> next;
      if (k + j + 1 <= have) {
        std::span<cnbus::ShmTransfer> behind;
        if (pull(k + j + 2)) {
          moves[j] = move_of(k + j + 2);
          behind = std::span(&moves[j], 1);
          have = k + j + 2;
        }
        next = NextCall{contract::kFnWriteSram, uint16_t(i1), uint16_t(k + j + 1), slot(k + j + 1), 0, {}, behind};
      }
      sent_after[j] = have;
      links[j] = {{}, next};
      used = size_t(j) + 1;
      if (!next) break;
    }
    ChainEnd done = itf_.CompleteChain(std::span(links).first(used));
    chain = NextChain(chain, used, done.completed);
    if (done.completed == 0) {
      // Block k is not ended yet: its wait, the next call posted in the pass that sees the end.
      const NextCall& next = *links[0].next;
      if (!itf_.CompleteThenCall({}, next))
        Call(contract::kFnWriteSram, uint16_t(i1), next.i2, next.i3, 0, {.before = next.behind});
      done = {1, true};
    }
    // The last link that ended moved its data only when it posted its call.
    const size_t last = done.completed - 1;
    sent = done.under_way ? sent_after[last] : last == 0 ? sent : sent_after[last - 1];
    k += int(done.completed);
    if (!done.under_way) {
      if (k >= end || sent < k) return;  // no block left with data
      // Not posted behind the end of the block before: posted now.
      Call(contract::kFnWriteSram, uint16_t(i1), uint16_t(k), slot(k), 0);
    }
  }
}

}  // namespace kestrel
