/*
 * Lists a CNC's parameters and edits them through a dynamically loaded library of cnc_ calls, with
 * helpers that parse the library's info buffer and convert values to and from text. start counts
 * the nodes, keeps those reporting supported and present, and hands off to bring_up, which
 * connects to the front node. come_up then probes the node's paths, reads its parameter list and
 * shows the first entry. A Session holds one library handle at a time in handle_, and the select_
 * calls, setting and end all work on it. Once ended_ is set, the select_ calls only revert.
 */
#include "featly/featly_core.h"

#include <dlfcn.h>

#include <type_traits>

#include <algorithm>

#include <cstring>

#include "platform/byte_order.h"

namespace featly {

namespace {

// A cnc_setpath status that come_up treats as a path this CNC lacks: the path is skipped without a
// message.
constexpr int kPathStatusMissing = 11;
// Paths 1 through this number are probed; path_label names the last one "Loader".
constexpr int kPaths = 5;

}  // namespace

// The entry count is the signed first little-endian word, and entries follow from byte 6 at 4
// bytes each (number first). A count of 3 reads offsets 6, 10 and 14. kRoom keeps reads inside the
// buffer, a negative count gives an empty list, and the first number above kLastOption ends the
// list.
std::vector<ParamEntry> parameter_list(const uint8_t (&info)[kInfoBufferSize]) {
  std::vector<ParamEntry> list;
  const int count = int16_t(moxel::get_le16(info));
  constexpr int kRoom = (kInfoBufferSize - 6) / 4;
  for (int i = 0; i < count && i < kRoom; ++i) {
    const uint8_t* entry = info + 6 + 4 * i;
    ParamEntry e{int16_t(moxel::get_le16(entry)), int16_t(moxel::get_le16(entry + 2))};
    if (e.number > kLastOption) break;
    list.push_back(e);
  }
  return list;
}

// A bit value prints as eight digits with the most significant first, so 5 gives "00000101 ". Both
// forms end in a space.
std::string value_text(Kind kind, uint8_t bit_value, int16_t word_value) {
  if (kind == Kind::word) return std::to_string(word_value) + " ";
  std::string text;
  for (int bit = 7; bit >= 0; --bit) text += (bit_value >> bit) & 1 ? '1' : '0';
  return text + " ";
}

// The rightmost character is bit 0, and only the last eight characters count. Any character other
// than '1' is a zero bit, so "101" gives 5.
uint8_t bit_input(std::string_view text) {
  uint8_t value = 0;
  int bit = 0;
  for (auto it = text.rbegin(); it != text.rend() && bit < 8; ++it, ++bit)
    if (*it == '1') value |= uint8_t(1u << bit);
  return value;
}

// A lone "-" or empty text is refused. The running limit of 32768 stops overflow while still
// letting "-32768" through. The final check then refuses "32768".
std::optional<int16_t> word_input(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  if (i == text.size()) return std::nullopt;
  long value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
    if (value > 32768) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < -32768 || value > 32767) return std::nullopt;
  return int16_t(value);
}

// Backspace passes here for every kind. For words, '-' is accepted anywhere, and word_input later
// rejects a minus that is not first.
bool input_accepts(Kind kind, char c) {
  if (c == '\b') return true;
  if (kind == Kind::bit) return c == '0' || c == '1';
  return (c >= '0' && c <= '9') || c == '-';
}

std::optional<VantorCalls> load_vantor(const char* library, std::string* error) {
  // Never closed: the calls are used until the program ends.
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    if (error) *error = dlerror();
    return std::nullopt;
  }
  VantorCalls calls{};
  bool complete = true;
  // Casts each found symbol to the slot's own function-pointer type.
  auto find = [&](auto& slot, const char* name) {
    void* symbol = dlsym(handle, name);
    if (!symbol) {
      // Only the first missing name goes into error. Later misses just keep complete false.
      if (complete && error) *error = std::string(library) + ": no " + name;
      complete = false;
      return;
    }
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
  };
  find(calls.rdnodenum, "cnc_rdnodenum");
  find(calls.rdnodeinfo, "cnc_rdnodeinfo");
  find(calls.allclibhndl2, "cnc_allclibhndl2");
  find(calls.getpath, "cnc_getpath");
  find(calls.setpath, "cnc_setpath");
  find(calls.rdparainfo, "cnc_rdparainfo");
  find(calls.rdparam, "cnc_rdparam");
  find(calls.wrparam, "cnc_wrparam");
  find(calls.freelibhndl, "cnc_freelibhndl");
  if (!complete) return std::nullopt;
  return calls;
}

