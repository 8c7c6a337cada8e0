#pragma once
// What every program says about itself: one version for the whole system (the project's VERSION
// in the top CMakeLists.txt, compiled into program_info.cpp) and where its manual page is.

namespace moxel {

// The system's version, e.g. "0.1.0".
const char* version();

// When the first argument is --version, prints "PROGRAM VERSION" on standard output and returns
// true: the caller ends with status 0 before it opens anything.
bool answer_version(const char* program, int argc, char** argv);

}  // namespace moxel
