/*
 * Simulates one node's board registers and the CNC behind them. Driver port accesses arrive
 * through the in/out methods: offsets 0-7 (data and address) go straight to atomics without the
 * mutex, and every other offset goes through read_reg_locked or write_reg_locked under mutex_. A
 * write to the command register runs one unit at once, moving bytes between the data register and
 * CncMemory at the address held in the address register. Every state change ends in
 * publish_status_locked before the mutex is released, so lock-free status polls stay current. A
 * software wake-up is called only after unlock, in unlock_and_wake.
 */
#include "cncsim/node.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace cncsim {
namespace {

// Data occupies offsets 0-3 and the address offsets 4-7, both little-endian; offsets 11-15 inside
// the 16-port block read 0xFF.
constexpr uint32_t kRegData = 0, kRegAddress = 4, kRegCommand = 8, kRegStatus = 9,
                   kRegScratch = 10, kBlockSize = 16;
// Status bits: busy is bit 7, link bit 6 and ready bit 4.
constexpr uint8_t kBusy = 0x80, kLink = 0x40, kReady = 0x10;

// For example, value_name("UnitTime", 3) gives "UnitTime3".
std::string value_name(const char* stem, uint32_t node) { return stem + std::to_string(node); }

}  // namespace

NodeSettings NodeSettings::from_config(const moxel::ConfigData& config, uint32_t node,
                                       std::vector<std::string>* unusable) {
  NodeSettings s;
  // A missing value keeps the fallback silently; one that does not parse keeps it too but is
  // reported as "Name=text".
  auto dword = [&](const char* stem, uint32_t fallback) {
    const std::string name = value_name(stem, node);
    const std::string* text = config.find("Simulator", name);
    if (!text) return fallback;
    if (auto value = moxel::parse_dword(*text)) return *value;
    if (unusable) unusable->push_back(name + "=" + *text);
    return fallback;
  };
  s.busy_at_start = dword("BusyAtStart", s.busy_at_start) != 0;
  // The value is read as a 32-bit dword, so at most 0xFFFFFFFF ns (about 4.3 s) can be configured.
  s.unit_time_ns = dword("UnitTime", uint32_t(s.unit_time_ns));
  // Only 4 bits are kept because this forms the scratch register's high nibble; 0x12 becomes 2.
  s.board_generation = uint8_t(dword("BoardGeneration", s.board_generation) & 0xF);
  s.link_at_start = dword("LinkAtStart", s.link_at_start) != 0;
  s.ready_at_start = dword("ReadyAtStart", s.ready_at_start) != 0;
  s.power_at_start = dword("PowerAtStart", s.power_at_start) != 0;
  s.window_nibble = uint8_t(dword("WindowNibble", s.window_nibble) & 0xF);
  s.generation_word = uint16_t(dword("GenerationWord", s.generation_word));
  s.link_reset_ms = dword("LinkResetTime", s.link_reset_ms);
  s.sram_size = dword("SramSize", s.sram_size);
  s.from_size = dword("FromSize", s.from_size);
  s.trace_limit = dword("TraceLines", s.trace_limit);
  return s;
}

// An unknown name gives nullopt; fault_names lists the accepted spellings.
std::optional<Fault> fault_from_name(const std::string& name) {
  if (name == "stuck-busy") return Fault::kStuckBusy;
  if (name == "link-drop-after") return Fault::kLinkDropAfter;
  return std::nullopt;
}

std::vector<std::string> fault_names() { return {"stuck-busy", "link-drop-after"}; }

Node::Node(uint32_t number, uint32_t base, const NodeSettings& settings,
           const std::filesystem::path& state_dir, std::string* warning)
    : number_(number),
      base_(base),
      settings_(settings),
      memory_(state_dir, settings.sram_size, settings.from_size, warning),
      trace_(settings.trace_limit) {
  // Ready needs power as well as the setting. The closing publish replaces quiet_status_'s initial
  // -1, because no deadline is pending yet.
  busy_at_start_ = settings_.busy_at_start;
  link_ = settings_.link_at_start;
  power_ = settings_.power_at_start;
  ready_ = power_ && settings_.ready_at_start;
  if (power_) power_on_contents_locked();
  publish_status_locked();
}

