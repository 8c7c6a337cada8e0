#pragma once
// Port access for the direct path: the client runs the board's register protocol itself, one
// 8/16/32-bit access at a time on the 16 ports of a node's register block. Every access can fail
// (no permission for the ports, the daemon gone, a node that is not usable); the protocol then gives
// the unit up exactly as when the link is down.
//
// Two ways to reach the ports: the real I/O ports of an ISA board (ioperm + in/out instructions)
// and the wide register requests of lorandd for boards only the daemon can reach (simulated ones).
#include <cstdint>
#include <memory>

#include "platform/raw_ports.h"

namespace lorand {
class PortIo;
}

namespace cnbus {

using moxel::RawPorts;

class SharedDevice;

class PortAccess {
 public:
  virtual ~PortAccess() = default;
  // An access of `width` bytes (1, 2 or 4) at the absolute port address `port`; false when the
  // access could not be made (then *value is untouched).
  virtual bool in(uint32_t port, unsigned width, uint32_t* value) = 0;
  virtual bool out(uint32_t port, unsigned width, uint32_t value) = 0;
  // A single byte access asked for by the program (board register operations), as opposed to the
  // accesses of a memory unit. Same effect on the board; a daemon-hosted board can tell them apart.
  virtual bool register_in(uint32_t port, uint8_t* value);
  virtual bool register_out(uint32_t port, uint8_t value);
  // The accesses from begin_unit() to end_unit() are one unit of the register protocol;
  // last_access() says that the next access is the unit's last. A way to the ports shared with
  // other programs (lorandd's register requests) keeps the unit whole: no unit of another
  // program falls between its accesses. No-op for ports that nothing else can reach through the
  // same lock (an ISA board's I/O ports: lorandd, if it serves the same board, shares no lock with
  // the processor's port instructions).
  virtual void begin_unit() {}
  virtual void last_access() {}
  virtual void end_unit() {}
};

// begin_unit() at construction, end_unit() at destruction: every way out of a unit (a link that
// is down, a board that stays busy, a failed access) ends it.
class UnitScope {
 public:
  explicit UnitScope(PortAccess& ports) : ports_(ports) { ports_.begin_unit(); }
  ~UnitScope() { ports_.end_unit(); }
  UnitScope(const UnitScope&) = delete;
  UnitScope& operator=(const UnitScope&) = delete;

 private:
  PortAccess& ports_;
};

// The register block of an ISA board at `base`, reached with the processor's port instructions.
// The permission for the 16 ports is asked for at construction and given back at destruction;
// when it is refused (no root or CAP_SYS_RAWIO, or a kernel without port access) every access
// fails and error() holds errno.
class IsaPorts final : public PortAccess {
 public:
  IsaPorts(RawPorts& raw, uint32_t base);
  ~IsaPorts() override;
  bool usable() const { return usable_; }
  int error() const { return error_; }
  bool in(uint32_t port, unsigned width, uint32_t* value) override;
  bool out(uint32_t port, unsigned width, uint32_t value) override;

 private:
  bool inside(uint32_t port, unsigned width) const;
  RawPorts& raw_;
  uint32_t base_;
  bool usable_ = false;
  int error_ = 0;
};

// The register block of node `node` (at `base`) reached through lorandd's wide register requests;
// register_in/register_out use the byte register requests. In a unit, the first request asks
// lorandd to hold the node (kRegisterHold) and the last one ends the hold (kRegisterRelease); a
// unit given up before its last access ends it with IOCTL_LNK_RELEASE_NODE. One unit at a time
// per object.
class DevicePorts final : public PortAccess {
 public:
  DevicePorts(SharedDevice& device, uint32_t node, uint32_t base);
  bool in(uint32_t port, unsigned width, uint32_t* value) override;
  bool out(uint32_t port, unsigned width, uint32_t value) override;
  bool register_in(uint32_t port, uint8_t* value) override;
  bool register_out(uint32_t port, uint8_t value) override;
  void begin_unit() override;
  void last_access() override;
  void end_unit() override;

 private:
  bool offset_of(uint32_t port, unsigned width, uint16_t* offset) const;
  // The hold byte of the next request, and the state after it (by its result).
  uint8_t hold_byte() const;
  void after_request(bool succeeded);
  SharedDevice& device_;
  uint32_t node_;
  uint32_t base_;
  enum class Unit { kNone, kFirst, kHeld } unit_ = Unit::kNone;
  bool last_ = false;
};

// A board object of the driver's own port interface (an in-process simulated board, for tests and
// benchmarks) seen as port access; every access succeeds.
class PortIoPorts final : public PortAccess {
 public:
  explicit PortIoPorts(lorand::PortIo& io) : io_(io) {}
  bool in(uint32_t port, unsigned width, uint32_t* value) override;
  bool out(uint32_t port, unsigned width, uint32_t value) override;
  bool register_in(uint32_t port, uint8_t* value) override;
  bool register_out(uint32_t port, uint8_t value) override;

 private:
  lorand::PortIo& io_;
};

}  // namespace cnbus
