/*
 * Keeps every parameter in one map from number to Entry and serves it three ways: the request
 * block (wake copies it, serve decodes it, call dispatches), direct get and put, and the `param`
 * console command. Each public method takes mutex_; info, read_range and write run inside call's
 * lock, and the _locked helpers run under the caller's lock. An Entry holds one flat vector of
 * values, indexed by slot() from path and axis; block requests use the current path. Every
 * accepted change rewrites its set's whole file, and a failed store undoes the change. The
 * constructor builds the deterministic defaults, then overlays both files.
 */
#include "cncsim/cnc/param_service.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/atomic_file.h"
#include "platform/byte_order.h"
#include "platform/config_store.h"

namespace cncsim {

using namespace contract;

namespace {

constexpr const char* kOptionFileName = "param.txt";
constexpr const char* kSystemFileName = "system-params.txt";
// The option parameters begin here; the running system's parameter space lies below.
constexpr int16_t kFirstOption = 9900, kLastOption = 9999;
// Paths are numbered 1 to 5; path p is bit p - 1 of the paths mask.
constexpr int kPaths = 5;

// The kind sits in the low two bits, so flag bits never change it: a type of 0x0E (axis, path,
// word) gives 2.
int16_t kind(int16_t type) { return type & 3; }
bool has_axes(int16_t type) { return type & ParamService::kAxisType; }
bool per_path(int16_t type) { return type & ParamService::kPathType; }

// The length of a write record for a kind.
int16_t write_length(int16_t type) {
  // write compares this with args[1] and answers kParamBadLength on a mismatch. Each length is
  // four more than the value's size of 1, 2 or 4 bytes.
  switch (kind(type)) {
    case ParamService::word: return 6;
    case ParamService::dword: return 8;
    default: return 5;
  }
}

// Bit parameters hold an unsigned byte; byte and word parameters are signed; dword takes the whole
// int32 range.
bool fits(int16_t type, int64_t value) {
  switch (kind(type)) {
    case ParamService::bit: return value >= 0 && value <= 255;
    case ParamService::byte: return value >= -128 && value <= 127;
    case ParamService::word: return value >= -32768 && value <= 32767;
    default: return value >= INT32_MIN && value <= INT32_MAX;
  }
}

// The value a write record carries, taken as the parameter's kind says.
int32_t record_value(int16_t type, const uint8_t* data) {
  switch (kind(type)) {
    case ParamService::bit: return data[0];
    case ParamService::byte: return int8_t(data[0]);
    case ParamService::word: return int16_t(moxel::get_le16(data));
    default: return int32_t(moxel::get_le32(data));
  }
}

// The SplitMix64 finalizer. It is a pure function of its input, so every node derives the same
// kinds and flags for each number.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The CNC model's parameter space: the first five numbers of every ten below the option
// parameters (4,950 numbers), kinds and flags spread by a fixed hash so that every kind meets every
// flag. Axis parameters are always path parameters: the axes belong to a path.
bool system_number(int n) { return n >= 0 && n < kFirstOption && n % 10 < 5; }

// Kinds are split by h % 100: 0 to 39 bit, 40 to 54 byte, 55 to 79 word, 80 to 99 dword. About a
// fifth of the numbers get both axis and path flags; half of the rest get the path flag alone.
int16_t system_type(int16_t n) {
  const uint64_t h = mix(uint64_t(n));
  const unsigned k = unsigned(h % 100);
  int16_t type = k < 40 ? ParamService::bit : k < 55 ? ParamService::byte : k < 80 ? ParamService::word
                                                                                  : ParamService::dword;
  if ((h >> 8) % 5 == 0) type |= ParamService::kAxisType | ParamService::kPathType;
  else if ((h >> 16) % 2 == 0) type |= ParamService::kPathType;
  return type;
}

// Protected against writes from the PC: every 250th number (0, 250, 500, ...).
bool system_protected(int16_t n) { return n % 250 == 0; }

// A new CNC's value: a third of them 0, the rest spread over the kind's range.
int32_t default_value(uint32_t node, int16_t n, size_t slot, int16_t type) {
  // The seed mixes node, number and slot, so each slot of each parameter gets its own value,
  // different on every node. The same inputs always give the same value.
  const uint64_t h = mix(mix(node) ^ (uint64_t(uint16_t(n)) << 16) ^ slot);
  if (h % 3 == 0) return 0;
  const uint32_t v = uint32_t(h >> 32);
  switch (kind(type)) {
    case ParamService::bit: return int32_t(v & 0xFF);
    case ParamService::byte: return int8_t(v);
    case ParamService::word: return int16_t(v);
    // This spreads dword values over -1,000,000 to 1,000,000, not the whole int32 range.
    default: return int32_t(v % 2000001) - 1000000;
  }
}

}  // namespace

// Example: "1,2,5" sets bits 0, 1 and 4, giving 0x13. A repeated path is accepted. Empty text
// yields no items, so the mask stays 0 and the result is nullopt. An item with spaces or an empty
// item ("1,,2") is rejected.
std::optional<uint8_t> ParamService::parse_paths(const std::string& text) {
  uint8_t mask = 0;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (item.size() != 1 || item[0] < '1' || item[0] > '5') return std::nullopt;
    mask |= uint8_t(1u << (item[0] - '1'));
  }
  if (mask == 0) return std::nullopt;
  return mask;
}

