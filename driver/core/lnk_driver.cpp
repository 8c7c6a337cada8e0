#include "driver/core/lnk_driver.h"

#include <bit>
#include <cstring>
#include <optional>

#include "platform/byte_order.h"

namespace lorand {
namespace {

constexpr std::string_view kDeviceStem = "\\Device\\LORAND";
constexpr std::string_view kLinkName = "\\DosDevices\\LORAND";
constexpr uint32_t kNodeNameOutput = 20;  // bytes of the name answer, NUL included
constexpr size_t kNodeNameChars = 19;

// Why a unit was given up.
enum class UnitFault { kNone, kBusy, kLink };

// Polls the status register until the busy bit is clear (kNone) or the bound has passed (kBusy).
// The clock is looked at only every few hundred polls so that a quick board costs nothing but port
// reads. With `link_test`, the first status read that shows the link bit clear gives up (kLink).
UnitFault wait_ready(PortIo& io, uint32_t base, std::chrono::nanoseconds bound, bool link_test) {
  const uint32_t status = base + kRegStatus;
  auto look = [link_test](uint8_t s) -> std::optional<UnitFault> {
    if (link_test && !(s & kStatusLink)) return UnitFault::kLink;
    if (!(s & kStatusBusy)) return UnitFault::kNone;
    return std::nullopt;
  };
  if (auto fault = look(io.in8(status))) return *fault;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    for (int i = 0; i < 256; ++i)
      if (auto fault = look(io.in8(status))) return *fault;
    if (std::chrono::steady_clock::now() - start >= bound) return UnitFault::kBusy;
  }
}

template <typename T>
void data_in(PortIo& io, uint32_t port, T* value) {
  if constexpr (sizeof(T) == 1) *value = io.in8(port);
  else if constexpr (sizeof(T) == 2) *value = io.in16(port);
  else *value = io.in32(port);
}
template <typename T>
void data_out(PortIo& io, uint32_t port, T value) {
  if constexpr (sizeof(T) == 1) io.out8(port, value);
  else if constexpr (sizeof(T) == 2) io.out16(port, value);
  else io.out32(port, value);
}

// One unit's register transaction; the caller holds the node's lock. With `link_test`, every
// status read must show the link bit.
template <typename T>
UnitFault read_unit_checked(PortIo& io, uint32_t base, uint32_t address, T* value,
                            std::chrono::nanoseconds bound, bool link_test) {
  if (UnitFault f = wait_ready(io, base, bound, link_test); f != UnitFault::kNone) return f;
  io.out32(base + kRegAddress, address);
  io.out8(base + kRegCommand, uint8_t(0x80 | sizeof(T)));
  if (UnitFault f = wait_ready(io, base, bound, link_test); f != UnitFault::kNone) return f;
  data_in(io, base + kRegData, value);
  return UnitFault::kNone;
}

template <typename T>
UnitFault write_unit_checked(PortIo& io, uint32_t base, uint32_t address, T value,
                             std::chrono::nanoseconds bound, bool link_test) {
  if (UnitFault f = wait_ready(io, base, bound, link_test); f != UnitFault::kNone) return f;
  data_out(io, base + kRegData, value);
  io.out32(base + kRegAddress, address);
  io.out8(base + kRegCommand, uint8_t(sizeof(T)));
  return UnitFault::kNone;
}

template <typename T>
bool read_unit_held(PortIo& io, uint32_t base, uint32_t address, T* value,
                    std::chrono::nanoseconds bound) {
  return read_unit_checked(io, base, address, value, bound, false) == UnitFault::kNone;
}

template <typename T>
bool write_unit_held(PortIo& io, uint32_t base, uint32_t address, T value,
                     std::chrono::nanoseconds bound) {
  return write_unit_checked(io, base, address, value, bound, false) == UnitFault::kNone;
}

template <typename T>
bool read_unit(PortIo& io, uint32_t base, uint32_t address, moxel::PiMutex& lock, T* value,
               std::chrono::nanoseconds bound) {
  std::lock_guard guard(lock);
  return read_unit_held(io, base, address, value, bound);
}

template <typename T>
bool write_unit(PortIo& io, uint32_t base, uint32_t address, moxel::PiMutex& lock, T value,
                std::chrono::nanoseconds bound) {
  std::lock_guard guard(lock);
  return write_unit_held(io, base, address, value, bound);
}

// One aligned unit of `size` bytes at `address`, data little-endian at `p`; the lock is held.
UnitFault unit_checked(PortIo& io, uint32_t base, uint32_t address, uint8_t* p, uint32_t size,
                       bool write, std::chrono::nanoseconds bound, bool link_test) {
  if (write) {
    if (size == 1) return write_unit_checked(io, base, address, p[0], bound, link_test);
    if (size == 2) return write_unit_checked(io, base, address, moxel::get_le16(p), bound, link_test);
    return write_unit_checked(io, base, address, moxel::get_le32(p), bound, link_test);
  }
  if (size == 1) return read_unit_checked(io, base, address, p, bound, link_test);
  if (size == 2) {
    uint16_t v = 0;
    const UnitFault f = read_unit_checked(io, base, address, &v, bound, link_test);
    if (f == UnitFault::kNone) moxel::put_le16(p, v);
    return f;
  }
  uint32_t v = 0;
  const UnitFault f = read_unit_checked(io, base, address, &v, bound, link_test);
  if (f == UnitFault::kNone) moxel::put_le32(p, v);
  return f;
}

bool unit_held(PortIo& io, uint32_t base, uint32_t address, uint8_t* p, uint32_t size, bool write,
               std::chrono::nanoseconds bound) {
  return unit_checked(io, base, address, p, size, write, bound, false) == UnitFault::kNone;
}

// `count` aligned units of sizeof(T) bytes from `address` upwards, data little-endian at `p`; the
// node's lock is held. Each unit is exactly the register transaction of a single request's unit.
// Returns the units done: fewer than `count` when a unit's busy wait ran out.
template <typename T, bool kWrite>
uint32_t aligned_units_held(PortIo& io, uint32_t base, uint32_t address, uint8_t* p, uint32_t count,
                            std::chrono::nanoseconds bound) {
  for (uint32_t i = 0; i < count; ++i, p += sizeof(T), address += sizeof(T)) {
    T value;
    if constexpr (kWrite) {
      std::memcpy(&value, p, sizeof(T));
      if (!write_unit_held(io, base, address, value, bound)) return i;
    } else {
      if (!read_unit_held(io, base, address, &value, bound)) return i;
      std::memcpy(p, &value, sizeof(T));
    }
  }
  return count;
}

static_assert(std::endian::native == std::endian::little, "unit data is moved as little-endian bytes");

using AlignedUnits = uint32_t (*)(PortIo&, uint32_t, uint32_t, uint8_t*, uint32_t, std::chrono::nanoseconds);

AlignedUnits aligned_units_for(uint32_t unit, bool write) {
  switch (unit) {
    case 1: return write ? aligned_units_held<uint8_t, true> : aligned_units_held<uint8_t, false>;
    case 2: return write ? aligned_units_held<uint16_t, true> : aligned_units_held<uint16_t, false>;
    default: return write ? aligned_units_held<uint32_t, true> : aligned_units_held<uint32_t, false>;
  }
}

// Number of UTF-8 characters in `text`, or -1 when it is not valid UTF-8.
long utf8_length(std::string_view text) {
  long count = 0;
  for (size_t i = 0; i < text.size();) {
    const auto c = uint8_t(text[i]);
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || (n == 2 && c < 0xC2) || i + n > text.size()) return -1;
    for (size_t k = 1; k < n; ++k)
      if ((uint8_t(text[i + k]) & 0xC0) != 0x80) return -1;
    i += n;
    ++count;
  }
  return count;
}

}  // namespace

