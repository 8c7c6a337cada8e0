#include "platform/named_lock.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/paths.h"

namespace moxel {

gid_t lorand_group_to_give() {
  const group* g = getgrnam("lorand");
  if (!g) return gid_t(-1);
  const gid_t gid = g->gr_gid;
  if (geteuid() == 0 || getegid() == gid) return gid;
  gid_t groups[256];
  const int n = getgroups(256, groups);
  for (int i = 0; i < n; ++i)
    if (groups[i] == gid) return gid;
  return gid_t(-1);
}

std::string describe_owner(uid_t uid) {
  if (const passwd* pw = getpwuid(uid); pw && pw->pw_name)
    return "user " + std::string(pw->pw_name) + " (" + std::to_string(uid) + ")";
  return "user " + std::to_string(uid);
}

std::string parameter_lock_name(int node) { return "MoxelVantorNode" + std::to_string(node); }

std::string boot_screen_lock_name(int node) { return "MoxelKestrelBootScreen" + std::to_string(node); }

std::vector<std::string> shared_lock_names() {
  constexpr int kNodes = 8;
  std::vector<std::string> names{kInterfaceLockName};
  for (int node = 0; node < kNodes; ++node) {
    names.push_back(parameter_lock_name(node));
    names.push_back(boot_screen_lock_name(node));
  }
  return names;
}

namespace {

uid_t lorand_user() {
  const passwd* pw = getpwnam("lorand");
  return pw ? pw->pw_uid : uid_t(-1);
}

bool trusted_owner(uid_t uid) { return uid == 0 || uid == geteuid() || uid == lorand_user(); }

// A folder whose names others may add, remove or rename.
bool shared_folder(const struct stat& st) {
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Who may own a lock file in a shared folder: nobody else can remove it there (sticky bit).
bool keeper(uid_t uid, const struct stat& folder) {
  return uid == 0 || uid == lorand_user() || uid == folder.st_uid;
}

}  // namespace

std::string make_lock_folder(const std::filesystem::path& dir) {
  constexpr mode_t kMode = 03770;
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (mkdir(dir.c_str(), kMode) == 0) {
    if (const gid_t gid = lorand_group_to_give(); gid != gid_t(-1)) {
      [[maybe_unused]] int rc = chown(dir.c_str(), uid_t(-1), gid);
    }
    chmod(dir.c_str(), kMode);  // the umask must not narrow it, nor chown clear the set-group bit
    return {};
  }
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return {};
  if (shared_folder(st) && !(st.st_mode & S_ISVTX) &&
      chmod(dir.c_str(), (st.st_mode & 07777) | S_ISVTX) == 0)
    return dir.string() + " let others remove held locks; it is sticky now";
  return {};
}

NamedLock::NamedLock(const std::string& name, const std::filesystem::path& folder, mode_t mode)
    : dir_(folder.empty() ? lock_dir() : folder), mode_(mode) {
  make_lock_folder(dir_);
  path_ = dir_ / (name + ".lock");
  open_file();
}

void NamedLock::open_file() {
  fd_.reset();
  error_.clear();
  struct stat folder_st {};
  if (stat(dir_.c_str(), &folder_st) != 0 || !S_ISDIR(folder_st.st_mode)) {
    error_ = "the lock folder " + dir_.string() + " cannot be used: " +
             (errno ? std::strerror(errno) : "not a folder");
    return;
  }
  if (folder_st.st_mode & S_IWOTH) {
    error_ = "the lock folder " + dir_.string() +
             " may be written by every user, who could plant or hold its locks; refused";
    return;
  }
  if (!trusted_owner(folder_st.st_uid)) {
    error_ = "the lock folder " + dir_.string() + " belongs to " + describe_owner(folder_st.st_uid) +
             "; refused";
    return;
  }
  const bool shared = shared_folder(folder_st);
  if (shared && !(folder_st.st_mode & S_ISVTX)) {
    error_ = "the lock folder " + dir_.string() +
             " lets its group remove a held lock's file (no sticky bit); refused";
    return;
  }
  // O_NOFOLLOW: a link planted under the name must not lead the lock to another file. O_NONBLOCK:
  // a FIFO planted there must not hold the open. Made anew (O_EXCL) the file is ours and gets
  // `mode`; otherwise it is opened as it is. In a shared folder only a keeper makes the file.
  constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  const bool may_make = !shared || keeper(geteuid(), folder_st);
  UniqueFd fd(may_make ? ::open(path_.c_str(), kFlags | O_CREAT | O_EXCL, mode_) : -1);
  const bool made = fd.valid();
  if (!made && (!may_make || errno == EEXIST)) fd.reset(::open(path_.c_str(), kFlags));
  // flock needs no write access: a lock file that is not writable for us is still shared.
  if (!made && !fd && errno == EACCES) fd.reset(::open(path_.c_str(), (kFlags & ~O_RDWR) | O_RDONLY));
  if (!fd) {
    const int saved = errno;
    struct stat st {};
    error_ = path_.string() + " cannot be opened: " + std::strerror(saved);
    if (saved == ENOENT && !may_make)
      error_ = path_.string() + " does not exist, and only root, lorand or " +
               describe_owner(folder_st.st_uid) + " may make it (lorandd makes it at its start)";
    if (lstat(path_.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) error_ = path_.string() + " is a symbolic link";
      error_ += " (owner " + describe_owner(st.st_uid) + ")";
    }
    return;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error_ = path_.string() + " is not a regular file (owner " + describe_owner(st.st_uid) + "); refused";
    return;
  }
  // A file that neither we, root nor the service made: someone planted it. In a shared folder a
  // file of a member who is not a keeper could be removed by that member while it is held.
  if (!made && (shared ? !keeper(st.st_uid, folder_st) : !trusted_owner(st.st_uid))) {
    error_ = path_.string() + " belongs to " + describe_owner(st.st_uid) +
             (shared ? ", who could remove it while it is held; only root, lorand or the folder's owner "
                       "may own it; refused"
                     : ", not to root, lorand or this user; refused");
    return;
  }
  if (made) ::fchmod(fd.get(), mode_);  // the umask must not narrow who may share it
  fd_ = std::move(fd);
}

NamedLock::~NamedLock() = default;

bool NamedLock::valid() {
  if (!fd_) open_file();
  return fd_.valid();
}

bool NamedLock::still_named() {
  struct stat held {}, named {};
  if (::fstat(fd_.get(), &held) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
      held.st_dev == named.st_dev && held.st_ino == named.st_ino)
    return true;
  // Removed or replaced while we waited: whoever opens the name now locks another file, so this
  // one excludes nobody any more.
  ::flock(fd_.get(), LOCK_UN);
  open_file();
  return false;
}

bool NamedLock::lock() {
  for (;;) {
    if (!fd_) open_file();
    if (!fd_) return false;
    if (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (still_named()) break;
  }
  held_ = true;
  return true;
}

bool NamedLock::try_lock() {
  // A name replaced again and again between the flock and the check is given up on after a few
  // rounds: the lock is not had, as when another program holds it.
  for (int round = 0; round < 8; ++round) {
    if (!fd_) open_file();
    if (!fd_) return false;
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) return held_ = false;
    if (still_named()) return held_ = true;
  }
  return held_ = false;
}

void NamedLock::unlock() {
  if (fd_ && held_) ::flock(fd_.get(), LOCK_UN);
  held_ = false;
}

}  // namespace moxel
