#pragma once
// The ParamSource of a real (or simulated) CNC: the CNC access library's calls, loaded as featly
// loads them, on one handle of one node. What the library tells of a parameter (its number and
// type) gives its kind; values are read per parameter and written as the library's records.
#include <map>
#include <string>
#include <vector>

#include "featly/featly_core.h"
#include "kestrel/params/params.h"

namespace kestrel::params {

class VantorSource : public ParamSource {
 public:
  // Opens a handle on `node`; ParamError when the library or the node refuses it.
  VantorSource(const featly::VantorCalls& calls, int node);
  ~VantorSource() override;
  VantorSource(const VantorSource&) = delete;
  VantorSource& operator=(const VantorSource&) = delete;

  // The node's name and CNC type as the library's node record gives them.
  const std::string& name() const { return name_; }
  int cnc_type() const { return cnc_type_; }

  std::vector<int> Paths() override;
  std::vector<ParamInfo> List(int path) override;
  std::vector<Value> ReadRange(int path, int first, int last) override;
  WriteOutcome Write(int path, const Value& value) override;

 private:
  // Makes `path` current (once per change); ParamError when refused.
  void Select(int path);
  [[noreturn]] void Fail(const char* call, int16_t status) const;

  featly::VantorCalls calls_;
  int node_;
  uint16_t handle_ = 0;
  std::string name_;
  int cnc_type_ = 0;
  int current_path_ = 0;
  std::map<int, std::vector<ParamInfo>> lists_;  // by path, as List read them
};

// The library's status as a line: "cnc_rdparam answered 1 (the CNC refuses the call)".
std::string vantor_status_text(const char* call, int16_t status);

}  // namespace kestrel::params
