#include "keyservice/key_bus.h"

#include <strings.h>

#include <array>
#include <chrono>

#include <cstdio>
#include <cstring>

#include "cnbusclient/direct_units.h"
#include "cnbusclient/port_access.h"
#include "driver/core/status.h"
#include "driver/device/device.h"
#include "platform/config_store.h"
#include "platform/paths.h"
#include "platform/raw_ports.h"

namespace vorkey {
namespace {

using Kind = BusStep::Kind;

constexpr uint32_t kNode = 0;
constexpr uint16_t kStatusRegister = 9;
// How often a driver bus whose connection broke tries to connect again: well within the 2 s in
// which the keys are back after lorandd returns, and cheap while it is gone.
constexpr std::chrono::milliseconds kReconnectPause{250};

// The system error code a failed request shows in its message, as the old driver's callers saw it.
int error_code(lorand::NTSTATUS status) {
  switch (status) {
    case lorand::STATUS_PIPE_BROKEN: return 109;          // ERROR_BROKEN_PIPE
    case lorand::STATUS_IO_TIMEOUT: return 1460;          // ERROR_TIMEOUT
    case lorand::STATUS_INVALID_PARAMETER: return 87;     // ERROR_INVALID_PARAMETER
    case lorand::STATUS_NO_SUCH_DEVICE: return 2;         // ERROR_FILE_NOT_FOUND
    case lorand::STATUS_ACCESS_VIOLATION: return 998;     // ERROR_NOACCESS
    default: return 31;                                   // ERROR_GEN_FAILURE
  }
}

std::string format(const char* text, int code) {
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, text, code);
  return buffer;
}

bool node_ready(lorand::Device& device, uint32_t* port_base) {
  const uint8_t in[4] = {0, 0, 0, 0};
  uint8_t out[4] = {};
  auto r = device.control(lorand::IOCTL_LNK_NODE_READY, in, out);
  if (!lorand::nt_success(r.status) || r.information < 4) return false;
  if ((out[0] | out[1] | out[2] | out[3]) == 0) return false;
  if (!port_base) return true;
  r = device.control(lorand::IOCTL_LNK_GET_PORT_ADDRESS, in, out);
  if (!lorand::nt_success(r.status) || r.information < 4) return false;
  *port_base = uint32_t(out[0]) | uint32_t(out[1]) << 8;
  return *port_base != 0;
}

// The input record of a register-units request for `length` bytes at CNC offset `offset`, the
// status bits `guard` tested first; for a write the data follows.
std::vector<uint8_t> units_request(const BusStep& step, uint8_t guard) {
  const bool write = step.kind == Kind::kWrite;
  std::vector<uint8_t> record(sizeof(lorand::LnkNodeUnitsRequest) + (write ? step.length : 0));
  const uint32_t fields[3] = {kNode, kCncBase + step.offset, step.length};
  for (size_t f = 0; f < 3; ++f)
    for (size_t b = 0; b < 4; ++b) record[4 * f + b] = uint8_t(fields[f] >> (8 * b));
  record[12] = write;
  record[13] = guard;
  record[14] = 1;  // every status read of a unit tests the link
  if (write) std::memcpy(record.data() + sizeof(lorand::LnkNodeUnitsRequest), step.data, step.length);
  return record;
}

// A bus of requests to lorandd. `Transfers::kDriver` (the driver path): reads and writes are the
// driver's own Cnbus requests. `Transfers::kRegisterUnits` (the direct path on a board only lorandd
// reaches): each read or write is one request in which lorandd runs the register protocol as this
// program would, every status read tested for the link, so a tick is one round trip instead of
// five or more per unit; its failures are those of the protocol, not reported as driver errors.
class DriverBus final : public KeyBus {
 public:
  enum class Transfers { kDriver, kRegisterUnits };
  DriverBus(MessageSink messages, Transfers transfers = Transfers::kDriver)
      : messages_(std::move(messages)), transfers_(transfers) {}

  bool open(const std::string& path) {
    if (!device_.open(path)) return false;
    if (!node_ready(device_, nullptr)) {
      device_.close();
      return false;
    }
    opened_ = true;
    return true;
  }

  // Node 0 answered at the start. A connection lost since (lorandd stopped or restarted) does not
  // make the bus invalid: the device connects again by itself.
  bool valid() const override { return opened_; }

