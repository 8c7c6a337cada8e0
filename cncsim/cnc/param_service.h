#pragma once
// The simulated CNC's parameters and the service that reads and writes them for the PC through
// the request block of cnccontract/param_block.h.
//
// Two sets share one numbering:
//   - the option parameters 9900-9999 (bit and word parameters common to every path), kept in
//     the node's state folder as "param.txt", one "NUMBER TYPE VALUE" line each;
//   - the running system's parameter space below 9900: about 5,000 numbers of every kind (bit,
//     byte, word, double word), path parameters with a value per existing path, axis parameters
//     with a value per axis of the path, every 250th number (0, 250, ...) protected against
//     writes from the PC. The numbers and kinds are the same on every node (one CNC model); the
//     values of a new CNC follow from the node's number, so every node starts from its own
//     deterministic set. Kept as
//     "system-params.txt", one "NUMBER PATH AXIS VALUE" line per value (path 0 for a parameter
//     common to every path, axis 0 for one without axes).
// Both files are rewritten whole on every change (temporary file, fsync, rename), so they survive
// power cycles and restarts; system-params.txt is first written at the first change (until then
// the node has the new CNC's set).
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cncsim/cnc/host.h"
#include "cnccontract/param_block.h"

namespace cncsim {

struct ParamSettings {
  uint8_t paths = 0x01;       // Paths<n>: the existing paths 1 to 5, as a list "1,2,5"
  uint8_t current_path = 1;   // CurrentPath<n>: the path in effect at power-on
  std::array<uint8_t, 5> axes = {3, 3, 3, 3, 3};  // Axes<n>: the axes of each path 1 to 5
  uint32_t node = 0;          // the node's number: seeds the values of a new CNC
};

class ParamService {
 public:
  static constexpr uint8_t kMaxAxes = 8;
  // Type word: bits 0-1 the kind, then the axis and path flags.
  enum Kind : int16_t { bit = 0, byte = 1, word = 2, dword = 3 };
  static constexpr int16_t kAxisType = 0x04, kPathType = 0x08;

  struct Param {
    int16_t type;
    int32_t value;  // a bit parameter's byte 0 to 255; the others signed
    bool is_protected = false;
  };
  // Where a value lies: axis 0 for a parameter without axes, path 0 for the current path.
  struct Where {
    Where(int16_t n, uint8_t a = 0, uint8_t p = 0) : number(n), axis(a), path(p) {}
    int16_t number;
    uint8_t axis;
    uint8_t path;
  };
  // Faults that make the service refuse a call.
  enum class Fault { handle_refused, read_error, list_empty, write_refused };

  // `dir` empty keeps the parameters in memory only.
  ParamService(const std::filesystem::path& dir, const ParamSettings& settings);

  // The current path goes back to its power-on value.
  void power_on();
  // Carries out the request in `block` when its flag is posted; returns whether it did.
  bool serve(std::span<uint8_t> block);

  std::optional<Param> get(Where where);
  // Sets a value as the CNC's own screen would (a protected parameter too); a status of the
  // block: kParamNoNumber (no such number or axis), kParamNoPath, kParamBadData (the value does
  // not fit the kind) or kParamRefused (it could not be stored). Stored at once.
  int16_t put(Where where, int32_t value);
  bool set(Where where, int32_t value) { return put(where, value) == contract::kParamOk; }
  void set_fault(Fault fault, bool on);
  uint8_t current_path();
  // The number of axes of a path (0 when it does not exist).
  uint8_t axes(uint8_t path) const;
  // Where the option parameters are kept (empty when in memory only).
  const std::filesystem::path& file() const { return option_file_; }
  const std::filesystem::path& system_file() const { return system_file_; }

  static std::optional<uint8_t> parse_paths(const std::string& text);
  // Axes<n>: one number for every path ("3") or one per existing path in order ("3,2"), each 1
  // to kMaxAxes.
  static std::optional<std::array<uint8_t, 5>> parse_axes(const std::string& text, uint8_t paths);
  static const char* kind_name(int16_t type);

 private:
  struct Entry {
    int16_t type;
    bool is_protected;
    bool option;  // kept in param.txt
    // Per slot: (path - 1) * kMaxAxes + axis - 1 for a path and axis parameter; the path or the
    // axis part drops out for a parameter that has none.
    std::vector<int32_t> values;
  };

  int16_t call(uint16_t function, int16_t* args, std::span<uint8_t> data);
  int16_t read_range(int16_t* args, std::span<uint8_t> data);
  int16_t info(int16_t* args, std::span<uint8_t> data);
  int16_t write(int16_t* args, std::span<const uint8_t> data);
  // The slot of a value, or nullopt when the axis or path does not exist for the entry.
  std::optional<size_t> slot(const Entry& e, uint8_t axis, uint8_t path) const;
  // The axes a parameter has values on for a path: 0 to 0 without axes, 1 to the path's count.
  std::pair<uint8_t, uint8_t> axis_span(const Entry& e, uint8_t path) const;
  int16_t put_locked(Entry& e, size_t slot, int32_t value);
  void build_defaults();
  void load_options_locked();
  void load_system_locked();
  bool store_locked(bool option);

  std::mutex mutex_;
  std::filesystem::path option_file_, system_file_;
  ParamSettings settings_;
  uint8_t current_path_;
  std::map<int16_t, Entry> params_;
  bool faults_[4] = {};
};

namespace cnc {
// The parameter program of the CNC's running system: serves the request block while the system
// runs. Settings [Simulator] Paths<n> ("1,2,5"; default "1"), CurrentPath<n> (default the first
// path), Axes<n> ("3" or "3,2"; default 3); faults param-handle-refused, param-read-error,
// param-list-empty, param-write-refused; command
// `cncsim param NODE get|set NUMBER[.AXIS] [VALUE] [--path P]`.
std::unique_ptr<Program> make_parameters();
}  // namespace cnc

}  // namespace cncsim
