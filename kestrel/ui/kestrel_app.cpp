/*
 * The tray program's GUI side: command-line switches, the single-instance lock, the tray icon or a
 * fallback window, the main frame that starts one monitor thread per present node, and ending on a
 * signal. Node threads reach the GUI thread only through queued invokeMethod calls: lost links and
 * daemon state go to OnLinkLost and OnDaemonState, the boot dialog runs through RunBootConsole
 * with the frame as its GUI object, and OpenLoading opens the boot screen while the node thread
 * polls a shared flag. The frame counts open windows, and End is refused while any is open unless
 * DaemonGone holds. Shutdown asks every monitor to stop and keeps serving events until each has
 * finished; a signal reaches the event loop through a pipe and ends the program the same way.
 */
#include "kestrel/ui/kestrel_app.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QPushButton>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>

#include "cnbusclient/cnbus_client.h"
#include "kestrel/cncitf/daemon_probe.h"
#include "kestrel/ui/about_dlg.h"
#include "kestrel/ui/boot_dlg.h"
#include "kestrel/ui/loading_dlg.h"
#include "kestrel/ui/program_icon.h"
#include "kestrel/ui/status_dlg.h"
#include "platform/command_line.h"
#include "platform/paths.h"

namespace kestrel {

std::optional<int> ParseCommandLine(int argc, char** argv, Switches* switches) {
  moxel::CommandLine options(
      "kestrel32",
      "kestrel32: the boot console's tray program; it watches every present FLUX node, opens\n"
      "the boot dialog when a CNC waits in its boot console, shows the boot screen while it\n"
      "loads and starts the node's programs once its system runs.",
      "Manual page: kestrel32(1).");
  bool service = false, no_list = false;
  options.app().add_flag("-S", service)->description(
      "service mode in the boot dialog: protected modules may be deleted and saved");
  options.app().add_flag("-R", no_list)->description("the boot dialog does not list the files by itself");
  // A status from parse is returned unchanged and the switches are not touched; nullopt means the
  // run goes on with -S and -R applied.
  if (const auto status = options.parse(argc, argv)) return status;
  switches->service_mode = service;
  // -R turns the automatic listing off; without it auto_list is on.
  switches->auto_list = !no_list;
  return std::nullopt;
}

static std::filesystem::path InstanceLockFolder() {
  std::error_code ec;
  // A failure to make the folder is ignored here; the lock's own validity check in the constructor
  // decides the outcome.
  std::filesystem::create_directories(moxel::user_runtime_dir(), ec);
  return moxel::user_runtime_dir();
}

CKestrelApp::CKestrelApp() : lock_(kInstanceLockName, InstanceLockFolder()) {
  // Only a valid lock that this process wins makes it the single instance.
  single_instance_ = lock_.valid() && lock_.try_lock();
}

// --- the windows the node threads open ---

uint16_t CQtBootWindows::RunBootDialog(CBootThread& thread) {
  BootDialogHost host;
  host.gui = &frame_;
  host.switches = &frame_.App().switches;
  CMainFrame* frame = &frame_;
  // While the dialog exists the frame counts it as an open window, which keeps End disabled until
  // the dialog is destroyed.
  host.opened = [frame](CBootDlg* dlg) { frame->CountOpenWindow(dlg); };
  return RunBootConsole(thread, host);
}

void CQtBootWindows::RunLoadingDisplay(CBootThread& thread, int mode) {
  // The boot screen window serves the CNC's screen and key requests on a poll thread of its own and
  // ends itself (end request, state word in mode 1, interface error, the user closing it); this
  // node thread waits for it to close, or closes it when the program ends.
  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto window = std::make_shared<QPointer<CLoadingDlg>>();
  const QString title = QString::fromStdString(thread.Title());
  const int node = thread.Node();
  CMainFrame* frame = &frame_;
  // closed and window are shared pointers, so the GUI thread and this node thread both keep them
  // alive, whichever finishes first.
  QMetaObject::invokeMethod(
      frame, [frame, closed, window, node, mode, title] { frame->OpenLoading(closed, window, node, mode, title); },
      Qt::QueuedConnection);
  // Each pass waits up to poll_ms; the loop ends once the window has been destroyed (closed is
  // set) or the stop's WaitFor returns true.
  while (!closed->load() && !thread.Stop().WaitFor(thread.Services().poll_ms)) {
  }
  // This is queued after the open, so it runs after OpenLoading even when the stop came first; the
  // QPointer is null if the window is already gone or was never opened, and then nothing is
  // rejected.
  QMetaObject::invokeMethod(
      frame, [window] { if (*window) (*window)->reject(); }, Qt::QueuedConnection);
}

// --- tray icon ---

CTrayIcon::CTrayIcon(CMainFrame& frame) : frame_(frame) {
  open_ = menu_.addAction("&Open");
  QFont bold = open_->font();
  bold.setBold(true);
  open_->setFont(bold);
  menu_.setDefaultAction(open_);
  about_ = menu_.addAction("&About");
  menu_.addSeparator();
  end_ = menu_.addAction("&End");
  connect(about_, &QAction::triggered, &frame_, &CMainFrame::OpenAbout);
  connect(open_, &QAction::triggered, &frame_, &CMainFrame::OpenStatus);
  connect(end_, &QAction::triggered, &frame_, &CMainFrame::End);
  connect(&menu_, &QMenu::aboutToShow, this, &CTrayIcon::UpdateCommands);

  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    tray_ = new QSystemTrayIcon(this);
    tray_->setIcon(ProgramIcon());
    tray_->setToolTip(kTrayTip);
    tray_->setContextMenu(&menu_);
    // A double click opens the status window, or raises it if it is open; a single click only
    // raises one that is already open.
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
      if (why == QSystemTrayIcon::DoubleClick) frame_.OpenStatus();
      if (why == QSystemTrayIcon::Trigger) frame_.RaiseStatus();
    });
    tray_->show();
    return;
  }
  std::fprintf(stderr, "kestrel32: no system tray; its commands are in a small window instead\n");
  fallback_ = new QWidget;
  fallback_->setWindowTitle("Kestrel32");
  fallback_->setToolTip(kTrayTip);
  fallback_->setWindowIcon(ProgramIcon());
  // Closing this window would leave no way to reach the commands: it is minimised instead, and
  // "&End" ends the program.
  fallback_->installEventFilter(this);
  auto* layout = new QVBoxLayout(fallback_);
  for (QAction* action : {open_, about_, end_}) {
    auto* button = new QPushButton(action->text(), fallback_);
    button->setObjectName(action->text());
    // Each button follows its action's enabled state now and after every change, so when
    // UpdateCommands disables End, its button is disabled too.
    button->setEnabled(action->isEnabled());
    connect(button, &QPushButton::clicked, action, &QAction::trigger);
    connect(action, &QAction::changed, button, [button, action] { button->setEnabled(action->isEnabled()); });
    layout->addWidget(button);
  }
  fallback_->show();
}