// With one count it goes to every existing path; otherwise the counts go to the existing paths in
// ascending order. Example: paths 0x13 and "3,2,4" give axes[0] = 3, axes[1] = 2, axes[4] = 4. The
// other entries stay 0.
std::optional<std::array<uint8_t, 5>> ParamService::parse_axes(const std::string& text,
                                                              uint8_t paths) {
  std::vector<uint8_t> counts;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    const auto n = moxel::parse_dword(item);
    if (!n || *n < 1 || *n > kMaxAxes) return std::nullopt;
    counts.push_back(uint8_t(*n));
  }
  const size_t existing = size_t(__builtin_popcount(paths));
  if (counts.size() != 1 && counts.size() != existing) return std::nullopt;
  std::array<uint8_t, 5> axes{};
  size_t i = 0;
  for (int p = 0; p < kPaths; ++p)
    if (paths & (1u << p)) axes[size_t(p)] = counts[counts.size() == 1 ? 0 : i++];
  return axes;
}

// The type is masked to its kind first, so flag bits can never index past the four names.
const char* ParamService::kind_name(int16_t type) {
  static const char* const names[] = {"bit", "byte", "word", "dword"};
  return names[kind(type)];
}

// An empty `dir` leaves both file paths empty. Both loaders then return at once, and store_locked
// reports success without writing, so changes stay in memory only.
ParamService::ParamService(const std::filesystem::path& dir, const ParamSettings& settings)
    : settings_(settings), current_path_(settings.current_path) {
  if (!dir.empty()) {
    option_file_ = dir / kOptionFileName;
    system_file_ = dir / kSystemFileName;
  }
  std::lock_guard lock(mutex_);
  // Defaults come first so that both files only overwrite values that already exist.
  build_defaults();
  load_options_locked();
  load_system_locked();
}

void ParamService::build_defaults() {
  for (int n = 0; n < kFirstOption; ++n) {
    if (!system_number(n)) continue;
    const int16_t type = system_type(int16_t(n));
    Entry e{type, system_protected(int16_t(n)), false, {}};
    // Room is made for all five paths and kMaxAxes axes, whatever paths and axes the settings
    // name. A path-and-axis parameter has 5 × 8 = 40 slots, a path-only one 5, any other one 1.
    e.values.resize(size_t(per_path(type) ? kPaths : 1) * (has_axes(type) ? kMaxAxes : 1));
    for (size_t s = 0; s < e.values.size(); ++s)
      e.values[s] = default_value(settings_.node, int16_t(n), s, type);
    params_[int16_t(n)] = std::move(e);
  }
  // The option parameters of a new CNC: bit parameters from 9900, word parameters from 9940, and
  // some above the option range, as a real CNC has.
  for (int16_t n = kFirstOption; n <= kLastOption; ++n)
    params_[n] = Entry{int16_t(n < 9940 ? bit : word), false, true, {0}};
}