std::string_view MakeIndexdName(std::array<char, 64>& buffer, std::string_view stem, uint32_t index) {
  buffer.fill(0);
  const std::string digits = std::to_string(index);
  const size_t room = buffer.size() - 1;
  const size_t stem_length = std::min(stem.size(), room);
  std::memcpy(buffer.data(), stem.data(), stem_length);
  const size_t digit_length = std::min(digits.size(), room - stem_length);
  std::memcpy(buffer.data() + stem_length, digits.data(), digit_length);
  return std::string_view(buffer.data(), stem_length + digit_length);
}

LnkDriver::~LnkDriver() {
  if (loaded_) LnkUnload();
}

NTSTATUS LnkDriver::DriverEntry(std::string_view registry_path) {
  if (!platform_.allocate(sizeof(void*) * kNodeSlots)) return STATUS_INSUFFICIENT_RESOURCES;
  static constexpr std::string_view kSuffix = "\\Parameters";
  if (!platform_.allocate(registry_path.size() + kSuffix.size() + 2)) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  parameters_path_ = std::string(registry_path) + std::string(kSuffix);

  int come_up = 0;
  std::array<char, 64> name{};
  for (uint32_t n = 0; n < kNodeSlots; ++n) {
    nodes_[n].reset();
    const uint32_t port =
        platform_.query_dword(parameters_path_, MakeIndexdName(name, "IoPortAddress", n)).value_or(0);
    if (port == 0) continue;
    const std::string device(MakeIndexdName(name, kDeviceStem, n));
    if (!platform_.create_device(n, device)) continue;
    auto record = std::make_unique<LnkNodeExtension>();
    if (come_up == 0 && !platform_.create_link(kLinkName, device)) {
      platform_.delete_device(n);
      continue;
    }
    if (!platform_.claim_ports(n, port, kRegisterBlockSize)) {
      if (come_up == 0) platform_.delete_link(kLinkName);
      platform_.delete_device(n);
      continue;
    }
    uint32_t address_space = kAddressSpaceIo;
    const uint64_t translated = platform_.translate(port, &address_space);
    uint8_t status;
    if (address_space == kAddressSpaceMemory) {
      record->base = platform_.map_io(translated, kRegisterBlockSize);
      record->mapped = true;
      status = uint8_t(platform_.read_register(record->base + kRegStatus, 1));
    } else {
      record->base = uint32_t(translated);
      record->mapped = false;
      record->io = &platform_.port_io(n, uint32_t(record->base));
      status = record->io->in8(uint32_t(record->base) + kRegStatus);
    }
    record->node_state = (status & kStatusBusy) ? STATUS_INVALID_DEVICE_STATE : STATUS_SUCCESS;
    record->address_space = address_space;
    ++come_up;
    nodes_[n] = std::move(record);
  }
  if (come_up == 0) {
    parameters_path_.clear();
    return STATUS_DEVICE_CONFIGURATION_ERROR;
  }
  loaded_ = true;
  return STATUS_SUCCESS;
}

