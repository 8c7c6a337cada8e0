// kestrel32 [-S] [-R]: watches every present FLUX node, follows its CNC through the boot and
// starts the node's application programs when the CNC's system runs.
#include <QApplication>
#include <cstdio>

#include "cnbusclient/cnbus_client.h"
#include "kestrel/ui/kestrel_app.h"
#include "kestrel/ui/program_icon.h"
#include "platform/prompter.h"
#include "platform/qt/display_check.h"
#include "platform/qt/qt_prompter.h"

int main(int argc, char** argv) {
  // The command line is read before anything opens: --help and a refused line need no display.
  kestrel::Switches switches;
  if (const auto status = kestrel::ParseCommandLine(argc, argv, &switches)) return *status;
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

  app.switches = switches;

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