// Example: for a path-and-axis parameter, path 2 and axis 3 give (2 - 1) × 8 + 2 = 10. An axis
// above the path's count, including every axis on a missing path, gives nullopt. A parameter
// without axes needs axis 0.
std::optional<size_t> ParamService::slot(const Entry& e, uint8_t axis, uint8_t path) const {
  if (has_axes(e.type) ? axis < 1 || axis > axes(path) : axis != 0) return std::nullopt;
  return size_t(per_path(e.type) ? path - 1 : 0) * (has_axes(e.type) ? kMaxAxes : 1) +
         (has_axes(e.type) ? axis - 1 : 0);
}

// Callers loop from first to last inclusive, so {0, 0} makes exactly one pass, with axis 0.
std::pair<uint8_t, uint8_t> ParamService::axis_span(const Entry& e, uint8_t path) const {
  return has_axes(e.type) ? std::pair<uint8_t, uint8_t>{1, axes(path)} : std::pair<uint8_t, uint8_t>{0, 0};
}

// A path outside 1 to 5 or missing from the mask gives 0; callers use this to mean "no such path".
uint8_t ParamService::axes(uint8_t path) const {
  return path >= 1 && path <= kPaths && (settings_.paths >> (path - 1)) & 1 ? settings_.axes[path - 1]
                                                                            : 0;
}

// Unlike the system file, a missing option file is written at once from the defaults. Bad lines
// are skipped. So are numbers in the system space and values that do not fit their kind. A number
// repeated later overrides the earlier line. Any number from 9900 up, or with last digit 5 to 9,
// may be loaded as an option.
void ParamService::load_options_locked() {
  if (option_file_.empty()) return;
  std::ifstream in(option_file_);
  if (!in) {
    store_locked(true);
    return;
  }
  std::map<int16_t, Entry> loaded;
  long number, type, value;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    if (fields >> number >> type >> value && number >= 0 && number <= 32767 &&
        !system_number(int(number)) && type >= 0 && type <= 3 && fits(int16_t(type), value))
      loaded[int16_t(number)] = Entry{int16_t(type), false, true, {int32_t(value)}};
  }
  // A file that names option parameters replaces the new CNC's set whole.
  if (loaded.empty()) return;
  // Loaded numbers never include system numbers, and the old option entries are erased first, so
  // merge finds no clashing key and moves every loaded entry.
  std::erase_if(params_, [](const auto& p) { return p.second.option; });
  params_.merge(loaded);
}

// Each valid line overrides one slot of an entry built by build_defaults, so at() finds it. A line
// is skipped when its path does not exist for a path parameter, when it gives a nonzero path for a
// common parameter, or when its axis or value does not fit.
void ParamService::load_system_locked() {
  if (system_file_.empty()) return;
  // No file yet: the new CNC's set, written at the first change (a node's start stays cheap).
  std::ifstream in(system_file_);
  if (!in) return;
  long number, path, axis, value;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    if (!(fields >> number >> path >> axis >> value) || !system_number(int(number))) continue;
    Entry& e = params_.at(int16_t(number));
    if (path < 0 || path > kPaths || axis < 0 || axis > kMaxAxes ||
        (per_path(e.type) ? axes(uint8_t(path)) == 0 : path != 0))
      continue;
    // For a parameter common to every path, the current path stands in; slot then uses it only for
    // the axis count.
    const auto s = slot(e, uint8_t(axis), per_path(e.type) ? uint8_t(path) : current_path_);
    if (s && fits(e.type, value)) e.values[*s] = int32_t(value);
  }
}

