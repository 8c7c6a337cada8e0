#pragma once
// Replacing a file whole. Every file the programs replace (a backup set's records, a saved or
// received file, the kept board selection, metrics for the node exporter, the fleet's state, the
// simulator's memory images) is replaced by one rule:
//
//   1. the new contents go into a temporary file beside the target, in the same folder (a rename
//      never crosses file systems), named ".NAME.PID-N.part", created exclusively, so it is
//      never an existing file or a link;
//   2. the temporary file is synced (fsync) and closed: its data are on the disk;
//   3. it is renamed over the target: a reader sees the old file or the new one, never a mix;
//   4. the folder is synced: the rename itself survives a power loss.
//
// A failure at any step before the rename removes the temporary file and leaves the target as it
// was; a failure of the folder sync is reported although the new file is in place (it may not
// survive a power loss). The hidden ".part" name keeps unfinished files out of listings and out
// of the fleet's snapshots, and tells a sweep which process left one behind.
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace moxel {

// The step of a replacement that failed.
enum class ReplaceStep { create, write, sync, rename, sync_folder };

struct ReplaceError {
  ReplaceStep step = ReplaceStep::create;
  int error = 0;        // the errno of the failure
  std::string path;     // what failed: the temporary file, the target (rename) or its folder
  size_t written = 0;   // the bytes that reached the temporary file
  // "PATH: REASON".
  std::string text() const;
};

struct ReplaceOptions {
  mode_t mode = 0666;       // of the new file, less the umask
  bool exact_mode = false;  // the mode as given, whatever the umask (a service's 0077 umask)
  // Called with "create" before the temporary file is made and with "rename" before it takes the
  // target's place: a test stops the process there to prove the target is sound after each step.
  std::function<void(const char* step)> on_step;
};

// A replacement written piece by piece (a file received in blocks). Destroyed before commit, it
// removes its temporary file and the target stays as it was.
class FileReplacement {
 public:
  FileReplacement() = default;
  ~FileReplacement() { abandon(); }
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Makes the temporary file beside `target`. false with *error.
  bool begin(const std::string& target, const ReplaceOptions& options, ReplaceError* error);
  // The temporary file, for writes of its owner's own (until commit or abandon).
  int fd() const { return fd_.get(); }
  const std::string& temporary() const { return temporary_; }
  const std::string& target() const { return target_; }
  // Writes all of `size` bytes, going on after short writes. false with *error.
  bool write(const void* data, size_t size, ReplaceError* error);
  // Steps 2 to 4. The temporary file is gone afterwards, whatever the result.
  bool commit(ReplaceError* error);
  // Removes the temporary file; the target stays as it was.
  void abandon();

 private:
  bool fail(ReplaceStep step, const std::string& path, ReplaceError* error);

  UniqueFd fd_;
  std::string target_, temporary_;
  ReplaceOptions options_;
  size_t written_ = 0;
};

// Replaces `target` with `contents` by the rule above. false with *error.
bool replace_file(const std::string& target, std::string_view contents, ReplaceError* error,
                  const ReplaceOptions& options = {});

// Removes from `folder` the temporary files of replacements cut short (".NAME.PID-N.part", of the
// file `name` only when it is given) whose process no longer runs, and this process's own: what a
// process killed before its rename left behind. Call it where this process has no replacement of
// those files under way. `before_remove` (when given) sees each name before it goes. The names
// removed.
std::vector<std::string> remove_stale_replacements(const std::string& folder, const std::string& name = "",
                                                   const std::function<void(const std::string&)>& before_remove = {});

}  // namespace moxel
