/*
 * Reads and writes line-based snapshots of CNC parameters, compares snapshots over time, and
 * prepares and applies restores through a ParamSource. A key is a parameter number with an
 * optional axis. Every text form is canonical, and parse_snapshot accepts only values sorted by
 * number, then axis. take_snapshot produces that order by sorting each range read. diff and
 * history consume those sorted lists, and history and plan_restore binary-search them.
 * plan_restore gathers every problem first; apply_restore writes only a plan with no problems and
 * stops at the first write that does not succeed.
 */
#include "kestrel/params/params.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <map>
#include <tuple>

#include <nlohmann/json.hpp>

namespace kestrel::params {
namespace {

constexpr const char* kFirstLine = "# kestrel parameter snapshot 1";
// Bounds used by parse_key: numbers run from 0 to 32767 and axes from 1 to 99.
constexpr int kMaxNumber = 32767;
constexpr int kMaxAxis = 99;

// Parses the whole string as a base-10 int64; an empty string, a leftover character or an
// out-of-range number gives nullopt.
std::optional<int64_t> decimal(const std::string& text) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first non-digit, so for "12x" end falls short of the text and the
  // parse fails here.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  // Only the one way of writing each number: no "+", no leading zeros, no "-0".
  if (std::to_string(v) != text) return std::nullopt;
  return v;
}

// Strict order by number, then axis; axis 0 sorts before axis 1 of the same number, and
// lower_bound and the order checks below rely on this.
bool before(const Value& a, const Value& b) { return std::tie(a.number, a.axis) < std::tie(b.number, b.axis); }

// The fields of a line split at single spaces.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t space = line.find(' ', start);
    // When no space is left, space is npos and substr takes the rest. Two spaces in a row give an
    // empty field, so "1  word 5" has four fields.
    out.push_back(line.substr(start, space - start));
    if (space == std::string::npos) return out;
    start = space + 1;
  }
}

}  // namespace

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::bit: return "bit";
    case Kind::byte: return "byte";
    case Kind::word: return "word";
    case Kind::dword: return "dword";
  }
  // Reached only for a Kind value that none of the cases names.
  return "?";
}

// Inverse of kind_name, found by comparing against each of the four names; the match is
// case-sensitive.
std::optional<Kind> kind_from_name(const std::string& name) {
  for (Kind k : {Kind::bit, Kind::byte, Kind::word, Kind::dword})
    if (name == kind_name(k)) return k;
  return std::nullopt;
}

int64_t kind_min(Kind kind) {
  switch (kind) {
    case Kind::bit: return 0;
    case Kind::byte: return -128;
    case Kind::word: return -32768;
    case Kind::dword: return -2147483648LL;
  }
  return 0;
}

int64_t kind_max(Kind kind) {
  switch (kind) {
    // A bit parameter holds eight flags, so its range is that of an unsigned byte.
    case Kind::bit: return 255;
    case Kind::byte: return 127;
    case Kind::word: return 32767;
    case Kind::dword: return 2147483647LL;
  }
  return 0;
}

// Bit values print as eight binary digits, most significant first, so 5 gives "00000101"; bits
// above the eighth are not shown. Other kinds print in decimal.
std::string value_text(Kind kind, int64_t value) {
  if (kind != Kind::bit) return std::to_string(value);
  std::string digits(8, '0');
  for (int bit = 0; bit < 8; ++bit)
    if (value & (1 << bit)) digits[size_t(7 - bit)] = '1';
  return digits;
}

std::optional<int64_t> parse_value(Kind kind, const std::string& text) {
  if (kind == Kind::bit) {
    // Bit text must be exactly eight 0/1 characters, read most significant first: "00000101" gives
    // 5.
    if (text.size() != 8 || text.find_first_not_of("01") != std::string::npos) return std::nullopt;
    int64_t v = 0;
    for (char c : text) v = v * 2 + (c - '0');
    return v;
  }
  // Other kinds need a canonical decimal inside the kind's range, so "128" is no byte.
  const auto v = decimal(text);
  if (!v || *v < kind_min(kind) || *v > kind_max(kind)) return std::nullopt;
  return v;
}

// Axis 0 means no axis: (1020, 0) gives "1020" and (1020, 3) gives "1020.3".
std::string key_text(int number, int axis) {
  return axis ? std::to_string(number) + "." + std::to_string(axis) : std::to_string(number);
}