// Builds the whole file text from the map, then replaces the file through moxel::replace_file.
// Option lines are "NUMBER TYPE VALUE". System lines hold one value per existing path and axis, so
// values in slots of absent paths are not saved.
bool ParamService::store_locked(bool option) {
  const std::filesystem::path& file = option ? option_file_ : system_file_;
  if (file.empty()) return true;
  std::string text;
  // Fields are joined by spaces and the last space becomes the newline: {9900, 0, 5} gives "9900 0
  // 5\n".
  const auto line = [&text](std::initializer_list<long> fields) {
    for (long f : fields) text += std::to_string(f) + ' ';
    text.back() = '\n';
  };
  for (const auto& [number, e] : params_) {
    if (e.option != option) continue;
    if (option) {
      line({number, e.type, e.values[0]});
      continue;
    }
    for (uint8_t path = 1; path <= kPaths; ++path) {
      if (axes(path) == 0) continue;
      const auto [first, last] = axis_span(e, path);
      for (uint8_t axis = first; axis <= last; ++axis)
        line({number, per_path(e.type) ? path : 0, axis, e.values[*slot(e, axis, path)]});
      // A parameter common to every path is written once, from the first existing path, with path
      // 0.
      if (!per_path(e.type)) break;
    }
  }
  moxel::ReplaceOptions options;
  options.mode = 0644;
  moxel::ReplaceError error;
  // A false result makes put_locked restore the old value; the error detail is not used.
  return moxel::replace_file(file.string(), text, &error, options);
}

// Only the current path resets; all values are kept.
void ParamService::power_on() {
  std::lock_guard lock(mutex_);
  current_path_ = settings_.current_path;
}

// A block whose flag is not posted is left untouched. The flag shows working while call runs. The
// four args are written back, since functions return results in them, then the status. The flag is
// set to idle last.
bool ParamService::serve(std::span<uint8_t> block) {
  if (block.size() < kParamBlockSize || moxel::get_le16(block.data() + kParamFlagOffset) != kParamFlagPosted)
    return false;
  uint8_t* b = block.data();
  moxel::put_le16(b + kParamFlagOffset, kParamFlagWorking);
  int16_t args[4];
  for (int i = 0; i < 4; ++i) args[i] = int16_t(moxel::get_le16(b + kParamArgsOffset + 2 * i));
  const int16_t status = call(moxel::get_le16(b + kParamFunctionOffset), args,
                              block.subspan(kParamDataOffset, kParamDataSize));
  for (int i = 0; i < 4; ++i) moxel::put_le16(b + kParamArgsOffset + 2 * i, uint16_t(args[i]));
  moxel::put_le16(b + kParamStatusOffset, uint16_t(status));
  moxel::put_le16(b + kParamFlagOffset, kParamFlagIdle);
  return true;
}

int16_t ParamService::call(uint16_t function, int16_t* args, std::span<uint8_t> data) {
  std::lock_guard lock(mutex_);
  switch (function) {
    case kParamOpen:
      return faults_[int(Fault::handle_refused)] ? kParamRefused : kParamOk;
    case kParamClose:
      return kParamOk;
    case kParamGetPath:
      args[0] = current_path_;
      // Reports how many paths exist.
      args[1] = int16_t(__builtin_popcount(settings_.paths));
      return kParamOk;
    case kParamSetPath:
      // The clamp maps out-of-range numbers to 0 or 6, which axes() rejects, before narrowing to
      // uint8_t. Without it, 257 would become path 1.
      if (axes(uint8_t(std::clamp<int16_t>(args[0], 0, 6))) == 0) return kParamNoPath;
      current_path_ = uint8_t(args[0]);
      return kParamOk;
    case kParamAxes:
      args[0] = axes(current_path_);
      return kParamOk;
    case kParamInfo:
      return info(args, data);
    // args[0] is the number and args[1] the axis. On success args[1] becomes the type, and the
    // value goes to the data area as 4 bytes, little-endian.
    case kParamRead: {
      if (faults_[int(Fault::read_error)]) return kParamRefused;
      const auto it = params_.find(args[0]);
      if (it == params_.end()) return kParamNoNumber;
      const auto s = slot(it->second, uint8_t(std::clamp<int16_t>(args[1], 0, 255)), current_path_);
      // A negative axis clamps to 0, which would match a parameter without axes, so it is rejected
      // here on its own.
      if (args[1] < 0 || !s) return kParamNoNumber;
      args[1] = it->second.type;
      moxel::put_le32(data.data(), uint32_t(it->second.values[*s]));
      return kParamOk;
    }
    case kParamWrite:
      return write(args, data);
    case kParamReadRange:
      return read_range(args, data);
    default:
      return kParamRefused;
  }
}

