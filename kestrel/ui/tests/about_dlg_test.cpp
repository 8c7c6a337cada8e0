// The about box: version text and the service switch.
#include <gtest/gtest.h>

#include <QTest>

#include "kestrel/ui/about_dlg.h"
#include "kestrel/ui/kestrel_app.h"

namespace {

TEST(AboutDlg, ServiceSwitchesOverAndBackWithItsLabel) {
  for (const bool start : {false, true}) {
    kestrel::Switches switches;
    switches.service_mode = start;
    kestrel::CAboutDlg dlg(switches);
    EXPECT_EQ(dlg.windowTitle(), "About Kestrel32");
    // The project's VERSION in the top CMakeLists.txt, as --version says it.
    EXPECT_EQ(dlg.Version()->text().toStdString(), "Version " PROJECT_VERSION);
    EXPECT_EQ(dlg.ServiceLabel()->isVisibleTo(&dlg), start);
    QTest::mouseClick(dlg.ServiceButton(), Qt::LeftButton);
    EXPECT_EQ(switches.service_mode, !start);
    EXPECT_EQ(dlg.ServiceLabel()->isVisibleTo(&dlg), !start);
    QTest::mouseClick(dlg.ServiceButton(), Qt::LeftButton);
    EXPECT_EQ(switches.service_mode, start);
    EXPECT_EQ(dlg.ServiceLabel()->isVisibleTo(&dlg), start);
  }
}

}  // namespace
