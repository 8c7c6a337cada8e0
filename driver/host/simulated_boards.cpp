#include "driver/host/simulated_boards.h"

namespace lorand::host {
namespace {

// Constant-initialised, so it is set before any registration runs, whatever the order of the
// static initialisers.
SimulatedBoardsMaker registered_maker = nullptr;

}  // namespace

bool register_simulated_boards(SimulatedBoardsMaker maker) {
  registered_maker = maker;
  return true;
}

SimulatedBoardsMaker simulated_boards_maker() { return registered_maker; }

}  // namespace lorand::host