// fallback_ is made without a parent, so it has to be deleted here; tray_ is a child of this
// object and is deleted with it.
CTrayIcon::~CTrayIcon() { delete fallback_; }

bool CTrayIcon::eventFilter(QObject* watched, QEvent* event) {
  // Only a close by the user: the program's own end (End, a signal) closes it as any window.
  if (watched == fallback_ && event->type() == QEvent::Close && !frame_.Ending() && !frame_.ShutDown()) {
    event->ignore();
    fallback_->showMinimized();
    return true;
  }
  return QObject::eventFilter(watched, event);
}

// End is enabled only while no window is counted open, or while DaemonGone holds.
void CTrayIcon::UpdateCommands() { end_->setEnabled(frame_.App().open_windows.load() == 0 || frame_.DaemonGone()); }

void CTrayIcon::SetProblem(const QString& problem) {
  // An empty problem restores the plain tip; otherwise the problem is added after a colon, as
  // kTrayTip + ": " + problem.
  const QString tip = problem.isEmpty() ? QString(kTrayTip) : QString(kTrayTip) + ": " + problem;
  if (tray_) tray_->setToolTip(tip);
  if (fallback_) fallback_->setToolTip(tip);
  UpdateCommands();
}

// --- main frame ---

CMainFrame::CMainFrame(CKestrelApp& app, const CKestrelProfile& profile) : app_(app) {
  services_.windows = &windows_;
  services_.state_check = &state_check_;
  services_.broadcaster = &broadcaster_;
  services_.profile = profile;
  // Called on node threads; the call is queued to the frame, so OnLinkLost runs on the GUI thread.
  services_.link_lost = [this](int node) {
    QMetaObject::invokeMethod(this, [this, node] { OnLinkLost(node); }, Qt::QueuedConnection);
  };
  services_.daemon_problem = DaemonProblem;
  services_.daemon_state = [this](int node, const std::string& problem) {
    const QString text = QString::fromStdString(problem);
    QMetaObject::invokeMethod(this, [this, node, text] { OnDaemonState(node, text); }, Qt::QueuedConnection);
  };
  tray_ = std::make_unique<CTrayIcon>(*this);
  connect(qApp, &QCoreApplication::aboutToQuit, this, &CMainFrame::Shutdown);
}