// Pushes the SRAM and F-ROM contents to their files before the mappings go away.
Node::~Node() { memory_.sync(); }

// ---------------------------------------------------------------------------------------------
// Register block

bool Node::link_up_locked(Clock::time_point now) const {
  // The link is up only with power, a link not held down, no loss, and any reset period over.
  return power_ && link_ && !link_lost_ && now >= link_down_until_;
}

// While a deadline may lie ahead this reads the clock. Once both have passed, it clears the flag,
// republishes the now time-independent status and returns the later deadline, which answers every
// test the same as any later time.
Node::Clock::time_point Node::now_locked() {
  if (deadline_pending_) {
    const Clock::time_point now = Clock::now();
    if (now < busy_until_ || now < link_down_until_) return now;
    deadline_pending_ = false;
    publish_status_locked();  // the status reads the same from now on, until the next change
  }
  // For example, with busy_until_ = t1 and link_down_until_ = t2 > t1 this returns t2, so the node
  // reads not busy and is not held down by the reset.
  return std::max(busy_until_, link_down_until_);
}

// For example, an idle, powered node with link and ready reads 0x50, and the same node mid-unit
// reads 0xD0. Ready never shows without the link.
uint8_t Node::status_locked(Clock::time_point now) const {
  uint8_t s = 0;
  if (stuck_busy_ || busy_at_start_ || now < busy_until_) s |= kBusy;
  if (link_up_locked(now)) {
    s |= kLink;
    if (ready_) s |= kReady;
  }
  return s;
}

// On failure compare_exchange_weak reloads `old`, so the loop retries until no other access
// interleaved. For example, mask 0xFF00 and bits 0xAB00 on 0x12345678 give 0x1234AB78.
void Node::merge(std::atomic<uint32_t>& reg, uint32_t mask, uint32_t bits) {
  uint32_t old = reg.load(std::memory_order_relaxed);
  while (!reg.compare_exchange_weak(old, (old & ~mask) | (bits & mask), std::memory_order_relaxed)) {
  }
}

// When a deadline is pending, -1 is stored without computing anything; in8 then takes the mutex
// and reads the clock.
void Node::publish_status_locked() {
  quiet_status_.store(deadline_pending_ ? int16_t(-1) : int16_t(status_locked(now_locked())),
                      std::memory_order_release);
}

uint8_t Node::read_reg_locked(uint32_t offset) {
  switch (offset) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 7:
      // For example, offset 5 returns bits 8-15 of the address register.
      return uint8_t(plain(offset).load(std::memory_order_relaxed) >> (8 * (offset & 3)));
    case kRegCommand:
      return command_;
    case kRegStatus:
      return status_locked(now_locked());
    case kRegScratch:
      // For example, board generation 2 with scratch 5 reads 0x25.
      return uint8_t((settings_.board_generation << 4) | (scratch_ & 0x0F));
    default:
      return 0xFF;  // unused offsets and ports outside the block float high
  }
}

// A command write runs a unit at once. A register 9 write is only remembered for
// register9_written. Scratch keeps only its low nibble.
void Node::write_reg_locked(uint32_t offset, uint8_t value) {
  switch (offset) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 7: {
      const unsigned shift = 8 * (offset & 3);
      merge(plain(offset), 0xFFu << shift, uint32_t(value) << shift);
      break;
    }
    case kRegCommand:
      command_ = value;
      run_unit_locked(value);
      break;
    case kRegStatus:
      register9_ = value;
      break;
    case kRegScratch:
      scratch_ = value & 0x0F;
      break;
    default:
      break;
  }
}

