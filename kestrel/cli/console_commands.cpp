// The boot console's F-ROM operations by name, the same sequences as the boot dialog's buttons:
// delete a module, initialise the whole F-ROM (service mode only).
#include <cstdio>
#include <vector>

#include "kestrel/cli/cli.h"
#include "kestrel/console/boot_console.h"

namespace kestrel::cli {
namespace {

int delete_module(Context& ctx, const std::vector<std::string>& args) {
  ConsoleSession s(ctx);
  if (!s.Open()) return kExitFailed;
  const int index = s.Console().FindModule(args[0]);
  if (index < 0) {
    errorf("%s holds no module '%s'\n", s.BoardText().c_str(), printable(args[0]).c_str());
    return kExitFailed;
  }
  s.Console().SelectModule(index);
  if (!s.Console().DeleteModule()) {
    errorf("module '%s' of %s was not deleted\n", printable(args[0]).c_str(), s.BoardText().c_str());
    return kExitFailed;
  }
  return kExitOk;
}

int initialize(Context& ctx, const std::vector<std::string>&) {
  if (!ctx.service) throw UsageError("initialize works in service mode only (--service)");
  ConsoleSession s(ctx);
  if (!s.Open()) return kExitFailed;
  if (s.ConsoleCtx().board.from_size == 0) {
    errorf("%s has no F-ROM\n", s.BoardText().c_str());
    return kExitFailed;
  }
  if (!s.Console().Initialize()) {
    errorf("the F-ROM of %s was not initialised\n", s.BoardText().c_str());
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace

std::vector<Command> console_commands() {
  return {
      // "delete" is the file store's: the module's delete carries its own name.
      {"delete-module", "MODULE", "delete an F-ROM module of the board (protected ones with --service)", 1, 1,
       delete_module},
      {"initialize", "", "erase the board's whole F-ROM (with --service only)", 0, 0, initialize},
  };
}

}  // namespace kestrel::cli
