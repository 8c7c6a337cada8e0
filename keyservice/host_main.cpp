#include "keyservice/host_main.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "driver/device/device.h"
#include "keyservice/desktop_layout.h"
#include "keyservice/key_service.h"
#include "keyservice/key_work_control.h"
#include "keyservice/mdi_key_reader.h"
#include "keyservice/service_host.h"
#include "keyservice/vorkey_driver.h"
#include "keyservice/vorkey_settings.h"
#include "platform/config_store.h"
#include "platform/command_line.h"
#include "platform/prompter.h"
#include "platform/stop_signals.h"

// Xlib last: its macros clash with the headers above.
#include <X11/Xlib.h>

namespace vorkey {
namespace {

// Message boxes of the key work (conversion messages, injection errors) become host messages.
class OutputPrompter final : public moxel::Prompter {
 public:
  explicit OutputPrompter(std::function<void(const std::string&)> show) : show_(std::move(show)) {}
  moxel::Answer ask(const std::string&, const std::string& text, moxel::Buttons, moxel::Icon,
                    moxel::Answer preset) override {
    show_(text);
    return preset;
  }
  void beep() override {}

 private:
  std::function<void(const std::string&)> show_;
};

// The CNC key reader as the tick polls it.
class ReaderSource final : public KeySource {
 public:
  explicit ReaderSource(CMdiKeyReader& reader) : reader_(reader) {}
  bool ReadKeys(std::array<uint8_t, 32>& bitmap, int& length) override {
    const bool ok = reader_.Read() == 1;
    std::memcpy(bitmap.data(), reader_.current, bitmap.size());
    length = reader_.length;
    return ok;
  }
  void SetDoubleRequest(bool on) override { reader_.SetDoubleRequest(on); }

 private:
  CMdiKeyReader& reader_;
};

class Work final : public KeyWork {
 public:
  Work(CVorkeyDriver& driver, CVorkeyDriver::Backend backend, CKeyService& keys,
       std::function<void(const std::string&)> log)
      : driver_(driver), backend_(backend), keys_(keys), log_(std::move(log)) {}
  bool OpenInjection() override { return driver_.Open(backend_); }
  void ReloadSettings() override { keys_.ReloadSettings(); }
  void OnTimerTick() override {
    keys_.OnTimerTick();
    // The keyboard is live from the first key bitmap read: a key let go before that was never
    // seen (the CNC keeps no key buffer), so whoever starts the service and types at once waits
    // for this line, not for the CNC's handshake words (the PC's boot sequence sets them too).
    if (!live_ && keys_.keys_read()) {
      live_ = true;
      log_(kLiveLine);
    }
  }
  void ReleaseAll() override { keys_.ReleaseAll(); }

