/*
 * Holds the FLUX2 applet's logic that needs no window. It maps port list entries to addresses and
 * CNC type codes to list positions, and checks the node dialog's input into NodeSettings. It reads
 * and writes one node's three values, finds port ranges that overlap, and explains why the file
 * cannot be read or replaced. It also runs the restart: run_command starts a program, gathers its
 * standard error through a pipe and polls until it exits or the limit passes, and default_runner
 * wraps it for the command that restart_command builds.
 */
#include "applets/flux2/flux2_settings.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/named_lock.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/regular_file.h"

namespace flux2 {

std::filesystem::path config_file() { return moxel::sysconf_dir() / "lorand.conf"; }

// Entry k gives (k + 23) * 16, so entry 1 is 24 * 16 = 0x180 and entry 40 is 63 * 16 = 0x3F0;
// entry 0 and anything out of range give 0, the "Disable" address.
uint32_t address_from_entry(int entry) {
  if (entry < 1 || entry >= kPortEntries) return 0;
  return uint32_t(entry + 23) * 16;
}

// Inverse of address_from_entry: 0x300 gives (0x300 - 0x180) / 16 + 1 = 25, and
// address_from_entry(25) = 48 * 16 = 0x300. An address off the 16-byte grid or outside the list
// gives entry 0, so the dialog shows "Disable".
int entry_from_address(uint32_t address) {
  if (address < 0x180 || address >= 0x400 || address % 16 != 0) return 0;
  return int((address - 0x180) / 16 + 1);
}

std::string port_entry_text(int entry) {
  uint32_t first = address_from_entry(entry);
  if (first == 0) return "Disable";
  char text[16];
  // Entry 1 prints "0180 - 018F"; the 11 characters and the NUL fit the 16-byte buffer.
  std::snprintf(text, sizeof text, "%04X - %04X", first, first + 15);
  return text;
}

const std::vector<std::string>& cnc_type_names() {
  static const std::vector<std::string> names{"Corvane A", "Corvane B", "Tessel", "Tessel i"};
  return names;
}

// Codes 1 to 4 give positions 0 to 3; code 0 gives -1, so the combo box selects nothing and
// check_node_input asks for a CNC type.
int cnc_type_index(uint32_t code) {
  if (code < 1 || code > cnc_type_names().size()) return -1;
  return int(code) - 1;
}

// The number is appended in decimal, so "CncType" and node 3 give "CncType3", the names read_node,
// write_node and port_user share.
std::string value_name(const char* stem, int node) { return stem + std::to_string(node); }

NodeSettings read_node(const moxel::ConfigData& data, int node) {
  NodeSettings s;
  s.port_address = data.dword(kSection, value_name("IoPortAddress", node));
  s.cnc_type = data.dword(kSection, value_name("CncType", node));
  s.name = data.string(kSection, value_name("NodeName", node));
  return s;
}

bool write_node(const std::filesystem::path& file, int node, const NodeSettings& settings,
                std::string* error) {
  // All three values are set in one callback, so a single update of the store writes them together
  // or not at all.
  return moxel::update_config(
      file,
      [&](moxel::ConfigData& data) {
        data.set_dword(kSection, value_name("IoPortAddress", node), settings.port_address, true);
        data.set_dword(kSection, value_name("CncType", node), settings.cnc_type);
        data.set(kSection, value_name("NodeName", node), settings.name);
      },
      error);
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The configuration file is line-based and ends a value at a blank followed by ';' (a comment), so
// such a name would come back cut short or spill into the next line. It is refused instead.
bool storable_name(const std::string& name) {
  // Refuses bytes below 0x20 and 0x7F, and a ';' right after a blank: "A ;B" is refused while
  // "A;B" passes. A ';' at position 0 passes, since the name has been trimmed by then.
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c == ';' && i > 0 && is_blank(name[i - 1])) return false;
  }
  return true;
}

}  // namespace

// Text made only of blanks comes back empty, which check_node_input reports as a missing name.
std::string trim_blanks(const std::string& text) {
  size_t first = 0, last = text.size();
  while (first < last && is_blank(text[first])) ++first;
  while (last > first && is_blank(text[last - 1])) --last;
  return text.substr(first, last - first);
}

// Ranges [stored, stored + 16) and [address, address + 16) overlap when each starts before the
// other ends: stored 0x300 and address 0x308 overlap. A stored 0 marks a disabled node and is
// skipped; the lowest-numbered other node found is returned. The sums are taken in 64 bits, so an
// address near the 32-bit maximum does not wrap.
int port_user(const moxel::ConfigData& data, int node, uint32_t address) {
  for (int other = 0; other < kNodeCount; ++other) {
    if (other == node) continue;
    const uint64_t stored = data.dword(kSection, value_name("IoPortAddress", other));
    if (stored != 0 && stored < uint64_t(address) + kPortRangeLength &&
        address < stored + kPortRangeLength)
      return other;
  }
  return -1;
}