  size_t run(std::span<const BusStep> steps) override {
    if (!reachable()) return 0;
    size_t done = 0;
    size_t start = 0;
    // A write starts a new message, so that it is sent only once everything before it (its own
    // link test included) was seen to succeed.
    for (size_t i = 0; i <= steps.size(); ++i) {
      const bool end = i == steps.size();
      if (!end && (steps[i].kind != Kind::kWrite || i == start)) continue;
      const size_t passed = run_message(steps.subspan(start, i - start));
      done += passed;
      if (passed < i - start) return done;
      start = i;
    }
    return done;
  }

  void reset_link() override {
    if (!reachable()) return;
    const uint8_t word[2] = {uint8_t(contract::kLinkReset), uint8_t(contract::kLinkReset >> 8)};
    ++transactions_;
    auto r = device_.write(lorand::file_position(kNode, kLinkControlAddress), word);
    note_connection();
    if (!lorand::nt_success(r.status))
      report(format("Couldn't write to the LORAND driver. (%d)", error_code(r.status)));
  }

  uint64_t transactions() const override { return transactions_; }

 private:
  // One message: the steps in order; reads guarded by the link test just before them.
  size_t run_message(std::span<const BusStep> steps) {
    if (steps.empty()) return 0;
    lorand::Batch batch;
    std::vector<lorand::IoResult> results(steps.size());
    std::vector<std::array<uint8_t, 1>> status(steps.size());
    std::vector<std::vector<uint8_t>> records(steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
      const BusStep& s = steps[i];
      const uint64_t position = lorand::file_position(kNode, kCncBase + s.offset);
      const bool after_link_test = i > 0 && steps[i - 1].kind == Kind::kLinkTest;
      if (s.kind != Kind::kLinkTest && transfers_ == Transfers::kRegisterUnits) {
        records[i] = units_request(s, after_link_test ? steps[i - 1].mask : 0);
        const std::span<uint8_t> out = s.kind == Kind::kRead ? std::span(s.data, s.length) : std::span<uint8_t>();
        batch.control(lorand::IOCTL_LNK_REGISTER_UNITS, records[i], out, &results[i]);
        continue;
      }
      switch (s.kind) {
        case Kind::kLinkTest: {
          lorand::LnkNodeRegisterRequest request{kNode, kStatusRegister, 0, 0};
          uint8_t in[sizeof request];
          std::memcpy(in, &request, sizeof request);
          batch.control(lorand::IOCTL_LNK_READ_PORT, in, status[i], &results[i]);
          break;
        }
        case Kind::kRead:
          if (after_link_test)
            batch.read_if(steps[i - 1].mask, position, {s.data, s.length}, &results[i]);
          else
            batch.read(position, {s.data, s.length}, &results[i]);
          break;
        case Kind::kWrite:
          batch.write(position, {s.data, s.length}, &results[i]);
          break;
      }
    }
    ++transactions_;
    device_.run(batch);
    note_connection();
    for (size_t i = 0; i < steps.size(); ++i) {
      const BusStep& s = steps[i];
      const lorand::IoResult& r = results[i];
      const bool ok = lorand::nt_success(r.status);
      switch (s.kind) {
        case Kind::kLinkTest:
          if (!ok || r.information < 1) {
            report(format("The LORAND driver returns an I/O control error. (%d)",
                          error_code(r.status)));
            return i;
          }
          if ((status[i][0] & s.mask) != s.mask) return i;
          break;
        case Kind::kRead:
          if (!ok || r.information != s.length) {
            report(format("Couldn't read from the LORAND driver. (%d)", error_code(r.status)));
            return i;
          }
          break;
        case Kind::kWrite:
          if (!ok || r.information != s.length) {
            report(format("Couldn't write to the LORAND driver. (%d)", error_code(r.status)));
            return i;
          }
          break;
      }
    }
    return steps.size();
  }

  void report(const std::string& text) {
    if (messages_) messages_(text);
  }

  // While lorandd is gone every request would try to connect again: at most one try per
  // kReconnectPause, the ticks in between failing at once without a message.
  bool reachable() const {
    return opened_ && (device_.is_open() || std::chrono::steady_clock::now() >= next_try_);
  }
  void note_connection() {
    if (!device_.is_open()) next_try_ = std::chrono::steady_clock::now() + kReconnectPause;
  }

  MessageSink messages_;
  Transfers transfers_;
  lorand::Device device_;
  bool opened_ = false;
  std::chrono::steady_clock::time_point next_try_{};
  uint64_t transactions_ = 0;
};

class DirectBus final : public KeyBus {
 public:
  DirectBus(std::unique_ptr<cnbus::PortAccess> ports, uint32_t base)
      : ports_(std::move(ports)), units_(counter_, base) {
    counter_.inner = ports_.get();
  }

  bool valid() const override { return ports_ != nullptr; }

