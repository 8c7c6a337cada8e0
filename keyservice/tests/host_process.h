#pragma once
// A host program (vorkeyd, vorkey95) started by a test in the background, and the words a
// recording host printed.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/background_process.h"

namespace vorkey::test {

// The shared background-process helper: own process group, death signal, bounded stop, output
// kept in files.
using HostProcess = moxel::test::BackgroundProcess;

// The injection words a recording host printed, in order ("0x0000B" lines).
inline std::vector<uint32_t> recorded_words(const std::string& out) {
  std::vector<uint32_t> words;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("0x", 0) == 0) words.push_back(uint32_t(std::stoul(line, nullptr, 16)));
  return words;
}

}  // namespace vorkey::test