std::string port_used_message(int other) {
  return "I/O Port Address is already used by Node " + std::to_string(other) + ".";
}

std::string config_read_problem(const std::filesystem::path& file) {
  // Read as the configuration store reads it: no blocking open, a regular file within the limit.
  std::string text, error;
  // A missing file is not a problem, matching the store, which reads it as empty. For other
  // failures, the leading "path: " is cut from the error, since callers already name the file.
  if (!moxel::read_regular_file(file, &text, &error, moxel::kConfigSizeLimit)) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) return {};
    const std::string prefix = file.string() + ": ";
    return error.rfind(prefix, 0) == 0 ? error.substr(prefix.size()) : error;
  }
  // parse reports the line it stopped at, which goes into the message.
  int line = 0;
  if (!moxel::ConfigData::parse(text, &line))
    return "line " + std::to_string(line) + " is not understood";
  return {};
}

namespace {

// "owner root, group moxel, mode 0755"
std::string ownership(const std::filesystem::path& path) {
  // stat follows links, so a linked folder reports its target; if stat fails, the system's error
  // text is returned instead. Only the permission bits are shown, in four octal digits, and a user
  // or group with no name shows as its number.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
  const struct passwd* user = ::getpwuid(st.st_uid);
  const struct group* group = ::getgrgid(st.st_gid);
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
  return std::string("owner ") + (user ? user->pw_name : std::to_string(st.st_uid)) + ", group " +
         (group ? group->gr_name : std::to_string(st.st_gid)) + ", mode " + mode;
}

}  // namespace

std::string write_refusal_reason(const std::filesystem::path& file) {
  // A bare file name has no parent, so the current folder is checked.
  const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
  if (::access(folder.c_str(), F_OK) != 0) return "The folder " + folder.string() + " does not exist.";
  // The file is replaced by a new one, so the folder must let this user create files.
  if (::access(folder.c_str(), W_OK | X_OK) != 0)
    return "You may not create files in " + folder.string() + " (" + ownership(folder) + ").";
  // A file this user may not write cannot be saved keeping its owner: a new file in its place
  // would belong to this user.
  struct stat st {};
  // Only an existing file that this user may not write names its owner; otherwise the last,
  // general sentence is returned.
  if (::stat(file.c_str(), &st) == 0 && ::access(file.c_str(), W_OK) != 0) {
    const struct passwd* owner = ::getpwuid(st.st_uid);
    return "You may not write " + file.string() + " (" + ownership(file) +
           "), and a file saved in its place would no longer belong to " +
           (owner ? std::string(owner->pw_name) : std::to_string(st.st_uid)) + ".";
  }
  return "You may not change " + file.string() + ".";
}

Checked check_node_input(int port_entry, const std::string& name, int type_index) {
  Checked result;
  auto refuse = [&](const char* message, Control focus) {
    result.message = message;
    result.focus = focus;
    return result;
  };
  // The checks run in the order port, name, type, so the first failure decides which control gets
  // the focus back.
  if (port_entry < 0 || port_entry >= kPortEntries)
    return refuse("Select I/O Port Address.", Control::port);
  // Entry 0 yields empty NodeSettings even when the name is blank or no type is chosen.
  if (port_entry == 0) {
    // A disabled node keeps nothing: whatever the other fields hold is not looked at.
    result.settings = NodeSettings{};
    return result;
  }
  std::string trimmed = trim_blanks(name);
  if (trimmed.empty()) return refuse("Input Node Name.", Control::name);
  // The length is counted in UTF-8 bytes, so a name with multibyte characters may be refused with
  // fewer than 19 characters.
  if (trimmed.size() > size_t(kMaxNameLength))
    return refuse("Node Name is too long. (Maximum length is 19.)", Control::name);
  if (!storable_name(trimmed))
    return refuse("Node Name cannot contain control characters or a blank followed by \";\".",
                  Control::name);
  if (type_index < 0 || type_index >= int(cnc_type_names().size()))
    return refuse("Select CNC Type.", Control::cnc_type);
  // List position 0 is stored as code 1, the reverse of cnc_type_index.
  result.settings = NodeSettings{address_from_entry(port_entry), uint32_t(type_index + 1), trimmed};
  return result;
}

// ---- restart ----

const char kRestartCaption[] = "FLUX";
const char kRestartQuestion[] =
    "Your FLUX settings have changed.\r\n\r\nYou will need to exit and restart Windows NT so that "
    "the new setting can take effect.\r\n\r\nDo you want to restert your computer now?";

const char kRestartDriverQuestion[] =
    "Your FLUX settings have changed.\r\n\r\nThe FLUX driver (lorandd) must be restarted so that "
    "the new setting can take effect. Programs that use the CNCs lose their connection while it "
    "restarts.\r\n\r\nDo you want to restart the FLUX driver now?";

const char* restart_question(RestartMode mode) {
  return mode == RestartMode::computer ? kRestartQuestion : kRestartDriverQuestion;
}

