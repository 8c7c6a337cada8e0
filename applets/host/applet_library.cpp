/*
 * Drives one applet library through the CPL protocol: dlopen and the entry symbol at construction,
 * CPL_INIT and CPL_GETCOUNT in start, CPL_NEWINQUIRE and CPL_DBLCLK per applet, and CPL_STOP,
 * CPL_EXIT and dlclose at destruction. Every call needs the entry found, and the stop calls are
 * made only after a successful start.
 */
#include "applets/host/applet_library.h"

#include <dlfcn.h>

#include <algorithm>

namespace moxel {

AppletLibrary::AppletLibrary(const std::filesystem::path& path) {
  // RTLD_NOW resolves every symbol at load, so a library with an unresolved symbol fails here with
  // dlerror's text and not later during a call.
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* why = ::dlerror();
    error_ = "cannot be loaded: " + std::string(why ? why : "unknown error");
    return;
  }
  ::dlerror();
  // The dlerror call just before this clears any earlier error, so a missing symbol is seen only
  // as a null result.
  proc_ = reinterpret_cast<APPLET_PROC>(::dlsym(handle_, MOXEL_CPL_ENTRY_NAME));
  if (!proc_) error_ = "exports no " MOXEL_CPL_ENTRY_NAME;
}

AppletLibrary::~AppletLibrary() {
  // A library whose CPL_INIT answered 0 never set started_, so it gets no CPL_STOP or CPL_EXIT,
  // only dlclose.
  if (started_) {
    for (int32_t i = 0; i < count_; ++i) proc_(window_, CPL_STOP, i, 0);
    proc_(window_, CPL_EXIT, 0, 0);
  }
  if (handle_) ::dlclose(handle_);
}

bool AppletLibrary::start(void* window) {
  if (!proc_) return false;
  window_ = window;
  if (proc_(window_, CPL_INIT, 0, 0) == 0) {
    error_ = "refused to start (CPL_INIT answered 0)";
    return false;
  }
  started_ = true;
  // A negative count from the library is read as 0 applets, so the loops that go up to count() do
  // nothing.
  count_ = std::max<int32_t>(0, proc_(window_, CPL_GETCOUNT, 0, 0));
  return true;
}

NEWCPLINFO AppletLibrary::inquire(int32_t index) {
  NEWCPLINFO info{};
  proc_(window_, CPL_NEWINQUIRE, index, reinterpret_cast<intptr_t>(&info));
  // The texts are the library's; make sure they end inside their fields.
  info.szName[sizeof info.szName - 1] = '\0';
  info.szInfo[sizeof info.szInfo - 1] = '\0';
  info.szHelpFile[sizeof info.szHelpFile - 1] = '\0';
  return info;
}

void AppletLibrary::run(int32_t index) { proc_(window_, CPL_DBLCLK, index, 0); }

std::vector<std::filesystem::path> applet_files(const std::filesystem::path& dir, std::error_code& ec) {
  std::vector<std::filesystem::path> files;
  // Any iteration error ends the loop and the files found so far are kept. is_regular_file follows
  // symlinks, so a link to a library counts.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".so" && it->is_regular_file()) files.push_back(it->path());
  // Sorting by path makes the list order, and so the panel's entry order, independent of directory
  // order.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace moxel
