// Replacing a file whole: the new contents in place and nothing else left in the folder; each
// failing step leaves the old file as it was, removes the temporary file and names what failed;
// the step hook sees the old file whole up to the rename; the temporaries of ended processes are
// swept, those of live ones kept.
#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "testsupport/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string.
std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Sorted so that comparisons do not depend on directory order.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps the permission and special bits (07777) and drops the file type.
mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Covers an existing, longer file shrinking to the new text and a file that did not exist yet,
// then checks that no temporary is left.
TEST(AtomicFile, ReplacesAnOldFileAndMakesANewOneLeavingNothingElse) {
  moxel::test::TempFolder tmp{"atomic-file"};
  const fs::path old_file = tmp.path / "kept.txt", new_file = tmp.path / "new.txt";
  Put(old_file, "the old text, longer than the new one\n");
  moxel::ReplaceError error;
  ASSERT_TRUE(moxel::replace_file(old_file, "new\n", &error)) << error.text();
  ASSERT_TRUE(moxel::replace_file(new_file, std::string(100000, 'x'), &error)) << error.text();
  EXPECT_EQ(FileText(old_file), "new\n");
  EXPECT_EQ(FileText(new_file), std::string(100000, 'x'));
  EXPECT_EQ(Names(tmp.path), (std::vector<std::string>{"kept.txt", "new.txt"}));
}

TEST(AtomicFile, TheModeIsLessTheUmaskUnlessExact) {
  moxel::test::TempFolder tmp{"atomic-file"};
  // Umask 077 with a requested 0644 gives 0644 & ~077 = 0600 for the plain file; exact_mode keeps
  // 0644.
  const mode_t umask_before = ::umask(077);
  moxel::ReplaceError error;
  moxel::ReplaceOptions options;
  options.mode = 0644;
  const bool plain = moxel::replace_file(tmp.path / "plain", "a", &error, options);
  options.exact_mode = true;
  const bool exact = moxel::replace_file(tmp.path / "exact", "a", &error, options);
  ::umask(umask_before);
  // The umask is restored before any assertion, so a failure cannot leave 077 in force for later
  // tests.
  ASSERT_TRUE(plain && exact) << error.text();
  EXPECT_EQ(ModeOf(tmp.path / "plain"), 0600u);
  EXPECT_EQ(ModeOf(tmp.path / "exact"), 0644u);
}

// error is reused, so each field checked comes from the latest call.
TEST(AtomicFile, EachFailingStepKeepsTheOldFileAndNamesWhatFailed) {
  moxel::test::TempFolder tmp{"atomic-file"};
  // No folder: the temporary file cannot be made.
  moxel::ReplaceError error;
  // The parent folder is missing, so the temporary cannot be created: ENOENT, with a path starting
  // ".f." inside that folder.
  EXPECT_FALSE(moxel::replace_file(tmp.path / "missing" / "f", "new", &error));
  EXPECT_EQ(error.step, moxel::ReplaceStep::create);
  EXPECT_EQ(error.error, ENOENT);
  EXPECT_NE(error.path.find((tmp.path / "missing" / ".f.").string()), std::string::npos) << error.path;
  EXPECT_EQ(error.text(), error.path + ": " + std::strerror(ENOENT));
  // A folder with files in it where the file should be: the rename fails, the folder stays.
  const fs::path busy = tmp.path / "busy";
  fs::create_directory(busy);
  Put(busy / "inside", "old");
  // A non-empty folder at the target makes the rename fail; written shows that the three bytes
  // reached the temporary first.
  EXPECT_FALSE(moxel::replace_file(busy, "new", &error));
  EXPECT_EQ(error.step, moxel::ReplaceStep::rename);
  EXPECT_EQ(error.path, busy.string());
  EXPECT_EQ(error.written, 3u);
  EXPECT_EQ(FileText(busy / "inside"), "old");
  EXPECT_EQ(Names(tmp.path), (std::vector<std::string>{"busy"})) << "the temporary file is removed";
}

