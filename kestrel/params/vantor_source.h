#pragma once
// The ParamSource of a real (or simulated) CNC: the CNC access library's calls, loaded at run time
// as featly loads them, on one handle of one node. The parameter information gives each
// parameter's kind, axes and whether it is a path's own; values come in range reads (many per
// request), and are written one record each.
#include <optional>
#include <string>
#include <vector>

#include "featly/featly_core.h"
#include "kestrel/params/params.h"

namespace kestrel::params {

// featly's calls and the two a snapshot needs besides them.
struct ParamCalls {
  featly::VantorCalls base;
  int16_t (*rdaxisnum)(uint16_t, int16_t*);
  int16_t (*rdparamrange)(uint16_t, int16_t, int16_t, VANTOR_PARAM_VALUE*, int32_t*, int32_t*);
};
// The library's calls; nothing when it cannot be loaded or lacks one, with the reason in *error.
std::optional<ParamCalls> load_param_calls(const char* library, std::string* error);

class VantorSource : public ParamSource {
 public:
  // Opens a handle on `node`; ParamError when the library or the node refuses it. The CNC's
  // current path is put back when the source ends.
  VantorSource(const ParamCalls& calls, int node);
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

  ParamCalls calls_;
  int node_;
  uint16_t handle_ = 0;
  std::string name_;
  int cnc_type_ = 0;
  int current_path_ = 0;  // 0: not known
  int home_path_ = 1;     // the CNC's own current path when the handle was opened
};

// The library's status as a line: "cnc_rdparam answered 1 (the CNC refuses the call: ...)".
std::string vantor_status_text(const char* call, int16_t status);

}  // namespace kestrel::params
