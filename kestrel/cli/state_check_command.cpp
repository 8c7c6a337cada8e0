// state-check: the interface state check that the boot thread runs before it starts a node's
// programs, once, from a shell.
#include <vector>

#include "cnccontract/shared_memory.h"
#include "kestrel/cli/cli.h"
#include "kestrel/cncitf/cnc_state_check.h"

namespace kestrel::cli {
namespace {

int state_check(Context& ctx, const std::vector<std::string>& args) {
  int limit = CCncStateCheck::kDefaultLimit;
  if (!args.empty()) {
    if (args.size() != 2 || args[0] != "--limit") throw UsageError("usage: kestrel-cli state-check [--limit S]");
    limit = int(number_arg(args[1], "--limit", CCncStateCheck::kDefaultLimit));
  }
  // The check is made only where the boot thread makes it: not on a type 3 node, and only once
  // the CNC's system runs (before that its buffers are not there to be checked).
  if (ctx.client.GetCncType() == contract::kCncTypeTessel) {
    errorf("the interface state check is not made on a node of CNC type 3\n");
    return kExitFailed;
  }
  if (!ctx.itf.CheckLink()) {
    errorf("the link to node %d is down\n", ctx.node);
    return kExitFailed;
  }
  const uint16_t state = ctx.client.ShmReadWord(ctx.itf.AreaBase() + contract::kCncStateOffset);
  if (!(state & contract::kCncRunning)) {
    errorf("the CNC's system is not running (CNC state word 0x%04x%s): the check waits for a running system\n",
           state, (state & contract::kCncNotInConsole) == 0 ? ", the CNC waits in its boot console" : "");
    return kExitFailed;
  }
  // The check's stop box is printed here, once, as the command's answer.
  moxel::ScriptedPrompter boxes;
  bool link_lost = false;
  CCncStateCheck check(ctx.client, [&] { link_lost = true; }, boxes);
  check.SetLimit(limit);
  if (check.Run()) {
    std::fputs("passed\n", ctx.out);
    return kExitOk;
  }
  if (link_lost) {
    errorf("the link to node %d was lost\n", ctx.node);
    return kExitFailed;
  }
  std::fprintf(ctx.out, "%s\n", CCncStateCheck::MessageText(check.GetMessage()));
  errorf("the check failed\n");
  return kExitFailed;
}

}  // namespace

std::vector<Command> state_check_commands() {
  return {
      {"state-check", "[--limit S]",
       "check the interface state of a node whose system runs, as before starting its programs (limits S s, "
       "default 30); refused at once on a type 3 node and on one whose system does not run",
       0, 2, state_check},
  };
}

}  // namespace kestrel::cli
