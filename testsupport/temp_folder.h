#pragma once
// The one temporary folder of the tests: a fresh folder <temp>/<prefix>-XXXXXX (<temp> is $TMPDIR or
// /tmp), removed with everything in it when the object ends, also after a failed ASSERT. `path` is
// empty when the folder could not be made.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace moxel::test {

struct TempFolder {
  std::filesystem::path path;
  explicit TempFolder(const std::string& prefix = "moxel-test") {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string name = (base / (prefix + "-XXXXXX")).string();
    if (mkdtemp(name.data())) path = name;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
};

}  // namespace moxel::test
