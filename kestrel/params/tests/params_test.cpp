// Parameter snapshots without a CNC: the file format both ways, the strict reading of damaged
// files, the snapshot taken from a fake CNC (ranges, axes, wrong answers), diff, history and the
// folder store.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "kestrel/params/tests/fake_source.h"
#include "kestrel/params/params.h"
#include "kestrel/params/store.h"
#include "testsupport/temp_folder.h"

namespace {

using namespace kestrel::params;
namespace fs = std::filesystem;

// Seconds in a day, used to space the test snapshots one night apart.
constexpr int64_t kDay = 86400;
constexpr int64_t kT0 = 1765670400;  // 2025-12-14T00:00:00Z

// The snapshot whose exact file text is kSampleText: one parameter of each kind, two axis
// parameters, and the edge values of the byte and word ranges.
Snapshot sample() {
  Snapshot s;
  s.node = 2;
  s.name = "MILL 7";
  s.cnc_type = 3;
  s.path = 1;
  s.time = kT0 + 3600;
  s.values = {{20, 0, Kind::bit, 0x12},       {1020, 1, Kind::byte, -128}, {1020, 2, Kind::byte, 127},
              {1420, 1, Kind::dword, 120000}, {1420, 2, Kind::dword, -1},  {6000, 0, Kind::word, -32768}};
  return s;
}

// The bit value 0x12 is written as its eight binary digits, bit 7 first, and the time one hour
// after kT0 is written in UTC.
const char* const kSampleText =
    "# kestrel parameter snapshot 1\n"
    "# node 2\n"
    "# name MILL 7\n"
    "# cnc-type 3\n"
    "# path 1\n"
    "# time 2025-12-14T01:00:00Z\n"
    "20 bit 00010010\n"
    "1020.1 byte -128\n"
    "1020.2 byte 127\n"
    "1420.1 dword 120000\n"
    "1420.2 dword -1\n"
    "6000 word -32768\n";

TEST(SnapshotFile, WritesTheDocumentedTextAndReadsItBack) {
  EXPECT_EQ(format_snapshot(sample()), kSampleText);
  std::string error;
  const auto back = parse_snapshot(kSampleText, &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->node, 2);
  EXPECT_EQ(back->name, "MILL 7");
  EXPECT_EQ(back->cnc_type, 3);
  EXPECT_EQ(back->path, 1);
  EXPECT_EQ(back->time, kT0 + 3600);
  EXPECT_EQ(back->values, sample().values);
}

// A line break in the name is stored as '?', so the name stays on its header line and every value
// line is still read.
TEST(SnapshotFile, ANameWithALineBreakCannotEndTheHeaderEarly) {
  Snapshot s = sample();
  s.name = "A\nB";
  std::string error;
  const auto back = parse_snapshot(format_snapshot(s), &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->name, "A?B");
  EXPECT_EQ(back->values.size(), s.values.size());
}

// Every damage is refused with the line it is on: one line of the good text replaced (or the
// text cut) at a time.
TEST(SnapshotFile, ADamagedFileIsRefusedWithItsLineNumber) {
  // Each case damages one line of kSampleText, or gives a whole text, and names the start of the
  // error it expects.
  struct Case {
    const char* what;
    int line;         // 1-based line replaced; 0: the text as given in `text`
    const char* text;  // the replacement line (or the whole text)
    const char* expect;
  };
  const Case cases[] = {
      {"another file", 1, "# some other file", "line 1: not a parameter snapshot"},
      {"header out of order", 3, "# cnc-type 3", "line 3: expected the header line \"# name ...\""},
      {"node out of range", 2, "# node 8", "line 2: the node is not 0 to 7"},
      {"path 0", 5, "# path 0", "line 5: the path is not 1 to 5"},
      {"bad time", 6, "# time 2025-02-31T00:00:00Z", "line 6: the time is not"},
      {"unknown kind", 8, "1020.1 short -128", "line 8: 'short' is no kind"},
      {"byte out of range", 8, "1020.1 byte 128", "line 8: '128' is no byte value"},
      {"bit with 7 digits", 7, "20 bit 0010010", "line 7: '0010010' is no bit value"},
      {"leading zero", 12, "6000 word 07", "line 12: '07' is no word value"},
      {"two spaces", 12, "6000  word 7", "line 12: expected \"NUMBER[.AXIS] KIND VALUE\""},
      {"axis 0", 9, "1020.0 byte 1", "line 9: '1020.0' is no parameter number"},
      {"out of order", 11, "1400 dword -1", "line 11: 1400 is out of order or given twice"},
      {"twice", 9, "1020.1 byte 1", "line 9: 1020.1 is out of order or given twice"},
      {"axes of two kinds", 9, "1020.2 word 1", "line 9: 1020.2: its axes are of different kinds"},
      {"cut short", 0, "# kestrel parameter snapshot 1\n# node 2\n# name X\n# cnc-type 3\n# path 1\n# time 2025-12-14T01:00:00Z\n20 bit 0001",
       "line 7: the line does not end"},
      {"no header", 0, "# kestrel parameter snapshot 1\n# node 2\n", "line 3: the header is incomplete"},
      {"mixed axes", 0,
       "# kestrel parameter snapshot 1\n# node 2\n# name X\n# cnc-type 3\n# path 1\n# time 2025-12-14T01:00:00Z\n"
       "30 word 1\n30.1 word 2\n",
       "line 8: 30.1: a parameter with axes and without"},
  };
  // Rebuilds the sample text with one line swapped, so each case differs from a good file in
  // exactly that line.
  for (const Case& c : cases) {
    std::string text = c.text;
    if (c.line) {
      std::vector<std::string> lines;
      std::string good = kSampleText;
      // Splits on '\n'. kSampleText ends with a newline, so the last line is complete and no empty
      // line is added.
      for (size_t at = 0; at < good.size();) {
        const size_t nl = good.find('\n', at);
        lines.push_back(good.substr(at, nl - at));
        at = nl + 1;
      }
      lines[size_t(c.line - 1)] = c.text;
      text.clear();
      for (const std::string& l : lines) text += l + "\n";
    }
    std::string error;
    EXPECT_FALSE(parse_snapshot(text, &error)) << c.what;
    // rfind with position 0 checks that the error starts with the expected text, which lets a
    // longer explanation follow.
    EXPECT_EQ(error.rfind(c.expect, 0), 0u) << c.what << ": " << error;
  }
  // Positive control: the unchanged text reads.
  std::string error;
  EXPECT_TRUE(parse_snapshot(kSampleText, &error)) << error;
}

// Each valid text must also be what value_text gives back. "-0", "+5" and the empty string are
// refused, so every value has exactly one text.
TEST(Values, TextAndRangesOfEachKind) {
  struct Case {
    Kind kind;
    const char* text;
    std::optional<int64_t> value;
  };
  const Case cases[] = {
      {Kind::bit, "00010010", 0x12}, {Kind::bit, "10000000", 0x80},  {Kind::bit, "11111111", 255},
      {Kind::bit, "2", {}},          {Kind::byte, "-128", -128},      {Kind::byte, "-129", {}},
      {Kind::word, "32767", 32767},  {Kind::word, "32768", {}},       {Kind::word, "-0", {}},
      {Kind::word, "+5", {}},        {Kind::dword, "-2147483648", -2147483648LL},
      {Kind::dword, "2147483648", {}}, {Kind::dword, "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_value(c.kind, c.text), c.value) << kind_name(c.kind) << " " << c.text;
    // The round trip is only checked for accepted texts, because refused ones have no value to
    // format.
    if (c.value) {
      EXPECT_EQ(value_text(c.kind, *c.value), c.text);
    }
  }
  EXPECT_EQ(parse_key("1420.2"), (std::pair<int, int>(1420, 2)));
  EXPECT_EQ(parse_key("6000"), (std::pair<int, int>(6000, 0)));
  // Refuses a missing axis or number, axis 0, an axis above 99, a number above 32767, a sign, and
  // trailing characters.
  for (const char* bad : {"", "1420.", ".2", "1420.0", "32768", "-1", "14x", "1420.100"})
    EXPECT_FALSE(parse_key(bad)) << bad;
}

// Path 1 gets parameters 1000, 1002 and so on. The kind cycles bit, byte, word, dword; every fifth
// parameter has 3 axes, every seventh is protected, and the value is (i*37)%100. On path 2,
// parameter 3000 is not per path, so it is common to every path.
FakeCnc sample_cnc(int count) {
  FakeCnc cnc;
  for (int i = 0; i < count; ++i) {
    const Kind kind = Kind(i % 4);
    const int axes = i % 5 == 0 ? 3 : 0;
    cnc.Add(1, {1000 + i * 2, kind, axes, i % 7 == 0}, (i * 37) % 100);
  }
  cnc.Add(2, {2999, Kind::dword, 0, false}, 9);
  cnc.Add(2, {3000, Kind::word, 0, false, false}, -5);
  cnc.Add(2, {3001, Kind::bit, 0, false}, 3);
  return cnc;
}

TEST(TakeSnapshot, ReadsEveryParameterAndAxisInRanges) {
  FakeCnc cnc = sample_cnc(250);
  Snapshot header;
  header.node = 1;
  header.name = "N1";
  // 250 parameters in ranges of at most 100 take ranges of 100, 100 and 50, so 3 reads.
  const Snapshot s = take_snapshot(cnc, 1, header, 100);
  EXPECT_EQ(cnc.range_reads, 3) << "250 parameters in ranges of 100";
  // 50 of the 250 have 3 axes.
  ASSERT_EQ(s.values.size(), 200u + 50u * 3u);
  EXPECT_EQ(s.path, 1);
  EXPECT_EQ(s.name, "N1");
  for (size_t i = 1; i < s.values.size(); ++i)
    EXPECT_TRUE(std::tie(s.values[i - 1].number, s.values[i - 1].axis) < std::tie(s.values[i].number, s.values[i].axis));
  // i = 0 is a bit parameter with 3 axes and value 0, so axis 1 comes first.
  EXPECT_EQ(s.values.front(), (Value{1000, 1, Kind::bit, 0}));
  // Entries 0 to 2 are the three axes of 1000, so entry 3 is i = 1: number 1002, a byte, no axes,
  // value 37.
  EXPECT_EQ(s.values[3], (Value{1002, 0, Kind::byte, 37}));
  // Path 2 is its own record; a parameter common to every path is recorded with the first only.
  EXPECT_EQ(take_snapshot(cnc, 2, {}).values,
            (std::vector<Value>{{2999, 0, Kind::dword, 9}, {3000, 0, Kind::word, -5}, {3001, 0, Kind::bit, 3}}));
  // Without with_common, 3000 is left out because it is common to every path.
  EXPECT_EQ(take_snapshot(cnc, 2, {}, 100, false).values,
            (std::vector<Value>{{2999, 0, Kind::dword, 9}, {3001, 0, Kind::bit, 3}}));
  // What is written reads back whole.
  std::string error;
  const auto back = parse_snapshot(format_snapshot(s), &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->values, s.values);
}

// A CNC whose answers are not what it listed never gives a snapshot that looks whole.
TEST(TakeSnapshot, AnswersThatDoNotMatchTheListFailIt) {
  // Each fault makes the fake's answer differ from its list in one way, and each must fail the
  // snapshot with its own message.
  struct Case {
    const char* what;
    FakeCnc::Fault fault;
    const char* expect;
  };
  const Case cases[] = {
      {"an axis left out", FakeCnc::Fault::drop_last_axis, "did not answer parameter 1000.3"},
      {"another kind", FakeCnc::Fault::wrong_kind, "as another kind"},
      {"a parameter it did not list", FakeCnc::Fault::extra_value, "which it did not list"},
      {"a value outside its kind", FakeCnc::Fault::out_of_range, "outside its kind"},
  };
  for (const Case& c : cases) {
    // With 10 parameters, one range read answers everything. drop_last_axis removes the third
    // value, which is 1000.3 because parameter 1000 has 3 axes.
    FakeCnc cnc = sample_cnc(10);
    cnc.fault = c.fault;
    try {
      take_snapshot(cnc, 1, {});
      ADD_FAILURE() << c.what << ": no error";
    } catch (const ParamError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos) << c.what << ": " << e.what();
    }
  }
  // Positive control: the same CNC without a fault reads without an error.
  FakeCnc good = sample_cnc(10);
  EXPECT_NO_THROW(take_snapshot(good, 1, {}));
}

// A bare snapshot with node 0 and path 1 by default, enough for diff and history.
Snapshot at(int64_t time, std::vector<Value> values) {
  Snapshot s;
  s.time = time;
  s.values = std::move(values);
  return s;
}

// 20.2 changes on the second night and keeps that value, so it is first seen then. 30 changes only
// on the third night, 40 disappears and 50 appears. The unchanged 10 and 20.1 are not listed.
TEST(Diff, NamesEachChangedValueWithWhenItWasFirstSeen) {
  const Snapshot monday = at(kT0, {{10, 0, Kind::word, 1}, {20, 1, Kind::byte, 5}, {20, 2, Kind::byte, 6},
                                   {30, 0, Kind::bit, 0}, {40, 0, Kind::word, 9}});
  const Snapshot tuesday = at(kT0 + kDay, {{10, 0, Kind::word, 1}, {20, 1, Kind::byte, 5}, {20, 2, Kind::byte, 7},
                                           {30, 0, Kind::bit, 0}, {40, 0, Kind::word, 9}});
  const Snapshot wednesday = at(kT0 + 2 * kDay, {{10, 0, Kind::word, 1}, {20, 1, Kind::byte, 5}, {20, 2, Kind::byte, 7},
                                                 {30, 0, Kind::bit, 4}, {50, 0, Kind::dword, 3}});
  // `between` is passed in no particular order and includes both ends, and the result is the same.
  const std::vector<Change> changes = diff(monday, wednesday, {wednesday, tuesday, monday});
  const std::vector<Change> expected = {
      {1, 20, 2, Kind::byte, 6, 7, kT0 + kDay},
      {1, 30, 0, Kind::bit, 0, 4, kT0 + 2 * kDay},
      {1, 40, 0, Kind::word, 9, std::nullopt, kT0 + 2 * kDay},
      {1, 50, 0, Kind::dword, std::nullopt, 3, kT0 + 2 * kDay},
  };
  EXPECT_EQ(changes, expected);
  EXPECT_TRUE(diff(wednesday, wednesday).empty());
  // Without the snapshots between, a change is first seen in the newer one.
  EXPECT_EQ(diff(monday, wednesday).front().first_seen, kT0 + 2 * kDay);

  // The bit's old value is shown as its eight digits, a missing value as null, and first_seen as
  // UTC text.
  const std::string json = changes_json(changes);
  EXPECT_NE(json.find("\"old\": \"00000000\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"new\": null"), std::string::npos) << json;
  EXPECT_NE(json.find("\"first_seen\": \"2025-12-15T00:00:00Z\""), std::string::npos) << json;
}

// The nights are given out of order and are sorted by time. On the third night only 20.1 exists,
// so 20.2 gets an entry with no value and the default word kind. That gap splits the two runs of 5
// into separate entries.
TEST(History, OneEntryPerRunOfEqualValues) {
  const std::vector<Snapshot> nights = {
      at(kT0 + 3 * kDay, {{20, 2, Kind::byte, 5}}), at(kT0, {{20, 2, Kind::byte, 5}}),
      at(kT0 + kDay, {{20, 2, Kind::byte, 5}}),     at(kT0 + 2 * kDay, {{20, 1, Kind::byte, 5}}),
      at(kT0 + 4 * kDay, {{20, 2, Kind::byte, 8}}),
  };
  const std::vector<HistoryEntry> expected = {
      {kT0, kT0 + kDay, Kind::byte, 5, 2},
      {kT0 + 2 * kDay, kT0 + 2 * kDay, Kind::word, std::nullopt, 1},
      {kT0 + 3 * kDay, kT0 + 3 * kDay, Kind::byte, 5, 1},
      {kT0 + 4 * kDay, kT0 + 4 * kDay, Kind::byte, 8, 1},
  };
  EXPECT_EQ(history(nights, 20, 2), expected);
}

// Stores path 1 on two days and path 2 on one day, with one changed value between them. A folder
// that is not dated and a file of node 3 are added and must be passed over.
TEST(FolderStore, StoresDatedFilesListsThemAndReplacesTheDaysFile) {
  moxel::test::TempFolder dir("params");
  ASSERT_FALSE(dir.path.empty());
  std::string error;
  Snapshot s = sample();
  ASSERT_TRUE(store_snapshot(dir.path, "2025-12-14", s, &error)) << error;
  s.values[0].value = 0x13;
  ASSERT_TRUE(store_snapshot(dir.path, "2025-12-13", s, &error)) << error;
  s.path = 2;
  ASSERT_TRUE(store_snapshot(dir.path, "2025-12-14", s, &error)) << error;
  // Things that are no snapshot of node 2 are passed over.
  fs::create_directories(dir.path / "notes");
  fs::create_directories(dir.path / "2025-12-12" / "node3");
  std::ofstream(dir.path / "2025-12-12" / "node3" / "path1.params") << kSampleText;

  auto list = list_stored(dir.path, 2, &error);
  ASSERT_TRUE(list) << error;
  // Sorted by date, then path: the earlier day first, then path 1 and path 2 of the later day.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].date, "2025-12-13");
  EXPECT_EQ((*list)[1].date, "2025-12-14");
  EXPECT_EQ((*list)[1].path, 1);
  EXPECT_EQ((*list)[2].path, 2);
  EXPECT_EQ((*list)[1].file, dir.path / "2025-12-14" / "node2" / "path1.params");

  // A second snapshot of the day replaces the first, and nothing else is left in the folder.
  Snapshot later = sample();
  later.values[0].value = 0x77;
  ASSERT_TRUE(store_snapshot(dir.path, "2025-12-14", later, &error)) << error;
  auto back = read_snapshot_file((*list)[1].file, &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->values[0].value, 0x77);
  // After the replacement the node folder holds exactly the two path files, with nothing else left
  // beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path / "2025-12-14" / "node2"), fs::directory_iterator()), 2);
  EXPECT_TRUE(holds_snapshot(dir.path / "2025-12-14" / "node2"));
}

TEST(FolderStore, ADamagedOrOddFileIsRefusedByName) {
  moxel::test::TempFolder dir("params");
  const fs::path file = dir.path / "path1.params";
  std::string text = kSampleText;
  text.replace(text.find("1420.2 dword -1"), 15, "1420.2 dword x");
  std::ofstream(file) << text;
  std::string error;
  EXPECT_FALSE(read_snapshot_file(file, &error));
  EXPECT_EQ(error, file.string() + ": line 11: 'x' is no dword value");
  // The damaged file is the only one in the folder, so no snapshot reads back.
  EXPECT_FALSE(holds_snapshot(dir.path));

  // A directory with a snapshot file's name is refused before anything is parsed.
  fs::create_directory(dir.path / "path2.params");
  EXPECT_FALSE(read_snapshot_file(dir.path / "path2.params", &error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;

  std::ofstream(dir.path / "path3.params") << kSampleText;
  EXPECT_TRUE(holds_snapshot(dir.path)) << "positive control: a good file beside them";
}

}  // namespace

namespace {

// A CNC of four parameters on path 1 and the snapshot taken of it before two of them changed.
struct RestoreFixture {
  // After the snapshot, 100, 200.2 and the protected 300 change on the CNC, while 400 keeps its
  // value.
  FakeCnc cnc;
  Snapshot before;
  RestoreFixture() {
    cnc.Add(1, {100, Kind::word, 0, false}, 10);
    cnc.Add(1, {200, Kind::dword, 2, false}, 20);
    cnc.Add(1, {300, Kind::bit, 0, true}, 1);
    cnc.Add(1, {400, Kind::byte, 0, false}, 4);
    before = take_snapshot(cnc, 1, {});
    cnc.Set(1, 100, 0, 11);
    cnc.Set(1, 200, 2, 22);
    cnc.Set(1, 300, 0, 3);
  }
};

// Each case has exactly one bad key, and nothing may be written, not even the good key 100, which
// stays at its changed value 11.
TEST(Restore, EveryParameterIsCheckedBeforeTheFirstWrite) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> keys;
    const char* problem;  // empty: the plan may run
  };
  const Case cases[] = {
      {"a protected parameter", {{100, 0}, {300, 0}}, "300: protected, not written"},
      {"not in the snapshot", {{100, 0}, {500, 0}}, "500: not in the snapshot"},
      {"an axis the parameter lacks", {{200, 3}}, "200.3: not in the snapshot"},
      {"no axis of an axis parameter", {{100, 0}, {200, 0}}, "200: not in the snapshot"},
  };
  for (const Case& c : cases) {
    RestoreFixture f;
    const RestorePlan plan = plan_restore(f.cnc, f.before, c.keys);
    ASSERT_EQ(plan.problems.size(), 1u) << c.what;
    EXPECT_EQ(plan.problems.front(), c.problem) << c.what;
    const RestoreResult r = apply_restore(f.cnc, 1, plan);
    EXPECT_EQ(r.written, 0u) << c.what;
    EXPECT_TRUE(f.cnc.written.empty()) << c.what << ": a write before every check passed";
    EXPECT_EQ(f.cnc.Get(1, 100, 0), 11) << c.what;
  }
}

// A CNC whose list has changed since the snapshot: 100 is now a dword and 200 has no axes. Both
// problems are reported, so checking goes on past the first.
TEST(Restore, TheCncsKindOrAxesChangedSinceTheSnapshotAreRefused) {
  RestoreFixture f;
  FakeCnc other;
  other.Add(1, {100, Kind::dword, 0, false}, 11);
  other.Add(1, {200, Kind::dword, 0, false}, 1);
  const RestorePlan plan = plan_restore(other, f.before, {{100, 0}, {200, 2}});
  EXPECT_EQ(plan.problems, (std::vector<std::string>{"100: a dword parameter on the CNC, a word one in the snapshot",
                                                     "200.2: the CNC has no axes for this parameter"}));
}

// Items keep the order of the keys asked for, so 200.2 comes first. 400 already holds the
// snapshot's value and is only named.
TEST(Restore, WritesTheSnapshotsValuesAndLeavesEqualOnesAlone) {
  RestoreFixture f;
  const RestorePlan plan = plan_restore(f.cnc, f.before, {{200, 2}, {400, 0}, {100, 0}});
  EXPECT_TRUE(plan.problems.empty());
  ASSERT_EQ(plan.items.size(), 2u);
  EXPECT_EQ(plan.items[0].value, (Value{200, 2, Kind::dword, 20}));
  EXPECT_EQ(plan.items[0].current, 22);
  EXPECT_EQ(plan.unchanged, std::vector<std::string>{"400"});
  const RestoreResult r = apply_restore(f.cnc, 1, plan);
  EXPECT_EQ(r.written, 2u);
  EXPECT_EQ(r.failure, "");
  EXPECT_EQ(f.cnc.Get(1, 200, 2), 20);
  EXPECT_EQ(f.cnc.Get(1, 200, 1), 20) << "the other axis untouched";
  EXPECT_EQ(f.cnc.Get(1, 100, 0), 10);
  EXPECT_EQ(f.cnc.Get(1, 300, 0), 3) << "not asked for";
}

// write_limit 1 lets the write of 100 through and refuses the next one as protected. The result
// names that key with the CNC's reason, and 200.2 keeps its changed value.
TEST(Restore, ACncThatRefusesAWriteStopsTheRestAndSaysWhich) {
  RestoreFixture f;
  f.cnc.write_limit = 1;
  const RestorePlan plan = plan_restore(f.cnc, f.before, {{100, 0}, {200, 2}});
  const RestoreResult r = apply_restore(f.cnc, 1, plan);
  EXPECT_EQ(r.written, 1u);
  EXPECT_EQ(r.failure, "200.2: protected, not written (the CNC refuses to write parameters)");
  EXPECT_EQ(f.cnc.Get(1, 100, 0), 10);
  EXPECT_EQ(f.cnc.Get(1, 200, 2), 22);
}

}  // namespace