RestartMode restart_mode(const moxel::ConfigData& data) {
  // The value is trimmed and lowercased, so " Computer " picks the computer; a missing or other
  // value gives the driver restart.
  std::string value = trim_blanks(data.string("Applet", "Restart", "service"));
  for (char& c : value) c = char(std::tolower(static_cast<unsigned char>(c)));
  return value == "computer" ? RestartMode::computer : RestartMode::service;
}

std::vector<std::string> restart_command(RestartMode mode) {
  if (mode == RestartMode::computer) return {"systemctl", "reboot"};
  return {"systemctl", "restart", "lorandd.service"};
}

bool run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                 std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (argv.empty()) return fail("no command");

  // The child's standard error comes back through a pipe, so a failure can say what the program
  // said (systemctl: "Access denied", a unit that failed to start).
  int err_pipe[2];
  // O_NONBLOCK lets drain return as soon as the pipe is empty while the child still runs, instead
  // of waiting for its output.
  if (::pipe2(err_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  // The child gets /dev/null as its input so it never waits on the terminal (for a password, say).
  moxel::ProcessOptions options;
  options.stderr_fd = err_pipe[1];
  std::string spawn_error;
  const pid_t pid = moxel::start_process(argv, options, &spawn_error);
  ::close(err_pipe[1]);
  std::string said;
  // Keeps what the child writes, at most its first 4 KiB.
  auto drain = [&] {
    char chunk[512];
    ssize_t n;
    while ((n = ::read(err_pipe[0], chunk, sizeof chunk)) > 0)
      said.append(chunk, size_t(n)).resize(std::min<size_t>(said.size(), 4096));
  };
  // Closes the read end on every return below.
  struct CloseRead {
    int fd;
    ~CloseRead() { ::close(fd); }
  } close_read{err_pipe[0]};
  if (pid < 0) return fail(spawn_error);

  auto with_said = [&](std::string why) {
    drain();
    while (!said.empty() && std::isspace(static_cast<unsigned char>(said.back()))) said.pop_back();
    return said.empty() ? why : why + ": " + said;
  };
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    drain();
    int status = 0;
    // WNOHANG lets the loop check the deadline and drain the pipe every 20 ms instead of blocking.
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
      // Status 127 is read as the program not being found or not starting.
      if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        return fail(with_said(argv[0] + ": cannot be started"));
      return fail(with_said(argv[0] + ": failed (" +
                            (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                               : "signal " + std::to_string(WTERMSIG(status))) +
                            ")"));
    }
    // An interrupted wait is retried on the next pass.
    if (done < 0 && errno != EINTR) return fail(argv[0] + ": " + std::strerror(errno));
    // At the limit the child is neither killed nor reaped; the failure text still includes what it
    // has written so far.
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(with_said(argv[0] + ": still running after " + std::to_string(limit.count()) + " ms"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

CommandRunner default_runner() {
  return [](const std::vector<std::string>& argv, std::string* error) {
    std::string why;
    const bool ok = run_command(argv, std::chrono::seconds(30), &why);
    // Also for whoever started the control panel from a terminal.
    if (!ok) std::fprintf(stderr, "flux2: restart: %s\n", why.c_str());
    if (error) *error = why;
    return ok;
  };
}

bool user_may_restart_driver() {
  // True for effective user 0, or whenever lorand_group_to_give yields a group id other than
  // gid_t(-1).
  return ::geteuid() == 0 || moxel::lorand_group_to_give() != gid_t(-1);  // root or a member
}

bool refused_for_rights(const std::string& error) {
  // "exit status 4)" matches run_command's text for exit status 4 exactly; the closing parenthesis
  // keeps status 40 from matching.
  for (const char* mark : {"Access denied", "authentication required", "Authentication required",
                           "not authorized", "Permission denied", "exit status 4)"})
    if (error.find(mark) != std::string::npos) return true;
  return false;
}

const char kRestartNotAllowedText[] =
    "Your FLUX settings have changed.\r\n\r\nThe FLUX driver (lorandd) must be restarted so that "
    "they take effect, but you may not restart it: only root and the members of group lorand "
    "may.\r\n\r\nAsk an administrator to run:\r\n    systemctl restart lorandd.service";

std::string restart_failed_text(const std::vector<std::string>& command, const std::string& error) {
  std::string line;
  // Joins the words with single spaces: {"systemctl", "restart", "lorandd.service"} gives
  // "systemctl restart lorandd.service".
  for (const auto& word : command) line += (line.empty() ? "" : " ") + word;
  std::string text = "The restart failed.\r\n\r\n" + error + "\r\n\r\n";
  if (refused_for_rights(error))
    text += "You may not run it: only root and the members of group lorand may restart the FLUX "
            "driver. Ask an administrator to run:\r\n    " + line;
  else
    text += "Your settings are stored; they take effect once this runs:\r\n    " + line;
  return text;
}

}  // namespace flux2
