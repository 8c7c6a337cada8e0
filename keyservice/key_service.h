#pragma once
// The key work of the keyboard service, one timer tick at a time: notice changed settings, poll the
// MDI key bitmap, convert the changes, repeat a held key. The hosts own the timer thread, the CNC
// key reader and the injection driver; this class owns the conversion and its settings.
//
//   CVorkeyDriver driver;                  // keyservice/vorkey_driver.h
//   auto event = create_change_event();
//   CKeyService keys(reader, driver, event.get(), {.period_ms = 16});
//   keys.ReloadSettings();                 // before the first tick
//   ... every period: keys.OnTimerTick();  // on the timer thread
//   keys.ReleaseAll();                     // after the last tick: no key stays down
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "keyservice/key_converter.h"
#include "keyservice/vorkey_settings.h"

namespace vorkey {

// The CNC key reader as the tick uses it.
class KeySource {
 public:
  virtual ~KeySource() = default;
  // Fills `bitmap` with this tick's key bytes and `length` (at most 32) with how many are valid;
  // false when the read failed (every held key is then released).
  virtual bool ReadKeys(std::array<uint8_t, 32>& bitmap, int& length) = 0;
  // Keyboard types 0 and 1 need the mailbox's double request; told at every settings rebuild.
  virtual void SetDoubleRequest(bool on) = 0;
};

// Settings, key table and layout are read on a thread of the service's own, never on the tick: a
// definition file on a slow or hung medium, or a keymap being compiled, must not stop the keys.
// The tick asks for a read (change event, layout watch) and swaps the result in at a later tick.
// Key changes read between a change event and the swap of its read are held and typed through the
// new tables once they are in (a key pressed after the settings were saved types what the new
// settings say); a read that has not come in within kHoldMs lets them go through the tables in
// force, so no key waits on a hung medium.
class CKeyService {
 public:
  struct Options {
    int period_ms = 16;           // the tick period
    bool watch_layout = true;     // look for a new layout every half second
    std::filesystem::path settings_file = vorkey::settings_file();
    // The layout of the session the keys go to ("de", "de(nodeadkeys)"; empty when not known),
    // used when vorkey.conf has no Layout value; "us" when this is empty too. Called on the
    // reading thread.
    std::function<std::string()> desktop_layout;
  };
  // `change_event` may be null (then only the layout watch notices changes).
  CKeyService(KeySource& source, WordSink& sink, moxel::NamedEvent* change_event, Options options);
  ~CKeyService();
  CKeyService(const CKeyService&) = delete;
  CKeyService& operator=(const CKeyService&) = delete;

  // Reads settings, key table and layout now and rebuilds the conversion (at start, before the
  // first tick). Conversion messages, an unknown layout (the service then types through "us") and
  // a refused definition file are shown in one box, title "VORKEY service". Every key the PC
  // holds from the service is released first.
  void ReloadSettings();
  void OnTimerTick();
  // Whether the last tick's read of the CNC's keys succeeded (false before the first tick).
  bool keys_read() const { return keys_read_; }
  // Releases every key that the PC holds down from this service.
  void ReleaseAll() { converter_.ReleaseAll(); }
  // Whether a read the ticks asked for has not been swapped in yet, or its messages not yet shown
  // (tests wait on this).
  bool rebuild_pending() const;
  // Whether a read is in and waits for the next tick to swap it in (tests wait on this).
  bool read_ready() const;
  // Whether key changes are being held for a change event's read.
  bool holding_keys() const { return holding_; }

  // The longest time key changes are held for a change event's read.
  static constexpr int kHoldMs = 500;

  CKeyConverter& converter() { return converter_; }
  const std::string& layout_name() const { return layout_name_; }

 private:
  struct Prepared {
    VorkeySettings settings;
    KeyTable table;
    std::shared_ptr<const KeyboardLayout> layout;
    std::string layout_name;
    std::string messages;
    uint64_t reload = 0;  // the change event's read this is (0: a layout watch's)
  };
  // A key change read from the CNC, or a failed read (every key the PC holds let go).
  struct KeyChange {
    int key;  // -1: a failed read
    bool down;
  };
  enum class Ask { kNone, kCheck, kReload };

  // Reads everything; with `only_if_changed`, nothing unless the layout to use differs from the
  // one in force.
  std::optional<Prepared> Prepare(bool only_if_changed);
  // Swaps the prepared tables in; its messages are shown here or, with `show_later`, on the
  // reading thread.
  void Apply(Prepared& prepared, bool show_later);
  // Returns the number of the change event's read asked for (0 for a layout check).
  uint64_t Request(Ask ask);
  void ReadLoop();
  void Poll();
  void Dispatch(const KeyChange& change);
  void ShowMessages(const std::string& messages, const std::string& skipped,
                    const std::string& layout_name);

  KeySource& source_;
  moxel::NamedEvent* event_;
  Options options_;
  CKeyConverter converter_;
  std::string layout_name_;  // the layout the conversion was built with (tick thread)
  int layout_countdown_ = 1;
  std::array<uint8_t, 32> previous_{}, current_{};
  int length_ = 0;
  bool keys_read_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_tick_;  // start of the tick before
  // Key changes held while a change event's read is under way (tick thread).
  std::vector<KeyChange> held_;
  bool holding_ = false;
  int hold_ticks_left_ = 0;
  uint64_t reload_wanted_ = 0;  // the change event's read the held keys wait for

  // Shared with the reading thread.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  Ask ask_ = Ask::kNone;
  bool reading_ = false, stopping_ = false;
  uint64_t reload_asked_ = 0;  // change-event reads asked for, counted
  // Messages of a swap, shown on the reading thread: writing them (the journal, a full pipe) may
  // block, which the tick must never do.
  std::string messages_, skipped_, messages_layout_;
  bool showing_ = false;
  std::optional<Prepared> ready_;
  std::string applied_layout_;  // layout_name_ as the reading thread compares it
  std::shared_ptr<const KeyboardLayout> cached_layout_;
  std::string cached_layout_name_;
  std::thread reader_;
};

}  // namespace vorkey
