/*
 * Turns the command line into StartOptions, applies them to a HexModel and a NodeAccess, and
 * renders one composed page as text lines for --dump. The order is parse_start_options, then
 * apply_start_options, then dump_page, which reads through the access in the state the options
 * set.
 */
#include "hexlook/start_options.h"

#include "platform/command_line.h"

namespace hexlook {

std::optional<int> parse_start_options(int argc, char** argv, StartOptions* options) {
  moxel::CommandLine line("hexlook", "hexlook: the live memory viewer of the CNC nodes on the FLUX link.",
                          "Manual page: hexlook(1).");
  CLI::App& app = line.app();
  // Options fill a local copy that reaches *options only when parsing and all checks pass, so a
  // refused, --help or --version run leaves *options untouched.
  StartOptions out;
  int node = 0;
  std::string address, mode;
  app.add_flag("--dump", out.dump)->description("print one page as text and exit; opens no window");
  app.add_option("--node", node, "node to show (0 to 7; default: the lowest present)")
      ->type_name("N")
      ->transform(moxel::whole_number(0, 7));
  app.add_option("--address", address, "address to show, 1 to 8 hexadecimal digits (default 20C00000)")
      ->type_name("HEX");
  app.add_option("--mode", mode, "display mode: byte (default), word or dword")->type_name("MODE");
  app.add_flag("--registers", out.registers)->description("show the FLUX I/O registers");
  app.add_flag("--physical-slot", out.physical_slot)->description("read memory without the status test");
  if (const auto status = line.parse(argc, argv)) return status;
  // count() tells an option left out from one given as 0, so --node 0 selects node 0 while no
  // --node keeps the current node.
  if (app.count("--node")) out.node = node;
  if (app.count("--address")) {
    // "xyz" fails the hex test and "123456789" has nine digits, so both are refused.
    if (!is_hex_text(address) || address.size() > 8)
      return line.refuse("address must be 1 to 8 hexadecimal digits: " + address);
    out.address = parse_hex(address);
  }
  if (app.count("--mode")) {
    const auto m = mode_from_name(mode);
    if (!m) return line.refuse("mode must be byte, word or dword: " + mode);
    out.mode = *m;
  }
  *options = out;
  return std::nullopt;
}

std::string apply_start_options(const StartOptions& options, NodeAccess& access, HexModel& model) {
  model.set_mode(options.mode);
  model.register_view = options.registers;
  model.physical_slot = options.physical_slot;
  // An absent node returns before go_to, so no address is applied.
  if (options.node && !access.select_node(*options.node))
    return "node " + std::to_string(*options.node) + " is not present";
  if (options.address) model.go_to(*options.address);
  return {};
}

std::vector<std::string> dump_page(NodeAccess& access, const HexModel& model, std::string* state) {
  const Page page = compose_page(access, model);
  // The register view has no link pane: only a driver that did not answer makes it unread.
  if (state) *state = model.register_view ? (page.driver_silent ? kNoAnswerText : "") : link_state(page);
  if (!model.register_view) return dump_rows(model.mode(), model.top_line(), page.cells.data());
  auto rows = render_rows(page.layout);
  // A row of blanks only gives npos, and npos + 1 wraps to 0, so that row becomes empty.
  for (auto& row : rows) row.erase(row.find_last_not_of(' ') + 1);
  return rows;
}

}  // namespace hexlook
