/*
 * Runs a node's CNC software on one thread of its own: loop() sleeps on cv_ until a stop, a
 * watched write, a queued task or the earliest timer, then runs queued tasks and due timers and,
 * unless the phase is off, lets the mailbox serve and every program wake. Other threads reach the
 * host's maps and phase through run(), which queues a closure and blocks until the thread has
 * executed it. Memory turns the node's byte peek and poke into little-endian 16- and 32-bit words.
 * Programs must be added before start(), and stop() detaches from the node before joining.
 */
#include "cncsim/cnc/host.h"

#include <pthread.h>

#include <chrono>
#include <vector>

#include "cncsim/cnc/mailbox.h"
#include "platform/byte_order.h"

namespace cncsim::cnc {

const char* phase_name(Phase phase) {
  switch (phase) {
    case Phase::off: return "off";
    case Phase::console: return "console";
    case Phase::loading: return "loading";
    case Phase::running: return "running";
  }
  return "?";
}

// ---------------------------------------------------------------------------------------------
// Memory

bool Memory::fill(uint32_t address, uint32_t length, uint8_t value) {
  // The whole range goes out in one write call, so the PC's units see it in one step; a length of
  // 0 writes an empty span.
  std::vector<uint8_t> bytes(length, value);
  return write(address, bytes);
}

uint16_t Memory::read16(uint32_t address) {
  uint8_t b[2];
  // The read's success flag is dropped; the word is whatever read left in b, taken little-endian
  // (bytes 34 12 give 0x1234).
  read(address, b);
  return moxel::get_le16(b);
}

uint32_t Memory::read32(uint32_t address) {
  uint8_t b[4];
  read(address, b);
  return moxel::get_le32(b);
}

void Memory::write16(uint32_t address, uint16_t value) {
  uint8_t b[2];
  moxel::put_le16(b, value);
  write(address, b);
}

void Memory::write32(uint32_t address, uint32_t value) {
  uint8_t b[4];
  moxel::put_le32(b, value);
  write(address, b);
}

// ---------------------------------------------------------------------------------------------
// Host

Host::Host(Node& node, const moxel::ConfigData& config, uint32_t node_number,
           std::filesystem::path state_dir)
    : node_(node),
      memory_(node),
      config_(config),
      node_number_(node_number),
      state_dir_(std::move(state_dir)),
      cnc_type_(config.dword("Parameters", "CncType" + std::to_string(node_number), 0)),
      mailbox_(std::make_unique<Mailbox>(*this)) {}

Host::~Host() { stop(); }

void Host::add_program(std::unique_ptr<Program> program) { programs_.push_back(std::move(program)); }

uint32_t Host::setting(const std::string& stem, uint32_t fallback) const {
  return config_.dword("Simulator", stem + std::to_string(node_number_), fallback);
}

std::string Host::setting_text(const std::string& stem, const std::string& fallback) const {
  return config_.string("Simulator", stem + std::to_string(node_number_), fallback);
}

void Host::start() {
  // A second start() is a no-op while the thread exists.
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { loop(); });
  // Named for what it is, the CNC's own software: `top -H` and the benchmarks tell it from the
  // PC's work in the same process.
  pthread_setname_np(thread_.native_handle(), (std::string(kThreadNamePrefix) + std::to_string(node_number_)).c_str());
  // run() waits, so the faults and every program's start() are done before the node is attached or
  // powered on; a program adding a fault of the same name replaces the board's.
  run([this] {
    // The board's and link's own faults, reached by the same command as the software's.
    for (const std::string& name : fault_names()) {
      const Fault fault = *fault_from_name(name);
      // Only the link-drop fault takes a VALUE; apply passes 0 when none is given.
      const bool value = fault == Fault::kLinkDropAfter;
      add_fault({name,
                 value ? "the link is lost after VALUE more units" : "the board stays busy and takes no command",
                 value, [this, fault](bool on, std::optional<uint32_t> v) { node_.set_fault(fault, on, v.value_or(0)); }});
    }
    mailbox_->start();
    for (auto& p : programs_) p->start(*this);
  });
  // Attached only after the programs are set up, so watched writes and power changes reach a ready
  // host.
  node_.attach_software(this);
  // A node already powered gets no power_changed call, so power-on runs here.
  if (node_.powered()) run([this] { power_on(); });
}