 private:
  CVorkeyDriver& driver_;
  CVorkeyDriver::Backend backend_;
  CKeyService& keys_;
  std::function<void(const std::string&)> log_;
  bool live_ = false;
};

std::filesystem::path own_program(const char* argv0) {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::absolute(argv0) : path;
}

}  // namespace

int host_main(HostKind kind, int argc, char** argv) {
  const bool service_build = kind == HostKind::kService;
  const char* program = service_build ? "vorkeyd" : "vorkey95";
  moxel::CommandLine cli(
      program,
      service_build ? "vorkeyd: the MDI keyboard service; it reads node 0's MDI keys through lorandd and\n"
                      "types them into the PC (uinput, or XTest on the X display).\n"
                      "  vorkeyd -RegServer    register the program (it then runs from a shell)\n"
                      "  vorkeyd -Service      register it as the systemd service vorkeyd.service\n"
                      "  vorkeyd -UnregServer  remove the registration and the service\n"
                      "Without a switch it runs in the foreground until SIGTERM or Ctrl-C."
                    : "vorkey95: the MDI keyboard program of one X session; it reads node 0's MDI keys\n"
                      "over the direct path and types them into the display with XTest.\n"
                      "It runs until SIGTERM or Ctrl-C.",
      service_build ? "Manual page: vorkeyd(8)." : "Manual page: vorkey95(1).");
  bool dry_run = false;
  cli.app().add_flag("--dry-run", dry_run)->description(
      "print the key words it would type (one a line) instead of typing them");
  // The service build's registration switches (-RegServer, -Service, -UnregServer; also with "/"
  // and in any case) are words of their own, read by parse_switch once the key reader is open.
  std::vector<char*> declared{argv[0]};
  for (int i = 1; i < argc; ++i)
    if (!service_build || (argv[i][0] != '-' && argv[i][0] != '/') || parse_switch(argv[i]) == Switch::kNone)
      declared.push_back(argv[i]);
  if (const auto status = cli.parse(int(declared.size()), declared.data())) return *status;

  // Two X connections may be used from two threads (the XTest injection on the tick, the
  // display's layout on the settings reader): Xlib is told so before its first call.
  XInitThreads();
  // The stop signals are taken on a thread of their own from here on: one during the start ends
  // the program at once (no key is held yet), one after it stops the key work first.
  static moxel::StopSignals& stop = *new moxel::StopSignals(program);

  const std::string device = lorand::default_device_path().string();

  // Until the host knows whether it runs as a service, its messages go to standard error.
  auto output = std::make_unique<HostOutput>(false);
  auto messages = [&output](const std::string& m) { output->message(m); };
  OutputPrompter prompter(messages);
  moxel::set_prompter(&prompter);
  struct Unset {
    ~Unset() { moxel::set_prompter(nullptr); }
  } unset;

  // Process start, before the command line is looked at: the CNC key reader (the device, node 0,
  // the interface lock), then the change event.
  CMdiKeyReader reader(kind == HostKind::kService ? open_driver_bus(device, messages)
                                                  : open_direct_bus(device));
  std::unique_ptr<moxel::NamedEvent> change_event = create_change_event();

  bool service = false;
  if (kind == HostKind::kService) {
    const Registration registration = default_registration(own_program(argv[0]));
    switch (parse_switch(command_line(argc, argv))) {
      case Switch::kUnregServer: return unregister_server(registration, messages);
      case Switch::kRegServer: return register_server(registration, false, messages);
      case Switch::kService: return register_server(registration, true, messages);
      case Switch::kNone: break;
    }
    const Registered r = registered(registration);
    if (r == Registered::kNo) {
      std::fprintf(stderr, "vorkeyd: not registered; run vorkeyd -RegServer or -Service first\n");
      return 2;  // the registration values are missing (ERROR_FILE_NOT_FOUND)
    }
    // Registered as a service but started from a shell: runs in the foreground all the same.
    service = r == Registered::kService && started_by_systemd();
    output = std::make_unique<HostOutput>(service);
    output->log("Service started");
  }
  // Settings that are there but cannot be read (a FIFO, a device, a file far too long) stop the
  // start: the keys would otherwise be typed with settings nobody chose. (The registration
  // switches above need no settings.)
  if (std::string error; !moxel::read_config(settings_file(), nullptr, &error)) {
    std::fprintf(stderr, "%s: cannot read the settings %s\n", program, error.c_str());
    return 1;
  }
  CVorkeyDriver driver;
  ReaderSource source(reader);
  CKeyService::Options options;
  options.period_ms = tick_timing().period_ms;
  // Both hosts watch the layout: the session's keymap may change while they run.
  options.watch_layout = true;
  // Without a Layout value the characters are typed through the layout of where the keys go:
  // the X display's under XTest, the system keymap under uinput.
  auto x_layout = std::make_shared<XSessionLayout>();
  options.desktop_layout = [&driver, x_layout] {
    return driver.uses_xtest() ? x_layout->read() : system_layout();
  };
  CKeyService keys(source, driver, change_event.get(), options);
  const auto backend = dry_run ? CVorkeyDriver::Backend::record
                       : kind == HostKind::kService ? CVorkeyDriver::Backend::automatic
                                                    : CVorkeyDriver::Backend::xtest;
  Work work(driver, backend, keys, [&output](const std::string& line) { output->log(line); });
  int exit_code = 0;
  {
    KeyWorkControl control(work, device, messages);
    if (control.Start() == StartResult::kNoInjection) {
      exit_code = 1;
    } else {
      stop.running();
      stop.wait();
      control.Stop();  // no tick after this; every held key released
    }
  }
  driver.Close();
  if (service) output->log("Service stopped");
  return exit_code;
}

}  // namespace vorkey
