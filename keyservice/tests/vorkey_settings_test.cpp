/*
 * Tests reading and writing vorkey.conf in a temporary folder, the clamping and table rules
 * applied to read values, and the named change event that tells the service about a change.
 * Reading is lenient: a missing file or a bad value leaves defaults, section and key names match
 * in any case, and numbers may be hex. Writing replaces only the chosen values and keeps comments
 * and other keys. It refuses a DefinitionFile that would not read back before touching the file.
 * Failing to create the event shows a stop prompt.
 */
#include "keyservice/vorkey_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/prompter.h"
#include "testsupport/temp_folder.h"

namespace vorkey {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  moxel::test::TempFolder folder_{"vorkey-settings"};
  void SetUp() override {
    // An empty folder path is refused before file_ is derived from it, so every test works inside
    // the temporary folder.
    ASSERT_FALSE(folder_.path.empty());
    dir_ = folder_.path;
    file_ = dir_ / "vorkey.conf";
  }
  // Replaces the whole file; the temporary stream closes at the end of the statement, so the text
  // is complete before the next read.
  void write(const std::string& text) { std::ofstream(file_) << text; }
  std::filesystem::path dir_, file_;
};

// A missing file is no error: read_settings still returns settings, filled with defaults.
TEST_F(SettingsTest, NoFileGivesTheDefaults) {
  VorkeySettings s = read_settings(file_);
  EXPECT_EQ(s.delay_time, 250);
  EXPECT_EQ(s.repeat_rate, 30);
  EXPECT_EQ(s.default_table, 0u);
  EXPECT_EQ(s.definition_file, "");
  EXPECT_EQ(s.one_touch_shift, 1u);
  EXPECT_EQ(s.layout, "us");
}

TEST_F(SettingsTest, ReadsEveryValueInAnyNumberFormAndKeepsDefaultsForBadOnes) {
  // 0x3E8 is read as hex 1000; -2 is kept as read, because clamping is a separate step. 4294967295
  // fits the unsigned table, and DelayTime under [Other] does not override the vorkey section's
  // value.
  write("[vorkey]\ndelaytime=0x3E8\nRepeatRate=-2\nDefaultTable=4294967295\n"
        "DefinitionFile=/opt/keys.def\nOneTouchShift=0\nLayout=de\n[Other]\nDelayTime=500\n");
  VorkeySettings s = read_settings(file_);
  EXPECT_EQ(s.delay_time, 1000);
  EXPECT_EQ(s.repeat_rate, -2);
  EXPECT_EQ(s.default_table, 0xFFFFFFFFu);
  EXPECT_EQ(s.definition_file, "/opt/keys.def");
  EXPECT_EQ(s.one_touch_shift, 0u);
  EXPECT_EQ(s.layout, "de");

  // Text, empty and oversized values each leave that field at its default: 0x1FFFFFFFF is
  // 8589934591, over 32 bits, so OneTouchShift stays 1 instead of wrapping.
  write("[VORKEY]\nDelayTime=soon\nRepeatRate=\nLayout=\nOneTouchShift=0x1FFFFFFFF\n");
  s = read_settings(file_);
  EXPECT_EQ(s.delay_time, 250);
  EXPECT_EQ(s.repeat_rate, 30);
  EXPECT_EQ(s.layout, "us");
  EXPECT_EQ(s.one_touch_shift, 1u);
}

TEST_F(SettingsTest, WriteKeepsOtherValuesAndReadsBackTheSame) {
  // A comment and an unknown key must survive while DelayTime=750 is replaced.
  write("# keyboard of the lathe\n[VORKEY]\nDelayTime=750\nSomethingElse=7\n");
  VorkeySettings s;
  s.delay_time = 500;
  s.repeat_rate = 12;
  s.default_table = 2;
  s.definition_file = "/etc/moxel/lathe.def";
  s.one_touch_shift = 0;
  s.layout = "fr";
  std::string error;
  ASSERT_TRUE(write_settings(s, file_, &error)) << error;
  VorkeySettings back = read_settings(file_);
  EXPECT_EQ(back.delay_time, 500);
  EXPECT_EQ(back.repeat_rate, 12);
  EXPECT_EQ(back.default_table, 2u);
  EXPECT_EQ(back.definition_file, "/etc/moxel/lathe.def");
  EXPECT_EQ(back.one_touch_shift, 0u);
  EXPECT_EQ(back.layout, "fr");
  std::ifstream in(file_);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("# keyboard of the lathe"), std::string::npos);
  EXPECT_NE(text.find("SomethingElse=7"), std::string::npos);
}

// The mask selects which fields are written, and fields outside it keep the file's values.
// kAppletValues covers DefinitionFile but not Layout; a null error pointer is accepted.
TEST_F(SettingsTest, WritesOnlyTheChosenValues) {
  write("[VORKEY]\nDelayTime=750\nLayout=de\nDefinitionFile=/old.def\n");
  VorkeySettings s;
  s.delay_time = 1000;
  s.repeat_rate = 5;
  s.definition_file = "/new.def";
  s.layout = "fr";
  ASSERT_TRUE(write_settings(s, file_, nullptr, kDelayTimeValue | kRepeatRateValue));
  VorkeySettings back = read_settings(file_);
  EXPECT_EQ(back.delay_time, 1000);
  EXPECT_EQ(back.repeat_rate, 5);
  EXPECT_EQ(back.definition_file, "/old.def");
  EXPECT_EQ(back.layout, "de");
  ASSERT_TRUE(write_settings(s, file_, nullptr, kAppletValues));
  back = read_settings(file_);
  EXPECT_EQ(back.definition_file, "/new.def");
  EXPECT_EQ(back.layout, "de") << "the applet's values leave Layout alone";
}