CMainFrame::~CMainFrame() { Shutdown(); }

void CMainFrame::StartMonitors() {
  cnbus::CCnbusClient client;
  for (int node = 0; node < client.GetNodeCount(); ++node) {
    // Nodes that are absent, or that cannot be selected, get no monitor.
    if (!client.IsNodePresent(node) || !client.SelectNode(node)) continue;
    char title[64];
    // For example, node 2 gives "Node2 : ", and the node's name is added after it.
    std::snprintf(title, sizeof title, "Node%d : ", node);
    auto monitor = std::make_unique<CBootThread1>(services_);
    monitor->SetNode(node, title + client.GetNodeName());
    monitor->Start();
    // Each monitor is inserted at the front, so monitors_ ends up in descending node order.
    monitors_.insert(monitors_.begin(), std::move(monitor));
  }
}

void CMainFrame::CountOpenWindow(QObject* window) {
  ++app_.open_windows;
  tray_->UpdateCommands();
  // A window leaves the count only when it is destroyed, not when it is merely hidden.
  connect(window, &QObject::destroyed, this, [this] {
    --app_.open_windows;
    tray_->UpdateCommands();
  });
}

void CMainFrame::OpenLoading(const std::shared_ptr<std::atomic<bool>>& closed,
                             const std::shared_ptr<QPointer<CLoadingDlg>>& window, int node, int mode,
                             const QString& title) {
  // After shutdown no window opens; closed is set at once, so the waiting node thread leaves its
  // poll loop.
  if (shut_down_) {
    *closed = true;
    return;
  }
  auto* dlg = new CLoadingDlg(node, mode, "Kestrel32", title);
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  *window = dlg;
  CountOpenWindow(dlg);
  // WA_DeleteOnClose makes closing the window destroy it, and that destruction sets closed for the
  // node thread.
  connect(dlg, &QObject::destroyed, this, [closed] { *closed = true; });
  dlg->show();
}

void CMainFrame::OnLinkLost(int) {
  // PopUpStatus defaults to 1, so the status window pops up unless the profile sets it to 0.
  if (services_.profile.GetInt(CKestrelProfile::kProgramSection, "PopUpStatus", 1) != 0) OpenStatus();
}