std::optional<std::pair<int, int>> parse_key(const std::string& text) {
  const size_t dot = text.find('.');
  const auto number = decimal(text.substr(0, dot));
  if (!number || *number < 0 || *number > kMaxNumber) return std::nullopt;
  // Without a dot, substr takes the whole text and the key gets axis 0. "1020.0" and "1020." fail
  // below because an axis must be 1 to 99.
  if (dot == std::string::npos) return std::pair<int, int>(int(*number), 0);
  const auto axis = decimal(text.substr(dot + 1));
  if (!axis || *axis < 1 || *axis > kMaxAxis) return std::nullopt;
  return std::pair<int, int>(int(*number), int(*axis));
}

// Formats seconds since the epoch as UTC in the form YYYY-MM-DDTHH:MM:SSZ, using gmtime_r.
std::string utc_text(int64_t time) {
  const std::time_t t = time;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::optional<int64_t> parse_utc(const std::string& text) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  // strptime must consume the whole text, and the text must be exactly the 20-character form.
  if (!end || *end || text.size() != 20) return std::nullopt;
  // timegm normalises an impossible date into a real, later one; formatting that back differs from
  // the input, which the next check rejects.
  const int64_t time = int64_t(::timegm(&tm));
  if (utc_text(time) != text) return std::nullopt;  // no 31st of February
  return time;
}

// Writes the fixed first line and the five header lines in the order parse_snapshot expects, then
// one "KEY KIND VALUE" line per value in the order given.
std::string format_snapshot(const Snapshot& s) {
  std::string name = s.name;
  // The name is the rest of its line: a line break in it would end the header early.
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  std::string text = std::string(kFirstLine) + "\n";
  text += "# node " + std::to_string(s.node) + "\n";
  text += "# name " + name + "\n";
  text += "# cnc-type " + std::to_string(s.cnc_type) + "\n";
  text += "# path " + std::to_string(s.path) + "\n";
  text += "# time " + utc_text(s.time) + "\n";
  for (const Value& v : s.values)
    text += key_text(v.number, v.axis) + " " + kind_name(v.kind) + " " + value_text(v.kind, v.value) + "\n";
  return text;
}

// On the first fault, writes "line N: reason" to *error, which must not be null, and returns
// nullopt. Every line, the last included, must end in a newline.
std::optional<Snapshot> parse_snapshot(const std::string& text, std::string* error) {
  Snapshot s;
  int line_no = 0;
  auto fail = [&](const std::string& why) {
    *error = "line " + std::to_string(line_no) + ": " + why;
    return std::nullopt;
  };
  // The header's lines, in this order; each "# KEY VALUE".
  static const char* const kHeader[] = {"node", "name", "cnc-type", "path", "time"};
  size_t at = 0;
  std::map<int, Kind> kinds;  // of the parameters seen, so that every axis has the same kind
  while (at < text.size()) {
    ++line_no;
    const size_t newline = text.find('\n', at);
    if (newline == std::string::npos) return fail("the line does not end (the file is cut short)");
    const std::string line = text.substr(at, newline - at);
    at = newline + 1;
    if (line_no == 1) {
      if (line != kFirstLine) return fail("not a parameter snapshot (expected \"" + std::string(kFirstLine) + "\")");
      continue;
    }
    if (line_no <= 6) {
      const std::string key = kHeader[line_no - 2];
      const std::string prefix = "# " + key + " ";
      if (!line.starts_with(prefix)) return fail("expected the header line \"" + prefix + "...\"");
      const std::string value = line.substr(prefix.size());
      // The name is kept as it stands, spaces included.
      if (key == "name") {
        s.name = value;
        continue;
      }
      if (key == "time") {
        const auto time = parse_utc(value);
        if (!time) return fail("the time is not YYYY-MM-DDTHH:MM:SSZ: '" + value + "'");
        s.time = *time;
        continue;
      }
      // node, cnc-type and path must be canonical decimals in their own ranges; a missing number
      // fails the check for its key before the assignment below.
      const auto n = decimal(value);
      if (key == "node" && (!n || *n < 0 || *n > 7)) return fail("the node is not 0 to 7: '" + value + "'");
      if (key == "cnc-type" && (!n || *n < 0 || *n > 0xFFFF)) return fail("the CNC type is no number: '" + value + "'");
      if (key == "path" && (!n || *n < 1 || *n > 5)) return fail("the path is not 1 to 5: '" + value + "'");
      (key == "node" ? s.node : key == "path" ? s.path : s.cnc_type) = int(*n);
      continue;
    }
    const std::vector<std::string> w = words(line);
    if (w.size() != 3) return fail("expected \"NUMBER[.AXIS] KIND VALUE\"");
    const auto key = parse_key(w[0]);
    if (!key) return fail("'" + w[0] + "' is no parameter number");
    const auto kind = kind_from_name(w[1]);
    if (!kind) return fail("'" + w[1] + "' is no kind (bit, byte, word, dword)");
    const auto value = parse_value(*kind, w[2]);
    if (!value) return fail("'" + w[2] + "' is no " + w[1] + " value");
    const Value v{key->first, key->second, *kind, *value};
    // Requiring strictly increasing keys also rejects duplicates: "5.2" after "5.2" fails, and so
    // does "5.1" after "5.2".
    if (!s.values.empty() && !before(s.values.back(), v))
      return fail(w[0] + " is out of order or given twice");
    // The order puts all entries of a number next to each other, so comparing with the previous
    // line is enough: "7" followed by "7.1" fails.
    if (!s.values.empty() && s.values.back().number == v.number && (s.values.back().axis == 0) != (v.axis == 0))
      return fail(w[0] + ": a parameter with axes and without");
    // emplace keeps the first kind seen for a number, so a later axis with another kind fails.
    if (auto [it, added] = kinds.emplace(v.number, v.kind); !added && it->second != v.kind)
      return fail(w[0] + ": its axes are of different kinds");
    s.values.push_back(v);
  }
  if (line_no < 6) {
    ++line_no;
    return fail("the header is incomplete");
  }
  return s;
}

