/*
 * Installs and removes the keyboard service as a systemd unit, records how the program is
 * registered in the AppID settings file, and sends the running program's messages to syslog or the
 * console. register_server first removes any installed unit, then rewrites the AppID entries, and
 * only for a service writes the unit file and its link in the wants folder; unregister_server
 * erases those entries and removes the unit. A unit counts as installed when its unit file exists,
 * and systemctl runs only when the unit folder is /etc/systemd/system. HostOutput, under its
 * mutex, folds a message repeated within a minute into a count.
 */
#include "keyservice/service_host.h"

#include <strings.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "keyservice/vorkey_settings.h"
#include "platform/config_store.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace vorkey {
namespace {

constexpr char kExeSection[] = "vorkeyNT.EXE";
constexpr char kWants[] = "multi-user.target.wants";

// The link sits in the multi-user.target.wants folder and points to "../" plus the unit name, as
// install makes it.
fs::path unit_file(const Registration& r) { return r.unit_dir / kUnitName; }
fs::path unit_link(const Registration& r) { return r.unit_dir / kWants / kUnitName; }

// Runs systemctl with args, discarding its output, and waits for it, calling waitpid again
// whenever a signal interrupts it. Does nothing unless notify_systemd is set.
void systemctl(const Registration& r, std::vector<std::string> args) {
  if (!r.notify_systemd) return;
  // The result does not matter: the files are what count, systemd reads them at the next boot.
  args.insert(args.begin(), "systemctl");
  moxel::ProcessOptions options;
  options.stdin_fd = moxel::kInheritStream;
  options.stdout_fd = moxel::kNullStream;
  options.stderr_fd = moxel::kNullStream;
  const pid_t pid = moxel::start_process(args, options, nullptr);
  if (pid > 0)
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// True at once when no unit file exists. A unit folder that cannot be written fails before
// anything is stopped or removed.
bool uninstall(const Registration& r, const Messages& messages) {
  if (!service_installed(r)) return true;
  std::error_code ec;
  if (access(r.unit_dir.c_str(), W_OK) != 0) {
    messages("Couldn't open service manager");
    return false;
  }
  // The stop control, without waiting for the service to stop.
  systemctl(r, {"stop", "--no-block", kUnitName});
  // A failure to remove the link is ignored; only the unit file's removal decides the result.
  fs::remove(unit_link(r), ec);
  // remove also returns false for a file that is already gone, and that counts as a failure here
  // too.
  if (!fs::remove(unit_file(r), ec) || ec) {
    messages("Service could not be deleted");
    return false;
  }
  systemctl(r, {"daemon-reload"});
  return true;
}

// What the keyboard service may do: read its settings, take the interface lock and set its event
// in the run folder, reach lorandd's socket, inject keys through /dev/uinput and run its tick
// thread at real-time priority; nothing else.
constexpr const char* kUnitHardening =
    "TimeoutStartSec=30\n"
    "# root: /dev/uinput is root's; only the capability for the real-time tick thread is kept.\n"
    "User=root\n"
    "CapabilityBoundingSet=CAP_SYS_NICE\n"
    "UMask=0077\n"
    "NoNewPrivileges=yes\n"
    "ProtectSystem=strict\n"
    "ProtectHome=yes\n"
    "PrivateTmp=yes\n"
    "PrivateMounts=yes\n"
    "PrivateNetwork=yes\n"
    "IPAddressDeny=any\n"
    "DevicePolicy=closed\n"
    "DeviceAllow=/dev/uinput rw\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectClock=yes\n"
    "ProtectHostname=yes\n"
    "ProtectProc=invisible\n"
    "ProcSubset=pid\n"
    "RestrictAddressFamilies=AF_UNIX\n"
    "RestrictNamespaces=yes\n"
    "RestrictSUIDSGID=yes\n"
    "LockPersonality=yes\n"
    "MemoryDenyWriteExecute=yes\n"
    "RemoveIPC=yes\n"
    "SystemCallArchitectures=native\n"
    "SystemCallFilter=@system-service\n"
    "SystemCallFilter=~@privileged\n"
    "SystemCallErrorNumber=EPERM\n"
    "# Remaining exposure, each point on purpose:\n"
    "# - RestrictRealtime= off and @resources allowed: the tick thread runs at SCHED_FIFO.\n"
    "# - User=root, PrivateUsers= off, PrivateDevices= off: /dev/uinput is root's device.\n";

// Creating the wants folder creates the unit folder with it. A failed write or a failed link
// removes the unit file again, so service_installed does not report a unit that was only half
// made.
bool install(const Registration& r, const Messages& messages) {
  if (service_installed(r)) return true;
  std::error_code ec;
  fs::create_directories(r.unit_dir / kWants, ec);
  if (ec) {
    messages("Couldn't open service manager");
    return false;
  }
  {
    std::ofstream out(unit_file(r), std::ios::trunc);
    // Wants= and After= start lorandd first and pass none of its stops or restarts on: the
    // service outlives a restart of lorandd and reads the keys again once it is back. A service
    // that died is started again.
    out << "[Unit]\n"
           "Description=VORKEY service\n"
           "Documentation=man:vorkeyd(8)\n"
           "Wants=lorandd.service\n"
           "After=lorandd.service\n\n"
           "[Service]\n"
           "Type=simple\n"
           "Restart=on-failure\n"
           "RestartSec=2\n";
    // A demo or test root moved by the environment stays in force for the service.
    for (const char* name : {"MOXEL_SYSCONFDIR", "MOXEL_RUNDIR"})
      if (const char* value = std::getenv(name)) out << "Environment=" << name << "=" << value << "\n";
    // The leading "-" on ReadWritePaths lets systemd start the service even when the run folder
    // does not exist.
    out << "ExecStart=" << r.program.string() << "\n" << kUnitHardening << "ReadWritePaths=-"
        << moxel::run_dir().string() << "\n\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
    // Flushing first makes any buffered write error show in the stream state checked next.
    out.flush();
    if (!out) {
      out.close();
      fs::remove(unit_file(r), ec);
      messages("Couldn't create service");
      return false;
    }
  }
  // The relative target "../" plus the unit name resolves from the wants folder to the unit file
  // beside it.
  fs::create_symlink(fs::path("..") / kUnitName, unit_link(r), ec);
  if (ec) {
    fs::remove(unit_file(r), ec);
    messages("Couldn't create service");
    return false;
  }
  systemctl(r, {"daemon-reload"});
  return true;
}

}  // namespace

// Joins argv[1] onward with single blanks; with no arguments the line is empty.
std::string command_line(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  return line;
}

// Every "-" or "/" is tried as the start of a switch, and the whole rest of the line must match
// case-insensitively, so only a switch that ends the line counts. "a-b -RegServer" gives
// kRegServer at the second "-"; "/Service x" gives kNone.
Switch parse_switch(const std::string& line) {
  for (size_t at = line.find_first_of("-/"); at != std::string::npos;
       at = line.find_first_of("-/", at + 1)) {
    const std::string rest = line.substr(at + 1);
    if (strcasecmp(rest.c_str(), "UnregServer") == 0) return Switch::kUnregServer;
    if (strcasecmp(rest.c_str(), "RegServer") == 0) return Switch::kRegServer;
    if (strcasecmp(rest.c_str(), "Service") == 0) return Switch::kService;
  }
  return Switch::kNone;
}

// The unit folder is systemd/system beside the parent of the settings folder, so it is
// /etc/systemd/system only when the settings folder lies directly in /etc.
Registration default_registration(const fs::path& program) {
  Registration r;
  r.appid_file = moxel::sysconf_dir() / "AppID.conf";
  r.unit_dir = moxel::sysconf_dir().parent_path() / "systemd" / "system";
  r.program = program;
  r.notify_systemd = r.unit_dir == "/etc/systemd/system";
  return r;
}

bool service_installed(const Registration& r) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(unit_file(r), ec));
}