void Host::stop() {
  // Detached first, so the node stops queueing callbacks on a host that is shutting down.
  node_.attach_software(nullptr);
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool Host::stopping() {
  std::lock_guard lock(mutex_);
  return stop_;
}

void Host::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    auto ready = [&] { return stop_ || woken_ || !tasks_.empty(); };
    if (timers_.empty())
      cv_.wait(lock, ready);
    else
      cv_.wait_until(lock, timers_.begin()->first, ready);
    // Queued tasks still run so that callers blocked in run() return; pending timers are dropped
    // and programs are not woken again.
    if (stop_) {
      // Whoever waits in run() gets its answer; the programs still exist.
      std::deque<std::function<void()>> left;
      left.swap(tasks_);
      lock.unlock();
      for (auto& task : left) task();
      return;
    }
    // The whole queue is taken under the lock; tasks added while these run wait for the next pass.
    std::deque<std::function<void()>> tasks;
    tasks.swap(tasks_);
    const auto now = std::chrono::steady_clock::now();
    // Due timers run after the queued tasks, in deadline order, since the multimap is sorted by
    // time point.
    while (!timers_.empty() && timers_.begin()->first <= now) {
      tasks.push_back(std::move(timers_.begin()->second));
      timers_.erase(timers_.begin());
    }
    // Cleared before unlocking, so a write during this pass sets it again and forces another pass.
    woken_ = false;
    // Tasks run unlocked because they may call after_ms, pause_ms or stopping, which take mutex_.
    lock.unlock();
    for (auto& task : tasks) task();
    // The mailbox and programs are polled on every pass while powered, even one woken only by a
    // timer.
    if (phase_ != Phase::off) {
      mailbox_->serve();
      for (auto& p : programs_) p->wake(*this);
    }
    lock.lock();
  }
}

void Host::run(const std::function<void()>& task) {
  // On the host thread the task runs inline; queueing it would leave the thread waiting for
  // itself.
  if (std::this_thread::get_id() == thread_.get_id()) {
    task();
    return;
  }
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
  {
    std::lock_guard lock(mutex_);
    // When stopped or never started the task is skipped, and callers learn it from their own
    // result flags.
    if (stop_ || !thread_.joinable()) return;
    // The closure holds references to locals; they stay valid because run() waits for done before
    // returning.
    tasks_.push_back([&] {
      task();
      std::lock_guard l(done_mutex);
      done = true;
      done_cv.notify_all();
    });
  }
  cv_.notify_all();
  std::unique_lock l(done_mutex);
  done_cv.wait(l, [&] { return done; });
}

bool Host::pause_ms(uint32_t ms) {
  if (ms == 0) return !stopping();  // no step time (tests, benchmarks): no wait at all
  std::unique_lock lock(mutex_);
  // wait_for returns the predicate, true only when stop_ was set, so the result is true after the
  // full wait.
  return !cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stop_; });
}

void Host::after_ms(uint32_t ms, std::function<void()> task) {
  std::lock_guard lock(mutex_);
  // Notifying lets loop() recompute its deadline when this timer is earlier than the current first
  // one.
  timers_.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), std::move(task));
  cv_.notify_all();
}

void Host::watched_write() {
  // Only wakes the thread, once until it looks (a request written unit by unit would wake it for
  // every unit).
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    // Only the change from false to true notifies, so many writes before the thread looks cost one
    // wake-up.
    wake = !woken_;
    woken_ = true;
  }
  if (wake) cv_.notify_all();
}

void Host::power_changed(bool on) {
  std::lock_guard lock(mutex_);
  // Queued without waiting, so the node's caller never blocks on the host thread.
  tasks_.push_back([this, on] {
    if (on) {
      power_on();
    } else {
      mailbox_->reset();
      set_phase(Phase::off);
    }
  });
  cv_.notify_all();
}