std::string missing_library_text(const std::string& error) {
  return std::string("The CNC access library (") + kVantorLibrary + ") could not be loaded.\n" + error;
}

std::string node_label(int32_t node_no) { return "Node" + std::to_string(node_no); }

std::string path_label(int path) { return path == 5 ? "Loader" : "Path" + std::to_string(path); }

Session::Session(const VantorCalls& calls, moxel::Prompter& prompter)
    : calls_(calls), prompter_(prompter) {}

// The free status is ignored here, unlike in select_node.
Session::~Session() {
  if (handle_) calls_.freelibhndl(*handle_);
}

// A nonzero status shows the function name and number, and returning false lets callers chain the
// call in a condition.
bool Session::report(const char* function, int16_t status) {
  if (status == 0) return true;
  prompter_.tell(kErrorCaption,
                 std::string("Function        : ") + function + "\nReturn Status : " +
                     std::to_string(status),
                 moxel::Icon::exclamation);
  return false;
}

// handle_ is set only when the call succeeds, so a failed connect leaves no handle.
bool Session::connect(int32_t node_no) {
  uint16_t handle = 0;
  if (!report("cnc_allclibhndl2", calls_.allclibhndl2(node_no, &handle))) return false;
  handle_ = handle;
  return true;
}

void Session::release() {
  if (handle_) calls_.freelibhndl(*handle_);
  handle_.reset();
}

// Needs handle_ to be set. params_empty_ tells bring_up to stop trying other nodes when a node
// gives an empty list.
bool Session::read_info() {
  uint8_t info[kInfoBufferSize] = {};
  if (!report("cnc_rdparainfo", calls_.rdparainfo(*handle_, kFirstOption, kInfoEntries, info)))
    return false;
  params_ = parameter_list(info);
  param_index_ = 0;
  params_empty_ = params_.empty();
  if (params_empty_) {
    prompter_.tell(kErrorCaption, kNoListText, moxel::Icon::exclamation);
    return false;
  }
  return true;
}

// Both views are filled from byte 4, the bit as one byte and the word as little-endian bytes 4–5,
// and the caller picks by kind.
bool Session::read_param(const ParamEntry& entry, uint8_t* bit, int16_t* word) {
  uint8_t buffer[kParamBufferSize] = {};
  if (!report("cnc_rdparam", calls_.rdparam(*handle_, entry.number, 0, 8, buffer))) return false;
  *bit = buffer[4];
  *word = int16_t(moxel::get_le16(buffer + 4));
  return true;
}

// index is not checked here (select_param checks it). param_index_ moves only after a successful
// read.
bool Session::show_param(size_t index) {
  uint8_t bit = 0;
  int16_t word = 0;
  if (!read_param(params_[index], &bit, &word)) return false;
  param_index_ = index;
  kind_ = params_[index].kind();
  current_value_ = value_text(kind_, bit, word);
  return true;
}

// Probing calls cnc_setpath for each path, which switches the CNC's path, so the path read first
// is set back afterwards. A path that is not in the list falls back to entry 0.
bool Session::come_up() {
  int16_t current = 0, second = 0;
  if (!report("cnc_getpath", calls_.getpath(*handle_, &current, &second))) return false;
  std::vector<int> found;
  for (int path = 1; path <= kPaths; ++path) {
    const int16_t status = calls_.setpath(*handle_, int16_t(path));
    if (status == 0)
      found.push_back(path);
    else if (status != kPathStatusMissing && !report("cnc_setpath", status))
      return false;
  }
  if (!report("cnc_setpath", calls_.setpath(*handle_, current))) return false;
  paths_ = found;
  // The list shows the path the CNC is on.
  const auto on = std::find(found.begin(), found.end(), int(current));
  path_index_ = on == found.end() ? 0 : size_t(on - found.begin());
  return read_info() && show_param(0);
}

// A working node is always at the front, hence node_index_ 0. A failing front node is erased
// unless it is the only one left, so nodes_ never empties here.
bool Session::bring_up() {
  while (!nodes_.empty()) {
    if (connect(nodes_.front().node_no)) {
      if (come_up()) {
        node_index_ = 0;
        return true;
      }
      // A node that answered but cannot be used keeps no handle of ours.
      release();
      if (params_empty_) return false;
    }
    if (nodes_.size() == 1) return false;
    nodes_.erase(nodes_.begin());
  }
  return false;
}