void LnkDriver::LnkUnload() {
  platform_.delete_link(kLinkName);
  for (uint32_t n = 0; n < kNodeSlots; ++n) {
    if (!nodes_[n]) continue;
    if (nodes_[n]->mapped) platform_.unmap_io(nodes_[n]->base, kRegisterBlockSize);
    platform_.release_ports(n);
    platform_.delete_device(n);
    nodes_[n].reset();
  }
  parameters_path_.clear();
  loaded_ = false;
}

void LnkDriver::Dispatch(LnkRequest& request) {
  switch (request.major) {
    case IRP_MJ_READ: LnkReadCnbus(request); break;
    case IRP_MJ_WRITE: LnkWriteCnbus(request); break;
    default: LnkDispatch(request); break;
  }
}

void LnkDriver::LnkDispatch(LnkRequest& request) {
  request.information = 0;
  // A host that hands in a buffer smaller than the lengths it claims gets a refusal, not an overrun.
  const bool control = request.major == IRP_MJ_DEVICE_CONTROL;
  if (control && request.buffer.size() < std::max(request.input_length, request.output_length)) {
    request.status = STATUS_INVALID_PARAMETER;
    return;
  }
  switch (request.major) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
      request.status = STATUS_SUCCESS;
      return;
    case IRP_MJ_DEVICE_CONTROL:
      break;
    default:
      request.status = STATUS_NOT_IMPLEMENTED;
      return;
  }
  switch (request.control_code) {
    case IOCTL_LNK_NODE_READY:
    case IOCTL_LNK_GET_FIXED_VALUE:
    case IOCTL_LNK_GET_NODE_COUNT:
    case IOCTL_LNK_GET_PORT_ADDRESS:
    case IOCTL_LNK_GET_CNC_TYPE: LnkIoctlSetInfo(request); break;
    case IOCTL_LNK_GET_NODE_NAME: LnkIoctlGetNodeName(request); break;
    case IOCTL_LNK_READ_PORT: LnkIoctlReadPort(request); break;
    case IOCTL_LNK_WRITE_PORT: LnkIoctlWritePort(request); break;
    case IOCTL_LNK_READ_PORT_WIDE: LnkIoctlReadPortWide(request); break;
    case IOCTL_LNK_WRITE_PORT_WIDE: LnkIoctlWritePortWide(request); break;
    case IOCTL_LNK_RELEASE_NODE: LnkIoctlReleaseNode(request); break;
    case IOCTL_LNK_REGISTER_UNITS: LnkIoctlRegisterUnits(request); break;
    default: request.status = STATUS_NOT_IMPLEMENTED; break;
  }
}

