// kestrel32's tray icon on a real X display: a private Xvfb, with a real system-tray host (trayer)
// and without one. With the host the icon is embedded in it, drawn (not blank) and its menu opens
// on a real right click; without a host the stand-in window stays when the display asks it to
// close (WM_DELETE_WINDOW), minimised, with its commands.
//
// Each test makes its own X server and its own QApplication on it (ctest runs each test in a
// process of its own).
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QWindow>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "kestrel/ui/kestrel_app.h"
#include "testsupport/background_process.h"
#include "testsupport/temp_folder.h"
#include "testsupport/test_daemon.h"
#include "testsupport/wait.h"

// Last: Xlib's macros (None, KeyPress, ...) would clash with Qt's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

using moxel::test::BackgroundProcess;
using moxel::test::wait_for;

std::optional<std::string> Program(const char* name) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
    const std::string path = std::string(dir) + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

// Whether the image holds more than one colour.
bool NotBlank(const QImage& image) {
  if (image.isNull()) return false;
  const QRgb first = image.pixel(0, 0);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixel(x, y) != first) return true;
  return false;
}

// A private Xvfb (and, when asked, the tray host on it), and a QApplication on its display.
class TrayOnX : public ::testing::Test {
 protected:
  moxel::test::TempFolder folder_{"tray-xvfb"};
  std::unique_ptr<BackgroundProcess> xvfb_, host_;
  std::string display_;
  Display* x_ = nullptr;  // the test's own connection, for what a user or the desktop would do
  std::unique_ptr<QApplication> app_;

  // False (the test skipped) when Xvfb is missing.
  bool StartX() {
    const auto xvfb = Program("Xvfb");
    if (!xvfb) return false;
    // Xvfb picks a free display and writes its number to standard output.
    xvfb_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{*xvfb, "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"},
        std::vector<std::string>{}, folder_.path, "xvfb");
    auto number = xvfb_->wait_out([](const std::string& out) { return out.find('\n') != std::string::npos; });
    EXPECT_TRUE(number) << "Xvfb wrote no display number; stderr: " << xvfb_->err();
    if (!number) return false;
    std::string n = xvfb_->out();
    n = n.substr(0, n.find('\n'));
    display_ = ":" + n;
    x_ = XOpenDisplay(display_.c_str());
    EXPECT_NE(x_, nullptr) << display_;
    return x_ != nullptr;
  }

  // The tray host on the display; true once it holds the system-tray selection.
  bool StartHost(const std::string& trayer) {
    host_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{trayer, "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                                 "96", "--height", "32", "--transparent", "false", "--tint", "0xffffff",
                                 "--SetDockType", "false", "--SetPartialStrut", "false"},
        std::vector<std::string>{"DISPLAY=" + display_}, folder_.path, "trayer");
    const Atom selection = XInternAtom(x_, "_NET_SYSTEM_TRAY_S0", False);
    auto owned = wait_for([&] { return XGetSelectionOwner(x_, selection); }, [](Window w) { return w != None; });
    EXPECT_TRUE(owned) << "the tray host never took _NET_SYSTEM_TRAY_S0; its stderr: " << host_->err();
    return bool(owned);
  }

  // The application on the private display, over X (no session bus: the tray protocol is the
  // X one a tray host serves).
  void StartApp() {
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("WAYLAND_DISPLAY");
    static int argc = 1;
    static char name[] = "kestrel32_tray_tests";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
  }

  // Runs the application's events until `probe` gives a value `accept` takes.
  template <typename Probe, typename Accept>
  auto Until(Probe probe, Accept accept, std::chrono::milliseconds limit = moxel::test::kWaitLimit) {
    return wait_for(
        [&] {
          QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
          return probe();
        },
        accept, limit);
  }

  void TearDown() override {
    app_.reset();
    if (x_) XCloseDisplay(x_);
    host_.reset();
    xvfb_.reset();
  }
};

