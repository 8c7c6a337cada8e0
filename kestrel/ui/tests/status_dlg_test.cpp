// The status window over a lorandd with simulated nodes in slots 0 and 2.
#include <gtest/gtest.h>

#include <QPointer>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>

#include "kestrel/ui/about_dlg.h"
#include "kestrel/ui/kestrel_app.h"
#include "kestrel/ui/program_icon.h"
#include "kestrel/ui/status_dlg.h"
#include "testsupport/test_daemon.h"

namespace {

// Starts a daemon with simulated boards in slots 0 and 2 and checks each list row against it, also
// after the simulator drops the link or clears readiness. Then it checks that unticking the pop-up
// box is stored in the profile and shown by the next window.
TEST(StatusDlg, RowsPerSlotBusAndStatusForPresentNodesAndPopUpWrittenBack) {
  moxel::test::Daemon daemon("status-dlg-test");
  daemon.configure(
      "[Parameters]\nIoPortAddress0=0x300\nCncType0=1\nNodeName0=Mill\n"
      "IoPortAddress2=0x320\nCncType2=3\nNodeName2=Lathe\n"
      "[Host]\nBoard0=sim\nBoard2=sim\nSocketMode=0600\n[Simulator]\nBootMode0=running\nBootMode2=console\n");
  ASSERT_TRUE(daemon.start()) << daemon.error() << daemon.log();
  const kestrel::CKestrelProfile profile(daemon.root() / "Kestrel32.conf");
  // Counts the open status windows: building the dialog raises it to 1 and destroying it lowers it
  // to 0, as the checks below require.
  std::atomic<int> open_windows{0};

  auto dlg = std::make_unique<kestrel::CStatusDlg>(profile, &open_windows);
  EXPECT_EQ(open_windows.load(), 1);
  EXPECT_EQ(dlg->windowTitle(), "Kestrel32");
  EXPECT_TRUE(dlg->PopUp()->isChecked());  // default 1
  QTreeWidget* list = dlg->List();
  // There is one row per node the client reports, so empty slots get rows too; the lower bound of
  // 3 keeps row 2 addressable.
  ASSERT_EQ(list->topLevelItemCount(), cnbus::CCnbusClient().GetNodeCount());
  ASSERT_GE(list->topLevelItemCount(), 3);
  auto cell = [&](int row, int column) { return list->topLevelItem(row)->text(column).toStdString(); };
  auto expect_row = [&](int row, const char* name, const char* bus, const char* status) {
    SCOPED_TRACE(row);
    // Each check refreshes first, so the row shows the simulator's state after the latest cncsim
    // command.
    dlg->Refresh();
    EXPECT_EQ(cell(row, 0), std::to_string(row));
    EXPECT_EQ(cell(row, 1), name);
    EXPECT_EQ(cell(row, 2), bus);
    EXPECT_EQ(cell(row, 3), status);
  };
  expect_row(0, "Mill", "1", "0008");   // the system runs
  expect_row(1, "", "", "");            // no node: number only, never polled
  expect_row(2, "Lathe", "1", "0000");  // console, type 3 area at 0
  // Every row past slot 2 has no node and must stay blank apart from its number.
  for (int row = 3; row < list->topLevelItemCount(); ++row) expect_row(row, "", "", "");

  ASSERT_EQ(daemon.cncsim("link 2 down").status, 0);
  // With the link down, the bus column reads "0" and the status shows dashes.
  expect_row(2, "Lathe", "0", "----");
  ASSERT_EQ(daemon.cncsim("link 2 up").status, 0);
  ASSERT_EQ(daemon.cncsim("ready 2 off").status, 0);
  // With the link up but readiness off, the bus is "1" again while the status stays dashed, so the
  // two columns change independently.
  expect_row(2, "Lathe", "1", "----");

  // The click lands two pixels in from the left edge, half way down the box, rather than at the
  // widget's centre.
  QTest::mouseClick(dlg->PopUp(), Qt::LeftButton, {}, QPoint(2, dlg->PopUp()->height() / 2));
  EXPECT_FALSE(dlg->PopUp()->isChecked());
  // The stored value is read only after the dialog is destroyed, which is when the checks expect
  // it in the profile.
  dlg.reset();
  EXPECT_EQ(open_windows.load(), 0);
  EXPECT_EQ(profile.GetInt("Kestrel32", "PopUpStatus", 1), 0);
  // The next window shows the stored choice.
  kestrel::CStatusDlg again(profile, nullptr);
  EXPECT_FALSE(again.PopUp()->isChecked());
}

}  // namespace

