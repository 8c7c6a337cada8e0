#include "keyservice/key_service.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "keyservice/key_table.h"
#include "platform/prompter.h"

namespace vorkey {
namespace {

// Not even "us" compiles (no XKB data installed): every character is left unconverted.
struct NoLayout : KeyboardLayout {
  std::optional<CharKey> key_for_char(uint8_t) const override { return std::nullopt; }
  ScanCode scan_code(int) const override { return {}; }
};

}  // namespace

CKeyService::CKeyService(KeySource& source, WordSink& sink, moxel::NamedEvent* change_event,
                         Options options)
    : source_(source), event_(change_event), options_(std::move(options)), converter_(sink) {
  reader_ = std::thread([this] { ReadLoop(); });
}

CKeyService::~CKeyService() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  reader_.join();
}

std::optional<CKeyService::Prepared> CKeyService::Prepare(bool only_if_changed) {
  Prepared p;
  p.settings = read_settings(options_.settings_file);
  std::string name = p.settings.layout;
  if (!p.settings.layout_given && options_.desktop_layout) {
    name = options_.desktop_layout();
    if (name.empty()) name = "us";
  }
  std::shared_ptr<const KeyboardLayout> cached;
  {
    std::lock_guard lock(mutex_);
    if (only_if_changed && name == applied_layout_) return std::nullopt;
    if (name == cached_layout_name_) cached = cached_layout_;
  }
  p.layout_name = name;
  p.table = build_key_table(p.settings, &p.messages);
  if (!cached) {
    std::string error;
    std::unique_ptr<KeyboardLayout> layout = make_xkb_layout(name, &error);
    if (!layout) {
      p.messages += "Couldn't load the keyboard layout \"" + name + "\" (" + error +
                    "); typing through \"us\".\n";
      layout = make_xkb_layout("us");
    }
    if (!layout) layout = std::make_unique<NoLayout>();
    cached = std::move(layout);
    std::lock_guard lock(mutex_);
    cached_layout_ = cached;
    cached_layout_name_ = name;
  }
  p.layout = std::move(cached);
  return p;
}

void CKeyService::Apply(Prepared& p) {
  const VorkeySettings& s = p.settings;
  source_.SetDoubleRequest(double_request(s.default_table));
  std::string messages = std::move(p.messages);
  std::string skipped;
  messages += converter_.Rebuild(p.table, s.one_touch_shift, s.delay_time, s.repeat_rate,
                                 *p.layout, options_.period_ms, &skipped);
  layout_name_ = p.layout_name;
  {
    std::lock_guard lock(mutex_);
    applied_layout_ = p.layout_name;
  }
  // Signs the layout cannot type are not worth a box, but an administrator looking for a key that
  // types nothing finds them in the log.
  if (!skipped.empty())
    std::fprintf(stderr, "VORKEY service: layout \"%s\" cannot type:\n%s", p.layout_name.c_str(),
                 skipped.c_str());
  if (!messages.empty()) moxel::prompter().tell(kServiceTitle, messages, moxel::Icon::stop);
}

void CKeyService::ReloadSettings() {
  std::optional<Prepared> p = Prepare(false);
  Apply(*p);
}

void CKeyService::Request(Ask ask) {
  {
    std::lock_guard lock(mutex_);
    if (ask > ask_) ask_ = ask;
  }
  wake_.notify_all();
}

bool CKeyService::rebuild_pending() const {
  std::lock_guard lock(mutex_);
  return ask_ == Ask::kReload || reading_ || ready_.has_value();
}

void CKeyService::ReadLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || ask_ != Ask::kNone; });
    if (stopping_) return;
    const Ask ask = std::exchange(ask_, Ask::kNone);
    reading_ = true;
    lock.unlock();
    std::optional<Prepared> p = Prepare(ask == Ask::kCheck);
    lock.lock();
    reading_ = false;
    // A newer read replaces one the tick has not taken yet.
    if (p) ready_ = std::move(p);
  }
}

void CKeyService::OnTimerTick() {
  // Several signals between two ticks make one read.
  if (event_ && event_->test_and_reset()) Request(Ask::kReload);

  if (options_.watch_layout && --layout_countdown_ <= 0) {
    Request(Ask::kCheck);
    layout_countdown_ = 500 / options_.period_ms;
  }

  std::optional<Prepared> ready;
  {
    std::lock_guard lock(mutex_);
    ready.swap(ready_);
  }
  if (ready) Apply(*ready);

  Poll();
  converter_.RepeatStep();
}

void CKeyService::Poll() {
  int length = length_;
  const bool ok = source_.ReadKeys(current_, length);
  length_ = std::clamp(length, 0, static_cast<int>(current_.size()));
  if (!ok) std::fill_n(current_.begin(), length_, 0);
  for (int i = 0; i < length_; ++i) {
    const uint8_t changed = current_[i] ^ previous_[i];
    if (!changed) continue;
    for (int j = 0; j < 8; ++j) {
      if (!(changed & (1 << j))) continue;
      if (current_[i] & (1 << j))
        converter_.KeyDown(8 * i + j);
      else
        converter_.KeyUp(8 * i + j);
    }
    previous_[i] = current_[i];
  }
  // A latched one-touch modifier has no key up of its own: a lost link must let go of it too.
  if (!ok) converter_.ReleaseAll();
}

}  // namespace vorkey