// Lists the path's parameters, then reads them in chunks of range listed parameters, each chunk
// spanning its first to its last number. Each answer must hold exactly the listed keys, with the
// listed kind and a value inside that kind; otherwise ParamError is thrown. The header's other
// fields are kept, and its values are replaced.
Snapshot take_snapshot(ParamSource& source, int path, Snapshot header, int range, bool with_common) {
  header.path = path;
  header.values.clear();
  const std::vector<ParamInfo> all = source.List(path);
  // Numbers must be strictly ascending: the chunk bounds and the binary_search over common depend
  // on it.
  for (size_t i = 1; i < all.size(); ++i)
    if (all[i].number <= all[i - 1].number)
      throw ParamError("the CNC listed parameter " + std::to_string(all[i].number) + " out of order");
  std::vector<ParamInfo> list;
  std::vector<int> common;  // left out: their values are dropped from the range reads
  for (const ParamInfo& info : all) {
    // Without with_common, parameters not marked per_path stay out of the snapshot.
    if (with_common || info.per_path)
      list.push_back(info);
    else
      common.push_back(info.number);
  }
  // For example, range 2 over listed numbers 10, 12 and 20 reads 10 to 12, then 20 to 20.
  for (size_t start = 0; start < list.size(); start += size_t(range)) {
    const size_t end = std::min(list.size(), start + size_t(range));
    const int first = list[start].number, last = list[end - 1].number;
    std::vector<Value> got = source.ReadRange(path, first, last);
    // A range read covers every number between first and last, so left-out parameters inside the
    // span come back and are removed here; common is ascending because all is.
    std::erase_if(got, [&](const Value& v) { return std::binary_search(common.begin(), common.end(), v.number); });
    std::sort(got.begin(), got.end(), before);
    // What the list announced for this range, in the same order.
    size_t g = 0;
    for (size_t i = start; i < end; ++i) {
      const ParamInfo& info = list[i];
      // A parameter with n axes expects axes 1 to n; one without axes expects only axis 0.
      for (int axis = info.axes ? 1 : 0; axis <= info.axes; ++axis) {
        const std::string what = "parameter " + key_text(info.number, axis);
        if (g >= got.size() || got[g].number != info.number || got[g].axis != axis)
          throw ParamError("the CNC did not answer " + what + " in the range " + std::to_string(first) + " to " +
                           std::to_string(last));
        const Value& v = got[g++];
        if (v.kind != info.kind) throw ParamError("the CNC answered " + what + " as another kind than it listed");
        if (v.value < kind_min(v.kind) || v.value > kind_max(v.kind))
          throw ParamError("the CNC answered " + what + " with a value outside its kind");
        header.values.push_back(v);
      }
    }
    // A leftover answer is a key the list did not announce for this chunk.
    if (g != got.size())
      throw ParamError("the CNC answered parameter " + key_text(got[g].number, got[g].axis) + ", which it did not list");
  }
  return header;
}