namespace {

// Matches the tray action by its exact text, mnemonic ampersand included, and returns null when
// none matches, so callers assert before use.
QAction* MenuItem(kestrel::CMainFrame& frame, const QString& text) {
  for (QAction* a : frame.Tray().Menu().actions())
    if (a->text() == text) return a;
  return nullptr;
}

// A lost link opens the status window unless PopUpStatus is 0, and a second request reuses that
// window. While it is open, End is disabled and calling it starts no shutdown.
TEST(MainFrame, LinkLostOpensStatusUnlessSwitchedOffAndEndIsGreyedWhileItIsOpen) {
  moxel::test::TempRoot root("frame-test");
  const kestrel::CKestrelProfile profile(root.root() / "Kestrel32.conf");
  kestrel::CKestrelApp app;
  kestrel::CMainFrame frame(app, profile);
  QAction* end = MenuItem(frame, "&End");
  ASSERT_NE(end, nullptr);
  ASSERT_NE(MenuItem(frame, "&Open"), nullptr);
  EXPECT_TRUE(MenuItem(frame, "&Open")->font().bold());
  EXPECT_TRUE(end->isEnabled());

  frame.OnLinkLost(0);  // "PopUpStatus" absent: 1
  ASSERT_NE(frame.StatusWindow(), nullptr);
  QWidget* first = frame.StatusWindow();
  frame.OpenStatus();  // only brings it forward
  EXPECT_EQ(frame.StatusWindow(), first);
  EXPECT_EQ(app.open_windows.load(), 1);
  EXPECT_FALSE(end->isEnabled());
  // With the status window open, End leaves the frame not ending.
  frame.End();
  EXPECT_FALSE(frame.Ending());

  frame.StatusWindow()->close();
  // close() only schedules deletion; flushing deferred deletes lets the frame's pointer fall back
  // to null before the checks.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(frame.StatusWindow(), nullptr);
  EXPECT_EQ(app.open_windows.load(), 0);
  EXPECT_TRUE(end->isEnabled());

  // Storing 0 switches the pop-up off, so the next lost link must open nothing.
  ASSERT_TRUE(profile.SetInt("Kestrel32", "PopUpStatus", 0));
  frame.OnLinkLost(0);
  EXPECT_EQ(frame.StatusWindow(), nullptr);

  // "&About" from the tray: one shared box, brought forward by a second request.
  MenuItem(frame, "&About")->trigger();
  QWidget* about = frame.AboutBox();
  ASSERT_NE(about, nullptr);
  MenuItem(frame, "&About")->trigger();
  EXPECT_EQ(frame.AboutBox(), about);
}

// Whether `icon` draws something at `size`: not empty and not one colour all over.
bool Drawn(const QIcon& icon, int size) {
  const QImage image = icon.pixmap(size, size).toImage();
  if (image.isNull()) return false;
  // Every pixel is compared with the top-left one, and the first difference returns true.
  const QRgb first = image.pixel(0, 0);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixel(x, y) != first) return true;
  return false;
}

// The program draws its own icon (no theme needed) for the tray, its stand-in window and the about
// box; closing the stand-in window (no tray host) minimises it, so its commands stay reachable.
TEST(MainFrame, OwnIconAndAStandInWindowThatClosingDoesNotLose) {
  moxel::test::TempRoot root("frame-icon-test");
  kestrel::CKestrelApp app;
  kestrel::CMainFrame frame(app, kestrel::CKestrelProfile(root.root() / "Kestrel32.conf"));
  EXPECT_TRUE(Drawn(kestrel::ProgramIcon(), 16));
  EXPECT_TRUE(Drawn(kestrel::ProgramIcon(), 22));
  EXPECT_TRUE(Drawn(kestrel::ProgramIcon(), 32));
  // Fallback is non-null only when no tray host exists; otherwise the real tray icon is checked
  // instead.
  if (QWidget* fallback = frame.Tray().Fallback()) {  // offscreen: no tray host
    EXPECT_EQ(frame.Tray().TrayIcon(), nullptr);
    EXPECT_TRUE(Drawn(fallback->windowIcon(), 22));
    ASSERT_TRUE(fallback->isVisible());
    QPointer<QWidget> alive = fallback;
    // close() returns false because the close is refused. After deferred deletes are flushed, the
    // QPointer proves the window still exists, now minimised.
    EXPECT_FALSE(fallback->close());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_FALSE(alive.isNull());
    EXPECT_TRUE(fallback->isVisible());
    EXPECT_TRUE(fallback->isMinimized());
    EXPECT_NE(fallback->findChild<QPushButton*>("&End"), nullptr);
  } else {
    ASSERT_NE(frame.Tray().TrayIcon(), nullptr);
    EXPECT_TRUE(Drawn(frame.Tray().TrayIcon()->icon(), 22));
  }
  kestrel::Switches switches;
  // The about box is built with default Switches, and its icon label must hold a pixmap that is
  // drawn at 32 pixels.
  kestrel::CAboutDlg about(switches);
  ASSERT_FALSE(about.IconLabel()->pixmap().isNull());
  EXPECT_TRUE(Drawn(QIcon(about.IconLabel()->pixmap()), 32));
}

}  // namespace
