// The boot screen window under the offscreen platform against a simulated node; the test plays
// the CNC's part by writing the request words and the screen into the node's shared memory.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <chrono>
#include <optional>
#include <thread>

#include "cnbusclient/cnbus_client.h"
#include "kestrel/ui/loading_dlg.h"
#include "testsupport/test_daemon.h"
#include "testsupport/wait.h"

namespace {

using kestrel::CLoadingDlg;

// Base of node 0's communication area in the simulated shared memory; the state word sits at B
// itself and each offset below is added to it.
constexpr uint32_t B = 0xD0000;
// One simulated board holding node 0, named Mill, which boots straight to running; SetUp feeds
// this to the daemon before starting it.
constexpr const char* kConfig =
    "[Parameters]\nIoPortAddress0=0x300\nCncType0=1\nNodeName0=Mill\n"
    "[Host]\nBoard0=sim\nSocketMode=0600\n[Simulator]\nBootMode0=running\n";

// Each case sends a Qt key through VirtualKeyOf and then TranslateKey; an empty result means
// nothing is queued and compares as -1, so Shift alone, Home, Tab, Space and Eacute stay out of
// the queue while keypad 5 still yields '5'.
TEST(VirtualKeyOf, QtKeysGiveTheCodesTheCncTranslationExpects) {
  struct Case {
    int key;
    Qt::KeyboardModifiers mods;
    int queued;  // code queued for the CNC, -1 for none
  } cases[] = {
      {Qt::Key_PageUp, Qt::NoModifier, 143},  {Qt::Key_PageDown, Qt::NoModifier, 142},
      {Qt::Key_5, Qt::KeypadModifier, '5'},   {Qt::Key_0, Qt::KeypadModifier, '0'},
      {Qt::Key_A, Qt::ShiftModifier, 'A'},    {Qt::Key_7, Qt::NoModifier, '7'},
      {Qt::Key_F1, Qt::NoModifier, 0x70},     {Qt::Key_Shift, Qt::ShiftModifier, -1},
      {Qt::Key_Return, Qt::NoModifier, 13},   {Qt::Key_Enter, Qt::KeypadModifier, 13},
      {Qt::Key_Escape, Qt::NoModifier, 27},   {Qt::Key_Backspace, Qt::NoModifier, 8},
      {Qt::Key_Left, Qt::NoModifier, 29},     {Qt::Key_Up, Qt::NoModifier, 30},
      {Qt::Key_Right, Qt::NoModifier, 28},    {Qt::Key_Down, Qt::NoModifier, 31},
      {Qt::Key_Home, Qt::NoModifier, -1},     {Qt::Key_Tab, Qt::NoModifier, -1},
      {Qt::Key_Space, Qt::NoModifier, -1},    {Qt::Key_Eacute, Qt::NoModifier, -1},
  };
  for (const auto& c : cases) {
    const auto code = kestrel::TranslateKey(kestrel::VirtualKeyOf(c.key, c.mods));
    EXPECT_EQ(code ? int(*code) : -1, c.queued) << "Qt key " << c.key;
  }
}

class LoadingDlgTest : public ::testing::Test {
 protected:
  moxel::test::Daemon daemon{"loadingdlg-test"};
  std::unique_ptr<cnbus::CCnbusClient> cnc_client;

  void SetUp() override {
    daemon.configure(kConfig);
    ASSERT_TRUE(daemon.start()) << daemon.error() << daemon.log();
    cnc_client = std::make_unique<cnbus::CCnbusClient>();
    ASSERT_EQ(cnc().SelectNode(0), 1);
    cnc().ShmWriteWord(B, 0x0001);  // state word: the CNC loads, its screen up
  }
  void TearDown() override { cnc_client.reset(); }
  cnbus::CCnbusClient& cnc() { return *cnc_client; }