void CMainFrame::OnDaemonState(int node, const QString& problem) {
  // The tip and the pop-up change only on the step from no node with a problem to some, so a
  // second node's problem does not reopen the window; the tip is cleared when the last node
  // recovers.
  const bool was_gone = DaemonGone();
  if (problem.isEmpty()) daemon_gone_.erase(node);
  else daemon_gone_.insert(node);
  if (!problem.isEmpty() && !was_gone) {
    tray_->SetProblem(problem);
    if (services_.profile.GetInt(CKestrelProfile::kProgramSection, "PopUpStatus", 1) != 0) OpenStatus();
  } else if (was_gone && !DaemonGone()) {
    tray_->SetProblem({});
  }
}

void CMainFrame::OpenStatus() {
  if (shut_down_) return;
  // Only one status window exists at a time; later calls just raise it.
  if (!status_) {
    auto* dlg = new CStatusDlg(services_.profile, &app_.open_windows, &app_.switches);
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    connect(dlg, &QObject::destroyed, this, [this] { tray_->UpdateCommands(); });
    status_ = dlg;
    tray_->UpdateCommands();
    dlg->show();
  }
  RaiseStatus();
}

void CMainFrame::OpenAbout() {
  if (shut_down_) return;
  if (!about_) {
    auto* dlg = new CAboutDlg(app_.switches);
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    about_ = dlg;
    dlg->show();
  }
  about_->raise();
  about_->activateWindow();
}

void CMainFrame::RaiseStatus() {
  if (!status_) return;
  status_->raise();
  status_->activateWindow();
}

void CMainFrame::End() {
  // End is refused while windows are open, unless DaemonGone holds, and it is also refused on a
  // second call.
  if ((app_.open_windows.load() > 0 && !DaemonGone()) || ending_) return;
  ending_ = true;
  Shutdown();
  QCoreApplication::exit(0);
}

void CMainFrame::Shutdown() {
  // Shutdown runs at most once, whether it is reached from End, aboutToQuit, the destructor or a
  // signal.
  if (shut_down_) return;
  shut_down_ = true;
  for (auto& m : monitors_) m->RequestStop();
  // The node threads may be waiting for this thread (a message box): serve them until each
  // monitor has ended.
  auto all_done = [this] {
    for (auto& m : monitors_)
      if (!m->Finished()) return false;
    return true;
  };
  // processEvents serves the queued calls the node threads wait on; OpenLoading now only sets
  // closed, so each monitor can reach its end. The sleep keeps this loop from spinning.
  while (!all_done()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(10);
  }
  // The joins come only after every monitor has finished, so they do not block the GUI thread.
  for (auto& m : monitors_) m->Join();
  monitors_.clear();
}

// --- signals ---

namespace {
int signal_pipe[2] = {-1, -1};
void OnSignal(int) {
  // The handler only writes one byte to the pipe. The pipe is non-blocking, so a full pipe drops
  // the byte instead of stopping the handler; the event loop does the rest.
  const char byte = 1;
  [[maybe_unused]] ssize_t n = write(signal_pipe[1], &byte, 1);
}
}  // namespace

void CatchEndSignals() {
  // A second call returns at once, because the pipe already exists.
  if (signal_pipe[0] >= 0 || pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART lets system calls interrupted by these signals resume.
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
}

CSignalEnd::CSignalEnd(moxel::QtPrompter& prompter) : prompter_(prompter) {
  CatchEndSignals();
  if (signal_pipe[0] < 0) return;
  auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, this);
  connect(notifier, &QSocketNotifier::activated, this, &CSignalEnd::OnSignal);
}

void CSignalEnd::OnSignal() {
  char byte;
  // Every pending byte is drained, so several signals are handled in one pass.
  while (read(signal_pipe[0], &byte, 1) > 0) {
  }
  caught_ = true;
  // First the boxes: the frame's shutdown waits for node threads that may be waiting for one.
  prompter_.abandon();
  // frame_ may be unset; then only the exit below runs.
  if (frame_) frame_->Shutdown();
  // exit, not quit: a quit can be turned down by a window that refuses to close.
  QCoreApplication::exit(0);
}

}  // namespace kestrel
