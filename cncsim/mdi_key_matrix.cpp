/*
 * Builds, at compile time, one table of 256 key caps per keyboard type and looks up entries by key
 * number. Each table is written as rows of eight caps, and row r, bit b lands at index 8 * r + b,
 * the same key number the bitmap uses. Entries past the last written row stay kNone. Type 1 starts
 * as a copy of type 0 and overwrites single entries, so a change to type 0 carries into type 1
 * everywhere except on those keys.
 */
#include "cncsim/mdi_key_matrix.h"

#include <array>

namespace cncsim {
namespace {

// A character key. A 0 on either side means that shift state types nothing: type 0's C(0, '|')
// types '|' only with Shift held.
constexpr MdiKeyCap C(char plain, char shifted) { return {MdiKeyCap::kCharacter, plain, shifted}; }
// A key that types no character: cursor, page, function, Insert and Delete keys.
constexpr MdiKeyCap kKey{MdiKeyCap::kCharacter, 0, 0};
// An empty place in a row: no key stands behind that bit.
constexpr MdiKeyCap kNo{};
constexpr MdiKeyCap kShiftCap{MdiKeyCap::kShift};
constexpr MdiKeyCap kCtrlCap{MdiKeyCap::kCtrl};
constexpr MdiKeyCap kAltCap{MdiKeyCap::kAlt};
// Enter, Tab and Backspace have the control code as their plain character, so a text's '\n', '\t'
// and '\b' find them by the same lookup as letters. Their shifted side types nothing.
constexpr MdiKeyCap kBackspace = C('\b', 0), kTab = C('\t', 0), kEnter = C('\n', 0);
// Escape types a control character no text holds.
constexpr MdiKeyCap kEscape = kKey;

using Matrix = std::array<MdiKeyCap, kMdiMatrixKeys>;

// Type 0: the program keys in rows 7 and 8, the numbers and signs in rows 0 and 1.
constexpr Matrix type0() {
  // Value-initialised, so every index past the 72 that nine rows of eight fill is kNone.
  Matrix m{};
  const MdiKeyCap rows[9][8] = {
      {C('0', '{'), C('1', '!'), C('2', '"'), C('3', '^'), C('4', '$'), C('5', '%'), C('6', '~'),
       C('7', '\'')},
      {C('8', '<'), C('9', '>'), C('-', '_'), C('.', '}'), kNo, C('/', '\\'), C(';', ':'),
       kBackspace},
      {kTab, C(0, '|'), kKey, kEnter, kEscape, kShiftCap, kKey, kKey},
      {kKey, kKey, kKey, kKey, kKey, kKey, kCtrlCap, kAltCap},
      {kKey, kKey, kKey, kKey, C('F', '['), C('D', ']'), C('H', '&'), C('B', ' ')},
      {kKey, kKey, kKey, kKey, kNo, kNo, kNo, kNo},
      {kKey, kKey, kKey, kKey, kKey, kKey, kKey, kKey},
      {C('O', '('), C('N', ')'), C('G', 'E'), C('P', 'C'), C('X', 'U'), C('Y', 'V'), C('Z', 'W'),
       C('Q', '?')},
      {C('I', ','), C('J', 'A'), C('K', '@'), C('R', '`'), C('M', '#'), C('S', '='), C('T', '*'),
       C('L', '+')},
  };
  // Row r, bit b becomes key 8 * r + b: the cap for 'G' (row 7, bit 2) is key 58.
  for (unsigned r = 0; r < 9; ++r)
    for (unsigned b = 0; b < 8; ++b) m[8 * r + b] = rows[r][b];
  return m;
}

// Type 1: type 0 with other letters and signs on eleven keys of rows 4, 7 and 8.
constexpr Matrix type1() {
  // Each assignment below replaces one key of the copy. For example, key 36 (row 4, bit 4) typed
  // 'F' in type 0 and types 'I' here.
  Matrix m = type0();
  m[8 * 4 + 4] = C('I', '[');
  m[8 * 4 + 5] = C('K', ']');
  m[8 * 4 + 6] = C('R', '&');
  m[8 * 4 + 7] = C('F', ' ');
  m[8 * 7 + 3] = C('P', 'Q');
  m[8 * 7 + 4] = C('X', 'A');
  m[8 * 7 + 5] = C('Z', 'B');
  m[8 * 7 + 6] = C('C', 'D');
  m[8 * 7 + 7] = C('Y', '?');
  m[8 * 8 + 0] = C('U', ',');
  m[8 * 8 + 1] = C('W', 'J');
  m[8 * 8 + 2] = C('H', '@');
  m[8 * 8 + 3] = C('V', '`');
  return m;
}

// Type 2: the letters in alphabetical order from row 4, a row more.
constexpr Matrix type2() {
  // Ten rows fill keys 0 to 79; the rest stay kNone.
  Matrix m{};
  const MdiKeyCap rows[10][8] = {
      {C('0', '='), C('1', '{'), C('2', '}'), C('3', '3'), C('4', '4'), C('5', '5'), C('6', '6'),
       C('7', '7')},
      {C('8', '8'), C('9', '9'), C('-', '+'), C('.', ','), kNo, kNo, kEscape, kBackspace},
      {kTab, kEnter, kKey, kNo, kAltCap, kShiftCap, kKey, kKey},
      {kKey, kKey, kKey, kKey, kKey, kKey, kKey, kKey},
      {kKey, kKey, kKey, kKey, kCtrlCap, kNo, C('A', '!'), C('B', '"')},
      {kKey, kKey, kKey, kKey, kNo, kNo, kNo, kNo},
      {kKey, kKey, kKey, kKey, kKey, kKey, kKey, kKey},
      {C('C', '/'), C('D', '#'), C('E', '$'), C('F', '%'), C('G', '*'), C('H', '&'), C('I', '|'),
       C('J', '\'')},
      {C('K', ':'), C('L', ';'), C('M', ' '), C('N', '`'), C('O', '?'), C('P', '<'), C('Q', '>'),
       C('R', '^')},
      {C('S', '\\'), C('T', '~'), C('U', '_'), C('V', '['), C('W', ']'), C('X', '('), C('Y', ')'),
       C('Z', '@')},
  };
  for (unsigned r = 0; r < 10; ++r)
    for (unsigned b = 0; b < 8; ++b) m[8 * r + b] = rows[r][b];
  return m;
}

// Built once as constants; mdi_key_cap hands out references into them, so those references stay
// valid for the whole run.
constexpr Matrix kType0 = type0(), kType1 = type1(), kType2 = type2();

}  // namespace

// A key number of 256 or more comes back as a kNone cap, and so does any key past a table's
// written rows. Any type other than 1 or 2 reads kType0: type 7 gives kType0[key].
const MdiKeyCap& mdi_key_cap(uint32_t keyboard_type, unsigned key) {
  // A static, so the returned reference outlives the call.
  static const MdiKeyCap none{};
  if (key >= kMdiMatrixKeys) return none;
  const Matrix& m = keyboard_type == 1 ? kType1 : keyboard_type == 2 ? kType2 : kType0;
  return m[key];
}

}  // namespace cncsim
