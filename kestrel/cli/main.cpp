// kestrel-cli [--node N | --all] [--board B] [--yes] [--card | --folder DIR] [--lock-timeout S]
// COMMAND [ARGS]: the boot console's operations from a shell; the options may also follow the
// command. Exit status: 0 done; 1 the CNC refused, a transfer failed, or an interface error (its
// text on stderr); 2 bad usage, no lorandd (also one that stopped or hangs during the command), or
// no such node; 3 a restore failed after its first write (the SRAM is partly restored); 4 backup
// or restore --all: the nodes that ran succeeded, but a node was not in its console; 5 the
// interface lock was not had within --lock-timeout; 6 fleet status: a node late or missing; 7 params
// diff: parameter values changed.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/command_line.h"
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

// The options of every command, before or after the command's name (the command's own words
// and options pass through to it in their order).
struct Options {
  std::string node, board, lock_timeout, folder, metrics;
  bool yes = false, force = false, all = false, service = false, help = false;
};

// Declares the options on `app`, the program's or a command's. `metrics`: --metrics-file is
// the program's (fleet status reads a --metrics-file of its own).
void declare_options(CLI::App& app, Options& o, bool metrics) {
  app.add_option("--node", o.node, "the CNC node (0 to 7, default 0)")->type_name("N");
  app.add_flag("--all", o.all)
      ->description("backup or restore: every node that waits in its boot console; params snapshot: every node whose system runs");
  app.add_option("--board", o.board, "the board of this command (its number)")->type_name("B");
  app.add_flag("--service", o.service)->description("service mode: protected modules may be deleted and saved, the F-ROM initialised");
  app.add_flag("-y,--yes", o.yes)->description("answer every question yes instead of asking on the terminal");
  app.add_flag("--force", o.force)->description("with --yes: answer the warnings yes too");
  app.add_flag("--card")->description("the file commands work on the memory card in the CNC (the default)");
  app.add_option("--folder", o.folder, "the file commands work on the PC folder DIR")->type_name("DIR");
  app.add_option("--lock-timeout", o.lock_timeout, "give up (exit 5) when the CNC interface lock is not had within S seconds")
      ->type_name("S");
  if (metrics)
    app.add_option("--metrics-file", o.metrics, "backup, params snapshot: write per node (and board) Prometheus metrics into PATH")
        ->type_name("PATH");
}

