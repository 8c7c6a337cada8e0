#pragma once
// One applet library as the control panel host drives it: loaded with dlopen, started with
// CPL_INIT and CPL_GETCOUNT, asked for each applet's description, told to run an applet, and at
// the end stopped and unloaded (CPL_STOP for each applet, CPL_EXIT, then dlclose).
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "applets/common/cpl.h"

namespace moxel {

class AppletLibrary {
 public:
  // Loads `path`; on failure error() says why and nothing can be started.
  explicit AppletLibrary(const std::filesystem::path& path);
  // Stops a started library and unloads it.
  ~AppletLibrary();
  AppletLibrary(const AppletLibrary&) = delete;
  AppletLibrary& operator=(const AppletLibrary&) = delete;

  const std::string& error() const { return error_; }

  // CPL_INIT and CPL_GETCOUNT with `window` (the host's QWidget*, or null) as the applets' parent;
  // false when the library cannot be started or refuses to.
  bool start(void* window);
  int32_t count() const { return count_; }
  // The description of applet `index`, its texts ended inside their fields.
  NEWCPLINFO inquire(int32_t index);
  // CPL_DBLCLK: the applet shows its dialog.
  void run(int32_t index);

 private:
  void* handle_ = nullptr;
  APPLET_PROC proc_ = nullptr;
  void* window_ = nullptr;
  bool started_ = false;
  int32_t count_ = 0;
  std::string error_;
};

// The applet libraries of `dir`: its regular files named *.so, sorted by name. `ec` says why the
// folder could not be read (the list is then what was read before).
std::vector<std::filesystem::path> applet_files(const std::filesystem::path& dir, std::error_code& ec);

}  // namespace moxel
