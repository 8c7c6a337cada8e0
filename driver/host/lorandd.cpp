// lorandd: hosts the LORAND driver core. Reads lorand.conf, brings up the configured nodes (real ISA
// boards or simulated ones), and serves the device socket until SIGTERM or SIGINT.
#include <grp.h>
#include <malloc.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "driver/core/lnk_driver.h"
#include "driver/host/host_platform.h"
#include "driver/host/server.h"
#include "driver/host/simulated_boards.h"
#include "platform/named_lock.h"
#include "platform/paths.h"
#include "platform/command_line.h"
#include "platform/raw_ports.h"
#include "platform/stop_signals.h"
#ifdef MOXEL_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace {

constexpr const char* kRegistryPath = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\lorand";

// [Host] SocketMode: octal permission bits, 0 to 0777 (e.g. 0666); no set-id or sticky bits.
std::optional<mode_t> parse_mode(const std::string& text) {
  if (text.empty() || text.size() > 4) return std::nullopt;
  mode_t mode = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    mode = mode * 8 + mode_t(c - '0');
  }
  if (mode > 0777) return std::nullopt;
  return mode;
}

// The run folder holds the sockets, so nobody but this daemon's user and root may add or remove
// entries there: anyone else could put a socket of their own where the clients look for ours. It
// is made when missing; one of ours that others may write (left mode 1777 by an older unit file)
// is closed to 0755; one that another user owns, or that others may write and is not ours, is
// refused. Its "locks" folder and the shared lock files in it are made (see below).
bool prepare_run_dir(const std::filesystem::path& dir, const std::filesystem::path& locks, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    *error = dir.string() + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = dir.string() + " is not a folder";
    return false;
  }
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    *error = dir.string() + " belongs to user " + std::to_string(st.st_uid) +
             ", who could replace the sockets in it";
    return false;
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    if (st.st_uid != geteuid() || chmod(dir.c_str(), 0755) != 0) {
      *error = dir.string() + " may be written by other users, who could replace the sockets in it";
      return false;
    }
    std::fprintf(stderr, "lorandd: %s could be written by other users; its mode is now 0755\n", dir.c_str());
  }
  // The lock folder: root's (or this daemon's) and group `lorand`'s, 3770, so only the programs
  // that may open the device share locks, and none of them can remove a lock file made by root or
  // this daemon. One that every user may write (the 1777 of older versions) is closed; one of
  // another user is refused by the locks themselves.
  if (lstat(locks.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
      (st.st_mode & S_IWOTH)) {
    if (const gid_t gid = moxel::lorand_group_to_give(); gid != gid_t(-1))
      [[maybe_unused]] int rc = chown(locks.c_str(), uid_t(-1), gid);
    if (chmod(locks.c_str(), 03770) == 0)
      std::fprintf(stderr, "lorandd: %s could be written by every user; its mode is now 3770\n", locks.c_str());
  }
  if (const std::string changed = moxel::make_lock_folder(locks); !changed.empty())
    std::fprintf(stderr, "lorandd: %s\n", changed.c_str());
  // Every shared lock file is made here, by this daemon's user: the members of group `lorand`
  // may not make them in the sticky folder (the maker of a file could remove it while it is held).
  for (const std::string& name : moxel::shared_lock_names()) {
    moxel::NamedLock lock(name, locks);
    if (!lock.valid()) std::fprintf(stderr, "lorandd: %s\n", lock.error().c_str());
  }
  return true;
}

// While lorandd holds its instance lock no other lorandd serves this run folder: whatever sits
// where its sockets go (a socket a killed daemon left, a plain file, another program's listener)
// is not a daemon's and is removed.
void clear_socket_path(const std::filesystem::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && unlink(path.c_str()) == 0)
    std::fprintf(stderr, "lorandd: removed %s, which no daemon served\n", path.c_str());
}

// The command line: what to serve and the connection limits.
struct Options {
  std::filesystem::path config_file = moxel::sysconf_dir() / "lorand.conf";
  lorand::host::ServerLimits limits;
};

