// kestrel-cli [--node N | --all] [--board B] [--yes] [--card | --folder DIR] [--lock-timeout S]
// COMMAND [ARGS]: the boot console's operations from a shell; the options may also follow the
// command. Exit status: 0 done; 1 the CNC refused, a transfer failed, or an interface error (its
// text on stderr); 2 bad usage, no lorandd (also one that stopped or hangs during the command), or
// no such node; 3 a restore failed after its first write (the SRAM is partly restored); 4 backup
// or restore --all: the nodes that ran succeeded, but a node was not in its console; 5 the
// interface lock was not had within --lock-timeout; 6 fleet status: a node late or missing; 7 params
// diff: parameter values changed.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/program_info.h"
#include "cnbusclient/cnbus_client.h"
#include "kestrel/cli/backup.h"
#include "kestrel/cli/cli.h"
#include "kestrel/cli/console_prompter.h"
#include "kestrel/cncitf/cnc_itf.h"
#include "kestrel/cncitf/daemon_probe.h"
#include "kestrel/cncitf/file_store.h"
#include "platform/config_store.h"

using namespace kestrel::cli;

namespace {

void usage(std::FILE* to) {
  std::fputs("kestrel-cli: the boot console of the CNC nodes from a shell: backup, restore, modules, files.\n"
             "usage: kestrel-cli [--node N | --all] [--board B] [--service] [--yes] [--card | --folder DIR]\n"
             "                  [--lock-timeout S] COMMAND [ARGS]\n"
             "  --node N   the CNC node (0 to 7, default 0)\n"
             "  --all      backup or restore: every node that waits in its boot console, one line each;\n"
             "             with --folder DIR each node's files are in DIR/node<N>; params snapshot: every\n"
             "             node whose system runs\n"
             "  --board B  the board of this command (its number); without it a one-board command takes\n"
             "             the board chosen with 'kestrel-cli select B' on that node, else the first board\n"
             "             the CNC lists; backup and restore take every board with SRAM\n"
             "  --service  service mode: protected modules may be deleted and saved, the F-ROM initialised\n"
             "  --yes      answer every question yes instead of asking on the terminal; the memory card\n"
             "             check's Retry/Cancel is answered Retry once a second, Cancel after 30 s; the\n"
             "             question to change the memory card or disk and go on is answered No, and so is\n"
             "             a warning that the data are not what they should be (a restore of another\n"
             "             node's set, a module whose CRC does not match its header)\n"
             "  --force    with --yes: answer those warnings yes too\n"
             "  --card     the file commands work on the memory card in the CNC (the default)\n"
             "  --folder DIR  the file commands work on the PC folder DIR\n"
             "  --lock-timeout S  give up (exit 5) when the CNC interface lock, which every program takes\n"
             "             around its CNC calls, is not had within S seconds; without it the wait has no\n"
             "             limit. After 2 s of waiting a line names the process that holds the lock.\n"
             "  --metrics-file PATH  backup, params snapshot: write per node (and board) Prometheus\n"
             "             metrics into PATH (node_exporter's textfile collector), replacing it atomically\n"
             "  --help, --version\n"
             "The options may also follow the command. Manual page: kestrel-cli(1).\n"
             "Exit status: 0 done; 1 the CNC refused, a transfer failed, an interface fault (a line names\n"
             "the command, the node and what failed); 2 bad usage, lorandd not running or not answering,\n"
             "no such node; 3 a restore failed after its first write: the SRAM is partly restored;\n"
             "4 backup or restore --all: a node was not in its boot console (the others succeeded);\n"
             "5 the lock was not had within --lock-timeout; 6 fleet status: an expected node never stored\n"
             "or a last backup is older than --older-than; 7 params diff: parameter values changed.\n"
             "COMMAND --help: that command's usage.\n"
             "commands:\n", to);
  for (const Command& c : all_commands()) {
    std::string head = std::string(c.name) + (*c.args ? " " : "") + c.args;
    std::fprintf(to, "  %-28s %s\n", head.c_str(), c.help);
  }
}

// An interface fault as a line that says what failed: the daemon (stopped or hanging) told apart
// from a lost link, and a refused call without text of its own described by its function.
int report_itf_error(const kestrel::CItfErr& e, std::optional<std::reference_wrapper<kestrel::CCncItf>> itf, int node) {
  if (e.code() == 1) {
    const std::string problem = kestrel::DaemonProblem();
    if (!problem.empty()) {
      errorf("%s; the command did not finish\n", problem.c_str());
      return kExitUsage;
    }
    errorf("the link to node %d was lost\n", node);
    return kExitFailed;
  }
  if (e.text().empty()) {
    if (itf) {
      const kestrel::MailboxImage& m = itf->get().Image();
      errorf("the CNC refused %s: status %x, error %x, O4 %x\n", function_text(m.function).c_str(),
             unsigned(m.status), unsigned(m.error), unsigned(m.o4));
    } else {
      errorf("the CNC refused a function call\n");
    }
    return kExitFailed;
  }
  errorf("%s\n", e.text().c_str());
  return kExitFailed;
}

// KESTREL_CLI_STOP_AT_STEP, only in a build with the tests (MOXEL_TEST_HOOKS): the process kills
// itself (SIGKILL, as a power cut would end it) just before a change to the files of its stores:
// the K-th change for a number K, or the first of the kind and file given as "STEP NAME"
// ("write ~KTMP00.SUB"). A test proves with it that the files are sound after every step. An
// installed kestrel-cli is built without it and reads no such variable.
#ifdef MOXEL_TEST_HOOKS
std::atomic<long> g_steps_left{0};
std::string g_stop_step, g_stop_name;

void stop_at_count(const char*, const std::string&) {
  if (--g_steps_left == 0) ::raise(SIGKILL);
}

void stop_at_named(const char* step, const std::string& name) {
  if (g_stop_step == step && g_stop_name == name) ::raise(SIGKILL);
}

void install_step_stop() {
  const char* value = std::getenv("KESTREL_CLI_STOP_AT_STEP");
  if (!value || !*value) return;
  const std::string text = value;
  if (const size_t space = text.find(' '); space != std::string::npos) {
    g_stop_step = text.substr(0, space);
    g_stop_name = text.substr(space + 1);
    kestrel::SetFileStepHook(stop_at_named);
    return;
  }
  const auto k = moxel::parse_dword(text);
  if (!k || *k == 0) return;
  g_steps_left = long(*k);
  kestrel::SetFileStepHook(stop_at_count);
}
#else
void install_step_stop() {}
#endif

int usage_error(const std::string& text) {
  std::fprintf(stderr, "kestrel-cli: %s\n", text.c_str());
  std::fputs("(kestrel-cli --help lists the commands)\n", stderr);
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  if (moxel::answer_version("kestrel-cli", argc, argv)) return 0;
  install_step_stop();
  int node = 0;
  bool yes = false;
  bool force = false;
  bool all = false;
  bool service = false;
  int board = -1;
  std::string folder;  // empty: the memory card
  std::string metrics;  // --metrics-file
  bool node_given = false;
  bool board_given = false;
  long lock_timeout_ms = -1;
  std::string name;               // the command
  std::vector<std::string> args;  // its words: everything that is not one of the options here
  // The options may come before and after the command's name; after it, words the command reads
  // itself pass through, and "--" ends the options.
  bool options = true;
  bool command_help = false;  // COMMAND --help: that command's usage
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    const bool before = name.empty();
    if (!options || opt.size() < 2 || opt[0] != '-') {
      if (before) name = opt;
      else args.push_back(opt);
      continue;
    }
    if (opt == "--" && !before) {
      options = false;
    } else if (opt == "--help" || opt == "-h") {
      if (before) {
        usage(stdout);
        return kExitOk;
      }
      command_help = true;
    } else if (opt == "--yes" || opt == "-y") {
      yes = true;
    } else if (opt == "--force") {
      force = true;
    } else if (opt == "--all") {
      all = true;
    } else if (opt == "--service") {
      service = true;
    } else if (opt == "--board" && i + 1 < argc) {
      auto b = moxel::parse_dword(argv[++i]);
      if (!b || *b > 0xFFFF) return usage_error(std::string("--board takes a board number, not '") + argv[i] + "'");
      board = int(*b);
      board_given = true;
    } else if (opt == "--lock-timeout" && i + 1 < argc) {
      auto s = moxel::parse_dword(argv[++i]);
      if (!s || *s > 86400) return usage_error(std::string("--lock-timeout takes seconds from 0 to 86400, not '") + argv[i] + "'");
      lock_timeout_ms = long(*s) * 1000;
    } else if (opt == "--card") {
      folder.clear();
    } else if (opt == "--folder" && i + 1 < argc) {
      folder = argv[++i];
      if (folder.empty()) return usage_error("--folder needs a folder");
    } else if (opt == "--metrics-file" && i + 1 < argc && name != "fleet") {  // fleet status reads its own
      metrics = argv[++i];
      if (metrics.empty()) return usage_error("--metrics-file needs a file");
    } else if (opt == "--node" && i + 1 < argc) {
      auto n = moxel::parse_dword(argv[++i]);
      if (!n || *n > 7) return usage_error(std::string("--node takes 0 to 7, not '") + argv[i] + "'");
      node = int(*n);
      node_given = true;
    } else if (!before) {
      args.push_back(opt);
    } else {
      return usage_error("unknown option '" + opt + "'");
    }
  }
  if (name.empty()) return usage_error("no command");
  const Command* command = nullptr;
  for (const Command& c : all_commands())
    if (name == c.name) command = &c;
  if (!command) return usage_error("unknown command '" + name + "'");
  if (command_help) {
    std::printf("usage: kestrel-cli [OPTIONS] %s %s\n  %s\n(kestrel-cli --help lists the options)\n", command->name,
                command->args, command->help);
    return kExitOk;
  }
  if (args.size() < command->min_args || args.size() > command->max_args)
    return usage_error(std::string("usage: kestrel-cli ") + command->name + " " + command->args);

