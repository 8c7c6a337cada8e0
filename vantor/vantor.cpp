// libvantor: the parameter calls, carried to the CNC over the FLUX link. Each handle is a
// connection to lorandd for one node; a call writes its request into the CNC's parameter request
// block, raises the block's flag and waits (bounded) until the CNC's software has answered.
#include "vantor/vantor.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cnccontract/param_block.h"
#include "driver/core/status.h"
#include "driver/device/device.h"
#include "platform/byte_order.h"
#include "platform/named_lock.h"

namespace {

using lorand::Device;
using lorand::file_position;

// How long a CNC may take to answer one request before the call reports it busy.
constexpr auto kAnswerBound = std::chrono::seconds(2);
constexpr uint16_t kMaxHandles = 64;

// Bytes of a value of the kind in a parameter record.
size_t value_size(int16_t type) {
  switch (VANTOR_TYPE_KIND(type)) {
    case VANTOR_KIND_WORD: return 2;
    case VANTOR_KIND_DWORD: return 4;
    default: return 1;
  }
}

struct Handle {
  uint32_t node;
  Device device;
  // One request at a time per node across every process that uses this library.
  std::unique_ptr<moxel::NamedLock> lock;
  std::mutex mutex;  // and across the threads that share this handle
};

std::mutex g_table_mutex;
std::map<uint16_t, std::shared_ptr<Handle>> g_handles;
uint16_t g_next_handle = 1;

std::shared_ptr<Handle> find(uint16_t handle) {
  std::lock_guard lock(g_table_mutex);
  const auto it = g_handles.find(handle);
  return it == g_handles.end() ? nullptr : it->second;
}

bool control_dword(Device& device, uint32_t code, uint32_t node, uint32_t* value) {
  uint8_t in[4], out[4] = {};
  std::memcpy(in, &node, 4);
  const auto r = device.control(code, in, out);
  if (r.status != lorand::STATUS_SUCCESS || r.information < 4) return false;
  std::memcpy(value, out, 4);
  return true;
}

// The configured nodes, in node order: those with a port address.
bool configured_nodes(Device& device, std::vector<uint32_t>* nodes) {
  nodes->clear();
  for (uint32_t node = 0; node < lorand::kNodeSlots; ++node) {
    uint32_t base = 0;
    if (!control_dword(device, lorand::IOCTL_LNK_GET_PORT_ADDRESS, node, &base)) return false;
    if (base != 0) nodes->push_back(node);
  }
  return true;
}

// How many bytes of the answer's data area a call needs, from the answer's numbers.
using AnswerBytes = std::function<size_t(const int16_t (&args)[4])>;

// One request to the CNC's parameter service. `data_in` goes to the block's data area before the
// flag is raised; `data_out` receives the answer's data area (its first `answer_bytes(args)` bytes
// when given: a successful answer only, and never more than `data_out` holds).
int16_t request(Handle& h, uint16_t function, int16_t (&args)[4],
                std::span<const uint8_t> data_in, std::span<uint8_t> data_out,
                const AnswerBytes& answer_bytes = {}) {
  std::lock_guard thread_lock(h.mutex);
  if (h.lock && h.lock->valid()) h.lock->lock();
  struct Unlock {
    Handle& h;
    ~Unlock() {
      if (h.lock && h.lock->valid()) h.lock->unlock();
    }
  } unlock{h};

  const uint32_t base = contract::kParamBlockAddress;
  // Memory the link cannot reach reads as all ones: a link down is told apart from a CNC whose
  // service does not run.
  const auto signature = [&h, base]() -> std::optional<uint16_t> {
    uint8_t word[2];
    if (h.device.read(file_position(h.node, base), word).status != lorand::STATUS_SUCCESS ||
        moxel::get_le16(word) == 0xFFFF)
      return std::nullopt;
    return moxel::get_le16(word);
  };
  const auto before = signature();
  if (!before) return VANTOR_ST_SOCKET;
  if (*before != contract::kParamSignature) return VANTOR_ST_FUNC;

  std::vector<uint8_t> head(contract::kParamDataOffset - contract::kParamFunctionOffset +
                            data_in.size());
  moxel::put_le16(head.data(), function);
  for (int i = 0; i < 4; ++i) moxel::put_le16(head.data() + 4 + 2 * i, uint16_t(args[i]));
  if (!data_in.empty()) std::memcpy(head.data() + 12, data_in.data(), data_in.size());
  const uint8_t posted[2] = {contract::kParamFlagPosted, 0};
  if (h.device.write(file_position(h.node, base + contract::kParamFunctionOffset), head).status !=
          lorand::STATUS_SUCCESS ||
      h.device.write(file_position(h.node, base + contract::kParamFlagOffset), posted).status !=
          lorand::STATUS_SUCCESS)
    return VANTOR_ST_SOCKET;

  const auto deadline = std::chrono::steady_clock::now() + kAnswerBound;
  for (;;) {
    uint8_t flag[2];
    if (h.device.read(file_position(h.node, base + contract::kParamFlagOffset), flag).status !=
        lorand::STATUS_SUCCESS)
      return VANTOR_ST_SOCKET;
    if (moxel::get_le16(flag) == contract::kParamFlagIdle) break;
    // A link lost while the CNC works is reported at once, not after the whole wait.
    if (moxel::get_le16(flag) == 0xFFFF) return VANTOR_ST_SOCKET;
    if (std::chrono::steady_clock::now() > deadline) return VANTOR_ST_BUSY;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  uint8_t answer[contract::kParamDataOffset - contract::kParamStatusOffset];
  if (h.device.read(file_position(h.node, base + contract::kParamStatusOffset), answer).status !=
      lorand::STATUS_SUCCESS)
    return VANTOR_ST_SOCKET;
  for (int i = 0; i < 4; ++i) args[i] = int16_t(moxel::get_le16(answer + 2 + 2 * i));
  const int16_t status = int16_t(moxel::get_le16(answer));
  if (answer_bytes)
    data_out = data_out.first(status == VANTOR_ST_OK ? std::min(answer_bytes(args), data_out.size()) : 0);
  if (!data_out.empty() &&
      h.device.read(file_position(h.node, base + contract::kParamDataOffset), data_out).status !=
          lorand::STATUS_SUCCESS)
    return VANTOR_ST_SOCKET;
  // The answer read as all ones when the link went down while it was read; the signature, read
  // after it, tells.
  if (!signature()) return VANTOR_ST_SOCKET;
  return status;
}

}  // namespace

extern "C" {

int16_t cnc_rdnodenum(int32_t* count) {
  if (!count) return VANTOR_ST_LENGTH;
  Device device;
  std::vector<uint32_t> nodes;
  if (!device.open() || !configured_nodes(device, &nodes)) return VANTOR_ST_SOCKET;
  *count = int32_t(nodes.size());
  return VANTOR_ST_OK;
}

int16_t cnc_rdnodeinfo(int32_t index, VANTOR_NODEINFO* info) {
  if (!info) return VANTOR_ST_LENGTH;
  Device device;
  std::vector<uint32_t> nodes;
  if (!device.open() || !configured_nodes(device, &nodes)) return VANTOR_ST_SOCKET;
  if (index < 0 || size_t(index) >= nodes.size()) return VANTOR_ST_NUMBER;
  const uint32_t node = nodes[size_t(index)];
  uint32_t type = 0, ready = 0, base = 0;
  uint8_t in[4], name[20] = {};
  std::memcpy(in, &node, 4);
  if (!control_dword(device, lorand::IOCTL_LNK_GET_CNC_TYPE, node, &type) ||
      !control_dword(device, lorand::IOCTL_LNK_NODE_READY, node, &ready) ||
      !control_dword(device, lorand::IOCTL_LNK_GET_PORT_ADDRESS, node, &base) ||
      device.control(lorand::IOCTL_LNK_GET_NODE_NAME, in, name).status != lorand::STATUS_SUCCESS)
    return VANTOR_ST_SOCKET;
  *info = VANTOR_NODEINFO{};
  info->node_no = int32_t(node);
  info->cnc_type = int32_t(type);
  // Corvane A and Tessel i offer the option parameters; Corvane B and Tessel do not.
  info->supported = type == 1 || type == 4 ? 1 : 0;
  info->present = ready == 1 ? 1 : 0;
  info->io_base = int32_t(base);
  std::memcpy(info->name, name, sizeof info->name);
  info->name[sizeof info->name - 1] = 0;
  return VANTOR_ST_OK;
}

int16_t cnc_allclibhndl2(int32_t node_no, uint16_t* handle) {
  if (!handle) return VANTOR_ST_LENGTH;
  if (node_no < 0 || uint32_t(node_no) >= lorand::kNodeSlots) return VANTOR_ST_NUMBER;
  auto h = std::make_shared<Handle>();
  h->node = uint32_t(node_no);
  if (!h->device.open()) return VANTOR_ST_SOCKET;
  uint32_t base = 0;
  if (!control_dword(h->device, lorand::IOCTL_LNK_GET_PORT_ADDRESS, h->node, &base))
    return VANTOR_ST_SOCKET;
  if (base == 0) return VANTOR_ST_NUMBER;
  h->lock = std::make_unique<moxel::NamedLock>(moxel::parameter_lock_name(node_no));
  int16_t args[4] = {};
  const int16_t status = request(*h, contract::kParamOpen, args, {}, {});
  if (status != VANTOR_ST_OK) return status;
  std::lock_guard lock(g_table_mutex);
  if (g_handles.size() >= kMaxHandles) return VANTOR_ST_RESOURCE;
  while (g_handles.count(g_next_handle) || g_next_handle == 0) ++g_next_handle;
  *handle = g_next_handle++;
  g_handles[*handle] = h;
  return VANTOR_ST_OK;
}

int16_t cnc_freelibhndl(uint16_t handle) {
  std::shared_ptr<Handle> h;
  {
    std::lock_guard lock(g_table_mutex);
    const auto it = g_handles.find(handle);
    if (it == g_handles.end()) return VANTOR_ST_HANDLE;
    h = it->second;
    g_handles.erase(it);
  }
  int16_t args[4] = {};
  request(*h, contract::kParamClose, args, {}, {});
  return VANTOR_ST_OK;
}

int16_t cnc_getpath(uint16_t handle, int16_t* path_no, int16_t* max_path) {
  const auto h = find(handle);
  if (!h) return VANTOR_ST_HANDLE;
  if (!path_no || !max_path) return VANTOR_ST_LENGTH;
  int16_t args[4] = {};
  const int16_t status = request(*h, contract::kParamGetPath, args, {}, {});
  if (status == VANTOR_ST_OK) {
    *path_no = args[0];
    *max_path = args[1];
  }
  return status;
}

int16_t cnc_setpath(uint16_t handle, int16_t path_no) {
  const auto h = find(handle);
  if (!h) return VANTOR_ST_HANDLE;
  int16_t args[4] = {path_no, 0, 0, 0};
  return request(*h, contract::kParamSetPath, args, {}, {});
}

int16_t cnc_rdparainfo(uint16_t handle, int16_t first, uint16_t count, void* out) {
  const auto h = find(handle);
  if (!h) return VANTOR_ST_HANDLE;
  if (!out || 6 + 4 * size_t(count) > contract::kParamDataSize) return VANTOR_ST_LENGTH;
  int16_t args[4] = {first, int16_t(count), 0, 0};
  return request(*h, contract::kParamInfo, args, {},
                 {static_cast<uint8_t*>(out), 6 + 4 * size_t(count)});
}

int16_t cnc_rdparam(uint16_t handle, int16_t number, int16_t axis, int16_t length, void* out) {
  const auto h = find(handle);
  if (!h) return VANTOR_ST_HANDLE;
  if (!out || length < 5) return VANTOR_ST_LENGTH;
  if (axis < 0 || axis > VANTOR_MAX_AXES) return VANTOR_ST_NUMBER;
  int16_t args[4] = {number, axis, 0, 0};
  uint8_t value[4] = {};
  const int16_t status = request(*h, contract::kParamRead, args, {}, value);
  if (status != VANTOR_ST_OK) return status;
  // A value that does not fit whole is not cut short: the caller learns its room was too small.
  const size_t size = value_size(args[1]);
  if (size_t(length) < 4 + size) return VANTOR_ST_LENGTH;
  auto* record = static_cast<uint8_t*>(out);
  moxel::put_le16(record, uint16_t(number));
  moxel::put_le16(record + 2, uint16_t(args[1]));  // the parameter's type
  std::memcpy(record + 4, value, size);
  return VANTOR_ST_OK;
}

int16_t cnc_wrparam(uint16_t handle, int16_t length, const void* in) {
  const auto h = find(handle);
  if (!h) return VANTOR_ST_HANDLE;
  if (!in || (length != 5 && length != 6 && length != 8)) return VANTOR_ST_LENGTH;
  const auto* record = static_cast<const uint8_t*>(in);
  // The CNC checks the length against the parameter's kind before it writes anything; it takes
  // the value's bytes as the kind says.
  int16_t args[4] = {int16_t(moxel::get_le16(record)), length, int16_t(moxel::get_le16(record + 2)), 0};
  uint8_t value[4] = {};
  std::memcpy(value, record + 4, size_t(length) - 4);
  return request(*h, contract::kParamWrite, args, value, {});
}

int16_t cnc_rdaxisnum(uint16_t handle, int16_t* axes) {
  const auto h = find(handle);
  if (!h) return VANTOR_ST_HANDLE;
  if (!axes) return VANTOR_ST_LENGTH;
  int16_t args[4] = {};
  const int16_t status = request(*h, contract::kParamAxes, args, {}, {});
  if (status == VANTOR_ST_OK) *axes = args[0];
  return status;
}

int16_t cnc_rdparamrange(uint16_t handle, int16_t first, int16_t last, VANTOR_PARAM_VALUE* out,
                         int32_t* count, int32_t* next) {
  const auto h = find(handle);
  if (!h) return VANTOR_ST_HANDLE;
  if (!out || !count || !next || *count <= 0 || first < 0 || first > last) return VANTOR_ST_LENGTH;
  const int32_t room = *count;
  int32_t filled = 0, at = first;
  *count = 0;
  *next = first;
  std::vector<uint8_t> data(contract::kParamDataSize);
  while (at <= last) {
    const int32_t asked = std::min<int32_t>(room - filled, int32_t(contract::kParamRangeMax));
    if (asked == 0) break;  // `out` is full; *next says where to go on
    int16_t args[4] = {int16_t(at), last, int16_t(asked), 0};
    const int16_t status =
        request(*h, contract::kParamReadRange, args, {}, data, [](const int16_t (&a)[4]) {
          return size_t(std::max<int16_t>(a[0], 0)) * contract::kParamRangeRecord;
        });
    if (status != VANTOR_ST_OK) return status;
    const int32_t got = args[0];
    const bool done = args[2] == 1;
    const int32_t after = done ? int32_t(last) + 1 : args[1];
    // An answer that breaks the contract (more values than asked for, or no progress while
    // claiming values) ends the call rather than looping or overrunning the caller's buffer.
    if (got < 0 || got > asked || (!done && (after < at || (got > 0 && after == at))))
      return VANTOR_ST_FUNC;
    for (int32_t i = 0; i < got; ++i) {
      const uint8_t* r = data.data() + size_t(i) * contract::kParamRangeRecord;
      out[filled++] = VANTOR_PARAM_VALUE{int16_t(moxel::get_le16(r)), r[2], r[3], 0, int32_t(moxel::get_le32(r + 4))};
    }
    *count = filled;
    *next = after;
    if (done) break;
    // No value and no step forward: the next parameter does not fit in what is left of `out`.
    if (got == 0 && after == at) return filled == 0 ? VANTOR_ST_LENGTH : VANTOR_ST_OK;
    at = after;
  }
  return VANTOR_ST_OK;
}

}  // extern "C"
