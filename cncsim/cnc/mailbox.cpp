/*
 * Serves the CNC end of the 32-byte mailbox: serve(), called by the host loop after each wake-up,
 * takes a request when the flag reads 1, decodes it little-endian, answers it from the function
 * map or a fault, and writes the reply with the flag cleared last.
 */
#include "cncsim/cnc/mailbox.h"

#include "cncsim/cnc/host.h"
#include "platform/byte_order.h"

namespace cncsim::cnc {

uint32_t Mailbox::address() const { return Memory::shared(host_.area_base() + kMailboxOffset); }

void Mailbox::add(uint16_t code, Function function) { functions_[code] = std::move(function); }

void Mailbox::start() { host_.watch(address(), 2); }

void Mailbox::reset() {
  hung_ = false;
  host_.memory().write16(address(), 0);
}

void Mailbox::serve() {
  // The silent fault, a hung request or any phase but console leaves the flag at 1.
  if (silent || hung_ || host_.phase() != Phase::console) return;
  Memory& m = host_.memory();
  const uint32_t a = address();
  if (m.read16(a) != 1) return;
  // Marked busy before reading, so the PC sees the request taken.
  m.write16(a, kBusyFlag);
  uint8_t raw[32];
  m.read(a, raw);
  auto u16 = [&](int at) { return moxel::get_le16(raw + at); };
  auto u32 = [&](int at) { return moxel::get_le32(raw + at); };
  Request request;
  request.function = u16(2);
  request.i1 = u16(8);
  request.i2 = u16(10);
  request.i3 = u32(12);
  request.i4 = u32(16);
  // The outputs keep what they held unless the function sets them, as the previous call left them.
  Reply reply;
  // Outputs start from the bytes now in the mailbox, so a function that sets none leaves them
  // unchanged.
  reply.o1 = u16(20);
  reply.o2 = u16(22);
  reply.o3 = u32(24);
  reply.o4 = u32(28);
  ++served_;
  if (stuck) {
    // The flag stays kBusyFlag and hung_ blocks every later serve until reset().
    hung_ = true;
    return;
  }
  if (failing.count(request.function)) {
    reply.fail(kErrorFaulted);
  } else if (auto it = functions_.find(request.function); it != functions_.end()) {
    it->second(host_, request, reply);
  } else {
    reply.fail(kErrorUnknownFunction);
  }
  // On stop nothing is written and the flag stays busy.
  if (reply.hang || host_.stopping()) {
    hung_ = reply.hang;
    return;
  }
  uint8_t out[28];
  // out covers bytes 4 to 31, so each mailbox offset is shifted by 4: status at +4 lands in
  // out[0].
  auto put16 = [&](int at, uint16_t v) { moxel::put_le16(out + at - 4, v); };
  auto put32 = [&](int at, uint32_t v) { moxel::put_le32(out + at - 4, v); };
  // Status and error, the inputs as taken, then the outputs; the flag last.
  put16(4, reply.status);
  put16(6, reply.error);
  put16(8, request.i1);
  put16(10, request.i2);
  put32(12, request.i3);
  put32(16, request.i4);
  put16(20, reply.o1);
  put16(22, reply.o2);
  put32(24, reply.o3);
  put32(28, reply.o4);
  m.write(a + 4, out);
  // The flag goes last, so a PC reading 0 finds the whole reply in place.
  m.write16(a, 0);
}

std::string Mailbox::describe() const {
  return "mailbox " + std::string(hung_ ? "hung" : "ready") + " " + std::to_string(served_) +
         " requests taken\n";
}

}  // namespace cncsim::cnc
