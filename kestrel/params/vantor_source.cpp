#include "kestrel/params/vantor_source.h"

#include <cstring>

namespace kestrel::params {
namespace {

int16_t get16(const uint8_t* p) { return int16_t(uint16_t(p[0] | (p[1] << 8))); }
void put16(uint8_t* p, int16_t v) {
  p[0] = uint8_t(uint16_t(v) & 0xFF);
  p[1] = uint8_t(uint16_t(v) >> 8);
}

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

std::string vantor_status_text(const char* call, int16_t status) {
  return std::string(call) + " answered " + std::to_string(status) + " (" + status_meaning(status) + ")";
}

VantorSource::VantorSource(const featly::VantorCalls& calls, int node) : calls_(calls), node_(node) {
  int32_t count = 0;
  if (const int16_t st = calls_.rdnodenum(&count); st != VANTOR_ST_OK) Fail("cnc_rdnodenum", st);
  for (int32_t i = 0; i < count; ++i) {
    VANTOR_NODEINFO info{};
    if (calls_.rdnodeinfo(i, &info) != VANTOR_ST_OK || info.node_no != node) continue;
    info.name[sizeof info.name - 1] = 0;
    name_ = info.name;
    cnc_type_ = info.cnc_type;
  }
  if (const int16_t st = calls_.allclibhndl2(node, &handle_); st != VANTOR_ST_OK) Fail("cnc_allclibhndl2", st);
}

VantorSource::~VantorSource() {
  if (handle_) calls_.freelibhndl(handle_);
}

void VantorSource::Fail(const char* call, int16_t status) const {
  throw ParamError("node " + std::to_string(node_) + ": " + vantor_status_text(call, status));
}

void VantorSource::Select(int path) {
  if (path == current_path_) return;
  if (const int16_t st = calls_.setpath(handle_, int16_t(path)); st != VANTOR_ST_OK) Fail("cnc_setpath", st);
  current_path_ = path;
}

std::vector<int> VantorSource::Paths() {
  int16_t current = 0, max = 0;
  if (const int16_t st = calls_.getpath(handle_, &current, &max); st != VANTOR_ST_OK) Fail("cnc_getpath", st);
  std::vector<int> paths;
  for (int16_t p = 1; p <= 5; ++p) {
    const int16_t st = calls_.setpath(handle_, p);
    if (st == VANTOR_ST_OK)
      paths.push_back(p);
    else if (st != VANTOR_ST_PATH)
      Fail("cnc_setpath", st);
  }
  // The CNC's own current path is put back: the operator's screen works on it.
  current_path_ = 0;
  Select(current);
  return paths;
}

std::vector<ParamInfo> VantorSource::List(int path) {
  Select(path);
  std::vector<ParamInfo> list;
  constexpr uint16_t kEntries = 100;
  int first = 0;
  // Each answer continues after the last number of the one before; the CNC's last number (or an
  // answer with fewer entries than asked) ends the list.
  for (;;) {
    uint8_t buffer[6 + 4 * kEntries] = {};
    const int16_t st = calls_.rdparainfo(handle_, int16_t(first), kEntries, buffer);
    if (st == VANTOR_ST_NUMBER && !list.empty()) break;  // past the last number
    if (st != VANTOR_ST_OK) Fail("cnc_rdparainfo", st);
    const int count = get16(buffer);
    if (count < 0 || count > kEntries) throw ParamError("cnc_rdparainfo answered a count of " + std::to_string(count));
    for (int i = 0; i < count; ++i) {
      const int number = get16(buffer + 6 + 4 * i);
      const int16_t type = get16(buffer + 8 + 4 * i);
      if (number < first || (!list.empty() && number <= list.back().number))
        throw ParamError("cnc_rdparainfo answered parameter " + std::to_string(number) + " out of order");
      list.push_back({number, VANTOR_BIT_TYPE(type) ? Kind::bit : Kind::word, 0, false});
    }
    const int last = get16(buffer + 4);
    if (count < kEntries || list.empty() || list.back().number >= last || list.back().number >= 32767) break;
    first = list.back().number + 1;
  }
  lists_[path] = list;
  return list;
}

std::vector<Value> VantorSource::ReadRange(int path, int first, int last) {
  if (!lists_.count(path)) List(path);
  Select(path);
  std::vector<Value> out;
  for (const ParamInfo& info : lists_[path]) {
    if (info.number < first || info.number > last) continue;
    uint8_t record[36] = {};
    if (const int16_t st = calls_.rdparam(handle_, int16_t(info.number), 0, 8, record); st != VANTOR_ST_OK)
      Fail("cnc_rdparam", st);
    const int64_t value = info.kind == Kind::bit ? int64_t(record[4]) : int64_t(get16(record + 4));
    out.push_back({info.number, 0, info.kind, value});
  }
  return out;
}

WriteOutcome VantorSource::Write(int path, const Value& value) {
  if (value.axis != 0 || (value.kind != Kind::bit && value.kind != Kind::word))
    return {WriteOutcome::refused, "this CNC writes bit and word parameters without axes only"};
  Select(path);
  uint8_t record[8] = {};
  put16(record, int16_t(value.number));
  int16_t length = 5;
  if (value.kind == Kind::bit) {
    record[4] = uint8_t(value.value);
  } else {
    put16(record + 4, int16_t(value.value));
    length = 6;
  }
  const int16_t st = calls_.wrparam(handle_, length, record);
  if (st == VANTOR_ST_OK) return {};
  const std::string text = vantor_status_text("cnc_wrparam", st);
  if (st == VANTOR_ST_PROT) return {WriteOutcome::protect, text};
  if (st == VANTOR_ST_SOCKET || st == VANTOR_ST_BUSY) throw ParamError("node " + std::to_string(node_) + ": " + text);
  return {WriteOutcome::refused, text};
}

}  // namespace kestrel::params
