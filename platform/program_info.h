#pragma once
// What every program says about itself: one version for the whole system (the project's VERSION
// in the top CMakeLists.txt, compiled into program_info.cpp) and where its manual page is.

namespace moxel {

// The system's version, e.g. "0.1.0".
const char* version();

}  // namespace moxel
