// featly: shows and changes a CNC's option parameters (9900 to 9990).
//   featly                                   the dialog
//   featly --list [--node N] [--path P]      every option parameter with its kind and value
//   featly --set NUMBER VALUE [--node N] [--path P]
//                                            writes one, with the dialog's checks
// Without a window, messages go to standard error; the exit status is 0 on success, 1 when a call
// failed or a value was refused, 2 for a usage error.
#include <QApplication>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/command_line.h"
#include "featly/featly_core.h"
#include "featly/featly_dialog.h"
#include "platform/qt/display_check.h"
#include "platform/qt/qt_prompter.h"

namespace {


// Messages of the command-line forms: the caption and the text on standard error.
class ConsolePrompter : public moxel::Prompter {
 public:
  // Every question gets its preset answer without any input, so the command-line forms never wait
  // for a reply.
  moxel::Answer ask(const std::string& caption, const std::string& text, moxel::Buttons,
                    moxel::Icon, moxel::Answer preset) override {
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    return preset;
  }
  void beep() override {}
};

// strtol skips leading whitespace, so " 5" passes, while "" and "12x" fail because nothing, or not
// everything, was consumed; an out-of-range value sets errno and fails too.
bool number_arg(const char* text, long* value) {
  char* end = nullptr;
  errno = 0;
  *value = std::strtol(text, &end, 10);
  return *text && !*end && errno == 0;
}

// Brings the session to the node and path asked for; false after saying why.
bool choose(featly::Session& session, std::optional<long> node, std::optional<long> path) {
  // The node is matched by its node number, not by its place in the list, and it is selected only
  // when it differs from the current one, so no reconnection happens needlessly; any outcome other
  // than done, refilled included, counts as failure.
  if (node) {
    size_t i = 0;
    while (i < session.nodes().size() && session.nodes()[i].node_no != *node) ++i;
    if (i == session.nodes().size()) {
      std::fprintf(stderr, "featly: node %ld cannot be used\n", *node);
      return false;
    }
    if (i != session.node_index() && session.select_node(i) != featly::Session::Outcome::done) {
      std::fprintf(stderr, "featly: node %ld did not come up\n", *node);
      return false;
    }
  }
  if (path) {
    size_t i = 0;
    while (i < session.paths().size() && session.paths()[i] != *path) ++i;
    if (i == session.paths().size()) {
      std::fprintf(stderr, "featly: path %ld does not exist\n", *path);
      return false;
    }
    // The path is selected even when it is already current; a failure here prints no message of
    // its own.
    if (session.select_path(i) != featly::Session::Outcome::done) return false;
  }
  return true;
}

// Reading stops at the first failing parameter with status 1, and lines already printed stay. For
// example, 9900 as a bit parameter with 0x12 prints "9900 bit 00010010".
int list(featly::Session& session) {
  for (const auto& entry : session.params()) {
    uint8_t bit = 0;
    int16_t word = 0;
    if (!session.read_param(entry, &bit, &word)) return 1;
    std::string text = featly::value_text(entry.kind(), bit, word);
    text.pop_back();  // the dialog's trailing space
    std::printf("%d %s %s\n", entry.number, entry.kind() == featly::Kind::bit ? "bit" : "word",
                text.c_str());
  }
  return 0;
}

int set(featly::Session& session, long number, const std::string& value) {
  size_t i = 0;
  while (i < session.params().size() && session.params()[i].number != number) ++i;
  if (i == session.params().size()) {
    std::fprintf(stderr, "featly: %ld is not an option parameter of this CNC\n", number);
    return 1;
  }
  if (session.select_param(i) != featly::Session::Outcome::done) return 1;
  // The same eight characters the dialog's input takes.
  const size_t limit = 8;
  if (value.empty() || value.size() > limit) {
    std::fprintf(stderr, "featly: the value takes 1 to 8 characters\n");
    return 1;
  }
  for (char c : value)
    if (!featly::input_accepts(session.kind(), c) || c == '\b') {
      std::fprintf(stderr, "featly: %s takes %s\n", value.c_str(),
                   session.kind() == featly::Kind::bit ? "only the digits 0 and 1"
                                                       : "a whole number");
      return 1;
    }
  if (session.setting(value) != featly::Session::SetResult::written) return 1;
  std::string shown = session.current_value();
  // Drops the trailing space that value_text leaves for the dialog.
  shown.pop_back();
  std::printf("%ld %s\n", number, shown.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  moxel::CommandLine options(
      "featly",
      "featly: the option-parameter setup of the CNC nodes (through libvantor.so and lorandd).\n"
      "Without --list or --set, the dialog opens (needs a display).",
      "Manual page: featly(1).");
  CLI::App& cli = options.app();
  std::vector<std::string> set_words;
  std::string node_text, path_text;
  CLI::Option* list_option =
      cli.add_flag("--list")->description("print the option parameters of the node and path, one a line");
  cli.add_option("--set", set_words, "change one option parameter (its kind decides what VALUE may be)")
      ->expected(2)->type_name("NUMBER VALUE")->excludes(list_option);
  cli.add_option("--node", node_text, "the CNC node (default the first that can be used)")->type_name("N");
  cli.add_option("--path", path_text, "the CNC path (a multi-path CNC's channel; default the current one)")
      ->type_name("P");
  // Every argument check comes before the library is loaded, so usage errors are found without it.
  if (const auto status = options.parse(argc, argv)) return *status;
  const bool list_mode = cli.count("--list") > 0, set_mode = cli.count("--set") > 0;
  long set_number = 0, value = 0;
  std::optional<long> node, path;
  if (set_mode && !number_arg(set_words[0].c_str(), &set_number))
    return options.refuse("--set wants a parameter number, not '" + set_words[0] + "'");
  const std::string set_value = set_mode ? set_words[1] : std::string();
  if (cli.count("--node")) {
    if (!number_arg(node_text.c_str(), &value)) return options.refuse("--node wants a number, not '" + node_text + "'");
    node = value;
  }
  if (cli.count("--path")) {
    if (!number_arg(path_text.c_str(), &value)) return options.refuse("--path wants a number, not '" + path_text + "'");
    path = value;
  }

  std::string error;
  const std::optional<featly::VantorCalls> calls = featly::load_vantor(featly::kVantorLibrary, &error);
  if (list_mode || set_mode) {
    if (!calls) {
      std::fprintf(stderr, "featly: %s\n", featly::missing_library_text(error).c_str());
      return 1;
    }
    ConsolePrompter prompter;
    featly::Session session(*calls, prompter);
    // A failed start or choice returns 1 without calling end(); after list or set, end() runs
    // whatever the status.
    if (!session.start() || !choose(session, node, path)) return 1;
    const int status = list_mode ? list(session) : set(session, set_number, set_value);
    session.end();
    return status;
  }
  // Refused before any display is required, since these options make sense only without the
  // dialog.
  if (node || path) return options.refuse("--node and --path go with --list or --set");

  moxel::require_display("featly", "featly --list and featly --set work without one");
  QApplication app(argc, argv);
  moxel::display_found_done();
  moxel::QtPrompter prompter;
  // InputEdit's beeps and the session's boxes both reach this prompter.
  moxel::set_prompter(&prompter);
  if (!calls) {
    // A missing library is told both on standard error and in a box.
    std::fprintf(stderr, "featly: %s\n", featly::missing_library_text(error).c_str());
    prompter.tell(featly::kErrorCaption, featly::missing_library_text(error), moxel::Icon::stop);
    return 1;
  }
  featly::Session session(*calls, prompter);
  if (!session.start()) return 1;
  featly::FeatlyDialog dialog(session);
  // Set after the dialog exists, so boxes shown during calls belong to it and stay usable while
  // off_gui disables the controls.
  prompter.set_parent_window(&dialog);
  dialog.exec();
  // The status is 0 however the dialog was closed.
  return 0;
}
