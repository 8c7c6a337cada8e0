/*
 * Opens a new device connection and, when that fails, turns errno into a sentence: absent or
 * refused means not running, a time-out or EAGAIN means no answer.
 */
#include "kestrel/cncitf/daemon_probe.h"

#include <cerrno>
#include <cstring>

#include "driver/device/device.h"

namespace kestrel {

std::string DaemonProblem() {
  lorand::Device device;
  if (device.open()) return {};
  switch (errno) {
    case ENOENT:
    case ECONNREFUSED:
      return "lorandd is not running";
    case ETIMEDOUT:
    case EAGAIN:
      return "lorandd does not answer (it is stopped or hangs)";
    default:
      return std::string("lorandd cannot be reached: ") + std::strerror(errno);
  }
}

}  // namespace kestrel