// Command decoding: bits 0-2 give the size (1, 2 or 4), bit 7 selects a read, and bits 3-6 must be
// zero. 0x82 reads two bytes and 0x04 writes four. The busy deadline and the link-drop count
// advance even for invalid commands.
void Node::run_unit_locked(uint8_t command) {
  if (stuck_busy_) return;  // a hung board takes no command
  Clock::time_point now;
  // A non-zero unit time sets a real busy deadline, so status polls fall back to the mutex and the
  // clock until it passes.
  if (settings_.unit_time_ns != 0) {
    now = Clock::now();
    busy_until_ = now + std::chrono::nanoseconds(settings_.unit_time_ns);
    deadline_set_locked();
  } else {
    // With zero unit time no busy bit ever shows, and now_locked avoids reading the clock when no
    // deadline is pending.
    now = now_locked();
    busy_until_ = now;  // done at once
  }
  // For example, link-drop-after 3 makes the third unit after arming see the link down.
  if (link_drop_after_ != 0 && --link_drop_after_ == 0) {
    link_lost_ = true;  // this unit already finds the link down
    publish_status_locked();
  }
  unsigned size = command & 0x07;
  bool valid = size == 1 || size == 2 || size == 4;
  bool read = (command & 0x80) != 0;
  // For example, 0x83 (size 3) and 0x88 (bit 3 set) are rejected.
  if (!valid || (command & 0x78) != 0) {
    data_.store(0xFFFFFFFF, std::memory_order_relaxed);  // an unknown command reads as all ones and writes nowhere
    return;
  }
  // Size 4 is separate because shifting 1u by 32 is undefined; size 1 gives 0xFF and size 2 gives
  // 0xFFFF.
  uint32_t mask = size == 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1);
  bool link = link_up_locked(now);
  const uint32_t address = address_.load(std::memory_order_relaxed);
  if (read) {
    uint32_t value = unit_read_locked(address, size, link);
    data_.store(value, std::memory_order_relaxed);
    trace_.record(Trace::Kind::kRead, uint8_t(size), address, value);
  } else {
    // A write stores only the low `size` bytes of the data register.
    uint32_t value = data_.load(std::memory_order_relaxed) & mask;
    unit_write_locked(address, value, size, link);
    trace_.record(Trace::Kind::kWrite, uint8_t(size), address, value);
    // The inclusive overlap test means watch [0x100,0x103] is hit by a 2-byte write at 0x0FF. Only
    // the flag is set here; the software is woken after unlock.
    if (link && software_) {
      for (const auto& [first, last] : watches_) {
        if (address <= last && address + size - 1 >= first) {
          wake_software_ = true;
          break;
        }
      }
    }
  }
}

// The link control word belongs to the board, so the PC reaches it even while the link is down
// (that is when it is written); everything else lies across the link.
static bool is_link_control(uint32_t address) {
  // The unsigned subtraction wraps addresses below the word to huge values, so exactly the two
  // bytes of the word compare below 2.
  return address - cnbus_address(kSpaceLinkControl, kLinkControlOffset) < 2;
}

uint32_t Node::unit_read_locked(uint32_t address, unsigned size, bool link) {
  if (link && unstable_word_ && address == *unstable_word_) {
    // The high nibble is kept and the low one counts modulo 16, so 0x3F becomes 0x30.
    if (uint8_t* b = memory_.byte(address, true)) *b = uint8_t((*b & 0xF0) | ((*b + 1) & 0x0F));
  }
  uint32_t value = 0;
  if (link) {
    // A unit that lies whole in one memory region (the usual case) is read in one go.
    if (const std::span<uint8_t> run = memory_.run(address, true); run.size() >= size) {
      for (unsigned i = 0; i < size; ++i) value |= uint32_t(run[i]) << (8 * i);
      return value;
    }
  }
  // This fallback covers a unit crossing a region's end or a link that is down. The link control
  // bytes still answer, and every other byte reads 0xFF.
  for (unsigned i = 0; i < size; ++i) {
    uint32_t a = address + i;
    uint8_t byte = 0xFF;
    if (is_link_control(a)) {
      byte = link_control_[a & 1];
    } else if (link) {
      if (const uint8_t* b = memory_.byte(a, true)) byte = *b;
    }
    value |= uint32_t(byte) << (8 * i);
  }
  return value;
}

