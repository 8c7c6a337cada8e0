// moxel-control: the control panel. With --window it opens the panel's window (the desktop menu
// entry); without an argument it lists the applets installed in its applet folder; with one it
// loads that applet library and runs it as the control panel would.
#include <QApplication>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "applets/host/applet_library.h"
#include "applets/host/control_panel.h"
#include "platform/command_line.h"
#include "platform/qt/display_check.h"

namespace fs = std::filesystem;

namespace {

using moxel::AppletLibrary;

// The installed applet folder, found from where this program lies (<prefix>/bin/moxel-control and
// <prefix>/<libdir>/moxel/applets), so an installation moved to another prefix still finds its
// applets; run from the build tree, the applets built beside it; the folder of the configured
// prefix otherwise.
fs::path default_applet_dir() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path beside = self.parent_path() / MOXEL_APPLET_RELDIR;
    if (fs::is_directory(beside, ec)) return beside.lexically_normal();
    if (fs::equivalent(self.parent_path(), MOXEL_CONTROL_BUILD_DIR, ec) &&
        fs::is_directory(MOXEL_APPLET_BUILD_DIR, ec))
      return MOXEL_APPLET_BUILD_DIR;
  }
  return MOXEL_APPLET_DIR;
}

int list_applets(const fs::path& dir) {
  std::error_code ec;
  const std::vector<fs::path> files = moxel::applet_files(dir, ec);
  if (ec) {
    std::fprintf(stderr, "moxel-control: %s: %s\n", dir.c_str(), ec.message().c_str());
    std::fprintf(stderr, "moxel-control: the applets are installed with the programs (the moxel-desktop package "
                         "or cmake --install); in a build tree they are in <build>/lib/moxel/applets (--dir)\n");
    return 2;
  }
  if (files.empty()) {
    std::fprintf(stderr, "moxel-control: no applets in %s\n", dir.c_str());
    return 2;
  }
  for (const auto& file : files) {
    AppletLibrary lib(file);
    if (!lib.start(nullptr)) {
      std::fprintf(stderr, "moxel-control: %s: %s\n", file.c_str(), lib.error().c_str());
      continue;
    }
    for (int32_t i = 0; i < lib.count(); ++i) {
      NEWCPLINFO info = lib.inquire(i);
      std::printf("%s\t%s\t%s\n", file.filename().c_str(), info.szName, info.szInfo);
    }
  }
  return 0;
}

fs::path resolve(const std::string& arg, const fs::path& dir) {
  if (arg.find('/') != std::string::npos) return arg;
  if (fs::exists(dir / arg)) return dir / arg;
  if (fs::exists(dir / ("lib" + arg + ".so"))) return dir / ("lib" + arg + ".so");
  return dir / arg;
}

int run_applet(const fs::path& file, int argc, char** argv) {
  AppletLibrary lib(file);
  if (!lib.error().empty()) {
    std::fprintf(stderr, "moxel-control: %s: %s\n", file.c_str(), lib.error().c_str());
    return 2;
  }
  // The applet shows its dialog modally inside the host's application, which needs a display.
  moxel::require_display("moxel-control", "");
  QApplication app(argc, argv);
  moxel::display_found_done();
  if (!lib.start(nullptr)) {
    std::fprintf(stderr, "moxel-control: %s: %s\n", file.c_str(), lib.error().c_str());
    return 2;
  }
  if (lib.count() < 1) {
    std::fprintf(stderr, "moxel-control: %s: holds no applet\n", file.c_str());
    return 2;
  }
  lib.inquire(0);
  lib.run(0);
  return 0;  // CPL_STOP and CPL_EXIT follow as the library is released
}

// The panel's window over the applet folder, until it is closed.
int run_window(const fs::path& dir, int argc, char** argv) {
  moxel::require_display("moxel-control", "");
  QApplication app(argc, argv);
  moxel::display_found_done();
  moxel::ControlPanel panel(dir);
  panel.show();
  return app.exec();
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = default_applet_dir();
  moxel::CommandLine options(
      "moxel-control",
      "moxel-control: the control panel host that lists and runs the settings applets.\n"
      "Without APPLET-LIBRARY, lists the applets found in DIR (default " + dir.string() + ").",
      "Manual page: moxel-control(1).");
  CLI::App& app = options.app();
  std::string applet;
  app.add_option("--dir", dir, "the applet folder")->type_name("DIR");
  CLI::Option* window_option =
      app.add_flag("--window")->description("open the control panel: the applets of DIR, a double click runs one");
  app.add_option("APPLET-LIBRARY", applet,
                 "run this applet: a path, a file name in DIR, or a short name (flux2 for DIR/libflux2.so)")
      ->excludes(window_option);
  if (const auto status = options.parse(argc, argv)) return *status;
  const bool window = app.count("--window") > 0;
  if (window) return run_window(dir, argc, argv);
  if (applet.empty()) return list_applets(dir);
  return run_applet(resolve(applet, dir), argc, argv);
}
