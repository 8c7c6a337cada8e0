#pragma once
// The simulated boards lorandd serves for the nodes whose [Host] Board<n> is "sim". The simulator
// registers itself here when the build links it into lorandd, so the daemon knows it only through
// this interface.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "driver/core/port_io.h"
#include "platform/config_store.h"

namespace lorand::host {

class SimulatedBoards {
 public:
  virtual ~SimulatedBoards() = default;
  // The board of `node` whose register block sits at port `base`, made on the first call.
  virtual PortIo& board(uint32_t node, uint32_t base) = 0;
  // Serves the simulator's control commands on a Unix socket at `socket_path` (given `mode`, and
  // `group` unless it is (gid_t)-1) until stop(). False, with the reason in *error, when the socket
  // cannot be made.
  virtual bool start_control(const std::filesystem::path& socket_path, mode_t mode, gid_t group,
                             std::string* error) = 0;
  virtual void stop() = 0;
};

// Makes the simulated boards from the whole lorand.conf and [Host] StateDir.
using SimulatedBoardsMaker = std::unique_ptr<SimulatedBoards> (*)(const moxel::ConfigData& config,
                                                                   const std::filesystem::path& state_dir);

// Called once, by the simulator linked into the program, before main runs. Returns true so that
// the caller can keep the result in a static variable.
bool register_simulated_boards(SimulatedBoardsMaker maker);
// The registered maker; nullptr when no simulator is linked in.
SimulatedBoardsMaker simulated_boards_maker();

}  // namespace lorand::host
