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

void CKeyService::Apply(Prepared& p, bool show_later) {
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
    if (show_later && (!messages.empty() || !skipped.empty())) {
      // Shown by the reading thread (ReadLoop).
      messages_ += messages;
      skipped_ += skipped;
      messages_layout_ = p.layout_name;
      wake_.notify_all();
      return;
    }
  }
  ShowMessages(messages, skipped, p.layout_name);
}

void CKeyService::ShowMessages(const std::string& messages, const std::string& skipped,
                               const std::string& layout_name) {
  // Signs the layout cannot type are not worth a box, but an administrator looking for a key that
  // types nothing finds them in the log.
  if (!skipped.empty())
    std::fprintf(stderr, "VORKEY service: layout \"%s\" cannot type:\n%s", layout_name.c_str(),
                 skipped.c_str());
  if (!messages.empty()) moxel::prompter().tell(kServiceTitle, messages, moxel::Icon::stop);
}

void CKeyService::ReloadSettings() {
  std::optional<Prepared> p = Prepare(false);
  Apply(*p, false);
}

uint64_t CKeyService::Request(Ask ask) {
  uint64_t reload = 0;
  {
    std::lock_guard lock(mutex_);
    if (ask > ask_) ask_ = ask;
    if (ask == Ask::kReload) reload = ++reload_asked_;
  }
  wake_.notify_all();
  return reload;
}

bool CKeyService::rebuild_pending() const {
  std::lock_guard lock(mutex_);
  return ask_ == Ask::kReload || reading_ || ready_.has_value() || !messages_.empty() ||
         !skipped_.empty() || showing_;
}

bool CKeyService::read_ready() const {
  std::lock_guard lock(mutex_);
  return ready_.has_value();
}

void CKeyService::ReadLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] {
      return stopping_ || ask_ != Ask::kNone || !messages_.empty() || !skipped_.empty();
    });
    if (stopping_) return;
    if (!messages_.empty() || !skipped_.empty()) {
      const std::string messages = std::exchange(messages_, {});
      const std::string skipped = std::exchange(skipped_, {});
      const std::string layout = messages_layout_;
      showing_ = true;
      lock.unlock();
      ShowMessages(messages, skipped, layout);
      lock.lock();
      showing_ = false;
      continue;
    }
    const Ask ask = std::exchange(ask_, Ask::kNone);
    // A read asked for by a change event covers every change event asked for so far.
    const uint64_t reload = ask == Ask::kReload ? reload_asked_ : 0;
    reading_ = true;
    lock.unlock();
    std::optional<Prepared> p = Prepare(ask == Ask::kCheck);
    lock.lock();
    reading_ = false;
    if (p) p->reload = reload;
    // A newer read replaces one the tick has not taken yet; it was read later, so it covers the
    // change events the older one did.
    if (p) {
      if (ready_ && ready_->reload > p->reload) p->reload = ready_->reload;
      ready_ = std::move(p);
    }
  }
}

void CKeyService::OnTimerTick() {
  // The time since the start of the tick before, never less than a period: ticks start a period
  // apart or later, and calls made back to back (tests) count as ticks.
  const auto now = std::chrono::steady_clock::now();
  int64_t elapsed_us = int64_t(options_.period_ms) * 1000;
  if (last_tick_) {
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - *last_tick_);
    elapsed_us = std::max(elapsed_us, int64_t(since.count()));
  }
  last_tick_ = now;

  // Several signals between two ticks make one read.
  if (event_ && event_->test_and_reset()) {
    reload_wanted_ = Request(Ask::kReload);
    // Keys pressed from now on are typed through what the new settings say: held until the
    // read is in, at most kHoldMs.
    holding_ = true;
    hold_ticks_left_ = std::max(1, kHoldMs / std::max(1, options_.period_ms));
    // The swap ends a repeat anyway; meanwhile a key let go (its up held) must not repeat on.
    converter_.StopRepeat();
  }

  if (options_.watch_layout && --layout_countdown_ <= 0) {
    Request(Ask::kCheck);
    layout_countdown_ = 500 / options_.period_ms;
  }

  std::optional<Prepared> ready;
  {
    std::lock_guard lock(mutex_);
    ready.swap(ready_);
  }
  if (ready) {
    Apply(*ready, true);
    if (ready->reload >= reload_wanted_) holding_ = false;
  }
  // A read that does not come in (a hung medium) holds no key for longer than kHoldMs: the keys
  // go through the tables in force, late but not lost.
  if (holding_ && hold_ticks_left_-- <= 0) holding_ = false;
  if (!holding_ && !held_.empty()) {
    // The held changes first, in the order they were read, then this tick's.
    std::vector<KeyChange> held;
    held.swap(held_);
    for (const KeyChange& change : held) Dispatch(change);
  }

  Poll();
  converter_.RepeatStep(elapsed_us);
}

void CKeyService::Dispatch(const KeyChange& change) {
  if (holding_) {
    held_.push_back(change);
  } else if (change.key < 0) {
    // A latched one-touch modifier has no key up of its own: a lost link must let go of it too.
    converter_.ReleaseAll();
  } else if (change.down) {
    converter_.KeyDown(change.key);
  } else {
    converter_.KeyUp(change.key);
  }
}

void CKeyService::Poll() {
  int length = length_;
  const bool ok = source_.ReadKeys(current_, length);
  keys_read_ = ok;
  length_ = std::clamp(length, 0, static_cast<int>(current_.size()));
  if (!ok) std::fill_n(current_.begin(), length_, 0);
  // The changes of one read happened in an order the bitmap does not keep; they go out in this
  // one, each group in key-number order: keys let go, Shift, Ctrl and Alt keys pressed, keys
  // pressed, Shift, Ctrl and Alt keys let go. A modifier pressed within the same read as a key
  // thus applies to it, and one let go within it releases after it, as when the reads are apart;
  // a key let go before a modifier is pressed ends its one-touch latch before the new one starts.
  for (const auto [down, modifier] :
       {std::pair{false, false}, {true, true}, {true, false}, {false, true}}) {
    for (int i = 0; i < length_; ++i) {
      const uint8_t changed = current_[i] ^ previous_[i];
      for (int j = 0; j < 8; ++j) {
        const int key = 8 * i + j;
        if ((changed & (1 << j)) && ((current_[i] & (1 << j)) != 0) == down &&
            converter_.IsModifier(key) == modifier)
          Dispatch({key, down});
      }
    }
  }
  std::copy_n(current_.begin(), length_, previous_.begin());
  if (!ok) Dispatch({-1, false});
}

}  // namespace vorkey
