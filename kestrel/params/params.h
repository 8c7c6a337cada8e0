#pragma once
// A running CNC's parameters as a text record: what the CNC lists is read through a ParamSource,
// kept as one snapshot per node and path (one line per parameter and axis, sorted, so that two
// snapshots compare line by line with any text tool), read back strictly, compared (diff) and
// followed across many snapshots (history). No link and no GUI here: the CNC comes in through the
// ParamSource interface, which tests fake.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrel::params {

// How the CNC stores a parameter's value.
enum class Kind { bit, byte, word, dword };
const char* kind_name(Kind kind);
std::optional<Kind> kind_from_name(const std::string& name);

// One parameter as the CNC lists it. `axes` is 0 for a parameter without axes, else the number of
// axes it has one value for (numbered from 1). `per_path`: a value of its own on each path (else
// one value common to every path). A protected parameter is read but never written.
struct ParamInfo {
  int number = 0;
  Kind kind = Kind::word;
  int axes = 0;
  bool protect = false;
  bool per_path = true;
  bool operator==(const ParamInfo&) const = default;
};

// One value: a parameter, its axis (0 for a parameter without axes) and what it holds. A bit
// parameter's value is its byte (0 to 255).
struct Value {
  int number = 0;
  int axis = 0;
  Kind kind = Kind::word;
  int64_t value = 0;
  bool operator==(const Value&) const = default;
};

// The smallest and largest value a kind holds.
int64_t kind_min(Kind kind);
int64_t kind_max(Kind kind);
// The value as a snapshot line shows it: a bit parameter as eight digits, bit 7 first
// ("00010010"); the others in signed decimal.
std::string value_text(Kind kind, int64_t value);
// The reverse of value_text; nullopt when `text` is not exactly such a value of `kind`.
std::optional<int64_t> parse_value(Kind kind, const std::string& text);
// "1420.2" or "6000": a parameter and its axis as a snapshot line and the commands name them.
std::string key_text(int number, int axis);
// NUMBER[.AXIS] of the command line; nullopt when it is not one (axis 1 to 99, number 0 to 32767).
std::optional<std::pair<int, int>> parse_key(const std::string& text);

// Why the CNC could not be read or written (the link, the CNC's parameter service).
struct ParamError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What a write did.
struct WriteOutcome {
  enum Status { written, protect, refused } status = written;
  std::string text;  // why not, for a line on the terminal
};

// The CNC's parameters as a snapshot needs them. Every call throws ParamError when the CNC
// cannot be asked at all.
class ParamSource {
 public:
  virtual ~ParamSource() = default;
  // The paths the CNC has (1 to 5), in order.
  virtual std::vector<int> Paths() = 0;
  // Every parameter of `path`, ascending by number.
  virtual std::vector<ParamInfo> List(int path) = 0;
  // The values of every parameter numbered `first` to `last` of `path`, every axis of an axis
  // parameter, in one request where the CNC allows it.
  virtual std::vector<Value> ReadRange(int path, int first, int last) = 0;
  // Writes one value.
  virtual WriteOutcome Write(int path, const Value& value) = 0;
};

// One node's path at one moment.
struct Snapshot {
  int node = 0;
  std::string name;  // the node's name
  int cnc_type = 0;
  int path = 1;
  int64_t time = 0;  // seconds since the epoch (UTC)
  std::vector<Value> values;  // sorted by number, then axis; each once
};

// The file's text: a header of "# key value" lines, then "NUMBER[.AXIS] KIND VALUE" lines.
std::string format_snapshot(const Snapshot& snapshot);
// The snapshot of a file's text, or nullopt with *error "line N: what is wrong" for anything
// format_snapshot would not write (unknown header, missing header line, value out of its kind's
// range, lines out of order or twice, a truncated last line).
std::optional<Snapshot> parse_snapshot(const std::string& text, std::string* error);

// "2026-12-14T01:30:00Z"; and back (nullopt unless exactly that form).
std::string utc_text(int64_t time);
std::optional<int64_t> parse_utc(const std::string& text);

// Reads every parameter of `path` that the source lists, in ranges of at most `range` parameters,
// and checks that the answers are exactly what the list announced (each parameter and axis once,
// of its kind, in range): a CNC that answers something else fails the snapshot (ParamError)
// instead of storing a record that looks whole. The header fields come from the caller. Without
// `with_common` the parameters common to every path are left out (they are recorded once, with
// the first path).
Snapshot take_snapshot(ParamSource& source, int path, Snapshot header, int range = 100, bool with_common = true);

// One parameter (and axis) whose value differs between two snapshots of a path. A parameter that
// only one side has has no value on the other. `first_seen` is when the new value was first seen:
// the time of the first snapshot after the old one whose value differs from the old.
struct Change {
  int path = 1;
  int number = 0;
  int axis = 0;
  Kind kind = Kind::word;
  std::optional<int64_t> old_value, new_value;
  int64_t first_seen = 0;
  bool operator==(const Change&) const = default;
};
// The changes from `older` to `newer` (same path), sorted by number and axis. `between` are the
// snapshots taken between the two (any order), for first_seen; a change not seen in them was first
// seen in `newer`.
std::vector<Change> diff(const Snapshot& older, const Snapshot& newer, const std::vector<Snapshot>& between = {});
// The changes as JSON (an array of objects: path, number, axis, kind, old, new, first_seen).
std::string changes_json(const std::vector<Change>& changes);

// A value a parameter held over a stretch of snapshots: from the first to the last that showed it.
// `value` empty: the parameter was not there.
struct HistoryEntry {
  int64_t first = 0, last = 0;
  Kind kind = Kind::word;
  std::optional<int64_t> value;
  int snapshots = 0;
  bool operator==(const HistoryEntry&) const = default;
};
// Every value parameter `number` (axis `axis`) had across `snapshots` (of one path, any order),
// oldest first, one entry per run of equal values.
std::vector<HistoryEntry> history(const std::vector<Snapshot>& snapshots, int number, int axis);

}  // namespace kestrel::params

namespace kestrel::params {

// A value to put back: the snapshot's, and what the CNC holds now.
struct RestoreItem {
  Value value;      // from the snapshot
  int64_t current;  // the CNC's value now
};
// What a restore will write, or why it must not start. Every parameter asked for is checked
// before anything is written: it is in the snapshot, the CNC lists it on that path with the same
// kind and axis, it is not protected (reported, never forced), and its value is read now. A
// parameter whose value is already the snapshot's is left out of `items` and named in `unchanged`.
struct RestorePlan {
  std::vector<RestoreItem> items;
  std::vector<std::string> unchanged;  // NUMBER[.AXIS]
  std::vector<std::string> problems;   // one line each; nothing is to be written when any
};
RestorePlan plan_restore(ParamSource& source, const Snapshot& from, const std::vector<std::pair<int, int>>& keys);
// Writes the plan's items in order and stops at the first the CNC refuses. The number written,
// and the refusal's line (empty when all were written).
struct RestoreResult {
  size_t written = 0;
  std::string failure;
};
RestoreResult apply_restore(ParamSource& source, int path, const RestorePlan& plan);

}  // namespace kestrel::params