// Returns every key whose kind or value differs between older and newer, in number-then-axis
// order, including keys present on one side only. first_seen is the time of the earliest snapshot
// strictly between the two times whose entry for the key differs from older's entry, or newer's
// time when none differs.
std::vector<Change> diff(const Snapshot& older, const Snapshot& newer, const std::vector<Snapshot>& between) {
  using Key = std::pair<int, int>;
  auto index = [](const Snapshot& s) {
    std::map<Key, const Value*> m;
    for (const Value& v : s.values) m[{v.number, v.axis}] = &v;
    return m;
  };
  const auto a = index(older), b = index(newer);
  std::vector<const Snapshot*> middle;
  for (const Snapshot& s : between)
    if (s.time > older.time && s.time < newer.time) middle.push_back(&s);
  // A stable sort keeps the input order of snapshots with equal times.
  std::stable_sort(middle.begin(), middle.end(), [](auto* x, auto* y) { return x->time < y->time; });
  std::vector<std::map<Key, const Value*>> middle_index;
  for (const Snapshot* s : middle) middle_index.push_back(index(*s));

  auto value_of = [](const std::map<Key, const Value*>& m, const Key& k) -> std::optional<std::pair<Kind, int64_t>> {
    const auto it = m.find(k);
    if (it == m.end()) return std::nullopt;
    return std::pair<Kind, int64_t>(it->second->kind, it->second->value);
  };
  std::map<Key, bool> keys;
  for (const auto& [k, v] : a) keys[k] = true;
  for (const auto& [k, v] : b) keys[k] = true;
  std::vector<Change> out;
  for (const auto& [k, unused] : keys) {
    const auto old_v = value_of(a, k), new_v = value_of(b, k);
    // Kind and value compare together, so a kind change alone also counts as a change.
    if (old_v == new_v) continue;
    Change c;
    // The path and the default first_seen both come from newer.
    c.path = newer.path;
    c.number = k.first;
    c.axis = k.second;
    c.kind = new_v ? new_v->first : old_v->first;
    if (old_v) c.old_value = old_v->second;
    if (new_v) c.new_value = new_v->second;
    c.first_seen = newer.time;
    // For example, older holds 5 at time 100, snapshots in between hold 5 at 150 and 7 at 180, and
    // newer holds 7 at 200: first_seen is 180.
    for (size_t i = 0; i < middle.size(); ++i)
      if (value_of(middle_index[i], k) != old_v) {
        c.first_seen = middle[i]->time;
        break;
      }
    out.push_back(c);
  }
  return out;
}

std::string changes_json(const std::vector<Change>& changes) {
  nlohmann::json list = nlohmann::json::array();
  for (const Change& c : changes) {
    // Both sides print in the change's kind, so bit values appear as eight digits; a side the key
    // is absent from becomes null.
    auto side = [&](const std::optional<int64_t>& v) {
      return v ? nlohmann::json(value_text(c.kind, *v)) : nlohmann::json(nullptr);
    };
    list.push_back({{"path", c.path}, {"number", c.number}, {"axis", c.axis}, {"kind", kind_name(c.kind)},
                    {"old", side(c.old_value)}, {"new", side(c.new_value)}, {"first_seen", utc_text(c.first_seen)}});
  }
  // dump(2) indents by two spaces, and the text ends in a newline.
  return list.dump(2) + "\n";
}

// Sorts the snapshots by time, keeping the input order for equal times. Consecutive snapshots with
// the same value for the key fold into one entry that counts them. lower_bound needs each
// snapshot's values sorted by before.
std::vector<HistoryEntry> history(const std::vector<Snapshot>& snapshots, int number, int axis) {
  std::vector<const Snapshot*> sorted;
  for (const Snapshot& s : snapshots) sorted.push_back(&s);
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* x, auto* y) { return x->time < y->time; });
  std::vector<HistoryEntry> out;
  for (const Snapshot* s : sorted) {
    const auto it = std::lower_bound(s->values.begin(), s->values.end(), Value{number, axis}, before);
    const bool found = it != s->values.end() && it->number == number && it->axis == axis;
    const std::optional<int64_t> value = found ? std::optional<int64_t>(it->value) : std::nullopt;
    // An absent key carries Kind::word, and the merge test below ignores the kind for absent
    // values.
    const Kind kind = found ? it->kind : Kind::word;
    // Runs of absent values merge whatever their kind; present values also need the same kind. For
    // example, 5, 5, absent, absent, 7 give three entries with counts 2, 2 and 1.
    if (!out.empty() && out.back().value == value && (!value || out.back().kind == kind)) {
      out.back().last = s->time;
      ++out.back().snapshots;
      continue;
    }
    out.push_back({s->time, s->time, kind, value, 1});
  }
  return out;
}

}  // namespace kestrel::params