void Node::unit_write_locked(uint32_t address, uint32_t value, unsigned size, bool link) {
  // A word write of 1 to the acknowledge word is stored as 0.
  if (link && acknowledge_word_ && address == *acknowledge_word_ && size == 2 && value == 1) value = 0;
  if (link) {
    // Memory regions never hold the link control word, so a unit inside one has no side effect.
    if (const std::span<uint8_t> run = memory_.run(address, true); run.size() >= size) {
      for (unsigned i = 0; i < size; ++i) run[i] = uint8_t(value >> (8 * i));
      return;
    }
  }
  // The reset is applied only after every byte is stored, and only when the low byte of the word
  // equals contract::kLinkReset.
  bool reset = false;
  for (unsigned i = 0; i < size; ++i) {
    uint32_t a = address + i;
    uint8_t byte = uint8_t(value >> (8 * i));
    if (is_link_control(a)) {
      link_control_[a & 1] = byte;
      if ((a & 1) == 0 && byte == contract::kLinkReset) reset = true;
    } else if (link) {
      if (uint8_t* b = memory_.byte(a, true)) *b = byte;
    }
  }
  if (reset) reset_link_locked(Clock::now());
}

void Node::reset_link_locked(Clock::time_point now) {
  // A reset brings back a link lost to a disturbance and briefly drops a link that is up; it
  // cannot help a link held down (broken) or a CNC without power.
  if (!power_ || !link_) return;
  // A reset under way runs to its end: a reset written again meanwhile (a reader that writes one
  // every tick while the link is down) does not put the end off, or the link would never come
  // back. Only a link lost again during the reset takes a new one.
  if (now < link_down_until_ && !link_lost_) return;
  // With the default 50 ms, the link reads down for 50 ms from now; the new deadline also switches
  // status reads back to the clock.
  link_lost_ = false;
  link_down_until_ = now + std::chrono::milliseconds(settings_.link_reset_ms);
  deadline_set_locked();
}

// The data and address registers have no side effects: they are read and written without the
// mutex, an aligned word or double word of them at once. The status register is read without it
// while its answer does not depend on the time. Everything else goes byte by byte under the mutex.
uint8_t Node::in8(uint32_t port) {
  // The unsigned subtraction makes ports below base wrap to large offsets, which then read 0xFF.
  const uint32_t off = port - base_;
  if (plain_register(off)) return uint8_t(plain(off).load(std::memory_order_relaxed) >> (8 * (off & 3)));
  if (off == kRegStatus) {
    // Fast path: a non-negative quiet status is the current answer, so neither mutex nor clock is
    // needed.
    if (const int16_t quiet = quiet_status_.load(std::memory_order_acquire); quiet >= 0) return uint8_t(quiet);
  }
  std::lock_guard lock(mutex_);
  return off < kBlockSize ? read_reg_locked(off) : 0xFF;
}

uint16_t Node::in16(uint32_t port) {
  // Only even offsets (0, 2, 4, 6) keep the word inside one register. Odd ones, such as 3, would
  // straddle data and address, so they go byte by byte under the mutex.
  if (const uint32_t off = port - base_; plain_register(off) && off % 2 == 0)
    return uint16_t(plain(off).load(std::memory_order_relaxed) >> (8 * (off & 3)));
  std::lock_guard lock(mutex_);
  uint16_t v = 0;
  for (uint32_t i = 0; i < 2; ++i) {
    uint32_t off = port + i - base_;
    v |= uint16_t((off < kBlockSize ? read_reg_locked(off) : 0xFF) << (8 * i));
  }
  return v;
}

uint32_t Node::in32(uint32_t port) {
  // Only offsets 0 and 4 hold a whole register; others are assembled byte by byte, with ports past
  // the block reading 0xFF.
  if (const uint32_t off = port - base_; plain_register(off) && off % 4 == 0)
    return plain(off).load(std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  uint32_t v = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t off = port + i - base_;
    v |= uint32_t(off < kBlockSize ? read_reg_locked(off) : 0xFF) << (8 * i);
  }
  return v;
}

// A data or address byte write never starts a unit, so it needs no mutex.
void Node::out8(uint32_t port, uint8_t value) {
  const uint32_t off = port - base_;
  if (plain_register(off)) {
    const unsigned shift = 8 * (off & 3);
    merge(plain(off), 0xFFu << shift, uint32_t(value) << shift);
    return;
  }
  std::unique_lock lock(mutex_);
  if (off < kBlockSize) write_reg_locked(off, value);
  unlock_and_wake(lock);
}

