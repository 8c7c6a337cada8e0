/*
 * Checks that open_regular_file answers at once for any kind of path, refusing a FIFO, a device, a
 * folder or a missing file with the path and the reason and handing a regular file back in
 * blocking mode. It also checks that read_regular_file reads a regular file whole and keeps to its
 * size limit, and that UniqueFd closes its descriptor once and leaves a released one open.
 */
#include "platform/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace moxel {
namespace {

// Whatever a user names, the open answers at once: a FIFO with no writer, /dev/zero and a folder
// are refused with what they are; a regular file reads whole.
TEST(RegularFile, RefusesAnythingButARegularFileWithoutBlocking) {
  // mkdtemp rewrites the six X's in place, so the pattern must be a writable array and not a
  // string literal.
  char pattern[] = "/tmp/moxel-regular-XXXXXX";
  const std::filesystem::path dir = mkdtemp(pattern);
  const auto fifo = dir / "fifo", plain = dir / "plain";
  // A read-only open of a FIFO that has no writer would block, so this FIFO shows whether the
  // check blocks.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  { std::ofstream(plain) << "MOXELROM"; }
  alarm(60);  // a blocking open would otherwise hang the test instead of failing it
  struct Case {
    std::filesystem::path path;
    int flags;
    const char* error;  // empty: opens
  } cases[] = {
      {plain, O_RDONLY, ""},
      {fifo, O_RDONLY, "not a regular file (a FIFO)"},
      {fifo, O_WRONLY, "not a regular file"},
      {"/dev/zero", O_RDONLY, "not a regular file (a character device)"},
      {dir, O_RDONLY, "not a regular file (a folder)"},
      {dir / "missing", O_RDONLY, "No such file or directory"},
  };
  for (const Case& c : cases) {
    std::string error;
    UniqueFd fd = open_regular_file(c.path, &error, c.flags);
    // An empty expected error marks the case that must open.
    if (*c.error == 0) {
      EXPECT_TRUE(fd.valid()) << c.path << ": " << error;
      EXPECT_EQ(fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0) << "handed back in blocking mode";
    } else {
      EXPECT_FALSE(fd.valid()) << c.path;
      // rfind at position 0 tests for a prefix, so the error must begin with "path: ".
      EXPECT_EQ(error.rfind(c.path.string() + ": ", 0), 0u) << error;
      EXPECT_NE(error.find(c.error), std::string::npos) << c.path << ": " << error;
    }
  }
  std::string text, error;
  EXPECT_TRUE(read_regular_file(plain, &text, &error)) << error;
  EXPECT_EQ(text, "MOXELROM");
  std::vector<uint8_t> bytes;
  EXPECT_FALSE(read_regular_file("/dev/zero", &bytes, &error));
  // "MOXELROM" is 8 bytes, twice the limit of 4.
  EXPECT_FALSE(read_regular_file(plain, &text, &error, 4)) << "longer than the limit";
  EXPECT_NE(error.find("longer than 4 bytes"), std::string::npos) << error;
  alarm(0);
  std::filesystem::remove_all(dir);
}

TEST(UniqueFd, ClosesOnceAndHandsOver) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  {
    UniqueFd read_end(pipe_fds[0]);
    UniqueFd moved = std::move(read_end);
    EXPECT_FALSE(read_end.valid());
    EXPECT_EQ(moved.get(), pipe_fds[0]);
    UniqueFd write_end(pipe_fds[1]);
    EXPECT_EQ(write_end.release(), pipe_fds[1]);
  }
  // F_GETFD fails with -1 on a descriptor that is no longer open.
  EXPECT_EQ(fcntl(pipe_fds[0], F_GETFD), -1) << "closed with its owner";
  EXPECT_NE(fcntl(pipe_fds[1], F_GETFD), -1) << "released, so left open";
  close(pipe_fds[1]);
}

}  // namespace
}  // namespace moxel
