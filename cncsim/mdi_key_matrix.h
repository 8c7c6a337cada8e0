#pragma once
// The key matrices of the MDI keyboards a simulated CNC can have, as their key caps show them: per
// key number (8 x byte + bit of the key bitmap) what the key is (a character key, Shift, Ctrl, Alt,
// or no key) and, for a character key, the character it types unshifted and with the MDI Shift.
// This is the simulator's own description of the hardware, kept apart from the keyboard service's
// key tables, so that typing on the simulated keyboard checks those tables instead of echoing
// them.
#include <cstdint>
#include <optional>

namespace cncsim {

struct MdiKeyCap {
  enum Kind : uint8_t { kNone, kCharacter, kShift, kCtrl, kAlt };
  Kind kind = kNone;
  // The characters of a character key; 0 for a key that types none (cursor, function keys), and
  // '\n', '\t', '\b' for Enter, Tab and Backspace.
  char plain = 0, shifted = 0;
};

inline constexpr unsigned kMdiMatrixKeys = 256;

// Keyboard type 0 "Corvane A M", 1 "Corvane A T", 2 "Corvane B M/T"; other values give type 0.
// Keys beyond the keyboard's are kNone.
const MdiKeyCap& mdi_key_cap(uint32_t keyboard_type, unsigned key);

}  // namespace cncsim