// Data layout: count at 0, the requested first number at 2, the highest known number at 4, then
// 4-byte records of number and type from offset 6. Records start at the first number ≥ args[0].
// Their count is capped by args[1] and by the room left: a 100-byte area holds (100 - 6) / 4 = 23
// records. A negative cap gives kParamBadLength.
int16_t ParamService::info(int16_t* args, std::span<uint8_t> data) {
  const int16_t first = args[0];
  const int max = std::min<int>(args[1], int(data.size() - 6) / 4);
  if (max < 0) return kParamBadLength;
  int count = 0;
  // Under list_empty, no records are written, but the header still names the highest number.
  if (!faults_[int(Fault::list_empty)])
    for (auto it = params_.lower_bound(first); it != params_.end() && count < max; ++it) {
      moxel::put_le16(data.data() + 6 + 4 * count, uint16_t(it->first));
      moxel::put_le16(data.data() + 8 + 4 * count, uint16_t(it->second.type));
      ++count;
    }
  moxel::put_le16(data.data(), uint16_t(count));
  moxel::put_le16(data.data() + 2, uint16_t(first));
  moxel::put_le16(data.data() + 4, uint16_t(params_.empty() ? 0 : params_.rbegin()->first));
  return kParamOk;
}

// Fills records of number (2 bytes), type (1), axis (1) and value (4 at offset 4) for numbers
// first to last inclusive, using the current path's axes. On return args[0] is the count.
// Complete: args[2] = 1 and args[1] = 0. Area full: args[2] = 0 and args[1] names the parameter to
// resume from.
int16_t ParamService::read_range(int16_t* args, std::span<uint8_t> data) {
  if (faults_[int(Fault::read_error)]) return kParamRefused;
  const int16_t first = args[0], last = args[1];
  const int max = std::min<int>(args[2], int(data.size() / kParamRangeRecord));
  if (first < 0 || first > last || max <= 0) return kParamBadLength;
  int count = 0;
  args[2] = 1;  // done, unless the data area fills first
  for (auto it = params_.lower_bound(first); it != params_.end() && it->first <= last; ++it) {
    const Entry& e = it->second;
    const auto [first_axis, last_axis] = axis_span(e, current_path_);
    // A parameter's records are never split. Example: max 10, 8 records used, a parameter needing
    // 3 axes: 8 + 3 > 10, so the call stops before it.
    if (count + last_axis - first_axis + 1 > max) {
      args[1] = it->first;
      args[2] = 0;
      break;
    }
    for (uint8_t axis = first_axis; axis <= last_axis; ++axis) {
      uint8_t* r = data.data() + size_t(count++) * kParamRangeRecord;
      moxel::put_le16(r, uint16_t(it->first));
      r[2] = uint8_t(e.type);
      r[3] = axis;
      moxel::put_le32(r + 4, uint32_t(e.values[*slot(e, axis, current_path_)]));
    }
  }
  args[0] = int16_t(count);
  if (args[2] == 1) args[1] = 0;
  return kParamOk;
}

// Checks run in a fixed order: number, then axis (args[2]), then record length (args[1]), then
// protection or fault. The range check comes last, in put_locked. Protection applies only here;
// put() ignores it.
int16_t ParamService::write(int16_t* args, std::span<const uint8_t> data) {
  const auto it = params_.find(args[0]);
  if (it == params_.end()) return kParamNoNumber;
  Entry& e = it->second;
  const auto s = slot(e, uint8_t(std::clamp<int16_t>(args[2], 0, 255)), current_path_);
  if (args[2] < 0 || !s) return kParamNoNumber;
  if (args[1] != write_length(e.type)) return kParamBadLength;
  if (faults_[int(Fault::write_refused)] || e.is_protected) return kParamProtected;
  return put_locked(e, *s, record_value(e.type, data.data()));
}