  size_t run(std::span<const BusStep> steps) override {
    if (!valid()) return 0;
    for (size_t i = 0; i < steps.size(); ++i) {
      const BusStep& s = steps[i];
      bool ok = true;
      switch (s.kind) {
        case Kind::kLinkTest: {
          auto status = units_.read_register(kStatusRegister);
          ok = status && (*status & s.mask) == s.mask;
          break;
        }
        case Kind::kRead:
        case Kind::kWrite:
          // In ascending order, in the widest aligned units (double words between a byte and a
          // word at each unaligned end, as the driver splits a request): every unit is a whole
          // register transaction, five port accesses or more that go to lorandd one by one for a
          // simulated board, whatever its width. The first unit that fails fails the transfer.
          for (uint32_t k = 0; ok && k < s.length;) {
            const uint32_t address = kCncBase + s.offset + k, left = s.length - k;
            const unsigned size = address % 2 || left < 2 ? 1 : address % 4 || left < 4 ? 2 : 4;
            if (s.kind == Kind::kRead) {
              auto v = units_.read(address, size);
              ok = v.has_value();
              for (unsigned b = 0; ok && b < size; ++b) s.data[k + b] = uint8_t(*v >> (8 * b));
            } else {
              uint32_t v = 0;
              for (unsigned b = 0; b < size; ++b) v |= uint32_t(s.data[k + b]) << (8 * b);
              ok = units_.write(address, size, v);
            }
            k += size;
          }
          break;
      }
      if (!ok) return i;
    }
    return steps.size();
  }

  void reset_link() override {
    if (valid()) units_.write_control_word(kLinkControlAddress, contract::kLinkReset);
  }

  uint64_t transactions() const override { return counter_.count; }

 private:
  // Counts the port accesses of the protocol.
  struct Counter final : cnbus::PortAccess {
    cnbus::PortAccess* inner = nullptr;
    uint64_t count = 0;
    bool in(uint32_t port, unsigned width, uint32_t* value) override {
      ++count;
      return inner->in(port, width, value);
    }
    bool out(uint32_t port, unsigned width, uint32_t value) override {
      ++count;
      return inner->out(port, width, value);
    }
    bool register_in(uint32_t port, uint8_t* value) override {
      ++count;
      return inner->register_in(port, value);
    }
    bool register_out(uint32_t port, uint8_t value) override {
      ++count;
      return inner->register_out(port, value);
    }
  };

  std::unique_ptr<cnbus::PortAccess> ports_;
  Counter counter_;
  cnbus::DirectUnits units_;
};

// Stands in when the device or node 0 is missing: every step fails silently.
class InvalidBus final : public KeyBus {
 public:
  bool valid() const override { return false; }
  size_t run(std::span<const BusStep>) override { return 0; }
  void reset_link() override {}
  uint64_t transactions() const override { return 0; }
};

}  // namespace

std::unique_ptr<KeyBus> open_driver_bus(const std::string& device_path, MessageSink messages) {
  auto bus = std::make_unique<DriverBus>(std::move(messages));
  if (!bus->open(device_path)) return std::make_unique<InvalidBus>();
  return bus;
}

std::unique_ptr<KeyBus> make_direct_bus(std::unique_ptr<cnbus::PortAccess> ports, uint32_t base) {
  if (!ports) return std::make_unique<InvalidBus>();
  return std::make_unique<DirectBus>(std::move(ports), base);
}

std::unique_ptr<KeyBus> open_direct_bus(const std::string& device_path) {
  uint32_t base = 0;
  {
    // The configuration requests go through a connection of their own, closed again at once.
    lorand::Device query;
    if (!query.open(device_path) || !node_ready(query, &base)) return std::make_unique<InvalidBus>();
  }
  const moxel::ConfigData config = moxel::load_config(moxel::sysconf_dir() / "lorand.conf");
  const std::string board = config.string("Host", "Board0", "isa");
  if (strcasecmp(board.c_str(), "sim") == 0) {
    // Only lorandd reaches this board: it runs each transfer's units in one request.
    auto bus = std::make_unique<DriverBus>(nullptr, DriverBus::Transfers::kRegisterUnits);
    if (!bus->open(device_path)) return std::make_unique<InvalidBus>();
    return bus;
  }
  auto isa = std::make_unique<cnbus::IsaPorts>(moxel::system_raw_ports(), base);
  if (!isa->usable())
    std::fprintf(stderr, "vorkey: no access to ports 0x%X-0x%X of node 0: %s\n", unsigned(base),
                 unsigned(base) + 15, std::strerror(isa->error()));
  return std::make_unique<DirectBus>(std::move(isa), base);
}

}  // namespace vorkey