void Host::power_on() {
  mailbox_->reset();
  std::string error;
  // An unknown or failing configured mode falls back to the console; power_on runs on the host
  // thread, so boot() runs its closure inline.
  if (!boot(setting_text("BootMode", "console"), &error)) boot("console", &error);
  // The state word is the software's now: the PC may see the CNC ready.
  node_.software_started();
}

void Host::set_phase(Phase phase) {
  phase_ = phase;
  // Every program is told, even when the phase does not change.
  for (auto& p : programs_) p->phase_changed(*this, phase);
}

void Host::add_fault(FaultSpec fault) {
  // The name is copied before the spec is moved into the map; a repeated name replaces the earlier
  // fault.
  std::string name = fault.name;
  faults_[name] = std::move(fault);
}

void Host::add_command(CommandSpec command) {
  std::string verb = command.verb;
  commands_[verb] = std::move(command);
}

std::optional<bool> Host::command(const std::string& verb, const std::vector<std::string>& args,
                                  std::string* out) {
  std::optional<bool> result;
  run([&] {
    const auto it = commands_.find(verb);
    // out is dereferenced only when some program registered the verb.
    if (it != commands_.end()) result = it->second.run(args, *out);
  });
  return result;
}

void Host::add_boot_mode(const std::string& name, std::function<void()> action) {
  boot_modes_[name] = std::move(action);
}

bool Host::set_fault(const std::string& name, bool on, std::optional<uint32_t> value,
                     std::string* error) {
  bool ok = false;
  run([&] {
    auto it = faults_.find(name);
    if (it == faults_.end()) {
      std::string known;
      // Known names are joined in map order, so the list comes out sorted.
      for (const auto& [n, f] : faults_) known += (known.empty() ? "" : ", ") + n;
      *error = "unknown fault '" + name + "' (known: " + known + ")";
      return;
    }
    // A VALUE is required only when switching on; off needs none.
    if (on && it->second.takes_value && !value) {
      *error = name + " needs a VALUE";
      return;
    }
    if (!it->second.takes_value && value) {
      *error = name + " takes no VALUE";
      return;
    }
    it->second.apply(on, value);
    if (on)
      fault_state_[name] = value ? "on " + std::to_string(*value) : "on";
    else
      fault_state_.erase(name);
    ok = true;
  });
  // An empty error with ok false means the closure never ran, as run() skips it once the host is
  // stopped.
  if (!ok && error->empty()) *error = "the node's software is stopped";
  return ok;
}

std::string Host::fault_list() {
  std::string out;
  run([&] {
    for (const auto& [name, f] : faults_) {
      auto state = fault_state_.find(name);
      out += name + (f.takes_value ? " VALUE" : "") + "  " +
             (state == fault_state_.end() ? "off" : state->second) + "  " + f.help + "\n";
    }
  });
  return out;
}

bool Host::boot(const std::string& mode, std::string* error) {
  bool ok = false;
  run([&] {
    auto it = boot_modes_.find(mode);
    if (it == boot_modes_.end()) {
      std::string known;
      for (const auto& [n, f] : boot_modes_) known += (known.empty() ? "" : ", ") + n;
      *error = "unknown boot mode '" + mode + "' (known: " + known + ")";
      return;
    }
    if (!node_.powered()) {
      *error = "the CNC has no power";
      return;
    }
    // Reset before the action, so a request left from the previous mode is dropped and the flag
    // reads 0.
    mailbox_->reset();
    it->second();
    ok = true;
  });
  if (!ok && error->empty()) *error = "the node's software is stopped";
  return ok;
}

std::string Host::describe() {
  std::string out;
  run([&] {
    out = std::string("phase ") + phase_name(phase_) + "\ncnc-type " + std::to_string(cnc_type_) + "\n";
    out += mailbox_->describe();
    for (const auto& [name, state] : fault_state_) out += "fault " + name + " " + state + "\n";
    for (auto& p : programs_) out += p->describe();
  });
  return out;
}

}  // namespace cncsim::cnc