// The value is checked before anything changes. It is stored before the file is written, so the
// rewrite includes it. If the write fails, the old value is restored, so memory matches the file.
int16_t ParamService::put_locked(Entry& e, size_t slot, int32_t value) {
  if (!fits(e.type, value)) return kParamBadData;
  const int32_t old = e.values[slot];
  e.values[slot] = value;
  if (!store_locked(e.option)) {
    e.values[slot] = old;
    return kParamRefused;
  }
  return kParamOk;
}

std::optional<ParamService::Param> ParamService::get(Where where) {
  std::lock_guard lock(mutex_);
  const auto it = params_.find(where.number);
  // Path 0 means the current path. A missing path gives nullopt, even for a parameter common to
  // every path.
  const uint8_t path = where.path ? where.path : current_path_;
  if (it == params_.end() || axes(path) == 0) return std::nullopt;
  const auto s = slot(it->second, where.axis, path);
  if (!s) return std::nullopt;
  return Param{it->second.type, it->second.values[*s], it->second.is_protected};
}

int16_t ParamService::put(Where where, int32_t value) {
  std::lock_guard lock(mutex_);
  const uint8_t path = where.path ? where.path : current_path_;
  if (axes(path) == 0) return kParamNoPath;
  const auto it = params_.find(where.number);
  if (it == params_.end()) return kParamNoNumber;
  const auto s = slot(it->second, where.axis, path);
  if (!s) return kParamNoNumber;
  return put_locked(it->second, *s, value);
}

void ParamService::set_fault(Fault fault, bool on) {
  std::lock_guard lock(mutex_);
  faults_[int(fault)] = on;
}

uint8_t ParamService::current_path() {
  std::lock_guard lock(mutex_);
  return current_path_;
}

