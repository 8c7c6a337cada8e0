#pragma once
// A lock shared by the programs of this system: flock on a file in the lock folder. The kernel
// releases it when its holder dies, so a crashed program never leaves the others waiting.
//
// The programs that share a lock are root and the members of group `lorand` (who alone may open the
// device), never every local user: the lock folder belongs to root and `lorand` (mode 3770: files
// made in it get group `lorand`, and the sticky bit lets nobody but a file's owner, the folder's
// owner and root remove or rename a name in it), and lock files are 0660. A user outside the group
// can neither open a lock (and hold it off everyone) nor plant a name in the folder. In such a
// shared folder a lock file must belong to root, to the system user `lorand` or to the folder's
// owner: a member who owned one could remove it while another program holds it, and the next
// program would lock a new file beside the held one. So only those make lock files there
// (tmpfiles.d at boot and lorandd at start make every lock of the system, see shared_lock_names()).
//
// Taking a lock checks afterwards that the name still leads to the file locked (same device and
// inode); when the file was removed or replaced while the lock waited, it opens the name again and
// takes that, so two programs never hold the old and the new file of one name at once.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace moxel {

class NamedLock {
 public:
  // `name` becomes the file `name`.lock in `folder` (the lock folder by default). A missing folder
  // is made as make_lock_folder() makes it. A file this lock creates gets `mode` (0660 by default,
  // whatever the umask); a file that exists is used as it is, never changed. The lock is not valid
  // (see error()) when:
  // - the folder may be written by every user, or belongs to a user other than root, `lorand` or
  //   this one (whoever may plant names there could hold or replace every lock), or others may
  //   write it and it lacks the sticky bit (they could remove a held lock's file);
  // - the name is taken by anything but a regular file (a symbolic link planted there is not
  //   followed), or by a file of a foreign owner: in a folder others may write, one not belonging
  //   to root, `lorand` or the folder's owner; elsewhere one not belonging to those or this user;
  // - the name is missing from a folder others may write and this process may not make lock files
  //   there (it is neither root, `lorand` nor the folder's owner);
  // - the file cannot be opened.
  // valid(), lock() and try_lock() try the name again when it was not valid, so a lock file made
  // later (by lorandd at its start) is found.
  explicit NamedLock(const std::string& name, const std::filesystem::path& folder = {},
                     mode_t mode = 0660);
  ~NamedLock();
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  bool valid();
  // Why the lock is not valid: a line naming the path and, for a foreign file, its owner.
  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return path_; }
  bool lock();      // waits as long as it takes
  bool try_lock();  // never waits
  void unlock();

 private:
  void open_file();
  // After a flock on fd_: true when the name still leads to the file locked; otherwise the lock is
  // let go and the name opened again.
  bool still_named();
  std::filesystem::path dir_;
  mode_t mode_;
  UniqueFd fd_;
  bool held_ = false;
  std::filesystem::path path_;
  std::string error_;
};

// Makes the lock folder `dir` when missing: mode 3770, group `lorand` when this process may give
// it. A folder this process owns that others may write but that lacks the sticky bit gets it. The
// line to log for a folder it changed, else empty.
std::string make_lock_folder(const std::filesystem::path& dir);

// The lock every mailbox call of every program takes, and the locks named per node.
constexpr const char* kInterfaceLockName = "MoxelKestrelCncInterfaceMutex";
std::string parameter_lock_name(int node);    // libvantor's parameter requests
std::string boot_screen_lock_name(int node);  // the one client serving a node's boot screen
// Every lock of the system shared between users' programs, which lorandd makes at its start.
std::vector<std::string> shared_lock_names();

// The group `lorand`'s id, or (gid_t)-1 when there is no such group or this process may not give
// files that group (neither root nor a member).
gid_t lorand_group_to_give();

// "user NAME (UID)" or "user UID" for messages.
std::string describe_owner(uid_t uid);

}  // namespace moxel