uint32_t LnkDriver::GetCncType(uint32_t node) {
  std::array<char, 64> name{};
  return platform_.query_dword(parameters_path_, MakeIndexdName(name, "CncType", node)).value_or(0);
}

void LnkDriver::LnkIoctlSetInfo(LnkRequest& request) {
  uint8_t* buffer = request.buffer.data();
  uint32_t node = 0;
  if (request.control_code != IOCTL_LNK_GET_NODE_COUNT) {
    if (request.input_length < 4) {
      request.status = STATUS_INVALID_PARAMETER;
      return;
    }
    node = moxel::get_le32(buffer);
    if (node >= kNodeSlots) {
      request.status = STATUS_INVALID_PARAMETER;
      return;
    }
  }
  if (request.output_length < 4) {
    request.status = STATUS_INVALID_PARAMETER;
    return;
  }
  uint32_t result = 0;
  switch (request.control_code) {
    case IOCTL_LNK_NODE_READY:
      result = nodes_[node] && nodes_[node]->node_state == STATUS_SUCCESS ? 1 : 0;
      break;
    case IOCTL_LNK_GET_FIXED_VALUE: result = 2; break;
    case IOCTL_LNK_GET_NODE_COUNT: result = kNodeSlots; break;
    case IOCTL_LNK_GET_PORT_ADDRESS: result = nodes_[node] ? uint32_t(nodes_[node]->base) : 0; break;
    case IOCTL_LNK_GET_CNC_TYPE: result = GetCncType(node); break;
  }
  moxel::put_le32(buffer, result);
  request.information = 4;
  request.status = STATUS_SUCCESS;
}

void LnkDriver::LnkIoctlGetNodeName(LnkRequest& request) {
  uint8_t* buffer = request.buffer.data();
  if (request.input_length < 4 || request.output_length < kNodeNameOutput ||
      moxel::get_le32(buffer) >= kNodeSlots) {
    request.status = STATUS_INVALID_PARAMETER;
    return;
  }
  const uint32_t node = moxel::get_le32(buffer);
  std::array<char, 64> value_name{};
  std::string name =
      platform_.query_string(parameters_path_, MakeIndexdName(value_name, "NodeName", node))
          .value_or(std::string());
  // A name of more than 19 characters does not fit the 20-character buffer and reads as empty; so
  // does text that is not UTF-8 (it cannot be converted).
  const long characters = utf8_length(name);
  if (characters < 0 || size_t(characters) > kNodeNameChars) name.clear();
  // The answer is the name's bytes; a name of at most 19 characters whose bytes exceed 19 is cut at
  // the last character boundary that fits, so the 20-byte answer always ends in its NUL.
  size_t length = name.size();
  if (length > kNodeNameChars) {
    length = kNodeNameChars;
    while (length > 0 && (uint8_t(name[length]) & 0xC0) == 0x80) --length;
  }
  std::memcpy(buffer, name.data(), length);
  buffer[length] = 0;
  request.information = uint32_t(length + 1);
  request.status = STATUS_SUCCESS;
}

NTSTATUS LnkDriver::check_node(uint32_t n) const {
  if (n >= kNodeSlots) return STATUS_INVALID_PARAMETER;
  if (!nodes_[n]) return STATUS_NO_SUCH_DEVICE;
  return nodes_[n]->node_state;
}

