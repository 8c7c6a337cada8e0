/*
 * Tests ParamService by filling a request block the way the PC side does, handing it to serve(),
 * and checking the status, argument words and data area written back. Block places the function
 * code, four argument words and any data at the contract's offsets, then sets the posted flag, and
 * expects the flag to fall back to idle. first_param and length_of pick a parameter of a given
 * type and the record length that type takes. Other tests bypass the block through get, set and
 * put, and some reopen a service on the same temporary folder to check what was saved to its
 * files.
 */
#include "testsupport/temp_folder.h"
#include "cncsim/cnc/param_service.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <climits>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <vector>

namespace cncsim {
namespace {

using namespace contract;

namespace fs = std::filesystem;

// A temporary folder removed at the end of the test.
struct TempDir : moxel::test::TempFolder {
  TempDir() : TempFolder("param-test") {}
};

// The request block as the PC fills it.
struct Block {
  // The block is sized whole and zeroed, so any field a test never sets reads as 0.
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kParamBlockSize, 0);
  // memcpy copies the two bytes in host order and avoids an unaligned int16_t access at odd
  // offsets.
  void put16(uint32_t offset, int16_t v) { std::memcpy(&bytes[offset], &v, 2); }
  int16_t get16(uint32_t offset) const {
    int16_t v;
    std::memcpy(&v, &bytes[offset], 2);
    return v;
  }
  // Serves one request: function, arguments, optional data bytes at the data area, then the posted
  // flag. serve must accept the block and reset the flag to idle, and the returned value is the
  // status word the service wrote. Data bytes past the ones given keep whatever an earlier call
  // left there.
  int16_t call(ParamService& s, uint16_t function, std::initializer_list<int16_t> args,
               std::initializer_list<uint8_t> data = {}) {
    put16(kParamFunctionOffset, int16_t(function));
    // Every argument word is written, as the library does: the unnamed ones are 0.
    for (int i = 0; i < 4; ++i) put16(kParamArgsOffset + 2 * i, 0);
    int i = 0;
    // The named arguments fill the words in order from word 0.
    for (int16_t a : args) put16(kParamArgsOffset + 2 * i++, a);
    std::copy(data.begin(), data.end(), bytes.begin() + kParamDataOffset);
    // The flag goes in last, after the request is complete, because serve acts only on a posted
    // block (see AnUnpostedBlockIsLeftAlone).
    put16(kParamFlagOffset, kParamFlagPosted);
    EXPECT_TRUE(s.serve(bytes));
    EXPECT_EQ(get16(kParamFlagOffset), kParamFlagIdle);
    return get16(kParamStatusOffset);
  }
  // After a call the service's answers are here, such as the type a read reports in word 1.
  int16_t arg(int i) const { return get16(kParamArgsOffset + 2 * i); }
  int16_t data16(int offset) const { return get16(kParamDataOffset + offset); }
  // A 32-bit value at a byte offset of the data area, in host order; used for dword values and
  // range records.
  int32_t data32(int offset) const {
    int32_t v;
    std::memcpy(&v, &bytes[kParamDataOffset + offset], 4);
    return v;
  }
  // A write record's value bytes: the value little-endian, as many bytes as the record carries.
  int16_t write(ParamService& s, int16_t number, int16_t axis, int16_t length, int32_t value) {
    // All four bytes are copied whatever the length. A record of length 5 or 6 carries only one or
    // two value bytes, which are the low ones of `value` on a little-endian host.
    std::memcpy(&bytes[kParamDataOffset], &value, 4);
    // A write's argument order is number, length, axis, unlike this helper's own parameter order.
    return call(s, kParamWrite, {number, length, axis});
  }
};

using Kind = ParamService::Kind;
// Type flags of a parameter that keeps a value per path and per axis; kPathType alone marks one
// kept per path.
constexpr int16_t kAxisPath = ParamService::kAxisType | ParamService::kPathType;

// The first parameter of the model whose type and protection match; -1 when there is none.
int16_t first_param(ParamService& s, int16_t type, bool is_protected = false) {
  // Scans numbers 0 to 9899 with axes 0 and 1, so a per-axis parameter is found through axis 1 and
  // a plain one through axis 0. The 99xx numbers are left out, and the lowest match is returned.
  for (int16_t n = 0; n < 9900; ++n)
    for (uint8_t axis : {0, 1})
      if (auto p = s.get({n, axis}); p && p->type == type && p->is_protected == is_protected)
        return n;
  return -1;
}

// The low two bits give the kind. Lengths 5, 6 and 8 go with 1, 2 and 4 value bytes: bit and byte
// take 5, word takes 6, dword takes 8.
int16_t length_of(int16_t type) { return (type & 3) == Kind::dword ? 8 : (type & 3) == Kind::word ? 6 : 5; }

// parse_paths returns a bit mask with path n at bit n-1 ("3" gives 0x04) and accepts only paths 1
// to 5. A path set through the block goes back to the configured current path at power_on.
TEST(ParamService, PathsExistAsConfiguredAndTheCurrentOneComesBackAtPowerOn) {
  ParamService s({}, {.paths = *ParamService::parse_paths("1,2,5"), .current_path = 2});
  Block b;
  EXPECT_EQ(b.call(s, kParamGetPath, {}), kParamOk);
  EXPECT_EQ(b.arg(0), 2);
  EXPECT_EQ(b.arg(1), 3);
  // Path 3 is not configured, so kParamNoPath is returned and the current path stays 2.
  EXPECT_EQ(b.call(s, kParamSetPath, {3}), kParamNoPath);
  EXPECT_EQ(b.call(s, kParamSetPath, {5}), kParamOk);
  EXPECT_EQ(s.current_path(), 5);
  s.power_on();
  EXPECT_EQ(s.current_path(), 2);

  EXPECT_FALSE(ParamService::parse_paths("0"));
  EXPECT_FALSE(ParamService::parse_paths("1,6"));
  EXPECT_FALSE(ParamService::parse_paths(""));
  EXPECT_EQ(ParamService::parse_paths("3"), 0x04);
}

// serve returns false both for a zeroed block and for one whose flag reads working.
TEST(ParamService, AnUnpostedBlockIsLeftAlone) {
  ParamService s({}, {});
  Block b;
  EXPECT_FALSE(s.serve(b.bytes));
  b.put16(kParamFlagOffset, kParamFlagWorking);
  EXPECT_FALSE(s.serve(b.bytes));
}

// The info request with first 9900 and count 100 puts the count at data byte 0, then one 4-byte
// entry per parameter from byte 6: number, then type. Entry 40 is 9940, a word, so the kind of
// each number in this set is fixed.
TEST(ParamService, InformationReadAndWriteKeepToTheKinds) {
  TempDir dir;
  {
    ParamService s(dir.path, {});
    Block b;
    ASSERT_EQ(b.call(s, kParamInfo, {9900, 100}), kParamOk);
    EXPECT_EQ(b.data16(0), 100);
    EXPECT_EQ(b.data16(6), 9900);
    EXPECT_EQ(b.data16(8), 0);      // bit parameter
    EXPECT_EQ(b.data16(6 + 4 * 40), 9940);
    EXPECT_EQ(b.data16(8 + 4 * 40), 2);  // word parameter
    EXPECT_EQ(b.data16(6 + 4 * 91), 9991);

    // Writes here carry only number and length, so the axis word is 0. The data bytes are the
    // value little-endian, so 0xFB, 0xFF is -5 for the word 9950.
    EXPECT_EQ(b.call(s, kParamWrite, {9901, 5}, {0x12}), kParamOk);
    EXPECT_EQ(b.call(s, kParamWrite, {9950, 6}, {0xFB, 0xFF}), kParamOk);
    // 9950 is a word, so a length-5 record with one value byte is refused.
    EXPECT_EQ(b.call(s, kParamWrite, {9950, 5}, {1}), kParamBadLength);
    EXPECT_EQ(b.call(s, kParamWrite, {9899, 5}, {1}), kParamNoNumber);
    // The read reports the type in argument word 1 (2, a word) and the value in the data area.
    EXPECT_EQ(b.call(s, kParamRead, {9950}), kParamOk);
    EXPECT_EQ(b.arg(1), 2);
    EXPECT_EQ(b.data16(0), -5);
    EXPECT_EQ(s.get(9901)->value, 0x12);
    EXPECT_TRUE(s.set(9902, 0x80));
    EXPECT_FALSE(s.set(9902, 256));  // a bit parameter holds one byte
    EXPECT_FALSE(s.set(9009, 1));  // a gap in the numbering
  }
  // What was written is there for the next CNC run.
  ParamService again(dir.path, {});
  EXPECT_EQ(again.get(9901)->value, 0x12);
  EXPECT_EQ(again.get(9950)->value, -5);
  EXPECT_EQ(again.get(9902)->value, 0x80);
  EXPECT_FALSE(fs::exists(again.file().string() + ".tmp"));
}

// Each fault makes its call fail with the listed status while it is set, and the same call
// succeeds once it is cleared. list_empty instead makes the info request succeed with a count of
// 0.
TEST(ParamService, FaultsRefuseTheirCalls) {
  ParamService s({}, {});
  Block b;
  const struct {
    ParamService::Fault fault;
    uint16_t function;
    std::initializer_list<int16_t> args;
    int16_t status;
  } cases[] = {
      {ParamService::Fault::handle_refused, kParamOpen, {}, kParamRefused},
      {ParamService::Fault::read_error, kParamRead, {9900}, kParamRefused},
      {ParamService::Fault::write_refused, kParamWrite, {9900, 5}, kParamProtected},
  };
  for (const auto& c : cases) {
    s.set_fault(c.fault, true);
    // The function code is streamed so that a failure names its case.
    EXPECT_EQ(b.call(s, c.function, c.args), c.status) << c.function;
    s.set_fault(c.fault, false);
    EXPECT_EQ(b.call(s, c.function, c.args), kParamOk) << c.function;
  }
  s.set_fault(ParamService::Fault::list_empty, true);
  EXPECT_EQ(b.call(s, kParamInfo, {9900, 100}), kParamOk);
  EXPECT_EQ(b.data16(0), 0);
}

TEST(ParamService, ABrokenFileLineIsSkipped) {
  TempDir dir;
  // Each line holds number, type and value. The "nonsense" line does not parse, and 99999 does not
  // fit the word 9950.
  std::ofstream(dir.path / "param.txt") << "9900 0 3\nnonsense\n9950 2 99999\n9960 2 -4\n";
  ParamService s(dir.path, {});
  EXPECT_EQ(s.get(9900)->value, 3);
  // After its line is skipped, 9950 has no parameter at all.
  EXPECT_FALSE(s.get(9950));
  EXPECT_EQ(s.get(9960)->value, -4);
}

// Walks the whole numbering with info requests of up to 1000 entries, each starting just past the
// last number seen, until a reply holds fewer than 1000. Numbers must rise strictly across
// requests. Each of the four kinds must appear more than 20 times plain, per path, and per path
// and axis, and no other type word may appear.
TEST(ParamService, TheSpaceHoldsThousandsOfEveryKindAndFlagInOrder) {
  ParamService s({}, {.paths = *ParamService::parse_paths("1,2")});
  Block b;
  std::map<int16_t, int> types;
  int numbers = 0, last = -1;
  for (int16_t first = 0;;) {
    ASSERT_EQ(b.call(s, kParamInfo, {first, 1000}), kParamOk);
    const int count = b.data16(0);
    for (int i = 0; i < count; ++i) {
      const int16_t n = b.data16(6 + 4 * i), type = b.data16(8 + 4 * i);
      ASSERT_GT(n, last);
      last = n;
      ++numbers;
      ++types[type];
    }
    if (count < 1000) break;
    first = int16_t(last + 1);
  }
  EXPECT_GE(numbers, 5000);
  for (int16_t kind : {Kind::bit, Kind::byte, Kind::word, Kind::dword})
    for (int16_t flags : {int16_t(0), ParamService::kPathType, kAxisPath})
      EXPECT_GT(types[int16_t(kind | flags)], 20) << "kind " << kind << " flags " << flags;
  EXPECT_EQ(types.size(), 12u);  // no other type word
  int protected_count = 0;
  // Protected parameters are counted over 0 to 9899 through get: more than 10, but fewer than a
  // tenth of all numbers.
  for (int16_t n = 0; n < 9900; ++n) protected_count += s.get(n) && s.get(n)->is_protected;
  EXPECT_GT(protected_count, 10);
  EXPECT_LT(protected_count, numbers / 10);
}

// Every kind with and without axes through the block: a value at the edge of the kind's range goes
// in and comes back out whole; the wrong length, a missing or extra axis, and numbers that do not
// exist are refused before anything is written.
TEST(ParamService, WritesAndReadsKeepEachKindWhole) {
  // All five axis counts are 3 but only path 1 exists, so axis 3 is the last valid axis and axis 4
  // is out of range.
  ParamService s({}, {.paths = 0x01, .axes = {3, 3, 3, 3, 3}});
  Block b;
  const struct {
    int16_t type;
    int32_t value;
  } cases[] = {
      {Kind::bit, 0xA5},           {Kind::byte, -128},          {Kind::word, -32768},
      {Kind::dword, INT32_MIN},    {Kind::byte | kAxisPath, 127},
      {Kind::word | ParamService::kPathType, 32767},          {Kind::dword | kAxisPath, INT32_MAX},
      {Kind::bit | kAxisPath, 0x80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const int16_t n = first_param(s, c.type);
    ASSERT_GE(n, 0);
    const bool axes = c.type & ParamService::kAxisType;
    // Per-axis parameters are addressed at axis 3, the last one; all others take axis 0.
    const int16_t axis = axes ? 3 : 0;
    const int16_t length = length_of(c.type);
    EXPECT_EQ(b.write(s, n, axis, length, c.value), kParamOk);
    EXPECT_EQ(b.call(s, kParamRead, {n, axis}), kParamOk);
    EXPECT_EQ(b.arg(1), c.type);
    EXPECT_EQ(b.data32(0), c.value);
    EXPECT_EQ(s.get({n, uint8_t(axis)})->value, c.value);

    const int32_t before = c.value;
    // The other of 5 and 6 is always wrong for the type: 5 becomes 6, and 6 or 8 becomes 5.
    const int16_t wrong_length = length == 5 ? 6 : 5;
    EXPECT_EQ(b.write(s, n, axis, wrong_length, 0), kParamBadLength);
    // Axis 0 on a per-axis parameter, or axis 1 on one without axes, names no parameter.
    EXPECT_EQ(b.write(s, n, axes ? 0 : 1, length, 0), kParamNoNumber);  // axis missing or extra
    EXPECT_EQ(b.write(s, n, axes ? 4 : -1, length, 0), kParamNoNumber);  // no such axis
    EXPECT_EQ(b.call(s, kParamRead, {n, int16_t(axes ? 4 : 1)}), kParamNoNumber);
    // None of the refused writes changed the stored value.
    EXPECT_EQ(s.get({n, uint8_t(axis)})->value, before);
  }
  // None of these numbers is a parameter in the default model; each is refused for both read and
  // write.
  for (int16_t missing : {int16_t(-1), int16_t(9), int16_t(9899), int16_t(10000), int16_t(32767)}) {
    EXPECT_EQ(b.call(s, kParamRead, {missing}), kParamNoNumber) << missing;
    EXPECT_EQ(b.write(s, missing, 0, 5, 0), kParamNoNumber) << missing;
  }
}

// A protected parameter refuses a write through the block with kParamProtected and keeps its
// value. set() still changes it.
TEST(ParamService, ProtectedParametersRefuseThePcButNotTheScreen) {
  ParamService s({}, {});
  Block b;
  const int16_t n = first_param(s, Kind::word, true);
  ASSERT_GE(n, 0);
  const int32_t before = s.get(n)->value;
  EXPECT_EQ(b.write(s, n, 0, 6, before + 1), kParamProtected);
  EXPECT_EQ(s.get(n)->value, before);
  // Positive control: an unprotected word parameter takes the same write.
  const int16_t open = first_param(s, Kind::word);
  EXPECT_EQ(b.write(s, open, 0, 6, 7), kParamOk);
  EXPECT_EQ(s.get(open)->value, 7);
  EXPECT_TRUE(s.set(n, 1234));
  EXPECT_EQ(s.get(n)->value, 1234);
}

// Two paths, with 4 and 2 axes. A common parameter has one value on every path, a per-path one
// keeps a value per path, and a per-axis one keeps a value per path and axis. get with {number,
// axis} reads the current path; a third field names the path.
TEST(ParamService, PathsAndAxesKeepTheirOwnValues) {
  ParamService s({}, {.paths = *ParamService::parse_paths("1,2"), .current_path = 1,
                      .axes = *ParamService::parse_axes("4,2", 0x03)});
  Block b;
  const int16_t common = first_param(s, Kind::word), on_path = first_param(s, Kind::word | ParamService::kPathType),
                axis = first_param(s, Kind::word | kAxisPath);
  // Path 2's values are read before any write, so the checks after switching show they were left
  // alone. The asserts make sure 12 and 14 would each be a change.
  const int32_t on_path_2 = s.get({on_path, 0, 2})->value, axis_1_path_2 = s.get({axis, 1, 2})->value;
  ASSERT_NE(on_path_2, 12);
  ASSERT_NE(axis_1_path_2, 14);
  // The axes request answers the current path's axis count in argument 0: 4 on path 1, and 2 after
  // switching.
  EXPECT_EQ(b.call(s, kParamAxes, {}), kParamOk);
  EXPECT_EQ(b.arg(0), 4);
  ASSERT_EQ(b.write(s, common, 0, 6, 11), kParamOk);
  ASSERT_EQ(b.write(s, on_path, 0, 6, 12), kParamOk);
  ASSERT_EQ(b.write(s, axis, 4, 6, 13), kParamOk);
  ASSERT_EQ(b.write(s, axis, 1, 6, 14), kParamOk);

  ASSERT_EQ(b.call(s, kParamSetPath, {2}), kParamOk);
  EXPECT_EQ(b.call(s, kParamAxes, {}), kParamOk);
  EXPECT_EQ(b.arg(0), 2);
  EXPECT_EQ(s.get(common)->value, 11);  // one value for every path
  EXPECT_EQ(s.get(on_path)->value, on_path_2);
  EXPECT_EQ(s.get({axis, 1})->value, axis_1_path_2);
  EXPECT_EQ(b.write(s, axis, 4, 6, 0), kParamNoNumber);  // path 2 has two axes
  EXPECT_EQ(s.get({on_path, 0, 1})->value, 12);
  EXPECT_EQ(s.get({axis, 4, 1})->value, 13);
  EXPECT_FALSE(s.get({on_path, 0, 3}));  // no path 3
  // put reports an unconfigured path as kParamNoPath, where get just returns empty.
  EXPECT_EQ(s.put({on_path, 0, 3}, 1), kParamNoPath);
}

// parse_axes takes one count for all configured paths, or one count per configured path in path
// order, each from 1 to 8. Paths outside the mask get 0. With 0x13 (paths 1, 2 and 5), "4,2,1"
// gives {4,2,0,0,1}.
TEST(ParamService, AxesSettingParses) {
  const struct {
    const char* text;
    uint8_t paths;
    std::optional<std::array<uint8_t, 5>> axes;
  } cases[] = {
      {"3", 0x13, std::array<uint8_t, 5>{3, 3, 0, 0, 3}},
      {"4,2,1", 0x13, std::array<uint8_t, 5>{4, 2, 0, 0, 1}},
      {"8", 0x01, std::array<uint8_t, 5>{8, 0, 0, 0, 0}},
      {"4,2", 0x13, std::nullopt},  // one count per existing path, or one for all
      {"0", 0x01, std::nullopt},
      {"9", 0x01, std::nullopt},
      {"x", 0x01, std::nullopt},
      {"", 0x01, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParamService::parse_axes(c.text, c.paths), c.axes) << c.text;
}

// The values of a range read, one request after another as the library makes them.
struct RangeValue {
  int16_t number, type;
  uint8_t axis;
  int32_t value;
  bool operator==(const RangeValue&) const = default;
};

// Reads first..last as the library does. Each request names the next number to read, the last
// number and the room in records. The reply gives the count in argument 0, the next number in
// argument 1 and a done flag in argument 2. The loop stops on done, or when the next number fails
// to move forward, which would otherwise loop forever.
std::vector<RangeValue> read_range(ParamService& s, Block& b, int16_t first, int16_t last, int16_t max,
                                   int* requests) {
  std::vector<RangeValue> out;
  *requests = 0;
  for (int at = first; at <= last;) {
    ++*requests;
    EXPECT_EQ(b.call(s, kParamReadRange, {int16_t(at), last, max}), kParamOk);
    const int count = b.arg(0);
    EXPECT_LE(count, max);
    for (int i = 0; i < count; ++i) {
      const uint8_t* r = &b.bytes[kParamDataOffset + kParamRangeRecord * size_t(i)];
      // Each record is kParamRangeRecord bytes: number at byte 0, type byte at 2, axis byte at 3,
      // value at 4.
      out.push_back({b.data16(int(kParamRangeRecord) * i), int16_t(r[2]), r[3], b.data32(int(kParamRangeRecord) * i + 4)});
    }
    if (b.arg(2) == 1) break;
    EXPECT_GT(b.arg(1), at);
    if (b.arg(1) <= at) break;
    at = b.arg(1);
  }
  return out;
}

TEST(ParamService, ARangeReadEqualsTheSingleReadsAndNeverSplitsAParameter) {
  // Two paths with three and five axes, current path 2. At full room, the whole range read must
  // equal the single gets in number and axis order.
  ParamService s({}, {.paths = 0x03, .current_path = 2, .axes = {3, 5, 0, 0, 0}, .node = 4});
  Block b;
  std::vector<RangeValue> singles;
  for (int16_t n = 0; n <= 9999; ++n)
    for (uint8_t axis = 0; axis <= 5; ++axis)
      if (const auto p = s.get({n, axis})) singles.push_back({n, p->type, axis, p->value});
  int requests = 0;
  EXPECT_EQ(read_range(s, b, 0, 9999, int16_t(kParamRangeMax), &requests), singles);
  // At most two requests more than full rooms would need, so nearly every request comes back full.
  EXPECT_LE(requests, int(singles.size() / kParamRangeMax) + 2);
  // A small room: a five-axis parameter that does not fit is left to the next request whole.
  const auto small = read_range(s, b, 0, 999, 7, &requests);
  std::vector<RangeValue> expected;
  std::copy_if(singles.begin(), singles.end(), std::back_inserter(expected),
               [](const RangeValue& v) { return v.number <= 999; });
  EXPECT_EQ(small, expected);
  // More requests than full rooms of 7 would need, because some replies come back short rather
  // than split a parameter.
  EXPECT_GT(requests, int(expected.size() / 7));

  // A range inside a gap is done at once with nothing in it; a room smaller than an axis
  // parameter gives nothing and names that parameter next.
  ASSERT_EQ(b.call(s, kParamReadRange, {5, 9, 100}), kParamOk);
  EXPECT_EQ(b.arg(0), 0);
  EXPECT_EQ(b.arg(2), 1);
  const int16_t axis = first_param(s, Kind::word | kAxisPath);
  // A room of 4 is smaller than this axis parameter's records on the five-axis current path.
  // Nothing is returned, the next number stays at this parameter, and done is 0.
  ASSERT_EQ(b.call(s, kParamReadRange, {axis, axis, 4}), kParamOk);
  EXPECT_EQ(b.arg(0), 0);
  EXPECT_EQ(b.arg(1), axis);
  EXPECT_EQ(b.arg(2), 0);

  // A last number below the first, a negative first and a room of 0 are each refused with
  // kParamBadLength.
  EXPECT_EQ(b.call(s, kParamReadRange, {10, 9, 100}), kParamBadLength);
  EXPECT_EQ(b.call(s, kParamReadRange, {-1, 9, 100}), kParamBadLength);
  EXPECT_EQ(b.call(s, kParamReadRange, {0, 9, 0}), kParamBadLength);
  s.set_fault(ParamService::Fault::read_error, true);
  EXPECT_EQ(b.call(s, kParamReadRange, {0, 9, 100}), kParamRefused);
}

// Without a folder, services with equal settings start from equal values, and a different node
// starts from different ones. With a folder, nothing is written until the first change creates the
// system file. Values saved per number, path and axis load again, and untouched paths and axes
// keep the node's starting values.
TEST(ParamService, EachNodeStartsFromItsOwnSetAndKeepsWhatIsWritten) {
  TempDir dir;
  const ParamSettings node2{.paths = 0x03, .node = 2};
  const auto values = [](ParamService& s) {
    std::vector<int32_t> v;
    for (int16_t n = 0; n < 2000; ++n)
      for (uint8_t axis = 0; axis <= 3; ++axis)
        for (uint8_t path = 1; path <= 2; ++path)
          if (const auto p = s.get({n, axis, path})) v.push_back(p->value);
    return v;
  };
  ParamService a({}, node2), same({}, node2), other({}, {.paths = 0x03, .node = 3});
  EXPECT_EQ(values(a), values(same));
  EXPECT_NE(values(a), values(other));
  const int16_t dword = first_param(a, Kind::dword | kAxisPath);
  const int16_t bit = first_param(a, Kind::bit | ParamService::kPathType);
  {
    ParamService s(dir.path, node2);
    EXPECT_EQ(values(s), values(a));  // a new CNC's set, written at its first change
    EXPECT_FALSE(fs::exists(s.system_file()));
    EXPECT_TRUE(s.set({dword, 2, 2}, -7654321));
    EXPECT_TRUE(fs::exists(s.system_file()));
    EXPECT_TRUE(s.set({bit, 0, 1}, 0x3C));
    EXPECT_TRUE(s.set(9950, -5));
    EXPECT_FALSE(s.set({bit, 0, 1}, 256));  // a bit parameter holds one byte
    // A put that changes the value and one that restores it both succeed; the saved value is the
    // last one.
    EXPECT_EQ(s.put({dword, 2, 2}, 0), kParamOk);
    EXPECT_EQ(s.put({dword, 2, 2}, -7654321), kParamOk);
  }
  ParamService again(dir.path, node2);
  EXPECT_EQ(again.get({dword, 2, 2})->value, -7654321);
  EXPECT_EQ(again.get({bit, 0, 1})->value, 0x3C);
  EXPECT_EQ(again.get(9950)->value, -5);
  EXPECT_EQ(again.get({bit, 0, 2})->value, a.get({bit, 0, 2})->value);  // path 2 kept its own
  EXPECT_EQ(again.get({dword, 1, 2})->value, a.get({dword, 1, 2})->value);  // and so did axis 1
  EXPECT_FALSE(fs::exists(again.system_file().string() + ".tmp"));
}

TEST(ParamService, BrokenSystemFileLinesAreSkipped) {
  TempDir dir;
  const ParamSettings settings{.paths = 0x01};
  ParamService fresh({}, settings);
  const int16_t byte = first_param(fresh, Kind::byte), word = first_param(fresh, Kind::word);
  const int16_t axis = first_param(fresh, Kind::word | kAxisPath);
  // Each line holds number, path, axis and value, with path and axis 0 for a common parameter. Bad
  // lines are skipped and the valid ones load.
  std::ofstream(dir.path / "system-params.txt")
      << byte << " 0 0 -100\n"
      << word << " 0 0 99999\n"  // too big for a word
      << "nonsense\n"
      << axis << " 1 9 5\n"  // no axis 9
      << axis << " 1 2 -6\n"
      << "9 0 0 1\n";  // no such number
  ParamService s(dir.path, settings);
  EXPECT_EQ(s.get(byte)->value, -100);
  // The word keeps the value a fresh service has.
  EXPECT_EQ(s.get(word)->value, fresh.get(word)->value);
  EXPECT_EQ(s.get({axis, 2})->value, -6);
  EXPECT_FALSE(s.get(9));
}

}  // namespace
}  // namespace cncsim
