#pragma once
// A lock shared by the programs of this system: flock on a file in the lock folder. The kernel
// releases it when its holder dies, so a crashed program never leaves the others waiting.
//
// The programs that share a lock are root and the members of group `lorand` (who alone may open the
// device), never every local user: the lock folder belongs to root and `lorand` (mode 2770, so files
// made in it get group `lorand`), and lock files are 0660. A user outside the group can neither open
// a lock (and hold it off everyone) nor plant a name in the folder.
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "platform/unique_fd.h"

namespace moxel {

class NamedLock {
 public:
  // `name` becomes the file `name`.lock in `folder` (the lock folder by default). A missing folder
  // is made with mode 2770 (group `lorand` when this process may give it). A file this lock creates
  // gets `mode` (0660 by default, whatever the umask); a file that exists is used as it is, never
  // changed. The lock is not valid (see error()) when:
  // - the folder may be written by every user, or belongs to a user other than root or this one
  //   (whoever may plant names there could hold or replace every lock);
  // - the name is taken by anything but a regular file (a symbolic link planted there is not
  //   followed), or by a file of a foreign owner: one not belonging to root, to this user or to the
  //   system user `lorand`, unless it carries the group of a folder that only root and that group
  //   may write;
  // - the file cannot be opened.
  explicit NamedLock(const std::string& name, const std::filesystem::path& folder = {},
                     mode_t mode = 0660);
  ~NamedLock();
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  bool valid() const { return fd_.valid(); }
  // Why the lock is not valid: a line naming the path and, for a foreign file, its owner.
  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return path_; }
  bool lock();      // waits as long as it takes
  bool try_lock();  // never waits
  void unlock();

 private:
  UniqueFd fd_;
  bool held_ = false;
  std::filesystem::path path_;
  std::string error_;
};

// The group `lorand`'s id, or (gid_t)-1 when there is no such group or this process may not give
// files that group (neither root nor a member).
gid_t lorand_group_to_give();

// "user NAME (UID)" or "user UID" for messages.
std::string describe_owner(uid_t uid);

}  // namespace moxel