void Node::out16(uint32_t port, uint16_t value) {
  if (const uint32_t off = port - base_; plain_register(off) && off % 2 == 0) {
    const unsigned shift = 8 * (off & 3);
    merge(plain(off), 0xFFFFu << shift, uint32_t(value) << shift);
    return;
  }
  // Bytes are written low first, so a word written at offset 8 stores the command (running a unit)
  // before register 9.
  std::unique_lock lock(mutex_);
  for (uint32_t i = 0; i < 2; ++i)
    if (port + i - base_ < kBlockSize) write_reg_locked(port + i - base_, uint8_t(value >> (8 * i)));
  unlock_and_wake(lock);
}

void Node::out32(uint32_t port, uint32_t value) {
  if (const uint32_t off = port - base_; plain_register(off) && off % 4 == 0) {
    plain(off).store(value, std::memory_order_relaxed);
    return;
  }
  std::unique_lock lock(mutex_);
  for (uint32_t i = 0; i < 4; ++i)
    if (port + i - base_ < kBlockSize) write_reg_locked(port + i - base_, uint8_t(value >> (8 * i)));
  unlock_and_wake(lock);
}

uint8_t Node::register_in8(uint32_t port) {
  // Unlike in8, this always takes the mutex and traces the block offset, not the port.
  std::lock_guard lock(mutex_);
  uint32_t off = port - base_;
  uint8_t v = off < kBlockSize ? read_reg_locked(off) : 0xFF;
  trace_.record(Trace::Kind::kRegisterRead, 1, off, v);
  return v;
}

void Node::register_out8(uint32_t port, uint8_t value) {
  std::unique_lock lock(mutex_);
  uint32_t off = port - base_;
  trace_.record(Trace::Kind::kRegisterWrite, 1, off, value);
  if (off < kBlockSize) write_reg_locked(off, value);
  unlock_and_wake(lock);
}

void Node::unlock_and_wake(std::unique_lock<moxel::PiMutex>& lock) {
  // The flag is taken and cleared under the node mutex. The call runs under software_mutex_, so
  // attach_software(nullptr) cannot return during it.
  const bool wake = std::exchange(wake_software_, false);
  lock.unlock();
  if (!wake) return;
  std::lock_guard software_lock(software_mutex_);
  if (software_) software_->watched_write();
}

// ---------------------------------------------------------------------------------------------
// CNC side

void Node::power_on_contents_locked() {
  // Clears shared memory and the interface registers, then writes the window nibble at interface
  // offset 0x110 and at the contract register, plus the generation word whose address depends on
  // the nibble. Nibble 8 is stored as bytes 08 00.
  memory_.clear_volatile();
  auto put16 = [&](uint32_t offset, uint16_t v) {
    auto iface = memory_.interface();
    iface[offset] = uint8_t(v);
    iface[offset + 1] = uint8_t(v >> 8);
  };
  uint32_t nibble = settings_.window_nibble & 0xF;
  put16(0x110, uint16_t(nibble));
  put16(contract::kWindowNibbleRegister, uint16_t(nibble));
  put16(contract::generation_word(nibble), settings_.generation_word);
}

void Node::set_link(bool up) {
  std::lock_guard lock(mutex_);
  // Bringing the link up clears a loss and cuts any running reset short; taking it down keeps the
  // loss flag.
  link_ = up;
  if (up) {
    link_lost_ = false;
    link_down_until_ = {};
  }
  publish_status_locked();
}

void Node::lose_link() {
  std::lock_guard lock(mutex_);
  link_lost_ = true;
  publish_status_locked();
}

void Node::set_ready(bool on) {
  std::lock_guard lock(mutex_);
  // Setting ready by hand ends the wait, so a later software_started leaves this value alone.
  ready_ = on;
  awaiting_software_ = false;
  publish_status_locked();
}

