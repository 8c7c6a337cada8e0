#pragma once
// A CNC's parameters in memory, behind the ParamSource interface: paths of listed parameters with
// their values, writes that honour protection, a count of the range reads, and faults that make
// its answers differ from its list.
#include <map>
#include <utility>
#include <vector>

#include "kestrel/params/params.h"

namespace kestrel::params {

class FakeCnc : public ParamSource {
 public:
  enum class Fault { none, drop_last_axis, wrong_kind, extra_value, out_of_range };
  Fault fault = Fault::none;
  int range_reads = 0;
  // Writes the CNC takes before it refuses every further one as protected (-1: no limit).
  int write_limit = -1;
  std::vector<Value> written;

  // A parameter of `path`, every axis holding `value`.
  void Add(int path, const ParamInfo& info, int64_t value) {
    list_[path].push_back(info);
    for (int axis = info.axes ? 1 : 0; axis <= info.axes; ++axis)
      values_[path][{info.number, axis}] = Value{info.number, axis, info.kind, value};
  }
  void Set(int path, int number, int axis, int64_t value) { values_[path].at({number, axis}).value = value; }
  int64_t Get(int path, int number, int axis) const { return values_.at(path).at({number, axis}).value; }

  std::vector<int> Paths() override {
    std::vector<int> paths;
    for (const auto& [path, list] : list_) paths.push_back(path);
    return paths;
  }
  std::vector<ParamInfo> List(int path) override { return list_[path]; }
  std::vector<Value> ReadRange(int path, int first, int last) override {
    ++range_reads;
    std::vector<Value> out;
    for (const auto& [key, value] : values_[path])
      if (key.first >= first && key.first <= last) out.push_back(value);
    if (out.empty()) return out;
    switch (fault) {
      case Fault::none: break;
      case Fault::drop_last_axis: out.erase(out.begin() + 2); break;
      case Fault::wrong_kind: out.back().kind = out.back().kind == Kind::word ? Kind::dword : Kind::word; break;
      case Fault::extra_value: out.push_back({last + 1, 0, Kind::word, 0}); break;
      case Fault::out_of_range: out.back().value = kind_max(out.back().kind) + 1; break;
    }
    return out;
  }
  WriteOutcome Write(int path, const Value& v) override {
    const auto it = values_[path].find({v.number, v.axis});
    if (it == values_[path].end()) return {WriteOutcome::refused, "no such parameter"};
    if (write_limit >= 0 && int(written.size()) >= write_limit)
      return {WriteOutcome::protect, "the CNC refuses to write parameters"};
    for (const ParamInfo& info : list_[path])
      if (info.number == v.number && info.protect) return {WriteOutcome::protect, "the parameter is protected"};
    if (v.kind != it->second.kind || v.value < kind_min(v.kind) || v.value > kind_max(v.kind))
      return {WriteOutcome::refused, "the value does not fit the parameter"};
    it->second.value = v.value;
    written.push_back(v);
    return {};
  }

 private:
  std::map<int, std::vector<ParamInfo>> list_;
  std::map<int, std::map<std::pair<int, int>, Value>> values_;
};

}  // namespace kestrel::params
