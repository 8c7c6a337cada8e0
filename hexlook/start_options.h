#pragma once
// The command line: `hexlook [--dump] [--node N] [--address HEX] [--mode byte|word|dword]
// [--registers] [--physical-slot]`. The window starts where the options say; --dump prints that
// page as text and exits.
#include <optional>
#include <string>
#include <vector>

#include "hexlook/hex_model.h"
#include "hexlook/node_access.h"

namespace hexlook {

struct StartOptions {
  bool dump = false;
  std::optional<int> node;
  std::optional<uint32_t> address;
  Mode mode = Mode::byte;
  bool registers = false;
  bool physical_slot = false;
};

// Reads the command line into *options. An exit status when the program ends at once: 0 after
// --help or --version, 2 after a bad option or value (the reason and the usage on stderr).
std::optional<int> parse_start_options(int argc, char** argv, StartOptions* options);

// Makes the model and the access start where the options say: display mode, node, address
// (the address goes last, as the Node dialog does it). An error text when the node is not present.
std::string apply_start_options(const StartOptions& options, NodeAccess& access, HexModel& model);

// The page as text, with the reads of one repaint: a memory page as dump_rows lays it out; the
// register view one line per drawn row, the header row first, trailing blanks removed.
// `state` (when given) gets what the link pane would say (link_state): empty when the page was read.
std::vector<std::string> dump_page(NodeAccess& access, const HexModel& model, std::string* state = nullptr);

}  // namespace hexlook
