#include "platform/program_info.h"

#include <cstdio>
#include <cstring>

namespace moxel {

const char* version() { return MOXEL_VERSION; }

bool answer_version(const char* program, int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--version") != 0) return false;
  std::printf("%s %s\n", program, version());
  return true;
}

}  // namespace moxel