  // Posts a request and runs the GUI's events until the PC has answered it (bounded).
  bool post(uint16_t code) {
    // The code is written before the flag is raised to 1, so a PC that sees the flag finds the
    // request's code already in place.
    cnc().ShmWriteWord(B + 0x102, code);
    cnc().ShmWriteWord(B + 0x100, 1);
    // At most 2000 rounds of up to 5 ms of event processing each, about 10 s, before post gives up
    // and returns false.
    for (int i = 0; i < 2000; ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      if (cnc().ShmReadWord(B + 0x100) == 0) return true;
    }
    return false;
  }
  // Waits up to 20 s for the dialog's finished signal and returns its result code, or nullopt if
  // no signal came.
  std::optional<int> finish(CLoadingDlg& dlg) {
    QSignalSpy finished(&dlg, &QDialog::finished);
    if (finished.isEmpty() && !finished.wait(20000)) return std::nullopt;
    return finished.first().first().toInt();
  }
};

TEST_F(LoadingDlgTest, WindowHoldsEightyByTwentyFiveCellsShowsLoadingAndKeepsEnterAndEscForTheCnc) {
  CLoadingDlg dlg(0, 0, "Kestrel32", "Mill");
  dlg.show();
  EXPECT_EQ(dlg.windowTitle(), "Kestrel32 - Mill");
  EXPECT_EQ(dlg.size(), QSize(80 * dlg.CellSize().width(), 25 * dlg.CellSize().height()));
  EXPECT_EQ(kestrel::LineText(dlg.Screen()->Shadow(), 0), "LOADING...");
  // The stand-in's blanks are no attributes: every cell of "LOADING..." keeps the black ground.
  const QImage drawn = dlg.grab().toImage();
  for (int c = 0; c < 10; ++c)
    EXPECT_EQ(drawn.pixelColor(c * dlg.CellSize().width(), 0), QColor(0, 0, 0)) << "cell " << c;

  QTest::keyClick(&dlg, Qt::Key_Return);
  QTest::keyClick(&dlg, Qt::Key_Escape);
  QTest::keyClick(&dlg, Qt::Key_Shift);
  QTest::keyClick(&dlg, Qt::Key_5, Qt::KeypadModifier);
  EXPECT_TRUE(dlg.isVisible());
  EXPECT_EQ(dlg.result(), 0);
  // Each 0x8003 request hands back one queued key at B+0x114, in typed order: 13 for Return, 27
  // for Escape, 53 for keypad 5 (Shift queued nothing), then 0xFFFF once the queue is empty.
  for (int want : {13, 27, 53, 0xFFFF}) {
    ASSERT_TRUE(post(0x8003));
    EXPECT_EQ(cnc().ShmReadWord(B + 0x114), want);
  }
  EXPECT_TRUE(dlg.isVisible());
}

TEST_F(LoadingDlgTest, UpdateIsDrawnOnTheGuiThreadWhileThePollThreadWaits) {
  CLoadingDlg dlg(0, 0, "Kestrel32", "Mill");
  dlg.show();
  // One 80-cell line of 160 bytes, each cell a character byte followed by attribute 0x70; the
  // cells after the text stay zero.
  uint8_t line[160] = {};
  const char* text = "MEMORY TEST OK";
  for (int i = 0; text[i]; ++i) line[2 * i] = uint8_t(text[i]), line[2 * i + 1] = 0x70;
  cnc().ShmWriteBytes(B + 0x1000 + 2 * 160, line, sizeof line);
  cnc().ShmWriteByte(B + 0x200 + 2, 1);
  // The GUI thread does not run: the poll thread has taken the request and waits for it.
  cnc().ShmWriteWord(B + 0x102, 0x8002);
  cnc().ShmWriteWord(B + 0x100, 1);
  // The flag turning 0xFFFF shows the poll thread has taken the request; the line's byte is still
  // 1 because only the GUI thread draws, and it has not run events yet.
  ASSERT_TRUE(moxel::test::wait_for([&] { return cnc().ShmReadWord(B + 0x100); },
                                    [](uint16_t flag) { return flag == 0xFFFF; }))
      << "the request flag";
  EXPECT_EQ(cnc().ShmReadByte(B + 0x202), 1);
  ASSERT_TRUE(post(0x8002));
  EXPECT_EQ(kestrel::LineText(dlg.Screen()->Shadow(), 2), "MEMORY TEST OK");
  EXPECT_EQ(cnc().ShmReadByte(B + 0x202), 0);
  const QImage shot = dlg.grab().toImage();
  // Reverse video: the cell behind the first character is light.
  EXPECT_GT(qGray(shot.pixel(1, 2 * dlg.CellSize().height() + 1)), 128);
  EXPECT_LT(qGray(shot.pixel(1, 5 * dlg.CellSize().height() + 1)), 64);
}

TEST_F(LoadingDlgTest, EndRequestClosesWithZeroOnceTheSystemRuns) {
  CLoadingDlg dlg(0, 0, "Kestrel32", "Mill");
  dlg.show();
  QSignalSpy finished(&dlg, &QDialog::finished);
  ASSERT_TRUE(post(0x8001));
  for (int i = 0; i < 50; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_TRUE(finished.isEmpty());  // the state word does not show the running system yet
  // The dialog closes with result 0 only after the state word changes from 0x0001 to 0x0008.
  cnc().ShmWriteWord(B, 0x0008);
  ASSERT_TRUE(finished.wait(20000));
  EXPECT_EQ(finished.first().first().toInt(), 0);
}

TEST_F(LoadingDlgTest, ModeOneEndsOnTheStateWordAndALostLinkIsReportedOnDestruction) {
  cnc().ShmWriteWord(B, 0x0100);
  {
    CLoadingDlg dlg(0, 1, "Kestrel32", "Mill");
    dlg.show();
    EXPECT_EQ(finish(dlg), 3);
  }
  cnc().ShmWriteWord(B, 0);
  std::optional<int> reported;
  {
    // The error callback only records the code; powering node 0 off ends the dialog with 3, but
    // the callback fires with code 1 only when the dialog is destroyed at the end of this block.
    CLoadingDlg dlg(0, 0, "Kestrel32", "Mill", nullptr, [&](const kestrel::CItfErr& e) { reported = e.code(); });
    dlg.show();
    daemon.cncsim("power 0 off");
    EXPECT_EQ(finish(dlg), 3);
    EXPECT_FALSE(reported);
  }
  EXPECT_EQ(reported, 1);
}

}  // namespace

int main(int argc, char** argv) {
  // Tests use the offscreen platform unless the environment already names one; the QApplication
  // must exist before any widget is built.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
