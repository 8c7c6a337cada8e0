/*
 * Reads and writes a CNC node's parameters through the access library's calls, loaded at run time.
 * load_param_calls adds two symbols to featly's call table. VantorSource opens one handle, records
 * the CNC's current path, and changes paths through Select only when a request needs another one.
 * Paths probes which paths exist and then returns to the recorded path, and the destructor puts
 * that path back before freeing the handle. Every failing call ends in a ParamError built with
 * vantor_status_text.
 */
#include "kestrel/params/vantor_source.h"

#include <dlfcn.h>

#include <cstring>

#include "platform/byte_order.h"

namespace kestrel::params {
namespace {

// Gives a phrase for each status the code knows; any other value yields "an unknown status".
const char* status_meaning(int16_t status) {
  switch (status) {
    case VANTOR_ST_FUNC: return "the CNC refuses the call: its parameter service is not running";
    case VANTOR_ST_LENGTH: return "a length that does not fit";
    case VANTOR_ST_NUMBER: return "no such node or parameter";
    case VANTOR_ST_DATA: return "a value that does not fit the parameter";
    case VANTOR_ST_PROT: return "the CNC refuses to write parameters";
    case VANTOR_ST_PATH: return "no such path";
    case VANTOR_ST_BUSY: return "the CNC did not answer in time";
    case VANTOR_ST_RESOURCE: return "no handle left";
    case VANTOR_ST_HANDLE: return "the handle is not open";
    case VANTOR_ST_SOCKET: return "lorandd does not answer or the link is down";
    default: return "an unknown status";
  }
}

}  // namespace

std::optional<ParamCalls> load_param_calls(const char* library, std::string* error) {
  // featly's loader writes its own reason into *error, so its failure is simply passed on.
  const auto base = featly::load_vantor(library, error);
  if (!base) return std::nullopt;
  // The library featly's loader opened: opened again, it is the same one.
  void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  ParamCalls calls{*base, nullptr, nullptr};
  if (handle) {
    calls.rdaxisnum = reinterpret_cast<decltype(calls.rdaxisnum)>(::dlsym(handle, "cnc_rdaxisnum"));
    calls.rdparamrange = reinterpret_cast<decltype(calls.rdparamrange)>(::dlsym(handle, "cnc_rdparamrange"));
  }
  // When dlopen fails, both pointers stay null and the message names cnc_rdaxisnum, because that
  // is the one tested first.
  if (!calls.rdaxisnum || !calls.rdparamrange) {
    *error = std::string(library) + ": no " + (calls.rdaxisnum ? "cnc_rdparamrange" : "cnc_rdaxisnum");
    return std::nullopt;
  }
  return calls;
}

std::string vantor_status_text(const char* call, int16_t status) {
  return std::string(call) + " answered " + std::to_string(status) + " (" + status_meaning(status) + ")";
}

VantorSource::VantorSource(const ParamCalls& calls, int node) : calls_(calls), node_(node) {
  int32_t count = 0;
  if (const int16_t st = calls_.base.rdnodenum(&count); st != VANTOR_ST_OK) Fail("cnc_rdnodenum", st);
  // Looks through every node record for the matching node_no. A node with no record keeps an empty
  // name and CNC type 0; when several match, the last one wins.
  for (int32_t i = 0; i < count; ++i) {
    VANTOR_NODEINFO info{};
    if (calls_.base.rdnodeinfo(i, &info) != VANTOR_ST_OK || info.node_no != node) continue;
    // Forces a terminator into the fixed field so the copy into name_ ends inside it even when the
    // library filled every byte.
    info.name[sizeof info.name - 1] = 0;
    name_ = info.name;
    cnc_type_ = info.cnc_type;
  }
  if (const int16_t st = calls_.base.allclibhndl2(node, &handle_); st != VANTOR_ST_OK) Fail("cnc_allclibhndl2", st);
  int16_t current = 0, max = 0;
  if (const int16_t st = calls_.base.getpath(handle_, &current, &max); st != VANTOR_ST_OK) {
    // A constructor that throws runs no destructor, so the handle opened just above has to be
    // freed here before Fail throws.
    calls_.base.freelibhndl(handle_);
    Fail("cnc_getpath", st);
  }
  // Both start on the CNC's own path, so Select of that path makes no call and the destructor has
  // nothing to restore.
  home_path_ = current_path_ = current;
}

VantorSource::~VantorSource() {
  // The path the CNC was on is put back: the operator's screen works on it.
  if (current_path_ != home_path_) calls_.base.setpath(handle_, int16_t(home_path_));
  // Comes after setpath, which still needs the open handle.
  calls_.base.freelibhndl(handle_);
}

void VantorSource::Fail(const char* call, int16_t status) const {
  throw ParamError("node " + std::to_string(node_) + ": " + vantor_status_text(call, status));
}

void VantorSource::Select(int path) {
  // When setpath is refused, Fail throws before current_path_ changes, so it still names the last
  // path that was set.
  if (path == current_path_) return;
  if (const int16_t st = calls_.base.setpath(handle_, int16_t(path)); st != VANTOR_ST_OK) Fail("cnc_setpath", st);
  current_path_ = path;
}

std::vector<int> VantorSource::Paths() {
  std::vector<int> paths;
  // Probes paths 1 to 5 by switching to each. VANTOR_ST_PATH means the path does not exist and is
  // skipped; any other failure throws.
  for (int16_t p = 1; p <= 5; ++p) {
    const int16_t st = calls_.base.setpath(handle_, p);
    // A refused switch leaves the CNC's path unknown, and 0 makes the next Select call setpath
    // instead of skipping it.
    current_path_ = 0;  // not known after a refusal
    if (st == VANTOR_ST_OK)
      paths.push_back(current_path_ = p);
    else if (st != VANTOR_ST_PATH)
      Fail("cnc_setpath", st);
  }
  Select(home_path_);
  return paths;
}

std::vector<ParamInfo> VantorSource::List(int path) {
  Select(path);
  int16_t axes = 0;
  bool axes_read = false;
  std::vector<ParamInfo> list;
  constexpr uint16_t kEntries = 1000;  // 4,006 bytes: within the request block's data area
  int first = 0;
  // Each answer continues after the last number of the one before; an answer with fewer entries
  // than asked, or one that reaches the CNC's last number, ends the list.
  for (;;) {
    // Answer layout: bytes 0-1 hold the entry count, bytes 4-5 the CNC's last number, and 4-byte
    // entries (number, type) start at byte 6; 6 + 4 × 1000 gives the 4,006 bytes.
    std::vector<uint8_t> buffer(6 + 4 * size_t(kEntries));
    const int16_t st = calls_.base.rdparainfo(handle_, int16_t(first), kEntries, buffer.data());
    if (st != VANTOR_ST_OK) Fail("cnc_rdparainfo", st);
    // Read as signed, so a corrupt count shows up as negative and is rejected on the next line.
    const int count = int16_t(moxel::get_le16(buffer.data()));
    if (count < 0 || count > kEntries) throw ParamError("cnc_rdparainfo answered a count of " + std::to_string(count));
    for (int i = 0; i < count; ++i) {
      const int number = int16_t(moxel::get_le16(buffer.data() + 6 + 4 * i));
      const int16_t type = int16_t(moxel::get_le16(buffer.data() + 8 + 4 * i));
      // Numbers must rise strictly across all answers, because each new request starts just after
      // list.back().
      if (number < first || (!list.empty() && number <= list.back().number))
        throw ParamError("cnc_rdparainfo answered parameter " + std::to_string(number) + " out of order");
      ParamInfo info{number, Kind(VANTOR_TYPE_KIND(type)), 0, false, VANTOR_PATH_TYPE(type)};
      // The axis count is read once, only when the first axis-type parameter appears; every axis
      // parameter gets that same count.
      if (VANTOR_AXIS_TYPE(type)) {
        if (!axes_read) {
          if (const int16_t a = calls_.rdaxisnum(handle_, &axes); a != VANTOR_ST_OK) Fail("cnc_rdaxisnum", a);
          if (axes < 1 || axes > VANTOR_MAX_AXES) throw ParamError("cnc_rdaxisnum answered " + std::to_string(axes) + " axes");
          axes_read = true;
        }
        info.axes = axes;
      }
      list.push_back(info);
    }
    const int last = int16_t(moxel::get_le16(buffer.data() + 4));
    // count < kEntries is tested first, so list.back() is reached only after 1000 entries were
    // added. 32767 is the int16 limit. Example: a full answer ending at 1234, with last at 9000,
    // makes the next request start at 1235.
    if (count < kEntries || list.back().number >= last || list.back().number >= 32767) break;
    first = list.back().number + 1;
  }
  return list;
}

std::vector<Value> VantorSource::ReadRange(int path, int first, int last) {
  Select(path);
  std::vector<Value> out;
  VANTOR_PARAM_VALUE records[512];
  // One call brings as many whole parameters as the buffer holds and says where to go on.
  for (int from = first; from <= last;) {
    int32_t count = 512, next = 0;  // in: the room in `records`
    const int16_t st = calls_.rdparamrange(handle_, int16_t(from), int16_t(last), records, &count, &next);
    if (st != VANTOR_ST_OK)
      throw ParamError("node " + std::to_string(node_) + ": parameters " + std::to_string(from) + " to " +
                       std::to_string(last) + ": " + vantor_status_text("cnc_rdparamrange", st));
    // next has to move past from; otherwise the loop would ask for the same range again and again.
    if (count < 0 || count > 512 || next <= from)
      throw ParamError("cnc_rdparamrange answered " + std::to_string(count) + " values and went on at " +
                       std::to_string(next) + " from " + std::to_string(from));
    for (int i = 0; i < count; ++i) {
      const VANTOR_PARAM_VALUE& r = records[i];
      // Records must lie within [from, next). Example: from 1000 with next 1400 accepts 1000 to
      // 1399, and the loop goes on at 1400.
      if (r.number < from || r.number >= next)
        throw ParamError("cnc_rdparamrange answered parameter " + std::to_string(r.number) + " outside " +
                         std::to_string(from) + " to " + std::to_string(next - 1));
      out.push_back({r.number, r.axis, Kind(VANTOR_TYPE_KIND(r.type)), int64_t(r.value)});
    }
    from = next;
  }
  return out;
}

WriteOutcome VantorSource::Write(int path, const Value& value) {
  Select(path);
  // Record: number and axis as little-endian 16-bit words, then the value's low bytes, least
  // significant first, VANTOR_WRITE_LENGTH(kind) bytes in all.
  uint8_t record[8] = {};
  moxel::put_le16(record, uint16_t(value.number));
  moxel::put_le16(record + 2, uint16_t(value.axis));
  const int kind = int(value.kind);
  const uint32_t v = uint32_t(int32_t(value.value));
  for (int i = 0; i < VANTOR_WRITE_LENGTH(kind) - 4; ++i) record[4 + i] = uint8_t(v >> (8 * i));
  const int16_t st = calls_.base.wrparam(handle_, int16_t(VANTOR_WRITE_LENGTH(kind)), record);
  // A protect status and any other refusal come back as outcomes for the caller to report; a
  // socket or busy status throws instead.
  if (st == VANTOR_ST_OK) return {};
  const std::string text = vantor_status_text("cnc_wrparam", st);
  if (st == VANTOR_ST_PROT) return {WriteOutcome::protect, text};
  if (st == VANTOR_ST_SOCKET || st == VANTOR_ST_BUSY) throw ParamError("node " + std::to_string(node_) + ": " + text);
  return {WriteOutcome::refused, text};
}

}  // namespace kestrel::params
