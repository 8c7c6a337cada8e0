// The control panel window over an applet folder: its entries, the double click that runs an
// applet, the libraries it names as not usable, and the stop and unload when it closes.
#include "applets/host/control_panel.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QTest>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "testsupport/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// Points the test applet's call log at a file in each test's own folder. TearDown clears both
// variables so that neither the log nor a refusal carries over into the next test.
class ControlPanelTest : public testing::Test {
 protected:
  moxel::test::TempFolder folder_{"control-panel"};
  fs::path log_;
  void SetUp() override {
    ASSERT_FALSE(folder_.path.empty());
    log_ = folder_.path / "log";
    // The recording test applet appends each CPL call it receives to the file named by this
    // variable, so log() shows the calls in the order they were made.
    setenv("MOXEL_TEST_APPLET_LOG", log_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("MOXEL_TEST_APPLET_LOG");
    unsetenv("MOXEL_TEST_APPLET_REFUSE");
  }
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// The test folder holds one library with two applets and one library without the entry symbol. The
// first library gives the two entries, and the second is named in the problem label.
TEST_F(ControlPanelTest, ShowsEveryAppletAndNamesTheLibraryThatIsNone) {
  moxel::ControlPanel panel(TEST_APPLET_DIR);
  ASSERT_EQ(panel.Applets()->count(), 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(panel.Applets()->item(i)->text().toStdString(), "Recorder" + std::to_string(i));
    // The description, cut inside its field.
    EXPECT_EQ(panel.Applets()->item(i)->toolTip().toStdString(), std::string(63, 'x'));
  }
  EXPECT_FALSE(panel.Problems()->isHidden());
  // The label reports the missing entry export for the library that is not an applet.
  EXPECT_NE(panel.Problems()->text().toStdString().find("exports no CPlApplet"), std::string::npos)
      << panel.Problems()->text().toStdString();
  // Building the panel starts the library and asks for each description, but runs nothing and
  // stops nothing while the window is open.
  EXPECT_EQ(log(), "INIT\nGETCOUNT\nNEWINQUIRE 0\nNEWINQUIRE 1\n");
}

TEST_F(ControlPanelTest, ADoubleClickRunsThatAppletAndClosingStopsTheLibrary) {
  auto panel = std::make_unique<moxel::ControlPanel>(TEST_APPLET_DIR);
  panel->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
  QListWidget* list = panel->Applets();
  ASSERT_EQ(list->count(), 2);
  const QPoint centre = list->visualItemRect(list->item(1)).center();
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, centre);
  // A single click only selects the entry, so no DBLCLK may appear in the log yet.
  EXPECT_EQ(log().find("DBLCLK"), std::string::npos) << "a single click ran an applet: " << log();
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, centre);
  // The double click on the second entry sends CPL_DBLCLK with applet index 1 from that entry's
  // stored data.
  EXPECT_NE(log().find("NEWINQUIRE 1\nDBLCLK with app 1\n"), std::string::npos) << log();
  panel.reset();
  // Destroying the window stops each applet in index order and then sends CPL_EXIT, after the
  // DBLCLK and with nothing between them.
  EXPECT_EQ(log().substr(log().find("DBLCLK")), "DBLCLK with app 1\nSTOP 0\nSTOP 1\nEXIT\n");
}

TEST_F(ControlPanelTest, SaysWhyItShowsNothing) {
  const fs::path empty = folder_.path / "empty";
  fs::create_directories(empty);
  const fs::path missing = folder_.path / "missing";
  struct Case {
    fs::path dir;
    std::string says;
  };
  for (const Case& c : {Case{empty, "No applets in " + empty.string()},
                        Case{missing, missing.string() + ": No such file or directory"}}) {
    SCOPED_TRACE(c.dir);
    moxel::ControlPanel panel(c.dir);
    EXPECT_EQ(panel.Applets()->count(), 0);
    EXPECT_EQ(panel.Problems()->text().toStdString(), c.says);
    EXPECT_FALSE(panel.Problems()->isHidden());
  }
}

// With the refusal variable set, the recording library answers CPL_INIT with 0. The panel shows no
// entries and reports the library as refusing to start.
TEST_F(ControlPanelTest, ALibraryThatRefusesToStartIsNamedAndNeverStopped) {
  setenv("MOXEL_TEST_APPLET_REFUSE", "1", 1);
  {
    moxel::ControlPanel panel(TEST_APPLET_DIR);
    EXPECT_EQ(panel.Applets()->count(), 0);
    EXPECT_NE(panel.Problems()->text().toStdString().find(
                  fs::path(RECORDING_APPLET).filename().string() + ": refused to start"),
              std::string::npos)
        << panel.Problems()->text().toStdString();
  }
  // The log holds only INIT because a refused library is never asked for a count and is never
  // stopped, even when the window is destroyed.
  EXPECT_EQ(log(), "INIT\n");
}

}  // namespace