// The checks the register requests share once their lengths have passed: the node (number, device,
// state), then the width (the wide requests; `width_ok` says whether it and the output length fit),
// then the offset (inside the block and aligned to the width). Null, with the request's status set,
// when one fails; else the node, with its register offset in *offset.
LnkNodeExtension* LnkDriver::register_target(LnkRequest& request, unsigned width,
                                                   bool width_ok, uint16_t* offset) {
  const uint8_t* buffer = request.buffer.data();
  const uint32_t n = moxel::get_le32(buffer);
  *offset = moxel::get_le16(buffer + 4);
  NTSTATUS s = check_node(n);
  if (s == STATUS_SUCCESS && !width_ok) s = STATUS_INVALID_PARAMETER;
  if (s == STATUS_SUCCESS && (*offset >= kRegisterBlockSize || *offset % width != 0))
    s = STATUS_ACCESS_VIOLATION;
  request.status = s;
  return s == STATUS_SUCCESS ? nodes_[n].get() : nullptr;
}

namespace {
// The node record the calling thread holds (a hold between register requests), or null.
thread_local LnkNodeExtension* held_by_thread = nullptr;
}  // namespace

bool LnkDriver::LnkHoldNode(uint32_t n) {
  if (check_node(n) != STATUS_SUCCESS) return false;
  LnkNodeExtension* node = nodes_[n].get();
  if (held_by_thread == node) return true;
  LnkReleaseNode();
  node->access_lock.lock();
  held_by_thread = node;
  return true;
}

void LnkDriver::LnkReleaseNode() {
  if (held_node() < 0) return;
  held_by_thread->access_lock.unlock();
  held_by_thread = nullptr;
}

int LnkDriver::held_node() const {
  for (uint32_t n = 0; held_by_thread && n < kNodeSlots; ++n)
    if (nodes_[n].get() == held_by_thread) return int(n);
  return -1;
}

std::unique_lock<moxel::PiMutex> LnkDriver::register_lock(LnkNodeExtension& node) const {
  if (held_by_thread == &node) return {};
  return std::unique_lock(node.access_lock);
}

