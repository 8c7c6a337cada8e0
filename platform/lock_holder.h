#pragma once
// Who holds a lock file's flock, as far as the system can tell (/proc/locks, /proc/<pid>): for the
// line a waiting program prints so that a person can find the holder.
#include <string>

namespace moxel {

struct LockHolder {
  int pid = 0;            // 0: unknown
  std::string name;       // the process's command name, empty when unknown
  bool stopped = false;   // stopped (Ctrl-Z, SIGSTOP) or held in a debugger
};

// The process holding the exclusive flock on `path`; pid 0 when none is found or it cannot be told.
LockHolder lock_holder(const std::string& path);
// "process 1234 (kestrel-cli)", with ", which is stopped" when it is; "another process" when
// the system cannot tell.
std::string lock_holder_text(const std::string& path);

}  // namespace moxel