  if (all && name != "backup" && name != "restore" && !command->own_all)
    return usage_error("--all goes with backup, restore and params snapshot");
  if (all && node_given) return usage_error("--node and --all exclude each other");
  if (!metrics.empty() && name != "backup" && !command->own_all)
    return usage_error("--metrics-file goes with backup and params snapshot");
  if (force && !yes) return usage_error("--force goes with --yes");

  set_error_context(name, (command->needs_node || command->own_all) && !all ? node : -1);
  // The lock's wait: a line after 2 s naming who holds it, and the bound of --lock-timeout.
  {
    kestrel::LockWait wait;
    wait.waiting = [](const std::string& holder) {
      errorf("waiting for the CNC interface lock, held by %s\n", holder.c_str());
    };
    wait.limit = std::chrono::milliseconds(lock_timeout_ms);
    kestrel::CCncItf::SetDefaultLockWait(wait);
  }
  // The board: --board, else the node's selection kept by `select` (for the commands that work on
  // one board), else the first; backup and restore take every board unless --board names one.
  std::string board_from;
  if (board_given) {
    board_from = "--board";
  } else if (!all && !command->whole_node) {
    if (auto kept = selected_board(node)) {
      board = *kept;
      board_from = "select";
    }
  }

  cnbus::CCnbusClient client;
  if (command->needs_node && !client.IsAvailable()) {
    std::fputs("kestrel-cli: lorandd does not answer (is it running?)\n", stderr);
    return kExitUsage;
  }
  if (all && !command->own_all) {
    ConsolePrompter prompter(yes, stdin, stderr, force);
    moxel::set_prompter(&prompter);
    int status = kExitFailed;
    try {
      status = run_all_nodes(client, prompter, stdout, {name, args, folder, board, service, metrics});
    } catch (const UsageError& e) {
      status = usage_error(e.what());
    } catch (const kestrel::CLockTimeout& e) {
      errorf("gave up waiting for the CNC interface lock after %ld s: it is held by %s\n",
             long(e.waited.count() / 1000), e.holder.c_str());
      status = kExitLockTimeout;
    }
    moxel::set_prompter(nullptr);
    return status;
  }
  if (command->needs_node && !client.SelectNode(node)) {
    std::fprintf(stderr, "kestrel-cli: node %d is not present\n", node);
    return kExitUsage;
  }
  ConsolePrompter prompter(yes, stdin, stderr, force);
  moxel::set_prompter(&prompter);
  int status = kExitFailed;
  try {
    kestrel::CCncItf itf(client);
    try {
      Context ctx{node,       client,     itf,     prompter, stdout, folder, board,
                  service,    node_given, board_from, metrics, yes,      all};
      status = command->run(ctx, args);
    } catch (const kestrel::CItfErr& e) {
      status = report_itf_error(e, itf, node);
    }
  } catch (const UsageError& e) {
    status = usage_error(e.what());
  } catch (const kestrel::CItfErr& e) {
    status = report_itf_error(e, std::nullopt, node);
  } catch (const kestrel::CLockTimeout& e) {
    errorf("gave up waiting for the CNC interface lock after %ld s: it is held by %s\n",
           long(e.waited.count() / 1000), e.holder.c_str());
    status = kExitLockTimeout;
  } catch (const std::exception& e) {
    errorf("%s\n", e.what());
    status = kExitFailed;
  }
  moxel::set_prompter(nullptr);
  return status;
}
