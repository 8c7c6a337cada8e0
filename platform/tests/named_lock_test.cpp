#include "platform/named_lock.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/file.h>

#include <cerrno>
#include <fstream>
#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include "testsupport/temp_folder.h"
#include "testsupport/wait.h"

namespace moxel {
namespace {

TEST(NamedLock, ExcludesOtherHoldersAndIsFreedWhenTheHolderDies) {
  moxel::test::TempFolder folder("moxel-lock");
  const std::filesystem::path dir = folder.path;
  ASSERT_FALSE(dir.empty());

  NamedLock first("Mutex", dir);
  NamedLock second("Mutex", dir);
  ASSERT_TRUE(first.valid());
  ASSERT_TRUE(first.try_lock());
  EXPECT_FALSE(second.try_lock());
  first.unlock();
  EXPECT_TRUE(second.try_lock());
  second.unlock();

  struct stat st {};
  ASSERT_EQ(stat((dir / "Mutex.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u) << "shared by the owner's group, never by every user";

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    NamedLock held("Mutex", dir);
    held.lock();
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_FALSE(first.try_lock()) << "the child holds it";
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(first.try_lock()) << "the kernel frees a dead holder's lock";
}

// What a lock does with whatever already sits under its name: a planted link is never followed and
// nothing it did not create has its mode changed.
TEST(NamedLock, RefusesLinksAndOddFilesAndChangesNoFileItDidNotMake) {
  moxel::test::TempFolder folder("moxel-lock");
  const std::filesystem::path dir = folder.path;
  ASSERT_FALSE(dir.empty());
  const auto secret = dir / "secret";
  { std::ofstream(secret) << "x"; }
  chmod(secret.c_str(), 0600);

  ASSERT_EQ(symlink(secret.c_str(), (dir / "Linked.lock").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "Fifo.lock").c_str(), 0666), 0);
  std::filesystem::create_directory(dir / "Folder.lock");
  { std::ofstream(dir / "Existing.lock") << ""; }
  chmod((dir / "Existing.lock").c_str(), 0640);

  struct Case {
    const char* name;
    bool valid;
  } cases[] = {{"Linked", false}, {"Fifo", false}, {"Folder", false}, {"Existing", true}};
  for (const auto& c : cases) {
    NamedLock lock(c.name, dir);
    EXPECT_EQ(lock.valid(), c.valid) << c.name;
    if (c.valid) {
      EXPECT_TRUE(lock.try_lock()) << c.name;
    }
  }
  struct stat st {};
  ASSERT_EQ(stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the link's target keeps its mode";
  ASSERT_EQ(stat((dir / "Existing.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "a lock file made by someone else keeps its mode";

  NamedLock own("Own", dir, 0600);
  ASSERT_TRUE(own.valid());
  ASSERT_EQ(stat((dir / "Own.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::filesystem::remove_all(dir);
}

// Runs `body` in a child as `uid`:`gid` (no supplementary groups but `extra`); its exit status.
int run_as(uid_t uid, gid_t gid, const std::vector<gid_t>& extra, const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    if (setgroups(extra.size(), extra.data()) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0)
      _exit(99);
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

class ForeignUsers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as throwaway users";
    char pattern[] = "/tmp/moxel-lockfolder-XXXXXX";
    root_ = mkdtemp(pattern);
    chmod(root_.c_str(), 0755);
    dir_ = root_ / "locks";
  }
  void TearDown() override {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  // The lock folder as tmpfiles.d makes it: root's and the group's, sticky, set-group.
  void make_shared_folder(mode_t mode = 03770) {
    ASSERT_EQ(mkdir(dir_.c_str(), mode), 0);
    ASSERT_EQ(chown(dir_.c_str(), 0, kGroup), 0);
    ASSERT_EQ(chmod(dir_.c_str(), mode), 0);
  }
  static constexpr gid_t kGroup = 60123;  // stands for `lorand`
  static constexpr uid_t kMember = 60002, kOutsider = 60001;
  std::filesystem::path root_, dir_;
};

// A user outside the group can neither open the interface lock (and hold it off everyone) nor plant
// a name in the folder; a member shares it.
TEST_F(ForeignUsers, AnOutsiderCannotHoldOrPlantALock) {
  make_shared_folder();
  NamedLock root_lock("MoxelKestrelCncInterfaceMutex", dir_);
  ASSERT_TRUE(root_lock.valid()) << root_lock.error();
  const auto file = dir_ / "MoxelKestrelCncInterfaceMutex.lock";
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, kGroup) << "the folder's set-group bit gives the file its group";

  // The outsider: no flock, no planted name.
  EXPECT_EQ(run_as(kOutsider, kOutsider, {}, [&] {
              const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK);
              if (fd >= 0) return flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : 2;
              const int planted = open((dir_ / "Other.lock").c_str(), O_CREAT | O_RDWR, 0600);
              if (planted >= 0) return 3;
              NamedLock lock("MoxelKestrelCncInterfaceMutex", dir_);
              return lock.valid() ? 4 : 0;
            }),
            0);
  EXPECT_TRUE(root_lock.try_lock()) << "nobody outside the group holds it";
  root_lock.unlock();

  // Positive control: a member of the group takes it and root waits.
  int held[2];
  ASSERT_EQ(pipe(held), 0);
  const pid_t member = fork();
  if (member == 0) {
    const gid_t groups[] = {kGroup};
    if (setgroups(1, groups) != 0 || setresgid(kMember, kMember, kMember) != 0 ||
        setresuid(kMember, kMember, kMember) != 0)
      _exit(99);
    NamedLock lock("MoxelKestrelCncInterfaceMutex", dir_);
    if (!lock.try_lock()) _exit(1);
    (void)!write(held[1], "x", 1);
    pause();
    _exit(0);
  }
  close(held[1]);
  char c = 0;
  EXPECT_EQ(read(held[0], &c, 1), 1) << "the member could not take the lock";
  EXPECT_FALSE(root_lock.try_lock()) << "the member holds it";
  kill(member, SIGKILL);
  waitpid(member, nullptr, 0);
  close(held[0]);
}

// Names planted by another user (a 0600 file, a symbolic link to root's file) and a folder every
// user may write are refused, with the path and the owner in the reason.
TEST_F(ForeignUsers, PlantedFilesAndOpenFoldersAreRefusedByName) {
  ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
  const auto planted = dir_ / "Planted.lock", linked = dir_ / "Linked.lock";
  { std::ofstream(planted) << ""; }
  ASSERT_EQ(chown(planted.c_str(), kOutsider, kOutsider), 0);
  ASSERT_EQ(chmod(planted.c_str(), 0600), 0);
  ASSERT_EQ(symlink("/etc/passwd", linked.c_str()), 0);
  ASSERT_EQ(lchown(linked.c_str(), kOutsider, kOutsider), 0);

  NamedLock foreign("Planted", dir_);
  EXPECT_FALSE(foreign.valid());
  EXPECT_NE(foreign.error().find(planted.string()), std::string::npos) << foreign.error();
  EXPECT_NE(foreign.error().find("60001"), std::string::npos) << foreign.error();
  NamedLock link("Linked", dir_);
  EXPECT_FALSE(link.valid());
  EXPECT_NE(link.error().find("symbolic link"), std::string::npos) << link.error();
  EXPECT_NE(link.error().find("60001"), std::string::npos) << link.error();
  NamedLock own("Own", dir_);
  EXPECT_TRUE(own.valid()) << own.error();  // positive control: root's own file in the same folder

  ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
  NamedLock open_folder("Own", dir_);
  EXPECT_FALSE(open_folder.valid());
  EXPECT_NE(open_folder.error().find("every user"), std::string::npos) << open_folder.error();
}

// How many flock requests wait for the file at `path` (the lines /proc/locks marks with "->").
int waiters_on(const std::filesystem::path& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%llu", unsigned(major(st.st_dev)), unsigned(minor(st.st_dev)),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  int n = 0;
  for (std::string line; std::getline(locks, line);)
    if (line.find("-> FLOCK") != std::string::npos && line.find(std::string(" ") + id + " ") != std::string::npos)
      ++n;
  return n;
}

// What a member of the group may try on the file of a lock root holds. The sticky folder keeps
// every one from succeeding; in each case the member then tries to take the lock itself.
struct Attack {
  const char* what;
  std::function<int(const std::filesystem::path& dir, const std::filesystem::path& file)> act;
};

int replace_with(const std::filesystem::path& dir, const std::filesystem::path& file, bool link) {
  const auto other = dir / "other";
  if (link) {
    if (symlink("/dev/null", other.c_str()) != 0) return errno;
  } else {
    const int fd = open(other.c_str(), O_CREAT | O_EXCL | O_RDWR, 0660);
    if (fd < 0) return errno;
    close(fd);
  }
  const int rc = rename(other.c_str(), file.c_str()) == 0 ? 0 : errno;
  unlink(other.c_str());
  return rc;
}

const Attack kAttacks[] = {
    {"unlink", [](const auto&, const auto& file) { return unlink(file.c_str()) == 0 ? 0 : errno; }},
    {"rename away",
     [](const auto& dir, const auto& file) {
       return rename(file.c_str(), (dir / "moved").c_str()) == 0 ? 0 : errno;
     }},
    {"replace by a file", [](const auto& dir, const auto& file) { return replace_with(dir, file, false); }},
    {"replace by a link", [](const auto& dir, const auto& file) { return replace_with(dir, file, true); }},
};

// Root holds the interface lock; a member of the group removes, renames or replaces its file and
// then takes the lock: it must not get in while root holds it, and gets in once root lets go.
TEST_F(ForeignUsers, AMemberCannotStealAHeldLockByItsFile) {
  make_shared_folder();
  const auto file = dir_ / "MoxelKestrelCncInterfaceMutex.lock";
  for (const Attack& attack : kAttacks) {
    SCOPED_TRACE(attack.what);
    NamedLock root_lock("MoxelKestrelCncInterfaceMutex", dir_);
    ASSERT_TRUE(root_lock.try_lock()) << root_lock.error();
    // 1: the file was changed; 2: the member got the lock beside root; 0: neither.
    const int outcome = run_as(kMember, kMember, {kGroup}, [&] {
      if (attack.act(dir_, file) == 0) return 1;
      NamedLock lock("MoxelKestrelCncInterfaceMutex", dir_);
      return lock.try_lock() ? 2 : 0;
    });
    EXPECT_EQ(outcome, 0);
    struct stat st {};
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u) << "still root's file";

    // Positive control: once root lets go the member takes it.
    root_lock.unlock();
    EXPECT_EQ(run_as(kMember, kMember, {kGroup}, [&] {
                NamedLock lock("MoxelKestrelCncInterfaceMutex", dir_);
                return lock.try_lock() ? 0 : 1;
              }),
              0)
        << "the member could not take the free lock";
  }
}

// In the shared folder a member makes no lock file (it could remove its own file while another
// program holds it), and a file a member made is refused by everyone, root included. A folder the
// group may write without the sticky bit is refused too.
TEST_F(ForeignUsers, InASharedFolderOnlyRootOrTheFolderOwnerMakesLockFiles) {
  make_shared_folder();
  EXPECT_EQ(run_as(kMember, kMember, {kGroup}, [&] {
              NamedLock lock("Fresh", dir_);
              if (lock.valid() || lock.try_lock()) return 1;
              return lock.error().find("lorandd makes it") == std::string::npos ? 2 : 0;
            }),
            0);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Fresh.lock"));

  const auto planted = dir_ / "Planted.lock";
  EXPECT_EQ(run_as(kMember, kMember, {kGroup}, [&] {
              const int fd = open(planted.c_str(), O_CREAT | O_EXCL | O_RDWR, 0660);
              return fd >= 0 ? 0 : 1;
            }),
            0);
  NamedLock planted_lock("Planted", dir_);
  EXPECT_FALSE(planted_lock.valid());
  EXPECT_NE(planted_lock.error().find("60002"), std::string::npos) << planted_lock.error();

  // Positive control: root makes it, and the member then shares it.
  NamedLock fresh("Fresh", dir_);
  ASSERT_TRUE(fresh.valid()) << fresh.error();
  EXPECT_EQ(run_as(kMember, kMember, {kGroup}, [&] {
              NamedLock lock("Fresh", dir_);
              return lock.try_lock() ? 0 : 1;
            }),
            0);

  // Without the sticky bit a member refuses the folder; its owner (root) puts the bit back.
  ASSERT_EQ(chmod(dir_.c_str(), 02770), 0);
  EXPECT_EQ(run_as(kMember, kMember, {kGroup}, [&] {
              NamedLock lock("Fresh", dir_);
              if (lock.try_lock()) return 1;
              return lock.error().find("sticky") == std::string::npos ? 2 : 0;
            }),
            0);
  NamedLock owner("Fresh", dir_);
  EXPECT_TRUE(owner.valid()) << owner.error();
  struct stat st {};
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 03770u);
}

// A program that opened the lock file before it was removed or replaced (by its owner, who may),
// and takes the lock after another program locked the new file, must not hold the old one: it
// opens the name again and waits for the new file's holder.
TEST(NamedLock, ATakerWhoseFileWasReplacedLocksTheNewFile) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& dir, const std::filesystem::path& file)> change;
  } cases[] = {
      {"removed", [](const auto&, const auto& file) { std::filesystem::remove(file); }},
      {"renamed away", [](const auto& dir, const auto& file) { std::filesystem::rename(file, dir / "old"); }},
      {"replaced",
       [](const auto& dir, const auto& file) {
         { std::ofstream(dir / "new") << ""; }
         std::filesystem::rename(dir / "new", file);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    moxel::test::TempFolder folder("moxel-lock");
    const std::filesystem::path dir = folder.path;
    ASSERT_FALSE(dir.empty());
    NamedLock holder("Mutex", dir);
    ASSERT_TRUE(holder.try_lock());
    NamedLock late("Mutex", dir);  // opens the first file
    ASSERT_TRUE(late.valid());
    c.change(dir, dir / "Mutex.lock");
    NamedLock newcomer("Mutex", dir);  // opens the new file
    ASSERT_TRUE(newcomer.try_lock()) << newcomer.error();
    holder.unlock();
    EXPECT_FALSE(late.try_lock()) << "the newcomer holds the file the name leads to";
    newcomer.unlock();
    EXPECT_TRUE(late.try_lock()) << "free once the newcomer lets go";
    late.unlock();
    // The same through the waiting call: it returns only with the file the name leads to.
    ASSERT_TRUE(newcomer.try_lock());
    NamedLock waiter("Mutex", dir);
    c.change(dir, dir / "Mutex.lock");
    NamedLock third("Mutex", dir);
    ASSERT_TRUE(third.try_lock());
    newcomer.unlock();
    std::atomic<bool> got{false};
    std::thread t([&] { got = waiter.lock(); });
    // The waiter let the replaced file go and now waits for the file the name leads to.
    EXPECT_TRUE(moxel::test::wait_for([&] { return waiters_on(dir / "Mutex.lock"); },
                                      [](int n) { return n == 1; }));
    EXPECT_FALSE(got) << "returned while the third holder holds the file";
    third.unlock();
    t.join();
    EXPECT_TRUE(got);
  }
}

// A lock folder that does not exist yet is made 3770, never open to every user.
TEST(NamedLock, MakesItsFolderClosedToOthers) {
  char pattern[] = "/tmp/moxel-lock-XXXXXX";
  std::filesystem::path root = mkdtemp(pattern);
  const mode_t old = umask(0);
  NamedLock lock("Mutex", root / "locks");
  umask(old);
  ASSERT_TRUE(lock.valid()) << lock.error();
  struct stat st {};
  ASSERT_EQ(stat((root / "locks").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 03770u);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace moxel