// Ending a hold is the connection's business (lorandd's server); to the driver it is a request
// that checks its input and does nothing.
void LnkDriver::LnkIoctlReleaseNode(LnkRequest& request) {
  request.information = 0;
  if (request.input_length < 4) {
    request.status = STATUS_INVALID_PARAMETER;
    return;
  }
  request.status = moxel::get_le32(request.buffer.data()) < kNodeSlots ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

void LnkDriver::LnkIoctlReadPort(LnkRequest& request) {
  if (request.input_length < sizeof(LnkNodeRegisterRequest) || request.output_length < 1) {
    request.status = STATUS_INVALID_PARAMETER;
    return;
  }
  uint16_t offset;
  LnkNodeExtension* node = register_target(request, 1, true, &offset);
  if (!node) return;
  // Under the node's lock, as the units are: a register request of a client that runs the
  // register protocol itself (the direct path) never lands between the address, command and data
  // accesses of a unit carried out for another client.
  const auto guard = register_lock(*node);
  request.buffer[0] = node->address_space == kAddressSpaceIo
                          ? node->io->register_in8(uint32_t(node->base) + offset)
                          : uint8_t(platform_.read_register(node->base + offset, 1));
  request.information = 1;
}

void LnkDriver::LnkIoctlWritePort(LnkRequest& request) {
  request.information = 0;
  if (request.input_length < sizeof(LnkNodeRegisterRequest)) {
    request.status = STATUS_INVALID_PARAMETER;
    return;
  }
  uint16_t offset;
  LnkNodeExtension* node = register_target(request, 1, true, &offset);
  if (!node) return;
  // Under the node's lock, as the units are: a register request of a client that runs the
  // register protocol itself (the direct path) never lands between the address, command and data
  // accesses of a unit carried out for another client.
  const auto guard = register_lock(*node);
  const uint8_t value = request.buffer[6];
  if (node->address_space == kAddressSpaceIo) {
    node->io->register_out8(uint32_t(node->base) + offset, value);
  } else {
    platform_.write_register(node->base + offset, 1, value);
  }
}

namespace {
bool valid_width(unsigned width) { return width == 1 || width == 2 || width == 4; }
}  // namespace

// Wide register requests: the byte requests' checks, plus the width (1, 2 or 4, else
// STATUS_INVALID_PARAMETER) and the offset aligned to it (else STATUS_ACCESS_VIOLATION).
void LnkDriver::LnkIoctlReadPortWide(LnkRequest& request) {
  if (request.input_length < sizeof(LnkNodeWideRegisterRequest) || request.output_length < 1) {
    request.status = STATUS_INVALID_PARAMETER;
    return;
  }
  const uint8_t width = request.buffer[6];
  uint16_t offset;
  LnkNodeExtension* node =
      register_target(request, width, valid_width(width) && request.output_length >= width, &offset);
  if (!node) return;
  const auto guard = register_lock(*node);  // as the byte register requests
  uint32_t value;
  if (node->address_space == kAddressSpaceIo) {
    const uint32_t port = uint32_t(node->base) + offset;
    value = width == 1 ? node->io->in8(port) : width == 2 ? node->io->in16(port) : node->io->in32(port);
  } else {
    value = platform_.read_register(node->base + offset, width);
  }
  for (unsigned i = 0; i < width; ++i) request.buffer[i] = uint8_t(value >> (8 * i));
  request.information = width;
}

void LnkDriver::LnkIoctlWritePortWide(LnkRequest& request) {
  request.information = 0;
  if (request.input_length < sizeof(LnkNodeWideRegisterRequest)) {
    request.status = STATUS_INVALID_PARAMETER;
    return;
  }
  const uint8_t width = request.buffer[6];
  uint16_t offset;
  LnkNodeExtension* node = register_target(request, width, valid_width(width), &offset);
  if (!node) return;
  const auto guard = register_lock(*node);  // as the byte register requests
  const uint32_t value = moxel::get_le32(request.buffer.data() + 8);
  if (node->address_space == kAddressSpaceIo) {
    const uint32_t port = uint32_t(node->base) + offset;
    if (width == 1) node->io->out8(port, uint8_t(value));
    else if (width == 2) node->io->out16(port, uint16_t(value));
    else node->io->out32(port, value);
  } else {
    platform_.write_register(node->base + offset, width, value);
  }
}

// A client's block run as that client would run the register protocol itself, unit by unit, each
// unit under the node's lock (or the hold of the calling thread), so a direct-path reader pays one
// request for what would be five register requests or more per unit.
void LnkDriver::LnkIoctlRegisterUnits(LnkRequest& request) {
  request.information = 0;
  constexpr uint32_t kRecord = sizeof(LnkNodeUnitsRequest);
  if (request.input_length < kRecord) {
    request.status = STATUS_INVALID_PARAMETER;
    return;
  }
  uint8_t* buffer = request.buffer.data();
  const uint32_t n = moxel::get_le32(buffer), address = moxel::get_le32(buffer + 4), length = moxel::get_le32(buffer + 8);
  const uint8_t write = buffer[12], guard = buffer[13], link_test = buffer[14], reserved = buffer[15];
  const uint32_t room = write ? request.input_length - kRecord : request.output_length;
  if (write > 1 || link_test > 1 || reserved != 0 || length > kMaxRegisterUnitsBytes ||
      length > room || uint64_t(address) + length > (uint64_t(1) << 32)) {
    request.status = STATUS_INVALID_PARAMETER;
    return;
  }
  if (NTSTATUS s = check_node(n); s != STATUS_SUCCESS) {
    request.status = s;
    return;
  }
  LnkNodeExtension& node = *nodes_[n];
  if (node.address_space != kAddressSpaceIo) {
    request.status = STATUS_NOT_IMPLEMENTED;
    return;
  }
  // The data moves to the front of the buffer, where a read's output goes too.
  if (write) std::memmove(buffer, buffer + kRecord, length);
  PortIo& io = *node.io;
  const uint32_t base = uint32_t(node.base);
  if (guard != 0) {
    const auto lock = register_lock(node);
    if ((io.register_in8(base + kRegStatus) & guard) != guard) {
      request.status = STATUS_CANCELLED;
      return;
    }
  }
  for (uint32_t done = 0; done < length;) {
    const uint32_t at = address + done, left = length - done;
    const uint32_t size = at % 2 || left < 2 ? 1 : at % 4 || left < 4 ? 2 : 4;
    UnitFault fault;
    {
      const auto lock = register_lock(node);
      fault = unit_checked(io, base, at, buffer + done, size, write, busy_bound_, link_test);
    }
    if (fault != UnitFault::kNone) {
      request.status = fault == UnitFault::kBusy ? STATUS_IO_TIMEOUT : STATUS_DEVICE_NOT_CONNECTED;
      return;
    }
    done += size;
    request.information = done;
  }
  request.status = STATUS_SUCCESS;
}

bool LnkDriver::LnkCnbusRead1Byte(PortIo& io, uint32_t base, uint32_t address, moxel::PiMutex& lock,
                                  uint8_t* value, std::chrono::nanoseconds bound) {
  return read_unit(io, base, address, lock, value, bound);
}
bool LnkDriver::LnkCnbusRead1Word(PortIo& io, uint32_t base, uint32_t address, moxel::PiMutex& lock,
                                  uint16_t* value, std::chrono::nanoseconds bound) {
  return read_unit(io, base, address, lock, value, bound);
}
bool LnkDriver::LnkCnbusRead1Dword(PortIo& io, uint32_t base, uint32_t address, moxel::PiMutex& lock,
                                   uint32_t* value, std::chrono::nanoseconds bound) {
  return read_unit(io, base, address, lock, value, bound);
}
bool LnkDriver::LnkCnbusWrite1Byte(PortIo& io, uint32_t base, uint32_t address, moxel::PiMutex& lock,
                                   uint8_t value, std::chrono::nanoseconds bound) {
  return write_unit(io, base, address, lock, value, bound);
}
bool LnkDriver::LnkCnbusWrite1Word(PortIo& io, uint32_t base, uint32_t address, moxel::PiMutex& lock,
                                   uint16_t value, std::chrono::nanoseconds bound) {
  return write_unit(io, base, address, lock, value, bound);
}
bool LnkDriver::LnkCnbusWrite1Dword(PortIo& io, uint32_t base, uint32_t address, moxel::PiMutex& lock,
                                    uint32_t value, std::chrono::nanoseconds bound) {
  return write_unit(io, base, address, lock, value, bound);
}

void LnkDriver::LnkReadCnbus(LnkRequest& request) { transfer(request, false); }
void LnkDriver::LnkWriteCnbus(LnkRequest& request) { transfer(request, true); }

// The checks a Cnbus request makes before its first unit: the node (number, device, state) and the
// address space; the node, or null with the request's status set.
LnkNodeExtension* LnkDriver::transfer_target(LnkRequest& request) {
  const uint32_t n = uint32_t(request.file_position >> 32);
  if (NTSTATUS s = check_node(n); s != STATUS_SUCCESS) {
    request.status = s;
    return nullptr;
  }
  if (nodes_[n]->address_space != kAddressSpaceIo) {
    request.status = STATUS_NOT_IMPLEMENTED;
    return nullptr;
  }
  if (request.buffer.size() < request.length) {
    request.status = STATUS_INVALID_PARAMETER;
    return nullptr;
  }
  return nodes_[n].get();
}

// The units of `length` bytes at `address`: an odd byte and an odd word first, then double words,
// then a word and a byte. Adds the bytes moved to *done; false at a busy timeout.
bool LnkDriver::transfer_units(LnkNodeExtension& node, uint32_t address, uint8_t* data,
                               uint32_t length, bool write, bool lock_held, uint32_t* done,
                               const std::function<bool()>* cancelled, bool* stopped) {
  PortIo& io = *node.io;
  const uint32_t base = uint32_t(node.base);
  uint32_t remaining = length;

  auto unit = [&](uint32_t size) -> bool {
    if (cancelled && *cancelled && (*cancelled)()) {
      *stopped = true;
      return false;
    }
    bool ok;
    uint8_t* p = data;
    if (lock_held) {
      ok = unit_held(io, base, address, p, size, write, busy_bound_);
    } else if (write) {
      if (size == 1) ok = LnkCnbusWrite1Byte(io, base, address, node.access_lock, p[0], busy_bound_);
      else if (size == 2) ok = LnkCnbusWrite1Word(io, base, address, node.access_lock, moxel::get_le16(p), busy_bound_);
      else ok = LnkCnbusWrite1Dword(io, base, address, node.access_lock, moxel::get_le32(p), busy_bound_);
    } else if (size == 1) {
      ok = LnkCnbusRead1Byte(io, base, address, node.access_lock, p, busy_bound_);
    } else if (size == 2) {
      uint16_t v = 0;
      ok = LnkCnbusRead1Word(io, base, address, node.access_lock, &v, busy_bound_);
      if (ok) moxel::put_le16(p, v);
    } else {
      uint32_t v = 0;
      ok = LnkCnbusRead1Dword(io, base, address, node.access_lock, &v, busy_bound_);
      if (ok) moxel::put_le32(p, v);
    }
    if (!ok) return false;
    address += size;
    data += size;
    *done += size;
    remaining -= size;
    return true;
  };

  if (remaining >= 1 && (address & 1) && !unit(1)) return false;
  if (remaining >= 2 && (address & 2) && !unit(2)) return false;
  for (uint32_t count = remaining / 4; count > 0; --count)
    if (!unit(4)) return false;
  if (remaining >= 2 && !unit(2)) return false;
  if (remaining == 1 && !unit(1)) return false;
  return true;
}

void LnkDriver::transfer(LnkRequest& request, bool write, const std::function<bool()>* cancelled) {
  request.information = request.length;
  LnkNodeExtension* node = transfer_target(request);
  if (!node) return;
  uint32_t done = 0;
  bool stopped = false;
  if (!transfer_units(*node, uint32_t(request.file_position), request.buffer.data(), request.length,
                      write, false, &done, cancelled, &stopped)) {
    request.information = done;
    request.status = stopped ? STATUS_REQUEST_ABORTED : STATUS_IO_TIMEOUT;
    return;
  }
  request.status = STATUS_SUCCESS;
}

void LnkDriver::LnkTransferCnbus(LnkRequest& request, bool write, const std::function<bool()>& cancelled) {
  transfer(request, write, &cancelled);
}

void LnkDriver::LnkRunCnbus(LnkRequest& request, uint32_t unit, bool write,
                            const std::function<bool()>& cancelled) {
  request.information = 0;
  if ((unit != 1 && unit != 2 && unit != 4) || request.length % unit != 0) {
    request.status = STATUS_INVALID_PARAMETER;
    return;
  }
  // Every unit is a request to the same node, so the checks come out the same for each: made once.
  LnkNodeExtension* node = transfer_target(request);
  if (!node) return;
  uint32_t address = uint32_t(request.file_position);
  uint32_t done = 0;
  uint8_t* p = request.buffer.data();
  // From an aligned address every unit of the run is one aligned unit of its size: those go
  // through a loop made for the size and direction. Otherwise each is cut as a request of `unit`
  // bytes at its address would be.
  const AlignedUnits aligned = address % unit == 0 ? aligned_units_for(unit, write) : nullptr;
  uint32_t stretch_units = 1;
  while (done < request.length) {
    if (cancelled && cancelled()) {
      request.information = done;
      request.status = STATUS_REQUEST_ABORTED;
      return;
    }
    // The node's lock is held for a stretch of units, not taken again for each: between stretches
    // other requests to the node get their turn, as between single requests.
    std::lock_guard guard(node->access_lock);
    const uint32_t stretch = std::min(request.length - done, stretch_units * unit);
    const auto began = std::chrono::steady_clock::now();
    uint32_t moved = 0;
    if (aligned) {
      moved = aligned(*node->io, uint32_t(node->base), address, p, stretch / unit, busy_bound_) * unit;
    } else {
      uint32_t bytes = 0;  // counted by transfer_units; `moved` counts whole units only
      for (; moved < stretch; moved += unit)
        if (!transfer_units(*node, address + moved, p + moved, unit, write, true, &bytes)) break;
    }
    done += moved;
    p += moved;
    address += moved;
    // Quick units: ask less often; slow ones: before every unit.
    stretch_units = std::chrono::steady_clock::now() - began < kQuickStretch
                        ? std::min(stretch_units * 2, kRunCheckInterval)
                        : 1;
    if (moved < stretch) {
      // A unit cut short by the board reports none of its bytes, as a request of its own would
      // report only what came before it in that request.
      request.information = done;
      request.status = STATUS_IO_TIMEOUT;
      return;
    }
  }
  request.information = done;
  request.status = STATUS_SUCCESS;
}

}  // namespace lorand
