// kestrel32 [-S] [-R]: watches every present FLUX node, follows its CNC through the boot and
// starts the node's application programs when the CNC's system runs.
#include <QApplication>
#include <cstdio>
#include <cstring>

#include "cnbusclient/cnbus_client.h"
#include "kestrel/ui/kestrel_app.h"
#include "kestrel/ui/program_icon.h"
#include "platform/program_info.h"
#include "platform/prompter.h"
#include "platform/qt/display_check.h"
#include "platform/qt/qt_prompter.h"

int main(int argc, char** argv) {
  if (moxel::answer_version("kestrel32", argc, argv)) return 0;
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs("kestrel32: the boot console's tray program; it watches every present FLUX node, opens\n"
               "the boot dialog when a CNC waits in its boot console, shows the boot screen while it\n"
               "loads and starts the node's programs once its system runs.\n"
               "usage: kestrel32 [-S] [-R]\n"
               "       kestrel32 --help | --version\n"
               "  -S  service mode in the boot dialog: protected modules may be deleted and saved\n"
               "  -R  the boot dialog does not list the files by itself\n"
               "Manual page: kestrel32(1).\n",
               stdout);
    return 0;
  }
  kestrel::CKestrelApp app;
  if (!app.SingleInstance()) return 0;  // a second copy ends without a word
  kestrel::CatchEndSignals();
  moxel::require_display("kestrel32", "it runs in the desktop session; kestrel-cli is the boot console from a shell");
  QApplication qapp(argc, argv);
  moxel::display_found_done();
  QApplication::setApplicationName("Kestrel32");
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setWindowIcon(kestrel::ProgramIcon());
  moxel::QtPrompter prompter;
  moxel::set_prompter(&prompter);
  kestrel::CSignalEnd signal_end(prompter);

  std::vector<std::string> args(argv + 1, argv + argc);
  app.switches = kestrel::ParseSwitches(args);

  {
    cnbus::CCnbusClient client;
    if (!client.IsAvailable()) {
      prompter.tell("Kestrel32", kestrel::CKestrelApp::kDriverMissingText, moxel::Icon::stop);
      return 1;
    }
  }
  if (signal_end.Caught()) return 0;
  kestrel::CMainFrame frame(app, kestrel::CKestrelProfile());
  signal_end.SetFrame(&frame);
  frame.StartMonitors();
  const int code = QApplication::exec();
  frame.Shutdown();
  moxel::set_prompter(nullptr);
  return code;
}