// The text after the options in --help: what the options mean in full, the exit status and the
// commands of the command table.
std::string help_footer() {
  std::string text =
      "--all: with --folder DIR each node's files are in DIR/node<N>; params snapshot --all takes every\n"
      "node whose system runs. Without --board a one-board command\n"
      "takes the board chosen with 'kestrel-cli select B' on that node, else the first board the CNC\n"
      "lists; backup and restore take every board with SRAM.\n"
      "--yes: the memory card check's Retry/Cancel is answered Retry once a second, Cancel after 30 s;\n"
      "the question to change the memory card or disk and go on is answered No, and so is a warning\n"
      "that the data are not what they should be (a restore of another node's set, a module whose CRC\n"
      "does not match its header); --force answers those yes too.\n"
      "--lock-timeout: the lock is the one every program takes around its CNC calls; without it the wait\n"
      "has no limit. After 2 s of waiting a line names the process that holds the lock.\n"
      "--metrics-file: node_exporter's textfile collector reads it; it is replaced atomically.\n"
      "The options may also follow the command. Manual page: kestrel-cli(1).\n"
      "Exit status: 0 done; 1 the CNC refused, a transfer failed, an interface fault (a line names\n"
      "the command, the node and what failed); 2 bad usage, lorandd not running or not answering,\n"
      "no such node; 3 a restore failed after its first write: the SRAM is partly restored;\n"
      "4 backup or restore --all: a node was not in its boot console (the others succeeded);\n"
      "5 the lock was not had within --lock-timeout; 6 fleet status: an expected node never stored\n"
      "or a last backup is older than --older-than; 7 params diff: parameter values changed.\n"
      "COMMAND --help: that command's usage.\n"
      "commands:\n";
  for (const Command& c : all_commands()) {
    std::string head = std::string(c.name) + (*c.args ? " " : "") + c.args;
    head.resize(std::max<size_t>(head.size(), 28), ' ');
    text += "  " + head + " " + c.help + "\n";
  }
  return text;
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
  install_step_stop();
  moxel::CommandLine line(
      "kestrel-cli",
      "kestrel-cli: the boot console of the CNC nodes from a shell: backup, restore, modules, files.\n"
      "  kestrel-cli [--node N | --all] [--board B] [--service] [--yes] [--card | --folder DIR]\n"
      "              [--lock-timeout S] COMMAND [ARGS]",
      help_footer());
  CLI::App& app = line.app();
  Options o;
  declare_options(app, o, true);
  // Each command of the table is a subcommand that takes the options too; the words it reads
  // itself (and options of its own) pass through in their order. "--" ends the options: every
  // word after it is the command's.
  app.require_subcommand(0, 1);
  for (const Command& c : all_commands()) {
    CLI::App* sub = app.add_subcommand(c.name, c.help)->group("")->allow_extras();
    sub->set_help_flag();
    sub->add_flag("-h,--help", o.help)->description("this command's usage");
    declare_options(*sub, o, std::string(c.name) != "fleet");
  }
  int end_of_options = 1;
  while (end_of_options < argc && std::strcmp(argv[end_of_options], "--") != 0) ++end_of_options;
  if (const auto status = line.parse(end_of_options, argv)) return *status;
  if (app.get_subcommands().empty()) return line.refuse("no command");
  CLI::App* sub = app.get_subcommands().front();
  const std::string name = sub->get_name();
  std::vector<std::string> args = sub->remaining();
  args.insert(args.end(), argv + std::min(end_of_options + 1, argc), argv + argc);
  const Command* command = nullptr;
  for (const Command& c : all_commands())
    if (name == c.name) command = &c;
  // An option counts when it was given before or after the command's name; of --card and
  // --folder the last one given counts.
  auto given = [&](const char* option) {
    const CLI::Option* after = sub->get_option_no_throw(option);
    return app.count(option) + (after ? after->count() : 0) > 0;
  };
  bool card = false;
  for (const CLI::App* part : {static_cast<const CLI::App*>(&app), static_cast<const CLI::App*>(sub)})
    for (const CLI::Option* opt : part->parse_order())
      if (opt->check_lname("card")) card = true;
      else if (opt->check_lname("folder")) card = false;
  const std::string folder = card ? std::string() : o.folder;  // empty: the memory card
  if (given("--folder") && !card && folder.empty()) return usage_error("--folder needs a folder");
  const bool node_given = given("--node"), board_given = given("--board");
  int node = 0;
  int board = -1;
  long lock_timeout_ms = -1;
  if (node_given) {
    const auto n = moxel::parse_dword(o.node);
    if (!n || *n > 7) return usage_error("--node takes 0 to 7, not '" + o.node + "'");
    node = int(*n);
  }
  if (board_given) {
    const auto b = moxel::parse_dword(o.board);
    if (!b || *b > 0xFFFF) return usage_error("--board takes a board number, not '" + o.board + "'");
    board = int(*b);
  }
  if (given("--lock-timeout")) {
    const auto t = moxel::parse_dword(o.lock_timeout);
    if (!t || *t > 86400) return usage_error("--lock-timeout takes seconds from 0 to 86400, not '" + o.lock_timeout + "'");
    lock_timeout_ms = long(*t) * 1000;
  }
  if (given("--metrics-file") && o.metrics.empty()) return usage_error("--metrics-file needs a file");
  const std::string& metrics = o.metrics;
  const bool yes = o.yes, force = o.force, all = o.all, service = o.service;
  if (o.help) {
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
