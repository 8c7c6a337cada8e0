#include "keyservice/key_converter.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "keyservice/tests/keys_file.h"

namespace vorkey {
namespace {

struct Recorder : WordSink {
  void Send(uint32_t word) override { words.push_back(word); }
  std::vector<uint32_t> words;
};

const KeyboardLayout& us() {
  static std::unique_ptr<KeyboardLayout> layout = make_xkb_layout("us");
  return *layout;
}

// The US layout without the characters in `hidden`.
struct HidingLayout : KeyboardLayout {
  explicit HidingLayout(std::string h) : hidden(std::move(h)) {}
  std::optional<CharKey> key_for_char(uint8_t ch) const override {
    if (hidden.find(static_cast<char>(ch)) != std::string::npos) return std::nullopt;
    return us().key_for_char(ch);
  }
  ScanCode scan_code(int key) const override { return us().scan_code(key); }
  std::string hidden;
};

// Table 0 keys used below.
constexpr int k00 = 0, kShiftKey = 21, kRight = 22, kCtrlKey = 30, kAltKey = 31, kVac = 12;
constexpr int kOne = 1, kMinus = 10, kDot = 11, kG = 58, kX = 60, kZ = 62;

struct Event {
  char what;  // 'D' key down, 'U' key up, 'R' release all, 'B' rebuild
  int key;
};

struct Case {
  const char* name;
  int table;
  uint32_t one_touch;
  std::vector<Event> events;
  std::vector<uint32_t> words;
};

TEST(Conversion, KeyEventsGiveTheseWords) {
  const Case cases[] = {
      {"plain key: one stroke at the key down", 0, 0, {{'D', k00}, {'U', k00}}, {0x0B, 0x1000B}},
      {"upper-case letter: its own Shift wraps its stroke", 0, 0, {{'D', kX}, {'U', kX}},
       {0x2A, 0x2D, 0x1002D, 0x1002A}},
      {"rolled X1: the 1 comes without the X's Shift", 0, 0,
       {{'D', kX}, {'D', kOne}, {'U', kX}, {'U', kOne}},
       {0x2A, 0x2D, 0x1002D, 0x1002A, 0x02, 0x10002}},
      {"rolled X.", 0, 0, {{'D', kX}, {'D', kDot}, {'U', kX}, {'U', kDot}},
       {0x2A, 0x2D, 0x1002D, 0x1002A, 0x34, 0x10034}},
      {"rolled G-", 0, 0, {{'D', kG}, {'D', kMinus}, {'U', kG}, {'U', kMinus}},
       {0x2A, 0x22, 0x10022, 0x1002A, 0x0C, 0x1000C}},
      {"MDI Shift held, shifted char needs Shift already down", 0, 0,
       {{'D', kShiftKey}, {'D', k00}, {'U', k00}, {'U', kShiftKey}},
       {0x2A, 0x1A, 0x1001A, 0x1002A}},
      {"MDI Shift held, shifted digit needs no Shift", 2, 0,
       {{'D', kShiftKey}, {'D', 3}, {'U', 3}, {'U', kShiftKey}},
       {0x2A, 0x1002A, 0x04, 0x10004, 0x2A, 0x1002A}},
      {"right arrow", 0, 0, {{'D', kRight}, {'U', kRight}}, {0x2004D, 0x3004D}},
      {"arrow keeps the PC Shift down", 0, 0,
       {{'D', kShiftKey}, {'D', kRight}, {'U', kRight}, {'U', kShiftKey}},
       {0x2A, 0x2004D, 0x3004D, 0x1002A}},
      {"modifier keys without one-touch are held", 0, 0,
       {{'D', kCtrlKey}, {'D', k00}, {'U', k00}, {'U', kCtrlKey}},
       {0x1D, 0x0B, 0x1000B, 0x1001D}},
      {"one-touch Shift latches for one key", 0, 1,
       {{'D', kShiftKey}, {'U', kShiftKey}, {'D', k00}, {'U', k00}, {'D', k00}, {'U', k00}},
       {0x2A, 0x1A, 0x1001A, 0x1002A, 0x0B, 0x1000B}},
      {"one-touch Shift twice cancels", 0, 1,
       {{'D', kShiftKey}, {'U', kShiftKey}, {'D', kShiftKey}, {'U', kShiftKey}, {'D', k00},
        {'U', k00}},
       {0x2A, 0x1002A, 0x0B, 0x1000B}},
      {"one-touch Ctrl, Alt, key", 0, 1,
       {{'D', kCtrlKey}, {'U', kCtrlKey}, {'D', kAltKey}, {'U', kAltKey}, {'D', k00},
        {'U', k00}},
       {0x1D, 0x38, 0x0B, 0x1000B, 0x10038, 0x1001D}},
      {"one-touch Ctrl then Z is Ctrl+Z, not Ctrl+Shift+Z", 0, 1,
       {{'D', kCtrlKey}, {'U', kCtrlKey}, {'D', kZ}, {'U', kZ}},
       {0x1D, 0x2C, 0x1002C, 0x1001D}},
      {"held Alt then X is Alt+X", 0, 0, {{'D', kAltKey}, {'D', kX}, {'U', kX}, {'U', kAltKey}},
       {0x38, 0x2D, 0x1002D, 0x10038}},
      {"one-touch Alt twice cancels", 0, 1,
       {{'D', kAltKey}, {'U', kAltKey}, {'D', kAltKey}, {'D', k00}, {'U', k00}},
       {0x38, 0x10038, 0x0B, 0x1000B}},
      {"vacant key", 0, 1, {{'D', kVac}, {'U', kVac}}, {}},
      {"release all lets go of a latched modifier", 0, 1, {{'D', kCtrlKey}, {'R', 0}},
       {0x1D, 0x1001D}},
      {"release all, last pressed first", 0, 0,
       {{'D', kCtrlKey}, {'D', kShiftKey}, {'R', 0}, {'U', kShiftKey}, {'U', kCtrlKey}},
       {0x1D, 0x2A, 0x1002A, 0x1001D}},
      {"a rebuild lets go of a latched Shift first", 0, 1,
       {{'D', kShiftKey}, {'U', kShiftKey}, {'B', 0}, {'D', kOne}, {'U', kOne}},
       {0x2A, 0x1002A, 0x02, 0x10002}},
      {"a rebuild lets go of a held Shift; its later key up sends nothing", 0, 0,
       {{'D', kShiftKey}, {'B', 0}, {'D', kOne}, {'U', kOne}, {'U', kShiftKey}, {'D', kOne},
        {'U', kOne}},
       {0x2A, 0x1002A, 0x02, 0x10002, 0x02, 0x10002}},
  };
  for (const Case& c : cases) {
    Recorder out;
    CKeyConverter conv(out);
    EXPECT_EQ(conv.Rebuild(builtin_table(c.table), c.one_touch, 250, 30, us(), 16), "");
    for (Event e : c.events) {
      if (e.what == 'D') conv.KeyDown(e.key);
      if (e.what == 'U') conv.KeyUp(e.key);
      if (e.what == 'R') conv.ReleaseAll();
      if (e.what == 'B') conv.Rebuild(builtin_table(c.table), c.one_touch, 250, 30, us(), 16);
    }
    EXPECT_EQ(out.words, c.words) << c.name;
  }
}

TEST(Conversion, CodeWordForms) {
  KeyTable table = builtin_table(0);
  table[100] = {0, 0x0003, 0x0F00};  // Ctrl+C; BIOS Shift+Tab
  table[101] = {0, 0x1DE1, 0x0041};  // E1 prefix; 'A'
  table[102] = {0, 0x0040, 0x007E};  // '@', '~'
  table[103] = {7, 0x0030, 0x0030};  // a type without meaning
  struct {
    int key, variant;
    uint8_t scan, flags;
  } cells[] = {
      {k00, 0, 0x0B, 0},  {k00, 1, 0x1A, 0x10},          // '0', '{'
      {15, 0, 0x0E, 0},   {15, 1, 0x0E, 0x10},           // 0EFE, 0EFF raw
      {18, 0, 0x53, 0x02}, {18, 1, 0x3E, 0},             // 53E0 E0 Delete, 3E00 F4
      {24, 0, 0x4F, 0},   {24, 1, 0x47, 0},              // 4F00 End, 4700 Home
      {29, 1, 0x44, 0x10},                               // 5D00 Shift+F10
      {40, 0, 0x57, 0},   {40, 1, 0x57, 0x10},           // 8500 F11, 8700 Shift+F11
      {41, 0, 0x3B, 0},   {41, 1, 0x3B, 0x10},           // 3B00 F1, 5400 Shift+F1
      {55, 0, 0x58, 0},   {55, 1, 0x58, 0x10},           // 8600 F12, 8800 Shift+F12
      {kShiftKey, 0, 0x2A, 0}, {kCtrlKey, 1, 0x1D, 0}, {kAltKey, 0, 0x38, 0},
      {100, 0, 0x2E, 0x20}, {100, 1, 0x0F, 0x10},
      {101, 0, 0x1D, 0x04}, {101, 1, 0x1E, 0x10},
      {102, 0, 0x03, 0x10}, {102, 1, 0x29, 0x10},
      {103, 0, 0, 0},     {kVac, 0, 0, 0},
  };
  Recorder out;
  CKeyConverter conv(out);
  conv.Rebuild(table, 1, 250, 30, us(), 16);
  for (auto c : cells) {
    EXPECT_EQ(conv.scan(c.key, c.variant), c.scan) << c.key << "/" << c.variant;
    EXPECT_EQ(conv.flags(c.key, c.variant), c.flags) << c.key << "/" << c.variant;
  }
  conv.KeyDown(100);
  EXPECT_EQ(out.words, (std::vector<uint32_t>{0x1D, 0x2E, 0x1002E, 0x1001D})) << "Ctrl+C";
  conv.KeyUp(100);
  EXPECT_EQ(out.words.size(), 4u) << "the key up sends nothing more";
}

TEST(Conversion, CharactersTheLayoutLacks) {
  KeyTable table = builtin_table(0);
  table[100] = {0, 0x0003, 0x0003};  // Ctrl+C, hidden below: no Ctrl either
  HidingLayout layout("0{a;\x03");
  Recorder out;
  CKeyConverter conv(out);
  std::string skipped;
  std::string messages = conv.Rebuild(table, 0, 250, 30, layout, 16, &skipped);
  // '0' (KEY_00) is listed, '{' and ';' are punctuation, 'a' is in no table entry.
  EXPECT_EQ(messages, "Couldn't convert: KEY_00, Data = 0x0030\n");
  EXPECT_EQ(skipped,
            "Couldn't convert: KEY_00, Data = 0x007b\n"
            "Couldn't convert: KEY_16, Data = 0x003b\n"
            "Couldn't convert: KEY_c4, Data = 0x0003\n"
            "Couldn't convert: KEY_c4, Data = 0x0003\n");
  EXPECT_EQ(conv.flags(k00, 0), kFlagNone);
  EXPECT_EQ(conv.flags(14, 0), kFlagNone);  // ';'
  conv.KeyDown(k00);
  conv.KeyUp(k00);
  conv.KeyDown(100);
  conv.KeyUp(100);
  EXPECT_TRUE(out.words.empty());
  // With the MDI Shift down, the same key types '{', which is hidden too: only the Shift moves.
  conv.KeyDown(kShiftKey);
  conv.KeyDown(k00);
  conv.KeyUp(k00);
  conv.KeyUp(kShiftKey);
  EXPECT_EQ(out.words, (std::vector<uint32_t>{0x2A, 0x1002A}));
}

// Holds KEY_00 from tick 0 for `ticks` ticks and returns the ticks on which it typed again.
std::vector<int> repeat_ticks(int32_t delay, int32_t rate, int period, int ticks) {
  Recorder out;
  CKeyConverter conv(out);
  conv.Rebuild(builtin_table(0), 0, delay, rate, us(), period);
  std::vector<int> at;
  conv.KeyDown(k00);
  EXPECT_EQ(out.words, (std::vector<uint32_t>{0x0B, 0x1000B}));
  for (int t = 0; t < ticks; ++t) {
    size_t before = out.words.size();
    conv.RepeatStep();
    if (out.words.size() == before) continue;
    EXPECT_EQ(std::vector<uint32_t>(out.words.begin() + before, out.words.end()),
              (std::vector<uint32_t>{0x0B, 0x1000B}))
        << "a repeat is the whole stroke";
    at.push_back(t);
  }
  conv.KeyUp(k00);
  size_t after_release = out.words.size();
  for (int t = 0; t < 100; ++t) conv.RepeatStep();
  EXPECT_EQ(out.words.size(), after_release) << "no repeat after the key up";
  return at;
}

// Counting the tick that saw the press as tick 0, the first repeat comes within one tick of the
// delay (either side), and the repeats after it keep the rate: some ticks apart and some a tick
// more, never a burst, never a stall, within 5% of the rate on average.
TEST(Repeat, FirstRepeatWithinATickOfTheDelayThenTheRate) {
  struct Case {
    int32_t delay_time, repeat_rate;
    int period;
    int delay_ms;  // the delay in force
    int rate;      // the rate in force
  };
  const Case cases[] = {
      {250, 30, 16, 250, 30},  {250, 20, 16, 250, 20},   {250, 10, 16, 250, 10},
      {500, 30, 16, 500, 30},  {750, 20, 16, 750, 20},   {1000, 10, 16, 1000, 10},
      {250, 30, 20, 250, 30},  {5000, 30, 16, 1000, 30}, {100, 30, 16, 250, 30},
      {250, 0, 16, 250, 1},    {250, -3, 16, 250, 1},    {250, 100, 16, 250, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "DelayTime " << c.delay_time << ", RepeatRate " << c.repeat_rate
                                      << ", period " << c.period);
    const int repeats = 40;
    const int ticks = (c.delay_ms + repeats * 1000 / c.rate) / c.period + 2;
    const std::vector<int> at = repeat_ticks(c.delay_time, c.repeat_rate, c.period, ticks);
    ASSERT_GE(at.size(), size_t(repeats));
    const int first_ms = at.front() * c.period;
    EXPECT_GE(first_ms, c.delay_ms - c.period);
    EXPECT_LE(first_ms, c.delay_ms + c.period);
    const double interval_ms = 1000.0 / c.rate;
    std::set<int> gaps;
    for (size_t i = 1; i < at.size(); ++i) gaps.insert(at[i] - at[i - 1]);
    EXPECT_GE(*gaps.begin(), int(interval_ms / c.period)) << "a burst";
    EXPECT_LE(*gaps.rbegin(), int(interval_ms / c.period) + 1) << "a stall";
    const double rate = double(at.size() - 1) * 1000.0 / double((at.back() - at.front()) * c.period);
    EXPECT_GE(rate, c.rate * 0.95);
    EXPECT_LE(rate, c.rate * 1.05);
  }
}

// Ticks that a busy machine wakes late: the repeat counts the time that passed, not the ticks, so
// the first repeat still comes within a tick of the delay and the rate holds (ticks 100 ms apart
// send two repeats each), a late tick that sees the press does not shorten the delay, and a stall
// of seconds sends three repeats and drops the rest.
TEST(Repeat, LateTicksKeepTheDelayAndTheRate) {
  for (const int tick_ms : {20, 27, 40, 100}) {
    SCOPED_TRACE(::testing::Message() << "ticks " << tick_ms << " ms apart");
    Recorder out;
    CKeyConverter conv(out);
    conv.Rebuild(builtin_table(0), 0, 250, 20, us(), 16);
    conv.KeyDown(k00);
    std::vector<int> at;  // ms after the press tick
    for (int t = 0; t < 5000 / tick_ms; ++t) {
      const size_t before = out.words.size();
      conv.RepeatStep(int64_t(tick_ms) * 1000);
      for (size_t w = before; w < out.words.size(); w += 2) at.push_back(t * tick_ms);  // make, break
    }
    ASSERT_GE(at.size(), 40u);
    EXPECT_GE(at.front(), 250 - tick_ms);
    EXPECT_LE(at.front(), 250 + tick_ms);
    const double rate = double(at.size() - 1) * 1000.0 / double(at.back() - at.front());
    EXPECT_GE(rate, 20 * 0.95);
    EXPECT_LE(rate, 20 * 1.05);
  }
  Recorder out;
  CKeyConverter conv(out);
  conv.Rebuild(builtin_table(0), 0, 250, 30, us(), 16);
  // The tick that sees the press woke 200 ms late: the key went down at some moment of it, so
  // the delay still counts from that tick, not from the one before.
  conv.KeyDown(k00);
  conv.RepeatStep(200000);
  int first = 0;
  for (size_t before = out.words.size(); out.words.size() == before;) {
    conv.RepeatStep(16000);
    first += 16;
  }
  EXPECT_GE(first, 250 - 16);
  EXPECT_LE(first, 250 + 16);
  conv.KeyUp(k00);
  conv.KeyDown(k00);
  conv.RepeatStep(16000);  // the tick of the press
  out.words.clear();
  conv.RepeatStep(5000000);
  EXPECT_EQ(out.words.size(), 6u) << "three strokes after a stall of 5 s";
  conv.RepeatStep(16000);
  EXPECT_EQ(out.words.size(), 6u) << "the next one an interval later";
  conv.RepeatStep(16000);
  conv.RepeatStep(16000);
  EXPECT_EQ(out.words.size(), 8u);
}

TEST(Repeat, AKeyWithModifiersRepeatsItsWholeStroke) {
  KeyTable table = builtin_table(0);
  table[100] = {0, 0x0003, 0x0003};  // Ctrl+C
  Recorder out;
  CKeyConverter conv(out);
  conv.Rebuild(table, 0, 250, 30, us(), 16);
  conv.KeyDown(100);
  for (int t = 0; t < 16; ++t) conv.RepeatStep();
  const std::vector<uint32_t> stroke{0x1D, 0x2E, 0x1002E, 0x1001D};
  std::vector<uint32_t> twice = stroke;
  twice.insert(twice.end(), stroke.begin(), stroke.end());
  EXPECT_EQ(out.words, twice);
  conv.KeyUp(100);
  for (int t = 0; t < 40; ++t) conv.RepeatStep();
  EXPECT_EQ(out.words, twice);
}

TEST(Repeat, RolledKeysRepeatTheLastUntilItComesUp) {
  Recorder out;
  CKeyConverter conv(out);
  conv.Rebuild(builtin_table(0), 0, 250, 30, us(), 16);
  conv.KeyDown(kX);
  conv.KeyDown(kOne);
  conv.KeyUp(kX);  // the first key's up leaves the second one repeating
  out.words.clear();
  for (int t = 0; t < 16; ++t) conv.RepeatStep();
  EXPECT_EQ(out.words, (std::vector<uint32_t>{0x02, 0x10002}));
  conv.KeyUp(kOne);
  for (int t = 0; t < 40; ++t) conv.RepeatStep();
  EXPECT_EQ(out.words.size(), 2u);
}

TEST(Repeat, ModifierKeysDoNotRepeat) {
  Recorder out;
  CKeyConverter conv(out);
  conv.Rebuild(builtin_table(0), 0, 250, 30, us(), 16);
  conv.KeyDown(kShiftKey);
  conv.KeyDown(kCtrlKey);
  for (int t = 0; t < 100; ++t) conv.RepeatStep();
  EXPECT_EQ(out.words, (std::vector<uint32_t>{0x2A, 0x1D}));
}


// Every key of every built-in table against docs/keys.txt: the words of a press and a release (with
// the MDI Shift held around them for the second column), read back as a US keyboard types them.
TEST(Conversion, EachKeyTypesWhatTheKeyListSays) {
  const moxel::test::KeyList keys = moxel::test::read_key_list();
  ASSERT_FALSE(keys.empty());
  // The US layout backwards: the character of a scan code, with or without Shift.
  std::map<std::pair<uint8_t, bool>, char> characters;
  for (int c = 0x20; c < 0x7F; ++c)
    if (const auto key = us().key_for_char(uint8_t(c)); key && !key->ctrl && !key->alt && !key->altgr) {
      const ScanCode scan = us().scan_code(key->key);
      if (scan.prefix == 0) characters.emplace(std::pair(scan.code, key->shift), char(c));
    }
  const std::map<uint8_t, std::string> plain_names = {
      {0x01, "Esc"},     {0x0E, "Backspace"}, {0x0F, "Tab"},      {0x1C, "Enter"},    {0x3B, "F1"},
      {0x3C, "F2"},      {0x3D, "F3"},        {0x3E, "F4"},       {0x3F, "F5"},       {0x40, "F6"},
      {0x41, "F7"},      {0x42, "F8"},        {0x43, "F9"},       {0x44, "F10"},      {0x57, "F11"},
      {0x58, "F12"},     {0x47, "KP_Home"},   {0x48, "KP_Up"},    {0x49, "KP_PgUp"},  {0x4B, "KP_Left"},
      {0x4C, "KP_Begin"}, {0x4D, "KP_Right"}, {0x4F, "KP_End"},   {0x50, "KP_Down"},  {0x51, "KP_PgDn"},
      {0x52, "KP_Ins"},  {0x53, "KP_Del"}};
  const std::map<uint8_t, std::string> e0_names = {
      {0x47, "Home"}, {0x48, "Up"},  {0x49, "PgUp"}, {0x4B, "Left"}, {0x4D, "Right"},
      {0x4F, "End"},  {0x50, "Down"}, {0x51, "PgDn"}, {0x52, "Ins"},  {0x53, "Del"}};
  // The one key made besides the PC's Shift, as the list writes it; the Shift counts as it is
  // when that key goes down.
  const auto read_back = [&](const std::vector<uint32_t>& words) {
    bool shift = false;
    std::string typed;
    for (const uint32_t w : words) {
      const uint8_t code = uint8_t(w);
      const bool release = w & 0x10000, e0 = w & 0x20000;
      if (code == 0x2A && !e0 && !(w & 0x40000)) {
        shift = !release;
        continue;
      }
      if (release) continue;
      if (!typed.empty()) return "more than one key: " + typed + ", " + std::to_string(w);
      if (const auto c = characters.find({code, shift}); !e0 && !(w & 0x40000) && c != characters.end()) {
        typed = c->second == ' ' ? std::string("Space") : std::string(1, c->second);
        continue;
      }
      const auto& names = e0 ? e0_names : plain_names;
      const auto name = names.find(code);
      typed = name == names.end() || (w & 0x40000) ? "word " + std::to_string(w)
                                                   : (shift ? "Shift+" : "") + name->second;
    }
    return typed;
  };
  for (int type : {0, 1, 2}) {
    Recorder rec;
    CKeyConverter conv(rec);
    EXPECT_EQ(conv.Rebuild(builtin_table(type), 0, 250, 30, us(), 16), "");
    int shift_key = -1;
    for (const auto& [at, key] : keys)
      if (at.first == type && key.kind == "Shift") shift_key = int(at.second);
    ASSERT_GE(shift_key, 0) << "type " << type << " has no Shift key in the list";
    for (int k = 0; k < 256; ++k) {
      SCOPED_TRACE(testing::Message() << "type " << type << " " << key_name(k));
      const auto listed = keys.find({type, unsigned(k)});
      const std::string kind = listed == keys.end() ? "vacant" : listed->second.kind;
      EXPECT_EQ(conv.IsModifier(k), kind == "Shift" || kind == "Ctrl" || kind == "Alt");
      if (kind != "key") {
        if (conv.IsModifier(k)) continue;
        rec.words.clear();
        conv.KeyDown(k);
        conv.KeyUp(k);
        EXPECT_TRUE(rec.words.empty()) << "a key that is none sent " << rec.words.size() << " words";
        continue;
      }
      rec.words.clear();
      conv.KeyDown(k);
      conv.KeyUp(k);
      EXPECT_EQ(read_back(rec.words), listed->second.plain);
      rec.words.clear();
      conv.KeyDown(shift_key);
      conv.KeyDown(k);
      conv.KeyUp(k);
      conv.KeyUp(shift_key);
      EXPECT_EQ(read_back(rec.words), listed->second.shifted);
    }
  }
}

}  // namespace
}  // namespace vorkey
