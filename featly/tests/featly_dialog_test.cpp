/*
 * Tests FeatlyDialog over a Session started on FakeCnc with two nodes, the first having paths 1, 2
 * and 5. The window is shown and made active before every test so that key clicks reach the input
 * edit. choose() stands in for a user's pick in a combo box, and type() focuses the edit before
 * sending keys. Checks cover the lists, input filtering by parameter kind, beeps, input left over
 * from another parameter, the CNC's current path, a library call that blocks, Esc, setting and
 * closing, reverts, and closing when nothing is left to bring up.
 */
#include "featly/featly_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <condition_variable>
#include <mutex>

#include "featly/tests/fake_vantor.h"

namespace featly {
namespace {

using testing::FakeCnc;

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cnc.nodes = {{.number = 0, .paths = {1, 2, 5}}, {.number = 4}};
    session = std::make_unique<Session>(cnc.calls(), prompter);
    ASSERT_TRUE(session->start());
    dialog = std::make_unique<FeatlyDialog>(*session);
    dialog->show();
    dialog->activateWindow();
    // Keyboard events reach the edit only once the window is active, so the tests wait for that
    // here.
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
  }
  static QStringList items(QComboBox* box) {
    QStringList out;
    for (int i = 0; i < box->count(); ++i) out << box->itemText(i);
    return out;
  }
  // setCurrentIndex does not emit activated, so the signal is emitted by hand to reach the
  // dialog's handler the way a user's choice would.
  void choose(QComboBox* box, int index) {
    box->setCurrentIndex(index);
    emit box->activated(index);
  }
  void type(const char* text) {
    dialog->input()->setFocus();
    QApplication::processEvents();  // the selection that follows the focus
    QTest::keyClicks(dialog->input(), text);
  }

  FakeCnc cnc;
  moxel::ScriptedPrompter prompter;
  std::unique_ptr<Session> session;
  std::unique_ptr<FeatlyDialog> dialog;
};

// The first parameter is a bit one, so the edit takes at most eight digits; node 4, left at its
// defaults, has the single path "Path1".
TEST_F(DialogTest, ListsAndTheCurrentValue) {
  EXPECT_EQ(dialog->windowTitle(), "Featly");
  EXPECT_EQ(items(dialog->node_list()), (QStringList{"Node0", "Node4"}));
  EXPECT_EQ(items(dialog->path_list()), (QStringList{"Path1", "Path2", "Loader"}));
  EXPECT_EQ(items(dialog->number_list()), (QStringList{"9900", "9950"}));
  EXPECT_EQ(dialog->current_value()->text(), "00010010 ");
  EXPECT_EQ(dialog->input()->maxLength(), 8);

  choose(dialog->path_list(), 2);  // "Loader" selects path 5
  EXPECT_EQ(cnc.nodes[0].current_path, 5);
  choose(dialog->node_list(), 1);
  EXPECT_EQ(items(dialog->path_list()), (QStringList{"Path1"}));
}

TEST_F(DialogTest, TheInputTakesOnlyTheCharactersOfTheParameterKind) {
  // Only the digits 1, 0 and 1 pass the bit filter; the word filter below keeps the minus and the
  // digits of "-5x.9".
  type("1a2-0 1");
  EXPECT_EQ(dialog->input()->text(), "101");
  dialog->input()->clear();
  choose(dialog->number_list(), 1);
  EXPECT_EQ(dialog->current_value()->text(), "-7 ");
  type("-5x.9");
  EXPECT_EQ(dialog->input()->text(), "-59");
}

TEST_F(DialogTest, RefusedKeysBeepAndTakenOnesDoNot) {
  moxel::set_prompter(&prompter);  // the program's prompter answers the edit's keys
  type("10");
  EXPECT_EQ(prompter.beeps(), 0);
  // "2" and "a" are both refused, so one beep each gives the count of 2.
  type("2a");
  EXPECT_EQ(prompter.beeps(), 2);
  EXPECT_EQ(dialog->input()->text(), "10");
  moxel::set_prompter(nullptr);
}

// Input typed for one parameter is checked against the one it would be written to.
TEST_F(DialogTest, InputForAWordParameterIsNotWrittenIntoABitParameter) {
  choose(dialog->number_list(), 1);  // 9950, a word parameter
  type("123");
  choose(dialog->number_list(), 0);  // 9900, a bit parameter
  // Changing the parameter empties the edit, so the Setting click below has nothing to write.
  EXPECT_EQ(dialog->input()->text(), "");
  QTest::mouseClick(dialog->setting_button(), Qt::LeftButton);
  EXPECT_TRUE(cnc.writes.empty());
  // The session refuses such text too, whatever the window does.
  EXPECT_EQ(session->setting("123"), Session::SetResult::invalid);
  // Nine binary digits are more than a bit parameter's byte, so this is refused like the decimal
  // text.
  EXPECT_EQ(session->setting("101010101"), Session::SetResult::invalid);
  EXPECT_TRUE(cnc.writes.empty());
  EXPECT_EQ(session->setting("11"), Session::SetResult::written);  // the positive control
  ASSERT_EQ(cnc.writes.size(), 1u);
  // "11" in binary is 3, written as the record's value byte.
  EXPECT_EQ(cnc.writes[0][4], 3);
}