void Node::set_power(bool on) {
  std::unique_lock lock(mutex_);
  // Repeating the current power state does nothing, so software hears only real changes.
  if (on == power_) return;
  power_ = on;
  if (on) {
    power_on_contents_locked();
    awaiting_software_ = software_ != nullptr;
    ready_ = !awaiting_software_ && settings_.ready_at_start;
    link_lost_ = false;
  } else {
    // SRAM and F-ROM survive power-off; their files are synced so the retained contents reach
    // disk.
    memory_.clear_volatile();
    memory_.sync();
    ready_ = false;
  }
  link_down_until_ = {};
  publish_status_locked();
  // The pointer is copied under the mutex and the software is called after unlock, as CncSoftware
  // requires.
  CncSoftware* software = software_;
  lock.unlock();
  if (software) software->power_changed(on);
}

void Node::set_fault(Fault fault, bool on, uint32_t value) {
  std::lock_guard lock(mutex_);
  switch (fault) {
    case Fault::kStuckBusy:
      stuck_busy_ = on;
      break;
    case Fault::kLinkDropAfter:
      // When on, a value of 0 counts as 1, so arming always drops the link after at least one
      // unit.
      link_drop_after_ = on ? std::max(value, 1u) : 0;
      break;
  }
  publish_status_locked();
}

void Node::set_busy_at_start(bool on) {
  std::lock_guard lock(mutex_);
  busy_at_start_ = on;
  publish_status_locked();
}

void Node::set_unit_time_ns(uint64_t ns) {
  std::lock_guard lock(mutex_);
  // No republish is needed: only later units use the new time.
  settings_.unit_time_ns = ns;
}

void Node::reset_link() {
  std::lock_guard lock(mutex_);
  reset_link_locked(Clock::now());
}

// Walks region by region through the CNC's own view (through_board false, so F-ROM and SRAM are
// reachable). Each unmapped byte reads 0xFF and advances one byte.
bool Node::peek(uint32_t address, std::span<uint8_t> out) {
  std::lock_guard lock(mutex_);
  bool all = true;
  for (size_t i = 0; i < out.size();) {
    std::span<uint8_t> run = memory_.run(uint32_t(address + i), false);
    if (run.empty()) {
      out[i++] = 0xFF;
      all = false;
      continue;
    }
    size_t n = std::min(run.size(), out.size() - i);
    std::memcpy(out.data() + i, run.data(), n);
    i += n;
  }
  return all;
}

bool Node::poke(uint32_t address, std::span<const uint8_t> data) {
  // Pre-faulting before taking the mutex means a slow page fault delays only this caller, not the
  // PC's units.
  memory_.prefault_write(address, uint32_t(data.size()));
  std::lock_guard lock(mutex_);
  bool all = true;
  for (size_t i = 0; i < data.size();) {
    std::span<uint8_t> run = memory_.run(uint32_t(address + i), false);
    if (run.empty()) {
      ++i;
      all = false;
      continue;
    }
    size_t n = std::min(run.size(), data.size() - i);
    std::memcpy(run.data(), data.data() + i, n);
    i += n;
  }
  return all;
}

bool Node::copy(uint32_t to, uint32_t from, uint32_t length) {
  memory_.prefault_write(to, length);
  std::lock_guard lock(mutex_);
  bool all = true;
  for (uint32_t i = 0; i < length;) {
    const std::span<uint8_t> source = memory_.run(from + i, false);
    const std::span<uint8_t> target = memory_.run(to + i, false);
    // A target byte whose source is unmapped receives 0xFF, matching what peek would have read.
    if (source.empty() || target.empty()) {
      // A byte outside any memory space reads as 0xFF; one written outside goes nowhere.
      if (!target.empty()) target[0] = 0xFF;
      all = false;
      ++i;
      continue;
    }
    // The chunk is bounded by both runs and what remains; memmove copes with source and target
    // overlapping within it.
    const size_t n = std::min({source.size(), target.size(), size_t(length - i)});
    std::memmove(target.data(), source.data(), n);
    i += uint32_t(n);
  }
  return all;
}

void Node::trace_start() {
  std::lock_guard lock(mutex_);
  // Restarting a running trace keeps its lines; starting a stopped one begins empty.
  if (!trace_.running()) trace_.clear();
  trace_.start();
}

