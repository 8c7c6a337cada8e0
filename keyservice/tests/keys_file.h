#pragma once
// docs/keys.txt, the list of what each MDI key types, read for the tests that check the
// simulator's key caps and the service's conversion against it.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace moxel::test {

struct ListedKey {
  std::string kind;  // key, Shift, Ctrl, Alt or vacant
  std::string plain, shifted;  // what the PC gets with the MDI Shift up, and held
};

// Per keyboard type and key number; a key not listed is no key.
using KeyList = std::map<std::pair<int, unsigned>, ListedKey>;

inline KeyList read_key_list() {
  KeyList keys;
  std::ifstream in(MOXEL_KEYS_FILE);
  EXPECT_TRUE(in) << "cannot read " << MOXEL_KEYS_FILE;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    int type = -1;
    std::string name, codes[2];
    ListedKey key;
    words >> type >> name >> key.kind >> codes[0] >> codes[1] >> key.plain >> key.shifted;
    std::string rest;
    const bool whole = bool(words) && !(words >> rest) && name.size() == 6 && name.rfind("KEY_", 0) == 0;
    EXPECT_TRUE(whole) << MOXEL_KEYS_FILE << ":" << number << ": " << line;
    if (!whole) continue;
    const unsigned byte = unsigned(std::stoul(name.substr(4, 1), nullptr, 16)), bit = unsigned(name[5] - '0');
    EXPECT_LT(bit, 8u) << line;
    EXPECT_TRUE(keys.emplace(std::pair(type, byte * 8 + bit), key).second) << "listed twice: " << line;
  }
  return keys;
}

}  // namespace moxel::test
