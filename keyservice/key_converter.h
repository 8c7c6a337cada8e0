#pragma once
// The conversion core of the keyboard service: MDI key changes in, injection words out. It knows
// no device, file or clock: key downs and ups, a repeat step per timer tick and the settings go in;
// every word leaves through a WordSink. Tests feed events and read the words.
//
// Injection word: bits 0-7 set-1 scan code; bit 16 break (release), bit 17 E0 prefix, bit 18 E1.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "keyservice/key_table.h"
#include "keyservice/keyboard_layout.h"

namespace vorkey {

inline constexpr uint32_t kBreak = 0x10000, kPrefixE0 = 0x20000, kPrefixE1 = 0x40000;
inline constexpr uint32_t kShiftMake = 0x2A, kShiftBreak = 0x1002A;
inline constexpr uint32_t kCtrlMake = 0x1D, kCtrlBreak = 0x1001D;
inline constexpr uint32_t kAltMake = 0x38, kAltBreak = 0x10038;
inline constexpr uint32_t kAltGrMake = 0x20038, kAltGrBreak = 0x30038;  // right Alt

// Where injection words go (the injection driver, or a recorder in tests).
class WordSink {
 public:
  virtual ~WordSink() = default;
  virtual void Send(uint32_t word) = 0;
};

// Conversion flags of one key variant.
enum ConvFlag : uint8_t {
  kFlagE0 = 0x02,
  kFlagE1 = 0x04,
  kFlagAltGr = 0x08,  // the character is on the layout's third level: wrapped in right Alt
  kFlagShift = 0x10,
  kFlagCtrl = 0x20,
  kFlagAlt = 0x40,
  kFlagNone = 0x80,  // not convertible: the variant sends nothing
};

// Auto-repeat of the stroke of the last ordinary key pressed, stepped once per tick. A repeat sends
// the whole stroke again (the key's own modifiers, its make and its break), so every client sees a
// new key press at the configured pace whatever its own repeat handling.
class CKeyRepeater {
 public:
  explicit CKeyRepeater(WordSink& sink) : sink_(sink) {}
  // Disarms; delay = clamped DelayTime (ms), interval = 1,000,000 / clamped RepeatRate (us).
  void Configure(int32_t delay_time, int32_t repeat_rate, int period_ms);
  // Arms the repeat of `stroke` for MDI key `key` (the stroke itself has been sent already).
  void Arm(int key, std::vector<uint32_t> stroke);
  void Disarm() { active_ = false; }
  // Disarms when `key` is the key being repeated.
  void StopFor(int key) {
    if (key == key_) active_ = false;
  }
  // One tick, `elapsed_us` after the one before (the period when not given).
  void Step(int64_t elapsed_us = -1);
  int32_t delay_ms() const { return delay_; }
  int32_t interval_us() const { return interval_; }

 private:
  WordSink& sink_;
  std::vector<uint32_t> stroke_;
  int key_ = -1;
  bool active_ = false;
  bool armed_this_tick_ = false;  // the next Step is the one of the tick that armed
  static constexpr int kMostRepeatsPerTick = 3;
  int32_t delay_ = 0, interval_ = 0, period_ = 16;
  int64_t left_ = 0;  // us until the next repeat
};

// One-touch modifier state and the class of every key.
struct CKeyModifiers {
  enum Class : uint8_t { kOrdinaryKey = 0, kShiftKey = 1, kAltKey = 2, kCtrlKey = 3, kIgnored = 4 };
  std::array<uint8_t, kKeyCount> key_class{};
  uint32_t one_touch = 1;
  int16_t pending_shift = -1, pending_alt = -1, pending_ctrl = -1;
};

// An ordinary MDI key types one stroke when it goes down: the modifiers its character needs, its
// make, its break, then those modifiers undone, so that a key's own Shift (an upper-case letter)
// never reaches the next key of a rolled pair, and no key is left down in the PC while the MDI key
// is held: a held key types again by the repeater's strokes only. The MDI Shift, Ctrl and Alt keys
// are held in the PC while they are down (or latched, one-touch).
class CKeyConverter {
 public:
  explicit CKeyConverter(WordSink& sink);

  // Releases every key the PC holds from us (as ReleaseAll), then rebuilds classes, conversion
  // entries and repeat settings; MDI keys down at the rebuild are ignored until they come up.
  // Returns the conversion messages ("Couldn't convert: KEY_%x%x, Data = 0x%04x\n" per letter or
  // digit the layout cannot type), empty when there are none; *skipped, when given, gets the same
  // line for the other characters the layout cannot type, which the message leaves out.
  std::string Rebuild(const KeyTable& table, uint32_t one_touch_shift, int32_t delay_time,
                      int32_t repeat_rate, const KeyboardLayout& layout, int period_ms,
                      std::string* skipped = nullptr);

  void KeyDown(int key);
  void KeyUp(int key);
  // The repeat's step of a tick, `elapsed_us` after the tick before (the period when not given).
  void RepeatStep(int64_t elapsed_us = -1) { repeater_.Step(elapsed_us); }
  // Ends the repeat of the key being repeated (a rebuild ends it too).
  void StopRepeat() { repeater_.Disarm(); }
  // Releases every key the PC holds from us (latched modifiers included), in the reverse order of
  // their presses, and forgets latches, the MDI Shift and the repeat.
  void ReleaseAll();

  // A Shift, Ctrl or Alt key of the MDI keyboard (by the tables in force).
  bool IsModifier(int key) const {
    const uint8_t c = mods_.key_class[key];
    return c == CKeyModifiers::kShiftKey || c == CKeyModifiers::kAltKey || c == CKeyModifiers::kCtrlKey;
  }
  uint8_t flags(int key, int variant) const { return flags_[key][variant]; }
  uint8_t scan(int key, int variant) const { return scan_[key][variant]; }
  const CKeyRepeater& repeater() const { return repeater_; }

 private:
  // Passes words on and keeps the keys pressed and not yet released, for ReleaseAll.
  class Tracker : public WordSink {
   public:
    explicit Tracker(WordSink& out) : out_(out) {}
    void Send(uint32_t word) override;
    std::vector<uint32_t> held;  // make words, oldest first
   private:
    WordSink& out_;
  };

  void Convert(int key, int variant, uint16_t code, const KeyboardLayout& layout,
               std::string& messages, std::string* skipped);
  void ShiftPress();
  void ShiftRelease();
  // An MDI Ctrl or Alt key: held down in the PC until HoldRelease.
  void HoldPress(int key);
  void HoldRelease(int key);
  // The stroke of ordinary key `key` with the variant in force; empty when it sends nothing.
  std::vector<uint32_t> Stroke(int key);

  Tracker tracker_;
  CKeyRepeater repeater_;
  CKeyModifiers mods_;
  std::array<std::array<uint8_t, 2>, kKeyCount> flags_{}, scan_{};
  std::array<std::array<bool, 2>, kKeyCount> letter_{};  // the code is an upper-case letter
  std::array<bool, kKeyCount> mdi_down_{}, ignore_up_{};
  bool shift_held_ = false;
  uint8_t variant_ = 0;
  int ctrl_held_ = 0, alt_held_ = 0;  // MDI Ctrl and Alt keys down in the PC
};

}  // namespace vorkey