// A node whose info cannot be read is reported and skipped but does not count as unusable.
bool Session::start() {
  setting_changed_ = false;
  unusable_node_seen_ = false;
  int32_t count = 0;
  if (!report("cnc_rdnodenum", calls_.rdnodenum(&count))) return false;
  for (int32_t i = 0; i < count; ++i) {
    VANTOR_NODEINFO info{};
    if (!report("cnc_rdnodeinfo", calls_.rdnodeinfo(i, &info))) continue;
    if (info.supported == 1 && info.present == 1)
      nodes_.push_back(info);
    else
      unusable_node_seen_ = true;
  }
  if (nodes_.empty()) {
    if (unusable_node_seen_) prompter_.tell(kCaption, kUnusableText, moxel::Icon::exclamation);
    return false;
  }
  return bring_up();
}

// If the current handle cannot be freed, the session stays as it was. A node that refuses a
// connection is dropped, while one that connects but fails come_up is kept. refilled means
// bring_up settled on the front node instead of the chosen one.
Session::Outcome Session::select_node(size_t index) {
  if (index >= nodes_.size() || ended_) return Outcome::reverted;
  if (handle_ && !report("cnc_freelibhndl", calls_.freelibhndl(*handle_))) return Outcome::reverted;
  handle_.reset();
  if (connect(nodes_[index].node_no)) {
    if (come_up()) {
      node_index_ = index;
      return Outcome::done;
    }
    release();
  } else {
    nodes_.erase(nodes_.begin() + long(index));
  }
  if (bring_up()) return Outcome::refilled;
  ended_ = true;
  return Outcome::ended;
}

// A refused path change keeps the old path, but failing to read the new path's list or first
// parameter ends the session.
Session::Outcome Session::select_path(size_t index) {
  if (index >= paths_.size() || !handle_ || ended_) return Outcome::reverted;
  if (!report("cnc_setpath", calls_.setpath(*handle_, int16_t(paths_[index]))))
    return Outcome::reverted;
  path_index_ = index;
  if (read_info() && show_param(0)) return Outcome::done;
  ended_ = true;
  return Outcome::ended;
}

Session::Outcome Session::select_param(size_t index) {
  if (index >= params_.size() || !handle_ || ended_) return Outcome::reverted;
  return show_param(index) ? Outcome::done : Outcome::reverted;
}

// The record holds the number in bytes 0–1 and the value from byte 4, with length 5 for bit and 6
// for word. "101" on a bit parameter writes 5 with length 5 and shows "00000101 ". The shown value
// comes from the parsed input, not from a new read.
Session::SetResult Session::setting(const std::string& input) {
  if (input.empty() || !handle_ || params_.empty()) return SetResult::nothing;
  const ParamEntry& entry = params_[param_index_];
  uint8_t record[6] = {};
  moxel::put_le16(record, uint16_t(entry.number));
  int16_t length = 0;
  uint8_t bit = 0;
  int16_t word = 0;
  // Only input that the edit takes for this parameter's kind is written: text typed for another
  // parameter (a number for a bit parameter, say) is refused with the warning beep.
  for (const char c : input) {
    if (!input_accepts(entry.kind(), c) || c == '\b') {
      prompter_.beep();
      return SetResult::invalid;
    }
  }
  if (entry.kind() == Kind::bit) {
    if (input.size() > 8) {
      prompter_.beep();
      return SetResult::invalid;
    }
    bit = bit_input(input);
    record[4] = bit;
    length = 5;
  } else {
    const auto value = word_input(input);
    if (!value) {
      prompter_.tell(kCaption, kInvalidDataText, moxel::Icon::exclamation);
      return SetResult::invalid;
    }
    word = *value;
    moxel::put_le16(record + 4, uint16_t(word));
    length = 6;
  }
  if (!report("cnc_wrparam", calls_.wrparam(*handle_, length, record))) return SetResult::failed;
  setting_changed_ = true;
  current_value_ = value_text(entry.kind(), bit, word);
  return SetResult::written;
}

// The change warning is shown once. The free status is ignored, and ended_ blocks later
// selections.
void Session::end() {
  if (setting_changed_) prompter_.tell(kCaption, kChangedText, moxel::Icon::exclamation);
  setting_changed_ = false;
  if (handle_) calls_.freelibhndl(*handle_);
  handle_.reset();
  ended_ = true;
}

}  // namespace featly