TEST_F(TrayOnX, WithATrayHostTheIconIsDrawnThereAndItsMenuOpens) {
  const auto trayer = Program("trayer");
  if (!Program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (package xvfb): no X display to test on";
  if (!trayer) GTEST_SKIP() << "trayer is not installed (package trayer): no system-tray host to test with";
  ASSERT_TRUE(StartX());
  ASSERT_TRUE(StartHost(*trayer));
  StartApp();
  ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());

  moxel::test::TempRoot root("tray-xvfb-root");
  kestrel::CKestrelApp app;
  kestrel::CMainFrame frame(app, kestrel::CKestrelProfile(root.root() / "Kestrel32.conf"));
  QSystemTrayIcon* icon = frame.Tray().TrayIcon();
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(frame.Tray().Fallback(), nullptr);
  EXPECT_EQ(icon->toolTip(), "MOXEL Hearth");

  // Embedded in the host: the icon's window has been taken into the host's (its parent is no
  // longer the root window), and what the screen shows there is the icon, not a blank square.
  auto icon_window = [] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->inherits("QSystemTrayIconSys")) return Window(w->winId());
    return Window(0);
  };
  const Window root_window = DefaultRootWindow(x_);
  auto parent_of = [&](Window w) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!w || !XQueryTree(x_, w, &root, &parent, &children, &count)) return Window(0);
    if (children) XFree(children);
    return parent;
  };
  auto embedded = Until([&] { return parent_of(icon_window()); },
                        [&](Window parent) { return parent != 0 && parent != root_window; });
  ASSERT_TRUE(embedded) << "the icon's window was never taken into the tray host (parent " << embedded.seen << ")";
  // Where the icon is on the screen now, as the X server has it (the host may still move it).
  auto icon_rect = [&] {
    const Window mine = icon_window();
    XWindowAttributes attributes{};
    int x = 0, y = 0;
    Window child = 0;
    if (!mine || !XGetWindowAttributes(x_, mine, &attributes) ||
        !XTranslateCoordinates(x_, mine, root_window, 0, 0, &x, &y, &child))
      return QRect();
    return QRect(x, y, attributes.width, attributes.height);
  };
  const QRect at = icon_rect();
  ASSERT_GT(at.width(), 0);
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  auto drawn = Until([&] { return NotBlank(screen->grabWindow(0, at.x(), at.y(), at.width(), at.height()).toImage()); },
                     [](bool v) { return v; });
  EXPECT_TRUE(drawn) << "the tray shows a blank square at " << at.x() << "," << at.y() << " " << at.width() << "x"
                     << at.height();

  // A real right click on the icon opens the menu with the program's commands. A click that a
  // busy host delivers nowhere (the icon still being placed) is answered as a user would: by
  // clicking again where the icon now is, a few seconds later, within the usual bound.
  QMenu& menu = frame.Tray().Menu();
  ASSERT_FALSE(menu.isVisible());  // the control: not open before the click
  std::string clicked;
  auto opened = wait_for(
      [&] {
        const QPoint centre = icon_rect().center();
        clicked += (clicked.empty() ? "" : " ") + std::to_string(centre.x()) + "," + std::to_string(centre.y());
        XTestFakeMotionEvent(x_, -1, centre.x(), centre.y(), CurrentTime);
        XTestFakeButtonEvent(x_, 3, True, CurrentTime);
        XTestFakeButtonEvent(x_, 3, False, CurrentTime);
        XFlush(x_);
        return bool(Until([&] { return menu.isVisible(); }, [](bool v) { return v; }, std::chrono::seconds(5)));
      },
      [](bool v) { return v; }, std::chrono::seconds(60));
  ASSERT_TRUE(opened) << "the tray menu did not open on a right click at " << clicked;
  QStringList texts;
  for (QAction* action : menu.actions())
    if (!action->isSeparator()) texts << action->text();
  EXPECT_EQ(texts, (QStringList{"&Open", "&About", "&End"}));
  EXPECT_TRUE(menu.actions().back()->isEnabled());  // no window open: End may be used
  menu.hide();
  frame.Shutdown();
}

TEST_F(TrayOnX, WithoutATrayHostTheStandInWindowOutlivesAClose) {
  if (!Program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (package xvfb): no X display to test on";
  ASSERT_TRUE(StartX());
  StartApp();
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());

  moxel::test::TempRoot root("tray-xvfb-root");
  kestrel::CKestrelApp app;
  kestrel::CMainFrame frame(app, kestrel::CKestrelProfile(root.root() / "Kestrel32.conf"));
  EXPECT_EQ(frame.Tray().TrayIcon(), nullptr);
  QPointer<QWidget> window = frame.Tray().Fallback();
  ASSERT_TRUE(window);
  ASSERT_TRUE(Until([&] { return window->isVisible() && window->windowHandle() && window->windowHandle()->isExposed(); },
                    [](bool v) { return v; }));
  ASSERT_FALSE(window->isMinimized());  // the control: not minimised before the close

  // The display asks the window to close, as a desktop's close button does.
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = Window(window->winId());
  close.xclient.message_type = XInternAtom(x_, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = long(XInternAtom(x_, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  ASSERT_NE(XSendEvent(x_, close.xclient.window, False, NoEventMask, &close), 0);
  XFlush(x_);
  auto minimised = Until([&] { return window ? window->isMinimized() : false; }, [](bool v) { return v; });
  ASSERT_TRUE(window) << "closing the stand-in window destroyed it";
  EXPECT_TRUE(minimised) << "closing the stand-in window did not minimise it";
  EXPECT_FALSE(frame.Ending());
  EXPECT_NE(window->findChild<QPushButton*>("&Open"), nullptr);
  EXPECT_NE(window->findChild<QPushButton*>("&End"), nullptr);
  frame.Shutdown();
}

}  // namespace
