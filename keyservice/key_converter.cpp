#include "keyservice/key_converter.h"

#include <algorithm>
#include <cstdio>

#include "keyservice/vorkey_settings.h"

namespace vorkey {

void CKeyRepeater::Configure(int32_t delay_time, int32_t repeat_rate, int period_ms) {
  active_ = false;
  period_ = period_ms;
  delay_ = clamped_delay_ms(delay_time);
  interval_ = 1000000 / clamped_repeat_rate(repeat_rate);
}

void CKeyRepeater::Arm(int key, std::vector<uint32_t> stroke) {
  key_ = key;
  stroke_ = std::move(stroke);
  left_ = int64_t(delay_) * 1000;
  active_ = true;
  armed_this_tick_ = true;
}

// One countdown in microseconds, down by the time since the tick before on every tick (by one
// period on the tick that saw the press, whose step comes after the key was seen: however late
// that tick woke, the key was pressed at some moment of it): a repeat is due on the first tick
// that finds it spent, and the next one an interval later, counted from when this one was due,
// not from the tick that sent it. The ticks' own granularity thus never adds up: the first repeat
// comes within a tick of the delay, and the repeats, some ticks apart and some a tick more, keep
// the rate. Counting the time that passed rather than ticks keeps it too when a busy machine
// wakes the ticks late, and the ticks after a late one then come a period after it.
void CKeyRepeater::Step(int64_t elapsed_us) {
  if (!active_) return;
  left_ -= elapsed_us < 0 || armed_this_tick_ ? int64_t(period_) * 1000 : elapsed_us;
  armed_this_tick_ = false;
  // A tick woken so late that more than one repeat fell due sends them together (as a PC's
  // keyboard queue delivers the repeats of a stalled machine), a few at most: after a longer
  // stall (a tick held up by a message box) the rest are dropped rather than typed in a burst.
  for (int sent = 0; left_ <= 0; ++sent) {
    if (sent == kMostRepeatsPerTick) {
      left_ = interval_;
      break;
    }
    for (uint32_t word : stroke_) sink_.Send(word);
    left_ += interval_;
  }
}

void CKeyConverter::Tracker::Send(uint32_t word) {
  const uint32_t key = word & ~kBreak;
  auto at = std::find(held.begin(), held.end(), key);
  if (word & kBreak) {
    if (at != held.end()) held.erase(at);
  } else if (at == held.end()) {
    held.push_back(key);
  }
  out_.Send(word);
}

CKeyConverter::CKeyConverter(WordSink& sink) : tracker_(sink), repeater_(tracker_) {}

std::string CKeyConverter::Rebuild(const KeyTable& table, uint32_t one_touch_shift,
                                   int32_t delay_time, int32_t repeat_rate,
                                   const KeyboardLayout& layout, int period_ms,
                                   std::string* skipped) {
  // Nothing the PC holds from the old tables outlives them: a held key or a latched modifier
  // would otherwise stay down, since its release would be looked up in the new ones.
  ReleaseAll();
  mods_ = CKeyModifiers{};
  mods_.one_touch = one_touch_shift;
  for (int k = 0; k < kKeyCount; ++k) {
    switch (table[k].type & 0xF) {
      case kCtrl: mods_.key_class[k] = CKeyModifiers::kCtrlKey; break;
      case kAlt: mods_.key_class[k] = CKeyModifiers::kAltKey; break;
      case kShift: mods_.key_class[k] = CKeyModifiers::kShiftKey; break;
      case kVacant: mods_.key_class[k] = CKeyModifiers::kIgnored; break;
      default: break;
    }
  }

  flags_ = {};
  scan_ = {};
  letter_ = {};
  std::string messages;
  for (int k = 0; k < kKeyCount; ++k) {
    switch (table[k].type & 0xF) {
      case kCtrl: scan_[k] = {0x1D, 0x1D}; break;
      case kAlt: scan_[k] = {0x38, 0x38}; break;
      case kShift: scan_[k] = {0x2A, 0x2A}; break;
      case kOrdinary:
        Convert(k, 0, table[k].unshifted, layout, messages, skipped);
        Convert(k, 1, table[k].shifted, layout, messages, skipped);
        break;
      default: break;
    }
  }
  repeater_.Configure(delay_time, repeat_rate, period_ms);
  return messages;
}

void CKeyConverter::Convert(int key, int variant, uint16_t code, const KeyboardLayout& layout,
                            std::string& messages, std::string* skipped) {
  const uint8_t low = code & 0xFF, high = code >> 8;
  uint8_t scan = high, flags = 0;
  switch (low) {
    case 0x00:
      if (high >= 0x54 && high <= 0x5D) {  // BIOS Shift+F1 to F10
        scan = high - 0x19;
        flags = kFlagShift;
      } else if (high == 0x85 || high == 0x86) {  // F11, F12
        scan = high - 0x2E;
      } else if (high == 0x87 || high == 0x88) {  // Shift+F11, F12
        scan = high - 0x30;
        flags = kFlagShift;
      } else if (high == 0x0F) {  // Shift+Tab
        flags = kFlagShift;
      }
      break;
    case 0xE0: flags = kFlagE0; break;
    case 0xE1: flags = kFlagE1; break;
    case 0xFE: break;
    case 0xFF: flags = kFlagShift; break;
    default: {
      std::optional<CharKey> k = layout.key_for_char(low);
      const ScanCode sc = k ? layout.scan_code(k->key) : ScanCode{};
      if (!k || sc.code == 0) {
        scan = 0;
        flags = kFlagNone;
        const bool alnum = (low >= '0' && low <= '9') || (low >= 'A' && low <= 'Z') ||
                           (low >= 'a' && low <= 'z');
        char line[64];
        std::snprintf(line, sizeof line, "Couldn't convert: KEY_%x%x, Data = 0x%04x\n", key / 8,
                      key % 8, code);
        if (alnum)
          messages += line;
        else if (skipped)
          *skipped += line;
        break;
      }
      scan = sc.code;
      flags = (sc.prefix == 0xE0 ? kFlagE0 : sc.prefix == 0xE1 ? kFlagE1 : 0) |
              (k->shift ? kFlagShift : 0) | (k->ctrl ? kFlagCtrl : 0) | (k->alt ? kFlagAlt : 0) |
              (k->altgr ? kFlagAltGr : 0);
    }
  }
  scan_[key][variant] = scan;
  flags_[key][variant] = flags;
  letter_[key][variant] = low >= 'A' && low <= 'Z' && !(flags & kFlagNone);
}

void CKeyConverter::ShiftPress() {
  tracker_.Send(kShiftMake);
  shift_held_ = true;
  variant_ = 1;
}

void CKeyConverter::ShiftRelease() {
  tracker_.Send(kShiftBreak);
  shift_held_ = false;
  variant_ = 0;
}

void CKeyConverter::HoldPress(int key) {
  tracker_.Send(scan_[key][0]);
  (mods_.key_class[key] == CKeyModifiers::kCtrlKey ? ctrl_held_ : alt_held_)++;
}

void CKeyConverter::HoldRelease(int key) {
  tracker_.Send(scan_[key][0] | kBreak);
  int& held = mods_.key_class[key] == CKeyModifiers::kCtrlKey ? ctrl_held_ : alt_held_;
  if (held > 0) --held;
}

std::vector<uint32_t> CKeyConverter::Stroke(int key) {
  const uint8_t v = variant_;
  const uint8_t f = flags_[key][v];
  if (f & kFlagNone) return {};
  std::vector<uint32_t> pre, post;
  // Ctrl or Alt from the MDI keyboard makes a letter a command, as a PC keyboard's Ctrl+Z is:
  // the letter's own Shift (it is written upper case in the tables) is left out.
  const bool shift = (f & kFlagShift) && !(letter_[key][v] && (ctrl_held_ || alt_held_));
  if ((f & kFlagCtrl) && !ctrl_held_) {
    pre.push_back(kCtrlMake);
    post.push_back(kCtrlBreak);
  }
  if ((f & kFlagAlt) && !alt_held_) {
    pre.push_back(kAltMake);
    post.push_back(kAltBreak);
  }
  if (f & kFlagAltGr) {
    pre.push_back(kAltGrMake);
    post.push_back(kAltGrBreak);
  }
  if (shift && !shift_held_) {
    pre.push_back(kShiftMake);
    post.push_back(kShiftBreak);
  } else if (!shift && shift_held_ && !(f & (kFlagE0 | kFlagE1))) {
    // The character needs no Shift although the MDI Shift holds it: let go for this stroke.
    // Keys with E0 or E1 codes arrive with the PC Shift still down.
    pre.push_back(kShiftBreak);
    post.push_back(kShiftMake);
  }
  std::vector<uint32_t> stroke = pre;
  const uint32_t code = scan_[key][v] + (static_cast<uint32_t>(f & 0x06) << 16);
  stroke.push_back(code);
  stroke.push_back(code | kBreak);
  stroke.insert(stroke.end(), post.rbegin(), post.rend());
  return stroke;
}

void CKeyConverter::KeyDown(int key) {
  const uint8_t cls = mods_.key_class[key];
  if (cls == CKeyModifiers::kIgnored) return;
  mdi_down_[key] = true;
  ignore_up_[key] = false;
  // A new key down ends the repeat of the key before it, as on a PC keyboard.
  repeater_.Disarm();
  if (cls == CKeyModifiers::kOrdinaryKey) {
    std::vector<uint32_t> stroke = Stroke(key);
    for (uint32_t word : stroke) tracker_.Send(word);
    if (!stroke.empty()) repeater_.Arm(key, std::move(stroke));
    return;
  }
  if (!mods_.one_touch) {
    if (cls == CKeyModifiers::kShiftKey)
      ShiftPress();
    else
      HoldPress(key);
    return;
  }
  if (cls == CKeyModifiers::kShiftKey) {
    if (mods_.pending_shift < 0) {
      ShiftPress();
      mods_.pending_shift = static_cast<int16_t>(key);
    } else {
      ShiftRelease();
      mods_.pending_shift = -1;
    }
    return;
  }
  int16_t& pending = cls == CKeyModifiers::kAltKey ? mods_.pending_alt : mods_.pending_ctrl;
  if (pending < 0) {
    HoldPress(key);
    pending = static_cast<int16_t>(key);
  } else {
    HoldRelease(pending);
    pending = -1;
  }
}

void CKeyConverter::KeyUp(int key) {
  const uint8_t cls = mods_.key_class[key];
  if (cls == CKeyModifiers::kIgnored) return;
  mdi_down_[key] = false;
  if (ignore_up_[key]) {
    ignore_up_[key] = false;
    return;
  }
  repeater_.StopFor(key);
  if (!mods_.one_touch) {
    if (cls == CKeyModifiers::kShiftKey)
      ShiftRelease();
    else if (cls != CKeyModifiers::kOrdinaryKey)
      HoldRelease(key);
    return;
  }
  if (cls != CKeyModifiers::kOrdinaryKey) return;
  if (mods_.pending_shift >= 0) {
    ShiftRelease();
    mods_.pending_shift = -1;
  }
  if (mods_.pending_alt >= 0) {
    HoldRelease(mods_.pending_alt);
    mods_.pending_alt = -1;
  }
  if (mods_.pending_ctrl >= 0) {
    HoldRelease(mods_.pending_ctrl);
    mods_.pending_ctrl = -1;
  }
}

void CKeyConverter::ReleaseAll() {
  repeater_.Disarm();
  while (!tracker_.held.empty()) tracker_.Send(tracker_.held.back() | kBreak);
  mods_.pending_shift = mods_.pending_alt = mods_.pending_ctrl = -1;
  shift_held_ = false;
  variant_ = 0;
  ctrl_held_ = alt_held_ = 0;
  // The MDI keys still down come up later: their ups must not let go of anything again.
  for (int k = 0; k < kKeyCount; ++k)
    if (mdi_down_[k]) ignore_up_[k] = true;
}

}  // namespace vorkey