namespace cnc {
namespace {

// A `cncsim param` command's words after the sub-verb: NUMBER[.AXIS], the value for set, and
// --path P anywhere.
struct ParamCommand {
  // The words, the --path value and the output of one command; every verb writes its answer or its
  // refusal to `out`.
  ParamService& service;
  std::vector<std::string> words;  // the positional words
  uint8_t path = 0;                // 0: the current path
  std::string& out;
  // Always returns false, so callers can refuse and fail in one statement.
  bool refuse(const std::string& why) {
    out = "param: " + why;
    return false;
  }
};

// NUMBER or NUMBER.AXIS.
std::optional<std::pair<int16_t, std::optional<uint8_t>>> parse_place(const std::string& text) {
  const size_t dot = text.find('.');
  const auto number = moxel::parse_dword(text.substr(0, dot));
  // Examples: "1234.2" gives number 1234 and axis 2; "1234" gives no axis. Numbers above 32767 are
  // rejected, and so are axes outside 1 to kMaxAxes.
  if (!number || *number > 32767) return std::nullopt;
  if (dot == std::string::npos) return std::pair{int16_t(*number), std::optional<uint8_t>{}};
  const auto axis = moxel::parse_dword(text.substr(dot + 1));
  if (!axis || *axis < 1 || *axis > ParamService::kMaxAxes) return std::nullopt;
  return std::pair{int16_t(*number), std::optional<uint8_t>(uint8_t(*axis))};
}

// "NUMBER[.AXIS] KIND VALUE", a bit parameter's byte as eight digits, " protected" after a
// parameter the PC may not write.
std::string param_line(int16_t number, uint8_t axis, const ParamService::Param& p) {
  std::string value = std::to_string(p.value);
  // A bit parameter prints its byte as eight digits, high bit first: 5 gives "00000101".
  if ((p.type & 3) == ParamService::bit) {
    value.clear();
    for (int bit = 7; bit >= 0; --bit) value += (p.value >> bit) & 1 ? '1' : '0';
  }
  return std::to_string(number) + (axis ? "." + std::to_string(axis) : "") + " " +
         ParamService::kind_name(p.type) + " " + value + (p.is_protected ? " protected" : "");
}

// The place is tried as given first. If that fails and no axis was named, axes 1, 2, ... are tried
// until one fails, giving one line each. The result is true when at least one line was written.
bool get_verb(ParamCommand& c) {
  const auto place = parse_place(c.words[0]);
  if (!place) return c.refuse("bad parameter '" + c.words[0] + "'");
  const auto [number, axis] = *place;
  const auto p = c.service.get({number, axis.value_or(0), c.path});
  if (p) {
    c.out = param_line(number, axis.value_or(0), *p);
    return true;
  }
  // An axis parameter named without its axis: every axis of the path, one line each.
  for (uint8_t a = 1; !axis && a <= ParamService::kMaxAxes; ++a) {
    const auto pa = c.service.get({number, a, c.path});
    if (!pa) break;
    c.out += (a > 1 ? "\n" : "") + param_line(number, a, *pa);
  }
  return !c.out.empty() || c.refuse("no parameter " + c.words[0] +
                                    (c.path ? " on path " + std::to_string(c.path) : ""));
}

bool set_verb(ParamCommand& c) {
  const auto place = parse_place(c.words[0]);
  if (!place) return c.refuse("bad parameter '" + c.words[0] + "'");
  const std::string& text = c.words[1];
  char* end = nullptr;
  errno = 0;
  // Base 0 takes decimal, 0x hex and leading-0 octal ("010" is 8). *end rejects trailing text.
  // errno and the bounds reject values beyond 32 bits.
  const long long value = std::strtoll(text.c_str(), &end, 0);
  if (text.empty() || *end || errno || value < INT32_MIN || value > INT32_MAX)
    return c.refuse("cannot set " + c.words[0] + " to " + text + ": not a 32-bit number");
  const ParamService::Where where{place->first, place->second.value_or(0), c.path};
  switch (c.service.put(where, int32_t(value))) {
    case kParamOk:
      // After a successful set, the value is read back and printed as stored.
      return get_verb(c);
    case kParamNoPath:
      return c.refuse("no path " + std::to_string(c.path));
    case kParamBadData:
      return c.refuse("cannot set " + c.words[0] + " to " + text + ": it does not fit a " +
                      ParamService::kind_name(c.service.get(where)->type) + " parameter");
    case kParamNoNumber:
      return c.refuse("no parameter " + c.words[0] + " (an axis parameter is named NUMBER.AXIS)");
    default:
      return c.refuse("cannot store " + c.words[0]);
  }
}

// `words` is the exact number of positional words a verb needs; any other count gives the usage
// text.
constexpr struct {
  const char* name;
  size_t words;
  bool (*run)(ParamCommand&);
} kParamVerbs[] = {
    {"get", 1, get_verb},
    {"set", 2, set_verb},
};

constexpr const char* kParamUsage =
    "param: say get NUMBER[.AXIS] [--path P] or set NUMBER[.AXIS] VALUE [--path P]";

class Parameters final : public Program {
 public:
  const char* name() const override { return "parameters"; }

