/*
 * Gives the system's version, compiled in as MOXEL_VERSION at build time.
 */
#include "platform/program_info.h"

namespace moxel {

const char* version() { return MOXEL_VERSION; }

}  // namespace moxel