// Returns 0 on success and 1 on failure. Uninstalling first means a change from service to server
// leaves no unit behind. LocalService and ServiceParameters are erased every time and set again
// only for a service.
int register_server(const Registration& r, bool service, const Messages& messages) {
  if (!uninstall(r, messages)) return 1;
  std::string error;
  const bool written = moxel::update_config(
      r.appid_file,
      [&](moxel::ConfigData& c) {
        c.set(kAppId, "Default", kAppName);
        c.set(kExeSection, "AppID", kAppId);
        c.erase(kAppId, "LocalService");
        c.erase(kAppId, "ServiceParameters");
        if (service) {
          c.set(kAppId, "LocalService", kAppName);
          c.set(kAppId, "ServiceParameters", "-Service");
        }
      },
      &error);
  if (!written) {
    messages("Couldn't write " + r.appid_file.string() + ": " + error);
    return 1;
  }
  if (service && !install(r, messages)) return 1;
  return 0;
}

// Always returns 0. Neither the result of the settings update nor that of uninstall changes it,
// though uninstall still reports through messages.
int unregister_server(const Registration& r, const Messages& messages) {
  if (fs::exists(r.appid_file))
    moxel::update_config(r.appid_file, [](moxel::ConfigData& c) {
      for (const char* name : {"Default", "LocalService", "ServiceParameters"}) c.erase(kAppId, name);
      c.erase(kExeSection, "AppID");
    });
  uninstall(r, messages);
  return 0;
}

// An existing Default entry means the program is registered; LocalService then tells a service
// from a server.
Registered registered(const Registration& r) {
  const moxel::ConfigData c = moxel::load_config(r.appid_file);
  if (!c.find(kAppId, "Default")) return Registered::kNo;
  return c.find(kAppId, "LocalService") ? Registered::kService : Registered::kServer;
}

// systemd sets INVOCATION_ID in the environment of each unit it starts.
bool started_by_systemd() { return std::getenv("INVOCATION_ID") != nullptr; }

HostOutput::HostOutput(bool service) : service_(service) {
  if (service_) openlog("vorkeyd", LOG_PID, LOG_DAEMON);
}

// Writes a pending repeat count before the log closes.
HostOutput::~HostOutput() {
  std::lock_guard lock(mutex_);
  flush_repeats();
  if (service_) closelog();
}

void HostOutput::log(const std::string& text) {
  if (service_) {
    syslog(LOG_INFO, "%s", text.c_str());
  } else {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
  }
}

// last_time_ changes only when a message is written, so the minute counts from the first showing.
// For example, a text that comes every 10 s is written at 0 s, counted at 10 to 50 s, and at 60 s
// reported as "came 5 more times" and then written again.
void HostOutput::message(const std::string& text) {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (text == last_ && now - last_time_ < std::chrono::minutes(1)) {
    ++repeats_;
    return;
  }
  flush_repeats();
  last_ = text;
  last_time_ = now;
  if (service_)
    syslog(LOG_ERR, "%s: %s", kServiceTitle, text.c_str());
  else
    std::fprintf(stderr, "%s: %s\n", kServiceTitle, text.c_str());
}

// Callers hold mutex_.
void HostOutput::flush_repeats() {
  if (repeats_ == 0) return;
  if (service_)
    syslog(LOG_ERR, "%s: the last message came %u more times", kServiceTitle, repeats_);
  else
    std::fprintf(stderr, "%s: the last message came %u more times\n", kServiceTitle, repeats_);
  repeats_ = 0;
}

}  // namespace vorkey
