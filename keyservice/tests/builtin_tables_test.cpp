// Every cell of every built-in key table, against the tables written out here a second time in the
// form of the keyboards' key charts: a row per byte of the key bitmap, bit 0 first; a cell is the
// unshifted and shifted code word in hex, or the kind of a modifier key, or "vacant".
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "keyservice/key_table.h"

namespace vorkey {
namespace {

// Row r holds keys 8r to 8r+7, so nine rows make the 72 keys of table 0.
const char* const kChart0[] = {
    "0030 007B | 0031 0021 | 0032 0022 | 0033 005E | 0034 0024 | 0035 0025 | 0036 007E | 0037 0027",
    "0038 003C | 0039 003E | 002D 005F | 002E 007D | vacant    | 002F 005C | 003B 003A | 0EFE 0EFF",
    "0FFE 0FFF | 52E0 007C | 53E0 3E00 | 1CFE 1CFF | 01FE 01FF | Shift     | 4DE0 4DE0 | 4BE0 4BE0",
    "4F00 4700 | 5000 4800 | 5100 4900 | 4B00 5200 | 4C00 5300 | 4D00 5D00 | Ctrl      | Alt",
    "50E0 50E0 | 48E0 48E0 | 51E0 4FE0 | 49E0 47E0 | 0046 005B | 0044 005D | 0048 0026 | 0042 0020",
    "8500 8700 | 3B00 5400 | 3C00 5500 | 3D00 5600 | vacant    | vacant    | vacant    | vacant",
    "3E00 5700 | 3F00 5800 | 4000 5900 | 4100 5A00 | 4200 5B00 | 4300 5C00 | 4400 5D00 | 8600 8800",
    "004F 0028 | 004E 0029 | 0047 0045 | 0050 0043 | 0058 0055 | 0059 0056 | 005A 0057 | 0051 003F",
    "0049 002C | 004A 0041 | 004B 0040 | 0052 0060 | 004D 0023 | 0053 003D | 0054 002A | 004C 002B",
};

// Keyboard type 1 differs from type 0 in these keys only.
const struct {
  // Written as key_name writes it: one hex byte digit, then the bit digit.
  const char* name;
  const char* cell;
} kChart1Differences[] = {
    {"KEY_44", "0049 005B"}, {"KEY_45", "004B 005D"}, {"KEY_46", "0052 0026"},
    {"KEY_47", "0046 0020"}, {"KEY_73", "0050 0051"}, {"KEY_74", "0058 0041"},
    {"KEY_75", "005A 0042"}, {"KEY_76", "0043 0044"}, {"KEY_77", "0059 003F"},
    {"KEY_80", "0055 002C"}, {"KEY_81", "0057 004A"}, {"KEY_82", "0048 0040"},
    {"KEY_83", "0056 0060"},
};

// Ten rows make the 80 keys of table 2.
const char* const kChart2[] = {
    "0030 003D | 0031 007B | 0032 007D | 0033 0033 | 0034 0034 | 0035 0035 | 0036 0036 | 0037 0037",
    "0038 0038 | 0039 0039 | 002D 002B | 002E 002C | vacant    | vacant    | 01FE 01FF | 0EFE 0EFF",
    "0FFE 0FFF | 1CFE 1CFF | 53E0 53E0 | vacant    | Alt       | Shift     | 4DE0 4DE0 | 4BE0 4BE0",
    "4F00 4900 | 5000 5200 | 5100 5300 | 4B00 5D00 | 4C00 4C00 | 4D00 4D00 | 4700 4700 | 4800 4800",
    "50E0 50E0 | 48E0 48E0 | 51E0 51E0 | 49E0 49E0 | Ctrl      | vacant    | 0041 0021 | 0042 0022",
    "8500 8700 | 3B00 5400 | 3C00 5500 | 3D00 5600 | vacant    | vacant    | vacant    | vacant",
    "3E00 5700 | 3F00 5800 | 4000 5900 | 4100 5A00 | 4200 5B00 | 4300 5C00 | 4400 5D00 | 8600 8800",
    "0043 002F | 0044 0023 | 0045 0024 | 0046 0025 | 0047 002A | 0048 0026 | 0049 007C | 004A 0027",
    "004B 003A | 004C 003B | 004D 0020 | 004E 0060 | 004F 003F | 0050 003C | 0051 003E | 0052 005E",
    "0053 005C | 0054 007E | 0055 005F | 0056 005B | 0057 005D | 0058 0028 | 0059 0029 | 005A 0040",
};

// Blanks are trimmed from both ends. Modifier and vacant cells carry their KeyType value with code
// words 0. A code cell must be exactly two four-digit hex words ("0030 007B", 9 characters);
// otherwise the test fails, but the cell is still returned.
KeyEntry cell(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  while (!text.empty() && text.front() == ' ') text.erase(0, 1);
  if (text == "vacant") return {15, 0, 0};
  if (text == "Shift") return {11, 0, 0};
  if (text == "Ctrl") return {2, 0, 0};
  if (text == "Alt") return {4, 0, 0};
  unsigned unshifted = 0, shifted = 0;
  std::istringstream in(text);
  in >> std::hex >> unshifted >> shifted;
  EXPECT_TRUE(in && text.size() == 9) << "bad cell \"" << text << "\"";
  return {0, uint16_t(unshifted), uint16_t(shifted)};
}

// The chart as a full table of 256 keys, the keys after it unset.
KeyTable chart(const std::vector<const char*>& rows) {
  KeyTable table;
  // Keys past the chart hold 0xFFFF in all three words, as builtin_table leaves them.
  table.fill({0xFFFF, 0xFFFF, 0xFFFF});
  for (size_t row = 0; row < rows.size(); ++row) {
    std::istringstream in(rows[row]);
    std::string text;
    int bit = 0;
    while (std::getline(in, text, '|')) table[8 * row + bit++] = cell(text);
    EXPECT_EQ(bit, 8) << "row " << row;
  }
  return table;
}

TEST(BuiltinTables, EveryCellMatchesTheKeyCharts) {
  const KeyTable chart0 = chart({std::begin(kChart0), std::end(kChart0)});
  KeyTable chart1 = chart0;
  for (const auto& d : kChart1Differences) {
    const std::string name = d.name;  // KEY_ + byte + bit
    // "KEY_73" gives 8 * 7 + 3 = 59. The key_name check confirms that the parsed key gives the
    // same name back.
    const int key = 8 * std::stoi(name.substr(4, 1), nullptr, 16) + (name[5] - '0');
    EXPECT_EQ(key_name(key), name);
    chart1[key] = cell(d.cell);
  }
  const KeyTable chart2 = chart({std::begin(kChart2), std::end(kChart2)});
  const KeyTable* charts[] = {&chart0, &chart1, &chart2};
  for (int t = 0; t < 3; ++t) {
    const KeyTable table = builtin_table(t);
    for (int k = 0; k < kKeyCount; ++k) {
      // Each word is compared on its own, so a failure names the table, the key and the word that
      // differ.
      const KeyEntry want = (*charts[t])[k], got = table[k];
      EXPECT_EQ(got.type, want.type) << "table " << t << " " << key_name(k) << " type";
      EXPECT_EQ(got.unshifted, want.unshifted) << "table " << t << " " << key_name(k);
      EXPECT_EQ(got.shifted, want.shifted) << "table " << t << " " << key_name(k);
    }
  }
}

}  // namespace
}  // namespace vorkey
