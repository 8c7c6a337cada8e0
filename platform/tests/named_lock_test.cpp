#include "platform/named_lock.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/file.h>

#include <cerrno>
#include <fstream>
#include <functional>

#include "testsupport/temp_folder.h"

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
  static constexpr gid_t kGroup = 60123;  // stands for `lorand`
  static constexpr uid_t kMember = 60002, kOutsider = 60001;
  std::filesystem::path root_, dir_;
};

// A user outside the group can neither open the interface lock (and hold it off everyone) nor plant
// a name in the folder; a member shares it.
TEST_F(ForeignUsers, AnOutsiderCannotHoldOrPlantALock) {
  ASSERT_EQ(mkdir(dir_.c_str(), 02770), 0);
  ASSERT_EQ(chown(dir_.c_str(), 0, kGroup), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 02770), 0);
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

// A lock folder that does not exist yet is made 2770, never open to every user.
TEST(NamedLock, MakesItsFolderClosedToOthers) {
  char pattern[] = "/tmp/moxel-lock-XXXXXX";
  std::filesystem::path root = mkdtemp(pattern);
  const mode_t old = umask(0);
  NamedLock lock("Mutex", root / "locks");
  umask(old);
  ASSERT_TRUE(lock.valid()) << lock.error();
  struct stat st {};
  ASSERT_EQ(stat((root / "locks").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02770u);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace moxel