void Node::trace_stop() {
  std::lock_guard lock(mutex_);
  trace_.stop();
}

void Node::trace_clear() {
  std::lock_guard lock(mutex_);
  trace_.clear();
}

std::vector<std::string> Node::trace_lines() {
  std::lock_guard lock(mutex_);
  return trace_.lines();
}

std::string Node::trace_text() {
  std::lock_guard lock(mutex_);
  return trace_.text();
}

uint8_t Node::status() {
  std::lock_guard lock(mutex_);
  return status_locked(now_locked());
}

uint8_t Node::register9_written() {
  std::lock_guard lock(mutex_);
  return register9_;
}

std::string Node::describe() {
  std::lock_guard lock(mutex_);
  Clock::time_point now = Clock::now();
  char text[512];
  // Output longer than the buffer is truncated by snprintf. "(resetting)" shows only while the
  // link is not held down and the reset period lasts.
  std::snprintf(text, sizeof text,
                "node %u base 0x%x\npower %s\nlink %s%s%s\nready %s\nstatus %02x\n"
                "register9 %02x\nbusy-at-start %s\nstuck-busy %s\nlink-drop-after %u\nunit-time %llu\n"
                "generation %u\ntrace %s %zu lines (%llu dropped)\nstate %s\n",
                number_, base_, power_ ? "on" : "off", link_ ? "up" : "down", link_lost_ ? " (lost)" : "",
                link_ && now < link_down_until_ ? " (resetting)" : "", ready_ ? "on" : "off",
                status_locked(now), register9_, busy_at_start_ ? "on" : "off",
                stuck_busy_ ? "on" : "off", link_drop_after_, (unsigned long long)settings_.unit_time_ns,
                unsigned(settings_.board_generation), trace_.running() ? "on" : "off",
                trace_.size(), (unsigned long long)trace_.dropped(), memory_.persistent() ? "files" : "memory");
  return text;
}

void Node::flush() {
  std::lock_guard lock(mutex_);
  memory_.sync();
}

bool Node::powered() {
  std::lock_guard lock(mutex_);
  return power_;
}

void Node::attach_software(CncSoftware* software) {
  // Lock order is mutex_ then software_mutex_. Attaching to a powered CNC hides ready until
  // software_started.
  std::lock_guard lock(mutex_);
  std::lock_guard software_lock(software_mutex_);
  software_ = software;
  if (software && power_) {
    awaiting_software_ = true;
    ready_ = false;
    publish_status_locked();
  }
}

void Node::software_started() {
  std::lock_guard lock(mutex_);
  // Ignored unless a power-on is still waiting for software.
  if (!power_ || !awaiting_software_) return;
  awaiting_software_ = false;
  ready_ = settings_.ready_at_start;
  publish_status_locked();
}

void Node::watch(uint32_t address, uint32_t length) {
  // Zero-length watches are ignored. Duplicates are kept, and each unwatch removes one.
  if (length == 0) return;
  std::lock_guard lock(mutex_);
  watches_.emplace_back(address, address + length - 1);
}

void Node::unwatch(uint32_t address, uint32_t length) {
  if (length == 0) return;
  std::lock_guard lock(mutex_);
  // Only an exact match of start and length ends a watch.
  const auto it = std::find(watches_.begin(), watches_.end(), std::pair(address, address + length - 1));
  if (it != watches_.end()) watches_.erase(it);
}

bool Node::watched(uint32_t address) {
  std::lock_guard lock(mutex_);
  return std::any_of(watches_.begin(), watches_.end(),
                     [&](const auto& w) { return address >= w.first && address <= w.second; });
}

void Node::clear_watches() {
  std::lock_guard lock(mutex_);
  watches_.clear();
}

void Node::set_unstable_word(std::optional<uint32_t> address) {
  std::lock_guard lock(mutex_);
  // nullopt turns the unstable-word behaviour off.
  unstable_word_ = address;
}

void Node::set_acknowledge_word(std::optional<uint32_t> address) {
  std::lock_guard lock(mutex_);
  // nullopt turns the acknowledge-word behaviour off.
  acknowledge_word_ = address;
}

}  // namespace cncsim
