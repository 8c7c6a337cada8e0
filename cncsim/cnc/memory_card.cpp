/*
 * Puts a simulated memory card on a node: start() builds a MemoryCard from the node's state folder
 * and settings, hands all card function codes to the mailbox and adds the `card` control command.
 * Each card request goes through serve_card_function with the CNC's shared memory reached through
 * HostSharedMemory; its answer is copied into the reply and logged. The mailbox functions and the
 * command both run on the host thread, where card_, log_ and remove_after_ are used.
 */
#include "cncsim/cnc/memory_card.h"

#include <cstdio>
#include <deque>

#include "cnccontract/mailbox.h"
#include "cncsim/card.h"
#include "cncsim/card_functions.h"
#include "cncsim/cnc/mailbox.h"
#include "platform/config_store.h"

namespace cncsim::cnc {
namespace {

// The log keeps the newest 1000 lines; older ones are dropped.
constexpr size_t kLogLimit = 1000;

// The CNC's shared memory as the card functions address it.
class HostSharedMemory : public SharedMemoryAccess {
 public:
  explicit HostSharedMemory(Memory& memory) : memory_(memory) {}
  uint32_t size() const override { return kSharedSize; }
  bool read(uint32_t offset, std::span<uint8_t> out) override {
    // The offset is checked first so the subtraction cannot wrap, and comparing sizes this way
    // avoids overflowing offset plus size.
    return offset <= kSharedSize && out.size() <= kSharedSize - offset &&
           memory_.read(Memory::shared(offset), out);
  }
  bool write(uint32_t offset, std::span<const uint8_t> data) override {
    return offset <= kSharedSize && data.size() <= kSharedSize - offset &&
           memory_.write(Memory::shared(offset), data);
  }

 private:
  Memory& memory_;
};

class CardProgram final : public Program {
 public:
  const char* name() const override { return "memory card"; }

  void start(Host& host) override {
    std::string warning;
    card_ = std::make_unique<MemoryCard>(host.state_dir(),
                                         CardSettings::from_config(host.config(), host.node()), &warning);
    // A warning from building the card is reported on stderr and does not stop the program.
    if (!warning.empty()) std::fprintf(stderr, "cncsim: node %u: %s\n", host.node(), warning.c_str());
    memory_ = std::make_unique<HostSharedMemory>(host.memory());
    using namespace contract;
    // All fifteen codes share one handler; serve_card_function picks the work by rq.function.
    for (uint16_t code : {kFnCardStatus, kFnCardId, kFnCardPrepare1, kFnCardPrepare2, kFnCardCreate,
                          kFnCardOpen, kFnCardClose, kFnCardRead, kFnCardWrite, kFnCardDelete,
                          kFnCardFindFirst, kFnCardFindNext, kFnCardFormat, kFnCardOpenVolume,
                          kFnCardCloseVolume})
      host.mailbox().add(code, [this](Host&, const Request& rq, Reply& rp) { serve(rq, rp); });
    host.add_command({"card", "card NODE insert|remove|remove-after WRITES|ls|log|...",
                      [this](const std::vector<std::string>& args, std::string& out) {
                        return command(args, out);
                      }});
  }

  std::string describe() const override { return card_ ? card_->describe() : std::string(); }

  // `cncsim card NODE WORDS...`: the card's hardware and contents (on the host thread, as the
  // card functions are).
  bool command(const std::vector<std::string>& w, std::string& out) {
    // card_ is set in start(), which runs before any command can reach this.
    MemoryCard& card = *card_;
    auto refuse = [&](const std::string& why) {
      out = "card: " + why;
      return false;
    };
    if (w.empty()) return refuse("say what to do with the card");
    const std::string& what = w[0];
    // Single words are actions; a lone "unavailable" switches it on.
    if (w.size() == 1) {
      if (what == "insert") card.set_inserted(true);
      else if (what == "remove") card.set_inserted(false);
      else if (what == "unformatted") card.make_unformatted();
      else if (what == "unavailable") card.set_unavailable(true);
      else if (what == "ls") out = card.list();
      else if (what == "status") out = card.describe();
      else if (what == "log") out = log_text();
      else return refuse("unknown card command '" + what + "'");
      return true;
    }
    if (w.size() == 2 && what == "log" && w[1] == "clear") {
      clear_log();
      return true;
    }
    if (w.size() == 2 && what == "remove-after") {
      // The card is pulled once the CNC has served that many more file writes (0 cancels).
      auto writes = moxel::parse_dword(w[1]);
      // A word parse_dword rejects refuses the command and leaves the count unchanged.
      if (!writes) return refuse("bad count of writes '" + w[1] + "'");
      remove_after_ = *writes;
      return true;
    }
    if (w.size() == 2 && what == "capacity") {
      auto bytes = moxel::parse_dword(w[1]);
      if (!bytes) return refuse("bad capacity '" + w[1] + "'");
      card.set_capacity(*bytes);
      return true;
    }
    // Switches take on or off as their second word.
    if (w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
      bool on = w[1] == "on";
      if (what == "battery-alarm") card.set_battery_alarm(on);
      else if (what == "protect") card.set_protect(on);
      else if (what == "flash") card.set_flash(on);
      else if (what == "unavailable") card.set_unavailable(on);
      else return refuse("unknown card switch '" + what + "'");
      return true;
    }
    // Any other shape, three words for example, is refused.
    return refuse("malformed card command");
  }

  std::string log_text() const {
    std::string text;
    for (const std::string& line : log_) text += line + "\n";
    return text;
  }
  void clear_log() { log_.clear(); }

 private:
  void serve(const Request& rq, Reply& rp) {
    CardAnswer a = serve_card_function(*card_, CardCall{rq.function, rq.i1, rq.i2, rq.i3, rq.i4}, *memory_);
    rp.status = a.status;
    rp.error = a.error;
    rp.o1 = a.o1;
    rp.o2 = a.o2;
    rp.o3 = a.o3;
    rp.o4 = a.o4;
    char line[160];
    std::snprintf(line, sizeof line, "%03X i1=%u i2=%u i3=0x%X i4=%u -> status=%u o1=%u o2=%u o3=%u o4=0x%X",
                  unsigned(rq.function), unsigned(rq.i1), unsigned(rq.i2), unsigned(rq.i3), unsigned(rq.i4),
                  unsigned(a.status), unsigned(a.o1), unsigned(a.o2), unsigned(a.o3), unsigned(a.o4));
    if (log_.size() >= kLogLimit) log_.pop_front();
    log_.push_back(line);
    // The count falls on every card write served, whatever its status; with remove-after 2, the
    // second write is answered and then the card is pulled.
    if (remove_after_ > 0 && rq.function == contract::kFnCardWrite && --remove_after_ == 0) card_->set_inserted(false);
  }

  std::unique_ptr<MemoryCard> card_;
  std::unique_ptr<HostSharedMemory> memory_;
  std::deque<std::string> log_;
  uint32_t remove_after_ = 0;
};

}  // namespace

// Installed on a node through the program list.
std::unique_ptr<Program> make_memory_card() { return std::make_unique<CardProgram>(); }

}  // namespace cncsim::cnc