// A DefinitionFile the file cannot hold is refused before anything is written: a longer line would
// leave vorkey.conf unreadable, so every setting would fall back to its default.
TEST_F(SettingsTest, DefinitionFileThatWouldNotReadBackIsRefused) {
  write("[VORKEY]\nDelayTime=750\n");
  VorkeySettings s;
  // "/" plus kMaxDefinitionFileBytes - 1 letters is the longest path accepted; one more "k" must
  // be refused.
  s.definition_file = "/" + std::string(kMaxDefinitionFileBytes - 1, 'k');
  ASSERT_TRUE(write_settings(s, file_));
  EXPECT_EQ(read_settings(file_).definition_file, s.definition_file) << "the longest that fits";
  // The file after the good write; every refused write below must leave it byte for byte
  // unchanged.
  const std::string before = [&] {
    std::ifstream in(file_);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }();
  // Refused: one byte too long, a ";" right after a blank, an embedded newline that would start
  // another key, and a leading blank.
  for (std::string bad : {s.definition_file + "k", std::string("/a ;b.def"),
                          std::string("/a\nDelayTime=1.def"), std::string(" /a.def")}) {
    SCOPED_TRACE(bad);
    // storable_definition_file gives a non-empty reason for a refused path and an empty string for
    // an accepted one, as the last check shows.
    EXPECT_FALSE(storable_definition_file(bad).empty());
    s.definition_file = bad;
    // delay_time changes too, so an unchanged file proves that nothing at all was written, not
    // just that the path was skipped.
    s.delay_time = 1000;
    std::string error;
    EXPECT_FALSE(write_settings(s, file_, &error));
    EXPECT_NE(error.find("DefinitionFile"), std::string::npos) << error;
    std::ifstream in(file_);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), before);
  }
  EXPECT_EQ(storable_definition_file("/home/op/a;b c.def"), "");
}

// Delay clamps to 250..1000 and rate to 1..30: 249 gives 250, 5000 gives 1000, 0 gives rate 1, and
// 600 is kept. builtin_table_index keeps 0, 1 and 2 and maps anything else to 0; double_request
// holds only for 0 and 1.
TEST(SettingsRules, ClampsAndTableChoice) {
  struct {
    int32_t value;
    int delay, rate;
  } clamps[] = {{5000, 1000, 30}, {1000, 1000, 30}, {250, 250, 30}, {249, 250, 30},
                {100, 250, 30},   {30, 250, 30},    {1, 250, 1},    {0, 250, 1},
                {-1, 250, 1},     {-5000, 250, 1},  {600, 600, 30}, {15, 250, 15}};
  for (auto c : clamps) {
    EXPECT_EQ(clamped_delay_ms(c.value), c.delay) << c.value;
    EXPECT_EQ(clamped_repeat_rate(c.value), c.rate) << c.value;
  }
  struct {
    uint32_t value;
    int table;
    bool twice;
  } tables[] = {{0, 0, true}, {1, 1, true}, {2, 2, false}, {3, 0, false}, {5, 0, false},
                {0xFFFFFFFFu, 0, false}};
  for (auto t : tables) {
    EXPECT_EQ(builtin_table_index(t.value), t.table) << t.value;
    EXPECT_EQ(double_request(t.value), t.twice) << t.value;
  }
}

TEST_F(SettingsTest, ChangeEventReachesTheServiceAndFailureIsShown) {
  // With no event created yet, signaling fails rather than creating one.
  EXPECT_FALSE(signal_change_event(dir_)) << "no service: nothing to set";
  // Creating the event makes a file in the folder, which a signal by folder alone reaches;
  // test_and_reset then sees the signal.
  std::unique_ptr<moxel::NamedEvent> event = create_change_event(dir_);
  ASSERT_TRUE(event);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "MoxelVorkeyRegistoryChangeEvent.event"));
  EXPECT_TRUE(signal_change_event(dir_));
  EXPECT_TRUE(event->test_and_reset());

  moxel::ScriptedPrompter prompter;
  // The scripted prompter is set only around the failing call, to record what it shows.
  moxel::set_prompter(&prompter);
  // Files cannot be created under /proc, so creation fails and exactly one stop prompt appears,
  // its text starting "Failed to Create Event. (".
  EXPECT_FALSE(create_change_event("/proc/vorkey-none"));
  moxel::set_prompter(nullptr);
  ASSERT_EQ(prompter.shown().size(), 1u);
  EXPECT_EQ(prompter.shown()[0].caption, "VORKEY service");
  EXPECT_EQ(prompter.shown()[0].text.rfind("Failed to Create Event. (", 0), 0u);
  EXPECT_EQ(prompter.shown()[0].icon, moxel::Icon::stop);
}

}  // namespace
}  // namespace vorkey