// Reads the command line into *options; an exit status when the daemon must end at once (--help,
// --version, a refused line), nothing to go on.
std::optional<int> parse_options(int argc, char** argv, Options* options) {
  moxel::CommandLine line(
      "lorandd",
      "lorandd: the LORAND driver host, which owns the FLUX boards and serves their CNC nodes.\n"
      "Serves the LORAND device at $MOXEL_RUNDIR/LORAND (default /run/moxel/LORAND) for the\n"
      "nodes configured in $MOXEL_SYSCONFDIR/lorand.conf (default /etc/moxel/lorand.conf).",
      "Manual page: lorandd(8); the configuration file: lorand.conf(5).");
  CLI::App& app = line.app();
  std::string config_file = options->config_file;
  unsigned long idle = 0, per_user = 0, connections = 0;
  app.add_flag("-f,--foreground")->description("accepted for the systemd unit (lorandd never forks)");
  app.add_option("--config", config_file, "another lorand.conf")->type_name("FILE");
  app.add_option("--idle-timeout", idle, "close a connection idle this long (default 300)")
      ->type_name("SECONDS")->transform(moxel::whole_number(1, 1000000));
  app.add_option("--max-per-user", per_user, "connections one user may keep open (default 128)")
      ->type_name("N")->transform(moxel::whole_number(1, 1000000));
  app.add_option("--max-connections", connections,
                 "connections of all users (default 512), an eighth kept back for root and the service users")
      ->type_name("N")->transform(moxel::whole_number(1, 1000000));
  if (const auto status = line.parse(argc, argv)) return status;
  options->config_file = config_file;
  lorand::host::ServerLimits& limits = options->limits;
  if (idle) limits.idle_timeout = std::chrono::seconds(idle);
  if (per_user) limits.max_per_user = per_user;
  if (connections) {
    limits.max_connections = connections;
    limits.reserved = std::max<size_t>(1, connections / 8);
  }
  return std::nullopt;
}

// The sockets' mode and group: 0660 and group `lorand` where this process may give that group,
// else 0600; [Host] SocketMode overrides the mode.
struct SocketAccess {
  mode_t mode = 0600;
  gid_t group = gid_t(-1);
};

SocketAccess socket_access(const moxel::ConfigData& config) {
  SocketAccess access;
  if (const gid_t gid = moxel::lorand_group_to_give(); gid != gid_t(-1)) {
    access.group = gid;
    access.mode = 0660;
  }
  if (const std::string* text = config.find("Host", "SocketMode")) {
    if (auto m = parse_mode(*text)) access.mode = *m;
    else std::fprintf(stderr, "lorandd: [Host] SocketMode=%s is not an octal mode from 0 to 0777; using %04o\n",
                      text->c_str(), unsigned(access.mode));
  }
  return access;
}

// The simulated boards, when any configured node has one. A build without a simulator linked in
// cannot serve such a node: *error says so.
std::unique_ptr<lorand::host::SimulatedBoards> make_simulated_boards(const moxel::ConfigData& config,
                                                                     const std::filesystem::path& state_dir,
                                                                     std::string* error) {
  for (uint32_t n = 0; n < lorand::kNodeSlots; ++n) {
    if (lorand::host::HostPlatform::board_kind(config, n) != lorand::host::BoardKind::Sim ||
        config.dword("Parameters", "IoPortAddress" + std::to_string(n)) == 0)
      continue;
    if (const auto make = lorand::host::simulated_boards_maker()) return make(config, state_dir);
    *error = "node " + std::to_string(n) + " has a simulated board, and this lorandd was built without the simulator";
    return nullptr;
  }
  return nullptr;
}

// One line per configured node: its board and whether it came up.
void report_nodes(const moxel::ConfigData& config, const lorand::LnkDriver& driver,
                  const lorand::host::HostPlatform& platform) {
  for (uint32_t n = 0; n < lorand::kNodeSlots; ++n) {
    const uint32_t port = config.dword("Parameters", "IoPortAddress" + std::to_string(n));
    if (port == 0) continue;
    const char* kind =
        lorand::host::HostPlatform::board_kind(config, n) == lorand::host::BoardKind::Sim ? "simulated" : "isa";
    if (const auto* node = driver.node(n)) {
      std::fprintf(stderr, "lorandd: node %u: %s board at 0x%X%s\n", n, kind, port,
                   node->node_state ? " is busy: unusable until restart (status 0xC0000184)" : "");
    } else {
      const std::string& why = platform.claim_error(n);
      std::fprintf(stderr, "lorandd: node %u: %s board at 0x%X skipped: %s\n", n, kind, port,
                   why.empty() ? "device could not be made" : why.c_str());
    }
  }
}

