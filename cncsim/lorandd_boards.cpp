// The simulator as lorandd's simulated boards: this file is linked into lorandd only (the build's
// cncsim_lorandd_boards), and registers the simulator when the program starts.
#include <memory>

#include "cncsim/simulator.h"
#include "driver/host/simulated_boards.h"

namespace cncsim {
namespace {

class SimulatorBoards final : public lorand::host::SimulatedBoards {
 public:
  SimulatorBoards(const moxel::ConfigData& config, const std::filesystem::path& state_dir)
      : simulator_(config, state_dir) {}
  lorand::PortIo& board(uint32_t node, uint32_t base) override { return simulator_.board(node, base); }
  bool start_control(const std::filesystem::path& socket_path, mode_t mode, gid_t group,
                     std::string* error) override {
    return simulator_.start_control(socket_path, mode, group, error);
  }
  void stop() override { simulator_.stop(); }

 private:
  Simulator simulator_;
};

std::unique_ptr<lorand::host::SimulatedBoards> make_boards(const moxel::ConfigData& config,
                                                           const std::filesystem::path& state_dir) {
  return std::make_unique<SimulatorBoards>(config, state_dir);
}

[[maybe_unused]] const bool registered = lorand::host::register_simulated_boards(&make_boards);

}  // namespace
}  // namespace cncsim