  void start(Host& host) override {
    ParamSettings settings;
    // A bad Paths setting falls back to path 1 alone.
    settings.paths = ParamService::parse_paths(host.setting_text("Paths", "1")).value_or(0x01);
    // The lowest existing path: mask 0x14 gives ctz 2, so first = 3.
    const uint32_t first = uint32_t(__builtin_ctz(settings.paths)) + 1;
    const uint32_t current = host.setting("CurrentPath", first);
    // CurrentPath must name an existing path; otherwise the first path is used.
    settings.current_path =
        uint8_t(current >= 1 && current <= 5 && (settings.paths >> (current - 1)) & 1 ? current
                                                                                     : first);
    // A bad Axes setting falls back to 3 axes on each existing path.
    settings.axes = ParamService::parse_axes(host.setting_text("Axes", "3"), settings.paths)
                        .value_or(*ParamService::parse_axes("3", settings.paths));
    settings.node = host.node();
    service_ = std::make_unique<ParamService>(host.state_dir(), settings);
    // Only the 2-byte flag is watched; wake reads the rest of the block itself.
    host.watch(kParamBlockAddress + kParamFlagOffset, 2);

    const struct {
      const char* name;
      const char* help;
      ParamService::Fault fault;
    } faults[] = {
        {"param-handle-refused", "the parameter service refuses to open handles",
         ParamService::Fault::handle_refused},
        {"param-read-error", "every parameter read fails", ParamService::Fault::read_error},
        {"param-list-empty", "the parameter information lists no parameter",
         ParamService::Fault::list_empty},
        {"param-write-refused", "parameter writes are refused (write protection)",
         ParamService::Fault::write_refused},
    };
    // Each fault toggles one flag in the service; the optional value the host passes is not used.
    for (const auto& f : faults)
      host.add_fault({f.name, f.help, false,
                      [this, fault = f.fault](bool on, std::optional<uint32_t>) {
                        service_->set_fault(fault, on);
                      }});
    host.add_command({"param", "param NODE get|set NUMBER[.AXIS] [VALUE] [--path P]",
                      [this](const std::vector<std::string>& args, std::string& out) {
                        return command(args, out);
                      }});
  }

  // Outside the running phase, the signature word is zeroed. Each entry into running resets the
  // current path.
  void phase_changed(Host& host, Phase phase) override {
    // The service belongs to the CNC's system: it answers only while the system runs.
    uint8_t signature[2] = {0, 0};
    if (phase == Phase::running) {
      service_->power_on();
      moxel::put_le16(signature, kParamSignature);
    }
    host.memory().write(kParamBlockAddress, signature);
  }

  void wake(Host& host) override {
    // The flag first: the 4 KB block is copied only for a request that waits.
    if (host.phase() != Phase::running ||
        host.memory().read16(kParamBlockAddress + kParamFlagOffset) != kParamFlagPosted)
      return;
    std::vector<uint8_t> block(kParamBlockSize);
    // The block is served from this local copy; shared memory is written back only after serve
    // returns.
    if (!host.memory().read(kParamBlockAddress, block)) return;
    const uint8_t working[2] = {kParamFlagWorking, 0};
    host.memory().write(kParamBlockAddress + kParamFlagOffset, working);
    service_->serve(block);
    // The answer is in place before the flag says so.
    host.memory().write(kParamBlockAddress + kParamFunctionOffset,
                        std::span(block).subspan(kParamFunctionOffset));
    host.memory().write(kParamBlockAddress + kParamFlagOffset,
                        std::span(block).subspan(kParamFlagOffset, 2));
  }

  std::string describe() const override {
    return "option-path " + std::to_string(service_->current_path()) + "\n";
  }

 private:
  // args[0] is the verb. `--path P` may stand anywhere and must name an existing path. All other
  // words are positional. A verb runs only when its name and its exact word count match.
  bool command(const std::vector<std::string>& args, std::string& out) {
    ParamCommand c{*service_, {}, 0, out};
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] != "--path") {
        c.words.push_back(args[i]);
        continue;
      }
      if (++i == args.size()) return c.refuse("--path needs a path number");
      const auto path = moxel::parse_dword(args[i]);
      if (!path || *path < 1 || *path > 5 || service_->axes(uint8_t(*path)) == 0)
        return c.refuse("no path " + args[i]);
      c.path = uint8_t(*path);
    }
    for (const auto& v : kParamVerbs)
      if (!args.empty() && args[0] == v.name && c.words.size() == v.words) return v.run(c);
    out = kParamUsage;
    return false;
  }

  std::unique_ptr<ParamService> service_;
};

}  // namespace

std::unique_ptr<Program> make_parameters() { return std::make_unique<Parameters>(); }

}  // namespace cnc
}  // namespace cncsim
