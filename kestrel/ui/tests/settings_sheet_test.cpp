// The application programs sheet over Kestrel32.conf.
#include <gtest/gtest.h>

#include <QTabWidget>
#include <QTest>
#include <fstream>
#include <sstream>

#include "kestrel/ui/settings_sheet.h"
#include "testsupport/test_daemon.h"

namespace {

using kestrel::CKestrelProfile;
using kestrel::CMyPropertySheet;

// Reads the whole file into a string, so the file can be compared as text before and after the
// sheet runs.
std::string Text(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Row texts of the list, in display order.
QStringList Lines(QListWidget* list) {
  QStringList out;
  for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
  return out;
}

class Sheet : public ::testing::Test {
 protected:
  moxel::test::TempRoot root{"sheet-test"};
  CKestrelProfile profile{root.root() / "Kestrel32.conf"};
  // Slots 0 and 2 present, 1 and 3 absent.
  std::vector<CMyPropertySheet::Slot> node_slots{{true, "Mill"}, {}, {true, "Lathe"}, {}};
  // Node 0 starts with three program lines, and node 3, an absent slot, starts with one.
  void SetUp() override {
    ASSERT_TRUE(profile.SaveProgramLines(0, {"a0", "b0", "c0"}));
    ASSERT_TRUE(profile.SaveProgramLines(3, {"x3"}));
  }
};

TEST_F(Sheet, ComboListsEverySlotAndNodeChangesKeepTheLists) {
  CMyPropertySheet sheet(profile, node_slots);
  // All four slots are listed: a present slot as its index and name, an absent one by its index
  // alone.
  ASSERT_EQ(sheet.Node()->count(), 4);
  EXPECT_EQ(sheet.Node()->itemText(0), "0 : Mill");
  EXPECT_EQ(sheet.Node()->itemText(1), "1");
  EXPECT_EQ(sheet.Node()->itemText(2), "2 : Lathe");
  EXPECT_EQ(Lines(sheet.Programs()), (QStringList{"a0", "b0", "c0"}));
  // Remove and Edit stay disabled until a row is selected.
  EXPECT_FALSE(sheet.Remove()->isEnabled());
  EXPECT_FALSE(sheet.Edit()->isEnabled());

  sheet.Programs()->setCurrentRow(1);
  EXPECT_TRUE(sheet.Remove()->isEnabled());
  EXPECT_TRUE(sheet.Edit()->isEnabled());
  // Removing row 1 leaves a0 and c0; selecting row 1 again and removing it takes c0, leaving only
  // a0.
  QTest::mouseClick(sheet.Remove(), Qt::LeftButton);
  sheet.Programs()->setCurrentRow(1);
  QTest::mouseClick(sheet.Remove(), Qt::LeftButton);
  EXPECT_EQ(Lines(sheet.Programs()), (QStringList{"a0"}));

  sheet.Node()->setCurrentIndex(3);  // an absent node keeps its list
  EXPECT_EQ(Lines(sheet.Programs()), (QStringList{"x3"}));
  sheet.AddProgram("/opt/cnc tools/run");
  sheet.AddProgram("/usr/bin/plain");
  // Switching back shows node 0's edited list, so each node's edits are held separately until
  // Save.
  sheet.Node()->setCurrentIndex(0);
  EXPECT_EQ(Lines(sheet.Programs()), (QStringList{"a0"}));

  sheet.Save();
  EXPECT_EQ(profile.ProgramLines(0), std::vector<std::string>{"a0"});
  const std::string text = Text(profile.File());
  EXPECT_EQ(text.find("c0"), std::string::npos) << text;  // Program1 and Program2 gone
  // The path containing a space is stored wrapped in quotes; the one without a space is stored as
  // typed.
  EXPECT_EQ(profile.ProgramLines(3), (std::vector<std::string>{"x3", "\"/opt/cnc tools/run\"", "/usr/bin/plain"}));
}

TEST_F(Sheet, CancelLeavesTheFileAsItWas) {
  const std::string before = Text(profile.File());
  {
    CMyPropertySheet sheet(profile, node_slots);
    sheet.Programs()->setCurrentRow(0);
    QTest::mouseClick(sheet.Remove(), Qt::LeftButton);
    sheet.AddProgram("/bin/new");
    // reject discards both the removal and the addition, so the file stays byte-identical.
    sheet.reject();
  }
  EXPECT_EQ(Text(profile.File()), before);
}

// A program line holding " ;" (and other text an INI line would read differently) is shown and saved
// whole, and comes back whole to the boot thread's reader.
TEST_F(Sheet, ProgramLinesWithSemicolonsGoThroughTheSheetWhole) {
  const std::vector<std::string> lines = {"\"/bin dir/prog.sh\" %d ; tail", "/bin/prog ;x", " padded "};
  ASSERT_TRUE(profile.SaveProgramLines(2, lines));
  CMyPropertySheet sheet(profile, node_slots);
  sheet.Node()->setCurrentIndex(2);
  EXPECT_EQ(Lines(sheet.Programs()), (QStringList{"\"/bin dir/prog.sh\" %d ; tail", "/bin/prog ;x", " padded "}));
  sheet.AddProgram("/usr/bin/after");
  sheet.Save();
  std::vector<std::string> want = lines;
  want.push_back("/usr/bin/after");
  // A fresh profile reads the file, so the check covers what was written rather than what the
  // sheet's profile object holds.
  EXPECT_EQ(CKestrelProfile(profile.File()).ProgramLines(2), want) << Text(profile.File());
}

TEST_F(Sheet, TheOnePageHasItsTitle) {
  CMyPropertySheet sheet(profile, node_slots);
  EXPECT_EQ(sheet.windowTitle(), "Kestrel32");
  // The tab widget is found by its object name, pages.
  auto* pages = sheet.findChild<QTabWidget*>("pages");
  ASSERT_NE(pages, nullptr);
  ASSERT_EQ(pages->count(), 1);
  EXPECT_EQ(pages->tabText(0), "Application Programs");
  // The program list lives on that single page.
  EXPECT_TRUE(pages->widget(0)->isAncestorOf(sheet.Programs()));
}

}  // namespace