TEST(AtomicFile, AWriteThatFallsShortIsAFailureAndTheOldFileStays) {
  moxel::test::TempFolder tmp{"atomic-file"};
  const fs::path file = tmp.path / "f";
  Put(file, "old");
  // A child whose files may not grow past 16 bytes: the write of 64 comes up short.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Runs in a forked child so that the file size limit and the ignored SIGXFSZ apply only there.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With a 16-byte limit the 64-byte write stops at 16 and the next attempt fails with EFBIG.
    // The test expects a write-step failure with written equal to 16.
    const rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    moxel::ReplaceError error;
    // Each mismatch becomes its own exit code, because the child cannot use gtest assertions that
    // the parent would see.
    const bool replaced = moxel::replace_file(file, std::string(64, 'n'), &error);
    ::_exit(replaced ? 1 : error.step != moxel::ReplaceStep::write ? 2 : error.error != EFBIG ? 3 : error.written != 16 ? 4 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: replaced, 2: another step, 3: another error, 4: another count";
  // The parent checks the result on disk: the old text, and no temporary beside it.
  EXPECT_EQ(FileText(file), "old");
  EXPECT_EQ(Names(tmp.path), (std::vector<std::string>{"f"}));
}

TEST(AtomicFile, UpToTheRenameTheOldFileIsWholeAndTheNewOneIsBesideIt) {
  moxel::test::TempFolder tmp{"atomic-file"};
  const fs::path file = tmp.path / "f";
  Put(file, "old");
  std::vector<std::string> seen;
  moxel::ReplaceOptions options;
  // Each step records the target's text, then the text of every other file in the folder. At
  // rename the target is still "old" and the complete "new" temporary sits beside it.
  options.on_step = [&](const char* step) {
    std::string what = std::string(step) + ":" + FileText(file);
    for (const std::string& name : Names(tmp.path))
      if (name != "f") what += " " + FileText(tmp.path / name);
    seen.push_back(what);
  };
  moxel::ReplaceError error;
  ASSERT_TRUE(moxel::replace_file(file, "new", &error, options)) << error.text();
  EXPECT_EQ(seen, (std::vector<std::string>{"create:old", "rename:old new"}));
  EXPECT_EQ(FileText(file), "new");
}

TEST(AtomicFile, AReplacementNotCommittedLeavesTheOldFile) {
  moxel::test::TempFolder tmp{"atomic-file"};
  const fs::path file = tmp.path / "f";
  Put(file, "old");
  moxel::ReplaceError error;
  {
    // The scope ends without a commit. Afterwards the target is unchanged and the temporary, which
    // was in the same folder, is gone.
    moxel::FileReplacement replacement;
    ASSERT_TRUE(replacement.begin(file, {}, &error)) << error.text();
    ASSERT_TRUE(replacement.write("new", 3, &error)) << error.text();
    EXPECT_TRUE(fs::exists(replacement.temporary()));
    EXPECT_EQ(fs::path(replacement.temporary()).parent_path(), tmp.path);
  }
  EXPECT_EQ(FileText(file), "old");
  EXPECT_EQ(Names(tmp.path), (std::vector<std::string>{"f"}));
}

}  // namespace

namespace {

TEST(AtomicFile, StaleTemporariesOfEndedProcessesAreRemovedAndLiveOnesKept) {
  moxel::test::TempFolder tmp{"atomic-file"};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child exits at once and is reaped, so its pid is that of an ended process.
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string dead = std::to_string(child), own = std::to_string(::getpid());
  // Process 1 runs for as long as the machine does.
  const std::vector<std::string> files = {"f", ".f." + dead + "-0.part", ".f." + own + "-3.part", ".f.1-0.part",
                                          ".g." + dead + "-2.part", ".f.part", "f." + dead + "-0.part"};
  // For f, the dead pid's temporary and this process's own are expected to go. Pid 1's stays, as
  // do names without a pid and counter, without the leading dot, or for another file.
  for (const std::string& name : files) Put(tmp.path / name, "x");

  std::vector<std::string> seen;
  // The callback receives each removed name; it is compared with the returned list.
  const auto only_f = moxel::remove_stale_replacements(tmp.path.string(), "f",
                                                       [&](const std::string& name) { seen.push_back(name); });
  std::vector<std::string> removed(only_f.begin(), only_f.end());
  std::sort(removed.begin(), removed.end());
  std::sort(seen.begin(), seen.end());
  std::vector<std::string> expected = {".f." + dead + "-0.part", ".f." + own + "-3.part"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(fs::exists(tmp.path / (".g." + dead + "-2.part"))) << "another file's temporaries stay";

  // Without a name, every file's.
  EXPECT_EQ(moxel::remove_stale_replacements(tmp.path.string()), (std::vector<std::string>{".g." + dead + "-2.part"}));
  // The sweep without a name also took g's dead-pid temporary. What stays is f, pid 1's temporary
  // and the two names that do not fit the pattern.
  EXPECT_EQ(Names(tmp.path), (std::vector<std::string>{".f.1-0.part", ".f.part", "f", "f." + dead + "-0.part"}));
}

}  // namespace