// A dialog built after start() selects the path the CNC is on, not the first one in the list.
TEST(DialogPaths, ThePathListShowsThePathTheCncIsOn) {
  FakeCnc cnc;
  cnc.nodes = {{.number = 0, .paths = {1, 2, 5}, .current_path = 2}};
  moxel::ScriptedPrompter prompter;
  Session session(cnc.calls(), prompter);
  ASSERT_TRUE(session.start());
  EXPECT_EQ(cnc.nodes[0].current_path, 2);
  FeatlyDialog dialog(session);
  EXPECT_EQ(dialog.path_list()->currentText(), "Path2");
}

// A library call that waits on a driver slow to answer runs off the GUI thread: the window keeps
// handling events, its controls disabled under the wait cursor, and takes the answer when it comes.
TEST_F(DialogTest, ALibraryCallDoesNotHoldTheWindow) {
  // The rdparam hook blocks the library call until the GUI-thread probe releases it, bounded at 60
  // seconds so a wrong dialog cannot hang the run.
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false, entered = false;
  cnc.before_rdparam = [&] {
    std::unique_lock lock(mutex);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
  };
  bool seen_while_calling = false, disabled = false, wait_cursor = false;
  QTimer probe;
  probe.setInterval(5);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    std::lock_guard lock(mutex);
    // Acts only during the call; the probe must fire inside choose(), since it is stopped right
    // after choose() returns and no events run in between.
    if (!entered || release) return;
    // The GUI thread runs while the call waits: the window is served.
    seen_while_calling = dialog->calling();
    disabled = !dialog->number_list()->isEnabled() && !dialog->setting_button()->isEnabled();
    wait_cursor = dialog->cursor().shape() == Qt::WaitCursor;
    release = true;
    cv.notify_all();
  });
  probe.start();
  choose(dialog->number_list(), 1);
  probe.stop();
  EXPECT_TRUE(seen_while_calling);
  EXPECT_TRUE(disabled);
  EXPECT_TRUE(wait_cursor);
  // The answer arrives within choose() itself, and the controls are enabled again afterwards.
  EXPECT_EQ(dialog->current_value()->text(), "-7 ");
  EXPECT_FALSE(dialog->calling());
  EXPECT_TRUE(dialog->number_list()->isEnabled());
}

// Focus leaving the edit stores "11"; Esc later restores and selects it without closing the
// window.
TEST_F(DialogTest, EscPutsTheRememberedTextBackAndKeepsTheWindow) {
  type("11");
  dialog->setting_button()->setFocus();  // the edit loses the focus: "11" is remembered
  QApplication::processEvents();
  type("0");
  EXPECT_EQ(dialog->input()->text(), "0");  // the whole text was selected on focus, then replaced
  QTest::keyClick(dialog->input(), Qt::Key_Escape);
  EXPECT_EQ(dialog->input()->text(), "11");
  EXPECT_EQ(dialog->input()->selectedText(), "11");
  EXPECT_TRUE(dialog->isVisible());
}

// A valid write updates the value and clears the edit; 40000 is refused with a notice and no
// write; closing after a write shows the changed-setting notice and frees every handle.
TEST_F(DialogTest, SettingWritesShowsAndClears) {
  type("101");
  QTest::mouseClick(dialog->setting_button(), Qt::LeftButton);
  ASSERT_FALSE(cnc.writes.empty());
  EXPECT_EQ(cnc.writes.back()[4], 5);
  EXPECT_EQ(dialog->current_value()->text(), "00000101 ");
  EXPECT_TRUE(dialog->input()->text().isEmpty());

  choose(dialog->number_list(), 1);
  type("40000");
  QTest::mouseClick(dialog->setting_button(), Qt::LeftButton);
  EXPECT_EQ(prompter.shown().back().text, kInvalidDataText);
  EXPECT_TRUE(dialog->input()->text().isEmpty());
  EXPECT_EQ(cnc.writes.size(), 1u);

  QTest::mouseClick(dialog->close_button(), Qt::LeftButton);
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(prompter.shown().back().text, kChangedText);
  EXPECT_TRUE(cnc.handles.empty());
}

// The failed read for 9950 puts the number list back on the first entry and keeps its value.
TEST_F(DialogTest, AFailedSelectionReverts) {
  cnc.fail["cnc_rdparam:9950"] = 4;
  choose(dialog->number_list(), 1);
  EXPECT_EQ(dialog->number_list()->currentIndex(), 0);
  EXPECT_EQ(dialog->current_value()->text(), "00010010 ");
}

// With parameter information failing on every path, the session ends and the window hides.
TEST_F(DialogTest, NothingLeftToBringUpClosesTheWindow) {
  cnc.fail["cnc_rdparainfo"] = 5;
  choose(dialog->path_list(), 1);
  EXPECT_FALSE(dialog->isVisible());
}

}  // namespace
}  // namespace featly
