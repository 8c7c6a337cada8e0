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

namespace {

uid_t lorand_user() {
  const passwd* pw = getpwnam("lorand");
  return pw ? pw->pw_uid : uid_t(-1);
}

bool trusted_owner(uid_t uid) { return uid == 0 || uid == geteuid() || uid == lorand_user(); }

// Makes a missing lock folder 2770, group `lorand` where it can be given.
void make_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (mkdir(dir.c_str(), 02770) != 0) return;
  if (const gid_t gid = lorand_group_to_give(); gid != gid_t(-1)) {
    [[maybe_unused]] int rc = chown(dir.c_str(), uid_t(-1), gid);
  }
  chmod(dir.c_str(), 02770);  // the umask must not narrow it, nor chown clear the set-group bit
}

}  // namespace

NamedLock::NamedLock(const std::string& name, const std::filesystem::path& folder, mode_t mode) {
  const std::filesystem::path dir = folder.empty() ? lock_dir() : folder;
  make_folder(dir);
  path_ = dir / (name + ".lock");
  struct stat folder_st {};
  if (stat(dir.c_str(), &folder_st) != 0 || !S_ISDIR(folder_st.st_mode)) {
    error_ = "the lock folder " + dir.string() + " cannot be used: " +
             (errno ? std::strerror(errno) : "not a folder");
    return;
  }
  if (folder_st.st_mode & S_IWOTH) {
    error_ = "the lock folder " + dir.string() +
             " may be written by every user, who could plant or hold its locks; refused";
    return;
  }
  if (!trusted_owner(folder_st.st_uid)) {
    error_ = "the lock folder " + dir.string() + " belongs to " + describe_owner(folder_st.st_uid) +
             "; refused";
    return;
  }
  // O_NOFOLLOW: a link planted under the name must not lead the lock to another file. O_NONBLOCK:
  // a FIFO planted there must not hold the open. Made anew (O_EXCL) the file is ours and gets
  // `mode`; otherwise it is opened as it is.
  constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  UniqueFd fd(::open(path_.c_str(), kFlags | O_CREAT | O_EXCL, mode));
  const bool made = fd.valid();
  if (!made && errno == EEXIST) fd.reset(::open(path_.c_str(), kFlags));
  // flock needs no write access: a lock file that is not writable for us is still shared.
  if (!made && !fd && errno == EACCES) fd.reset(::open(path_.c_str(), (kFlags & ~O_RDWR) | O_RDONLY));
  if (!fd) {
    const int saved = errno;
    struct stat st {};
    error_ = path_.string() + " cannot be opened: " + std::strerror(saved);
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
  // A file that neither we, root nor the service made: someone planted it. Within a folder that
  // only root and one group may write, a file of that group was made by one of its members.
  const bool group_folder = folder_st.st_uid == 0 && !(folder_st.st_mode & S_IWOTH) &&
                            st.st_gid == folder_st.st_gid && !(st.st_mode & S_IWOTH);
  if (!made && !trusted_owner(st.st_uid) && !group_folder) {
    error_ = path_.string() + " belongs to " + describe_owner(st.st_uid) +
             ", not to root, lorand or this user; refused";
    return;
  }
  if (made) ::fchmod(fd.get(), mode);  // the umask must not narrow who may share it
  fd_ = std::move(fd);
}

NamedLock::~NamedLock() = default;

bool NamedLock::lock() {
  if (!fd_) return false;
  while (::flock(fd_.get(), LOCK_EX) != 0)
    if (errno != EINTR) return false;
  held_ = true;
  return true;
}

bool NamedLock::try_lock() {
  if (!fd_) return false;
  held_ = ::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0;
  return held_;
}

void NamedLock::unlock() {
  if (fd_ && held_) ::flock(fd_.get(), LOCK_UN);
  held_ = false;
}

}  // namespace moxel