namespace kestrel::params {

// Checks each requested key against the snapshot and against the CNC's list and current value on
// the snapshot's path. A failed check records a problem and moves on, so the plan holds every
// problem found. A key that passes goes to unchanged when the CNC already holds the snapshot's
// value, and otherwise to items with the snapshot value and the current one.
RestorePlan plan_restore(ParamSource& source, const Snapshot& from, const std::vector<std::pair<int, int>>& keys) {
  RestorePlan plan;
  const std::vector<ParamInfo> list = source.List(from.path);
  for (const auto& key_pair : keys) {
    // Plain copies: the lambdas below capture them, and clang before 16 cannot capture a structured
    // binding.
    const int number = key_pair.first, axis = key_pair.second;
    const std::string key = key_text(number, axis);
    // The binary search needs from.values sorted by number, then axis.
    const auto in_snapshot = std::lower_bound(from.values.begin(), from.values.end(), Value{number, axis}, before);
    if (in_snapshot == from.values.end() || in_snapshot->number != number || in_snapshot->axis != axis) {
      plan.problems.push_back(key + ": not in the snapshot");
      continue;
    }
    const auto info = std::find_if(list.begin(), list.end(), [&](const ParamInfo& i) { return i.number == number; });
    if (info == list.end()) {
      plan.problems.push_back(key + ": the CNC has no such parameter on path " + std::to_string(from.path));
      continue;
    }
    // The axis shape must match: axis 0 only for a parameter without axes, otherwise an axis from
    // 1 to its axis count.
    if ((axis == 0) != (info->axes == 0) || axis > info->axes) {
      plan.problems.push_back(key + ": the CNC has " +
                              (info->axes ? "axes 1 to " + std::to_string(info->axes) : std::string("no axes")) +
                              " for this parameter");
      continue;
    }
    if (info->kind != in_snapshot->kind) {
      plan.problems.push_back(key + ": a " + kind_name(info->kind) + " parameter on the CNC, a " +
                              kind_name(in_snapshot->kind) + " one in the snapshot");
      continue;
    }
    if (info->protect) {
      plan.problems.push_back(key + ": protected, not written");
      continue;
    }
    // Reads just this number and takes the first answer for the requested axis, which must also be
    // for this number.
    const std::vector<Value> now = source.ReadRange(from.path, number, number);
    const auto current = std::find_if(now.begin(), now.end(), [&](const Value& v) { return v.axis == axis; });
    if (current == now.end() || current->number != number) {
      plan.problems.push_back(key + ": the CNC did not answer its value");
      continue;
    }
    if (current->value == in_snapshot->value)
      plan.unchanged.push_back(key);
    else
      plan.items.push_back({*in_snapshot, current->value});
  }
  return plan;
}

// Writes nothing when the plan has any problem, and names only the first one. Otherwise writes the
// items in plan order and stops at the first write that does not succeed; the writes before it
// stay, and written counts them.
RestoreResult apply_restore(ParamSource& source, int path, const RestorePlan& plan) {
  RestoreResult result;
  if (!plan.problems.empty()) {
    result.failure = "nothing written: " + plan.problems.front();
    return result;
  }
  for (const RestoreItem& item : plan.items) {
    const WriteOutcome outcome = source.Write(path, item.value);
    if (outcome.status != WriteOutcome::written) {
      // A protected parameter and any other refusal get different wording; the source's text is
      // appended in parentheses when it is not empty.
      result.failure = key_text(item.value.number, item.value.axis) + ": " +
                       (outcome.status == WriteOutcome::protect ? "protected, not written" : "refused") +
                       (outcome.text.empty() ? "" : " (" + outcome.text + ")");
      return result;
    }
    ++result.written;
  }
  return result;
}

}  // namespace kestrel::params
