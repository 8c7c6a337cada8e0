/*
 * Gives three ways to reach a node's register block behind PortAccess. IsaPorts issues in/out
 * instructions through RawPorts after being granted the block, DevicePorts turns each access into
 * a control request to lorandd, and PortIoPorts hands accesses straight to its io_ object. Widths
 * are 1, 2 or 4 bytes, and the first two refuse a port outside the block. DevicePorts also keeps a
 * small state across one unit (begin_unit, its accesses, last_access before the final one,
 * end_unit), so that lorandd holds the node from the unit's first request to its last and releases
 * it there or in end_unit.
 */
#include "cnbusclient/port_access.h"

#include <cerrno>

#include "cnbusclient/shared_device.h"
#include "driver/core/port_io.h"
#include "driver/core/status.h"
#include "platform/byte_order.h"

namespace cnbus {

// Byte register access by default: a one-byte in whose result is cut to 8 bits.
bool PortAccess::register_in(uint32_t port, uint8_t* value) {
  uint32_t v = 0;
  if (!in(port, 1, &v)) return false;
  *value = uint8_t(v);
  return true;
}

bool PortAccess::register_out(uint32_t port, uint8_t value) { return out(port, 1, value); }

namespace {

bool valid_width(unsigned width) { return width == 1 || width == 2 || width == 4; }

}  // namespace

// --- ISA board ---

IsaPorts::IsaPorts(RawPorts& raw, uint32_t base) : raw_(raw), base_(base) {
  // The in/out instructions take 16-bit port numbers.
  if (base > 0xFFFF - lorand::kRegisterBlockSize + 1) {
    // The last port, base + kRegisterBlockSize - 1, must fit in 16 bits; past that the ports stay
    // unusable with EINVAL.
    error_ = EINVAL;
    return;
  }
  // permit answers 0 on success; otherwise errno is kept and every access fails, since inside
  // checks usable_.
  if (raw_.permit(base_, lorand::kRegisterBlockSize, true) == 0) {
    usable_ = true;
  } else {
    error_ = errno;
  }
}

IsaPorts::~IsaPorts() {
  // Only a block that was granted is given back.
  if (usable_) raw_.permit(base_, lorand::kRegisterBlockSize, false);
}

bool IsaPorts::inside(uint32_t port, unsigned width) const {
  // The whole access must fit in the block: a 4-byte access at base + kRegisterBlockSize - 2
  // fails.
  return usable_ && valid_width(width) && port >= base_ &&
         port - base_ + width <= lorand::kRegisterBlockSize;
}

bool IsaPorts::in(uint32_t port, unsigned width, uint32_t* value) {
  if (!inside(port, width)) return false;
  const auto p = uint16_t(port);
  switch (width) {
    case 1: *value = raw_.inb(p); break;
    case 2: *value = raw_.inw(p); break;
    // inside allows only widths 1, 2 and 4, so default is the 4-byte case.
    default: *value = raw_.inl(p); break;
  }
  return true;
}

bool IsaPorts::out(uint32_t port, unsigned width, uint32_t value) {
  if (!inside(port, width)) return false;
  const auto p = uint16_t(port);
  switch (width) {
    case 1: raw_.outb(p, uint8_t(value)); break;
    case 2: raw_.outw(p, uint16_t(value)); break;
    default: raw_.outl(p, value); break;
  }
  return true;
}

// --- lorandd register requests ---

DevicePorts::DevicePorts(SharedDevice& device, uint32_t node, uint32_t base)
    : device_(device), node_(node), base_(base) {}

bool DevicePorts::offset_of(uint32_t port, unsigned width, uint16_t* offset) const {
  // The offset sent to lorandd is relative to base, not the port number itself.
  if (!valid_width(width) || port < base_ || port - base_ + width > lorand::kRegisterBlockSize)
    return false;
  *offset = uint16_t(port - base_);
  return true;
}

void DevicePorts::begin_unit() {
  unit_ = Unit::kFirst;
  last_ = false;
}

// Must be called before the unit's final request, since hold_byte reads it when that request is
// built.
void DevicePorts::last_access() { last_ = true; }

void DevicePorts::end_unit() {
  if (unit_ == Unit::kHeld) {
    // Given up before its last access: the hold ends now, not when lorandd's wait for the next
    // request runs out.
    uint8_t request[4] = {};
    moxel::put_le32(request, node_);
    device_.control(lorand::IOCTL_LNK_RELEASE_NODE, request, {});
  }
  unit_ = Unit::kNone;
  last_ = false;
}

uint8_t DevicePorts::hold_byte() const {
  // A unit of one request needs no hold: lorandd carries each request out under the node's lock.
  if (unit_ == Unit::kFirst) return last_ ? 0 : lorand::kRegisterHold;
  if (unit_ == Unit::kHeld && last_) return lorand::kRegisterRelease;
  return 0;
}

void DevicePorts::after_request(bool succeeded) {
  // lorandd ends a hold itself after a request that failed. A unit given up after its hold
  // began still sends the release at its end: it also tells lorandd that a unit whose hold it
  // ended by its bound (whose later requests it refuses) is over.
  if (unit_ == Unit::kFirst) unit_ = succeeded && !last_ ? Unit::kHeld : Unit::kNone;
  else if (unit_ == Unit::kHeld && last_) unit_ = Unit::kNone;
}

bool DevicePorts::in(uint32_t port, unsigned width, uint32_t* value) {
  uint16_t offset = 0;
  if (!offset_of(port, width, &offset)) return false;
  // Layout: node as LE32 at 0, offset as LE16 at 4, width at 6, and the hold byte at
  // kRegisterHoldByte; out adds the value as LE32 at 8.
  uint8_t request[sizeof(lorand::LnkNodeWideRegisterRequest)] = {};
  moxel::put_le32(request, node_);
  moxel::put_le16(request + 4, offset);
  request[6] = uint8_t(width);
  request[lorand::kRegisterHoldByte] = hold_byte();
  uint8_t out[4] = {};
  auto r = device_.control(lorand::IOCTL_LNK_READ_PORT_WIDE, request, std::span(out, width));
  // The hold state moves on the status alone, before the answer's length is checked, so a short
  // answer still counts as a sent request.
  after_request(lorand::nt_success(r.status));
  if (!lorand::nt_success(r.status) || r.information != width) return false;
  uint32_t v = 0;
  // out {0x78, 0x56} with width 2 gives 0x5678.
  for (unsigned i = 0; i < width; ++i) v |= uint32_t(out[i]) << (8 * i);
  *value = v;
  return true;
}

bool DevicePorts::out(uint32_t port, unsigned width, uint32_t value) {
  uint16_t offset = 0;
  if (!offset_of(port, width, &offset)) return false;
  uint8_t request[sizeof(lorand::LnkNodeWideRegisterRequest)] = {};
  moxel::put_le32(request, node_);
  moxel::put_le16(request + 4, offset);
  request[6] = uint8_t(width);
  request[lorand::kRegisterHoldByte] = hold_byte();
  moxel::put_le32(request + 8, value);
  auto r = device_.control(lorand::IOCTL_LNK_WRITE_PORT_WIDE, request, {});
  after_request(lorand::nt_success(r.status));
  return lorand::nt_success(r.status);
}

bool DevicePorts::register_in(uint32_t port, uint8_t* value) {
  uint16_t offset = 0;
  if (!offset_of(port, 1, &offset)) return false;
  // The narrow request has no hold byte, so register_in and register_out leave the unit's hold
  // state as it is.
  uint8_t request[sizeof(lorand::LnkNodeRegisterRequest)] = {};
  moxel::put_le32(request, node_);
  moxel::put_le16(request + 4, offset);
  uint8_t out[1] = {};
  auto r = device_.control(lorand::IOCTL_LNK_READ_PORT, request, out);
  if (!lorand::nt_success(r.status) || r.information != 1) return false;
  *value = out[0];
  return true;
}

bool DevicePorts::register_out(uint32_t port, uint8_t value) {
  uint16_t offset = 0;
  if (!offset_of(port, 1, &offset)) return false;
  uint8_t request[sizeof(lorand::LnkNodeRegisterRequest)] = {};
  moxel::put_le32(request, node_);
  moxel::put_le16(request + 4, offset);
  request[6] = value;
  auto r = device_.control(lorand::IOCTL_LNK_WRITE_PORT, request, {});
  return lorand::nt_success(r.status);
}

// --- in-process board ---

bool PortIoPorts::in(uint32_t port, unsigned width, uint32_t* value) {
  // There is no bounds check here; any port number goes to io_ as it is.
  switch (width) {
    case 1: *value = io_.in8(port); return true;
    case 2: *value = io_.in16(port); return true;
    case 4: *value = io_.in32(port); return true;
    default: return false;
  }
}

bool PortIoPorts::out(uint32_t port, unsigned width, uint32_t value) {
  switch (width) {
    case 1: io_.out8(port, uint8_t(value)); return true;
    case 2: io_.out16(port, uint16_t(value)); return true;
    case 4: io_.out32(port, value); return true;
    default: return false;
  }
}

// Byte register accesses always report success.
bool PortIoPorts::register_in(uint32_t port, uint8_t* value) {
  *value = io_.register_in8(port);
  return true;
}

bool PortIoPorts::register_out(uint32_t port, uint8_t value) {
  io_.register_out8(port, value);
  return true;
}

}  // namespace cnbus
