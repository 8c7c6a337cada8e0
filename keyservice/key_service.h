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
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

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
  // Releases every key that the PC holds down from this service.
  void ReleaseAll() { converter_.ReleaseAll(); }
  // Whether a read the ticks asked for has not been swapped in yet (tests wait on this).
  bool rebuild_pending() const;

  CKeyConverter& converter() { return converter_; }
  const std::string& layout_name() const { return layout_name_; }

 private:
  struct Prepared {
    VorkeySettings settings;
    KeyTable table;
    std::shared_ptr<const KeyboardLayout> layout;
    std::string layout_name;
    std::string messages;
  };
  enum class Ask { kNone, kCheck, kReload };

  // Reads everything; with `only_if_changed`, nothing unless the layout to use differs from the
  // one in force.
  std::optional<Prepared> Prepare(bool only_if_changed);
  void Apply(Prepared& prepared);
  void Request(Ask ask);
  void ReadLoop();
  void Poll();

  KeySource& source_;
  moxel::NamedEvent* event_;
  Options options_;
  CKeyConverter converter_;
  std::string layout_name_;  // the layout the conversion was built with (tick thread)
  int layout_countdown_ = 1;
  std::array<uint8_t, 32> previous_{}, current_{};
  int length_ = 0;

  // Shared with the reading thread.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  Ask ask_ = Ask::kNone;
  bool reading_ = false, stopping_ = false;
  std::optional<Prepared> ready_;
  std::string applied_layout_;  // layout_name_ as the reading thread compares it
  std::shared_ptr<const KeyboardLayout> cached_layout_;
  std::string cached_layout_name_;
  std::thread reader_;
};

}  // namespace vorkey