// After the stop signal: work in progress stops between units; whatever still holds the daemon
// after 1.8 s (a board access that does not come back) does not keep it from ending, and the
// sockets go with it on that path too (while this daemon holds the instance lock nothing else is at
// their names, and a client must find no socket of a daemon that is gone).
void arm_stop_watchdog(const std::filesystem::path& socket_path, const std::filesystem::path& control_path) {
#ifdef MOXEL_HAVE_SYSTEMD
  sd_notify(0, "STOPPING=1");
#endif
  std::thread([socket = socket_path, control = control_path] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1800));
    std::fprintf(stderr, "lorandd: stop took too long; exiting now\n");
    unlink(socket.c_str());
    unlink(control.c_str());
    _exit(0);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  // One malloc arena for every thread. Each connection has a thread of its own with 192 KiB of
  // buffers; with glibc's default of up to eight arenas per CPU, every arena those threads land
  // in keeps its freed memory, and the daemon's anonymous memory crept up for as long as clients
  // came and went (+2.2 MB in 7 minutes of the soak in bench/soak with kestrel32 attached; flat
  // with a single arena). The threads allocate only when a connection starts, so they hardly
  // ever wait for each other on it.
  mallopt(M_ARENA_MAX, 1);
  Options options;
  if (const auto status = parse_options(argc, argv, &options)) return *status;
  signal(SIGPIPE, SIG_IGN);
  const std::filesystem::path run_dir = moxel::run_dir();
  const std::filesystem::path socket_path = run_dir / "LORAND";
  const std::filesystem::path control_path = run_dir / "cncsim";
  // A stop during the start ends the daemon at once; the sockets go with it once they are its own
  // (it holds the instance lock).
  static std::atomic<bool> instance_held{false};
  static moxel::StopSignals& stop = *new moxel::StopSignals("lorandd", [socket_path, control_path](int) {
    if (!instance_held) return;
    unlink(socket_path.c_str());
    unlink(control_path.c_str());
  });

  // Read once: every node is set up from the same contents, whatever happens to the file meanwhile.
  // A file that is there but cannot be read, or is no regular file, stops the start: the daemon
  // must not serve the boards on defaults the administrator did not choose.
  const std::filesystem::path& config_file = options.config_file;
  moxel::ConfigData config;
  std::string error;
  if (!moxel::read_config(config_file, &config, &error)) {
    std::fprintf(stderr, "lorandd: cannot read the configuration %s\n", error.c_str());
    return 1;
  }
  lorand::host::report_unusable_values(config, true);
  const std::filesystem::path state_dir = config.string("Host", "StateDir", "/var/lib/moxel/cncsim");
  const SocketAccess access = socket_access(config);

  // Checked before anything is loaded: a second daemon must not touch the boards or the
  // simulator state of the one that runs.
  if (!prepare_run_dir(run_dir, moxel::lock_dir(), &error)) {
    std::fprintf(stderr, "lorandd: cannot make the device socket: %s\n", error.c_str());
    return 1;
  }
  moxel::NamedLock instance("lorandd", run_dir, 0600);
  if (!instance.valid()) {
    std::fprintf(stderr, "lorandd: cannot make the device socket: %s\n", instance.error().c_str());
    return 1;
  }
  if (!instance.try_lock()) {
    std::fprintf(stderr, "lorandd: %s is served by another lorandd\n", socket_path.c_str());
    return 1;
  }
  instance_held = true;
  clear_socket_path(socket_path);
  clear_socket_path(control_path);

  // The nodes.
  std::string no_simulator;
  std::unique_ptr<lorand::host::SimulatedBoards> simulator = make_simulated_boards(config, state_dir, &no_simulator);
  if (!no_simulator.empty()) {
    std::fprintf(stderr, "lorandd: %s\n", no_simulator.c_str());
    return 1;
  }
  auto sim_board = [&](uint32_t node, uint32_t base) -> lorand::PortIo& {
    return simulator->board(node, base);
  };
  lorand::host::HostPlatform platform(config_file, config, moxel::system_raw_ports(), sim_board);
  lorand::LnkDriver driver(platform);
  const lorand::NTSTATUS status = driver.DriverEntry(kRegistryPath);
  report_nodes(config, driver, platform);
  if (status != lorand::STATUS_SUCCESS) {
    std::fprintf(stderr, "lorandd: no FLUX node came up (status 0x%08X); check IoPortAddress<n> in %s\n",
                 status, config_file.c_str());
    return 1;
  }
  // From here on names and types are read from the file as it is at each query.
  platform.follow_changes();

  // The sockets.
  lorand::host::Server server(driver, options.limits);
  if (!server.listen(socket_path, access.mode, access.group, &error)) {
    std::fprintf(stderr, "lorandd: cannot make the device socket: %s\n", error.c_str());
    return 1;
  }
  if (simulator && !simulator->start_control(control_path, access.mode, access.group, &error)) {
    std::fprintf(stderr, "lorandd: cannot make the simulator control socket: %s\n", error.c_str());
    return 1;
  }
  std::fprintf(stderr, "lorandd: serving %s (mode %04o)\n", socket_path.c_str(), unsigned(access.mode));

  // Serving, until a stop signal.
  std::thread serving([&] { server.serve(); });
  stop.running();
#ifdef MOXEL_HAVE_SYSTEMD
  sd_notify(0, "READY=1");
#endif
  std::fprintf(stderr, "lorandd: %s, stopping\n", strsignal(stop.wait()));
  arm_stop_watchdog(socket_path, control_path);
  server.stop();
  serving.join();
  if (simulator) simulator->stop();
  return 0;
}
