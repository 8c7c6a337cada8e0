/*
 * Carries out one control command line against a simulated node, writing the answer text and
 * returning whether the command succeeded. run_control_command splits the line into words and
 * resolves the node number. It then offers the call to three layers in turn: the board verbs in
 * kBoardVerbs, the commands of the node's CNC software when it has any, and kLaterVerbs. A Verb
 * entry matches on its name, the word count and, where flagged, on the node having software. Its
 * handler reads the words through a Call and writes into the shared answer string. A refusal puts
 * a one-line reason there and returns false.
 */
#include "cncsim/control.h"

#include <cstdint>
#include <optional>
#include <span>
#include <sstream>
#include <vector>

#include "cncsim/cnc/host.h"
#include "cncsim/simulator.h"
#include "platform/config_store.h"

namespace cncsim {
namespace {

// Stream extraction splits on any run of whitespace, so leading, trailing or repeated blanks give
// no empty words, and a blank line gives an empty vector.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

// Matches exactly and is case-sensitive. On any other word *value is left untouched and false is
// returned, so callers can try other spellings first.
bool on_off(const std::string& word, const char* on, const char* off, bool* value) {
  if (word == on) {
    *value = true;
    return true;
  }
  if (word == off) {
    *value = false;
    return true;
  }
  return false;
}

// Returns -1 for a non-hex character, which poke_verb takes as a reason to refuse the whole
// command.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes two lowercase digits per byte, high nibble first: {0x0a, 0xff} gives "0aff", and an empty
// vector gives an empty string.
std::string to_hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace

const char* control_usage() {
  return "COMMAND is one of:\n"
         "  link NODE up|down|lost|reset hold the FLUX link up or down; lost: down until the PC\n"
         "                               resets it; reset: as the PC's link reset\n"
         "  ready NODE on|off            the CNC's ready bit\n"
         "  power NODE off|on            power the CNC off or on (SRAM and F-ROM are kept)\n"
         "  peek NODE ADDRESS LENGTH     print CNC memory at a Cnbus address in hex\n"
         "  poke NODE ADDRESS HEXBYTES   write CNC memory at a Cnbus address\n"
         "  poke NODE ADDRESS --file PATH   the same with the bytes of a file (- for standard\n"
         "                               input), up to 16 MB\n"
         "  trace NODE start|stop|show|clear   record units and register requests\n"
         "  fault NODE NAME on|off [VALUE]  inject or clear a fault (VALUE where it takes one)\n"
         "  fault NODE list              the faults with their state and meaning\n"
         "  boot NODE MODE               restart the CNC's software in MODE: console, auto, running\n"
         "  param NODE get NUMBER[.AXIS] [--path P]\n"
         "                               a parameter of the CNC: kind and value (every axis of an\n"
         "                               axis parameter named without one); the current path\n"
         "                               unless --path\n"
         "  param NODE set NUMBER[.AXIS] VALUE [--path P]\n"
         "                               change it as the CNC's own screen would (a protected one too)\n"
         "  busy NODE on|off             the board's busy-at-start state\n"
         "  unit-time NODE NANOSECONDS   time the busy bit stays set per unit\n"
         "  status NODE                  show the state of a node\n"
         "  key NODE press|release KEY   press or let go a key of the MDI keyboard (KEY_xy or 0-255)\n"
         "  key NODE type TEXT           type TEXT on the MDI keyboard as a person would, on the key\n"
         "                               caps of its type (\\n Enter, \\t Tab, \\b Backspace;\n"
         "                               a backslash before any other character types that character:\n"
         "                               \\\\ for a backslash)\n"
         "  key NODE unread              yes while the PC has not yet read a key change (mailbox way)\n"
         "  key NODE keyboard [TYPE]     the MDI keyboard's type (0, 1 or 2: its key caps), or set it\n"
         "  screen NODE                  print the CNC's 80 x 25 boot screen, trailing blanks cut\n"
         "  card NODE insert|remove      put the memory card in or pull it (open files are lost)\n"
         "  card NODE battery-alarm|protect|flash on|off\n"
         "                               the card's battery alarm, write-protect switch, flash type\n"
         "  card NODE unavailable [on|off]  a card that cannot be formatted or written (0x2002F)\n"
         "  card NODE unformatted        erase the card to an unformatted one\n"
         "  card NODE capacity BYTES     the card's size\n"
         "  card NODE ls|status          list its files, or show its state\n"
         "  card NODE log [clear]        the card functions served, oldest first\n"
         "Numbers accept decimal and 0x-hex. Manual page: cncsim(1).\n";
}

namespace {

// What a verb works on: the node, its CNC software (null when it has none), the command's words
// (verb, node, arguments) and the answer text.
struct Call {
  // Always a real node, because run_control_command refuses unknown node numbers before it builds
  // a Call.
  Node& node;
  // Verbs flagged software are chosen only when this is set, so their handlers may dereference it.
  cnc::Host* software;
  // Holds every word, the verb at w[0] and the node at w[1], with arguments from w[2]. Handlers
  // index it unchecked and rely on their table entry's word-count bounds.
  const std::vector<std::string>& w;
  std::string& out;
  // Replaces the answer with the reason and a newline and returns false, so a handler can simply
  // return c.refuse(...).
  bool refuse(const std::string& why) {
    out = why + "\n";
    return false;
  }
};

// A verb of the table: taken when the command has from `min_words` to `max_words` words and, for
// `software`, the node runs CNC software; otherwise the next entry is looked at.
struct Verb {
  const char* name;
  // These are inclusive bounds on the total word count, verb and node included: "link 3 up" has 3
  // words.
  size_t min_words, max_words;
  bool software;
  bool (*run)(Call&);
};

// Holds the shared body of the on/off verbs: "ready 2 on" ends in node.set_ready(true) through the
// member pointer.
bool switch_verb(Call& c, const char* name, void (Node::*set)(bool)) {
  bool flag = false;
  if (!on_off(c.w[2], "on", "off", &flag)) return c.refuse(std::string(name) + ": say on or off");
  (c.node.*set)(flag);
  return true;
}

bool link_verb(Call& c) {
  if (c.w[2] == "reset") {
    c.node.reset_link();
    return true;
  }
  if (c.w[2] == "lost") {
    c.node.lose_link();
    return true;
  }
  bool flag = false;
  if (!on_off(c.w[2], "up", "down", &flag)) return c.refuse("link: say up, down, lost or reset");
  c.node.set_link(flag);
  return true;
}

// Its entry admits any count from 2 words, so the count is checked here: 3 words for list, 4 or 5
// to set a fault. A bare "fault 1" gets the usage refusal.
bool fault_verb(Call& c) {
  const auto& w = c.w;
  if (w.size() == 3 && w[2] == "list") {
    c.out = c.software->fault_list();
    return true;
  }
  if (w.size() != 4 && w.size() != 5) return c.refuse("fault: say NAME on|off [VALUE], or list");
  bool flag = false;
  if (!on_off(w[3], "on", "off", &flag)) return c.refuse("fault: say on or off");
  std::optional<uint32_t> value;
  // Without a fifth word the value stays empty, and the software decides whether the fault needs
  // one.
  if (w.size() == 5 && !(value = moxel::parse_dword(w[4]))) return c.refuse("fault: bad value '" + w[4] + "'");
  std::string error;
  // Unknown fault names and other refusals come back in error from the software.
  if (!c.software->set_fault(w[2], flag, value, &error)) return c.refuse("fault: " + error);
  return true;
}

bool boot_verb(Call& c) {
  std::string error;
  if (!c.software->boot(c.w[2], &error)) return c.refuse("boot: " + error);
  return true;
}

bool unit_time_verb(Call& c) {
  auto ns = moxel::parse_dword(c.w[2]);
  if (!ns) return c.refuse("unit-time: bad number '" + c.w[2] + "'");
  c.node.set_unit_time_ns(*ns);
  return true;
}

bool peek_verb(Call& c) {
  auto address = moxel::parse_dword(c.w[2]);
  auto length = moxel::parse_dword(c.w[3]);
  if (!address) return c.refuse("peek: bad address '" + c.w[2] + "'");
  // The cap of kMaxPeek bytes bounds the buffer allocated next. A length of 0 passes and answers
  // an empty line.
  if (!length || *length > kMaxPeek) return c.refuse("peek: bad length '" + c.w[3] + "'");
  std::vector<uint8_t> bytes(*length);
  c.node.peek(*address, bytes);
  c.out = to_hex(bytes) + "\n";
  return true;
}

bool poke_verb(Call& c) {
  auto address = moxel::parse_dword(c.w[2]);
  if (!address) return c.refuse("poke: bad address '" + c.w[2] + "'");
  const std::string& hex = c.w[3];
  // An odd count would leave half a byte, so "abc" is refused before anything is decoded.
  if (hex.size() % 2 != 0) return c.refuse("poke: odd number of hex digits");
  std::vector<uint8_t> bytes(hex.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return c.refuse("poke: not hex: '" + hex + "'");
    // The digits pair up high then low: "1F" becomes 0x1F.
    bytes[i] = uint8_t(hi << 4 | lo);
  }
  // Per the refusal text, a false return means the range ran past the CNC's memory and only the
  // part outside was left unwritten.
  if (!c.node.poke(*address, bytes))
    return c.refuse("poke: part of the range lies outside the CNC's memory (that part was not written)");
  return true;
}

bool trace_verb(Call& c) {
  const std::string& what = c.w[2];
  // Only show fills the answer; the other actions leave it empty.
  if (what == "start") c.node.trace_start();
  else if (what == "stop") c.node.trace_stop();
  else if (what == "show") c.out = c.node.trace_text();
  else if (what == "clear") c.node.trace_clear();
  else return c.refuse("trace: say start, stop, show or clear");
  return true;
}

bool status_verb(Call& c) {
  c.out = c.node.describe();
  // A node without software reports only the board's state.
  if (c.software) c.out += c.software->describe();
  return true;
}

// Means no upper limit on the word count; fault uses it because its handler checks counts itself.
constexpr size_t kAny = SIZE_MAX;

// The board's own verbs, looked at before the commands of the CNC's software.
constexpr Verb kBoardVerbs[] = {
    {"link", 3, 3, false, link_verb},
    {"ready", 3, 3, false, [](Call& c) { return switch_verb(c, "ready", &Node::set_ready); }},
    {"power", 3, 3, false, [](Call& c) { return switch_verb(c, "power", &Node::set_power); }},
    {"busy", 3, 3, false, [](Call& c) { return switch_verb(c, "busy", &Node::set_busy_at_start); }},
    {"fault", 2, kAny, true, fault_verb},
};

// The verbs looked at after them.
constexpr Verb kLaterVerbs[] = {
    {"boot", 3, 3, true, boot_verb},
    {"unit-time", 3, 3, false, unit_time_verb},
    {"peek", 4, 4, false, peek_verb},
    {"poke", 4, 4, false, poke_verb},
    {"trace", 3, 3, false, trace_verb},
    {"status", 2, 2, false, status_verb},
};

// The first verb of `table` that takes the call; null when none does.
const Verb* find_verb(std::span<const Verb> table, const Call& c) {
  // Entries are tried in table order and the first match wins. A name match with the wrong word
  // count or a missing software is passed over, not refused, so the command can still reach later
  // layers or the generic refusal.
  for (const Verb& v : table)
    if (c.w[0] == v.name && c.w.size() >= v.min_words && c.w.size() <= v.max_words && (!v.software || c.software))
      return &v;
  return nullptr;
}

}  // namespace

bool run_control_command(Simulator& sim, const std::string& line, std::string* output) {
  std::string sink;
  // With no output pointer the answer goes to a local sink. Clearing it first means a handler that
  // writes nothing leaves an empty answer.
  std::string& out = output ? *output : sink;
  out.clear();
  auto refuse = [&](const std::string& why) {
    out = why + "\n";
    return false;
  };
  std::vector<std::string> w = split(line);
  if (w.empty()) return refuse("no command");
  const std::string& verb = w[0];
  // Every command names a node, so a lone verb is refused before any table is searched.
  if (w.size() < 2) return refuse(verb + ": missing node number");
  auto number = moxel::parse_dword(w[1]);
  if (!number) return refuse(verb + ": bad node number '" + w[1] + "'");
  Node* node = sim.node(*number);
  if (!node) return refuse("node " + std::to_string(*number) + " is not a simulated node");
  Call call{*node, sim.software(*number), w, out};
  // Board verbs are looked at first, so the software cannot take over link, ready, power, busy or
  // fault.
  if (const Verb* v = find_verb(kBoardVerbs, call)) return v->run(call);
  if (call.software) {
    // Commands the CNC's own programs offer (cncsim/cnc/).
    std::string answer;
    // The software sees only the words after the node. An empty optional means the command is not
    // its own, and the later verbs get their turn; a value is the outcome.
    if (auto done = call.software->command(verb, {w.begin() + 2, w.end()}, &answer)) {
      out = answer;
      // Software answers are given a trailing newline, like those built here.
      if (!out.empty() && out.back() != '\n') out += '\n';
      return *done;
    }
  }
  // Because the software is asked before this table, a software command with the same name shadows
  // boot, peek, status and the rest.
  if (const Verb* v = find_verb(kLaterVerbs, call)) return v->run(call);
  return refuse("unknown or malformed command: " + line);
}

}  // namespace cncsim
