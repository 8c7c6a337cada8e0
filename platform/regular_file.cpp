/*
 * Opens a path named by a user without letting the open itself wait, keeps the descriptor only if
 * fstat shows a regular file, and hands it back in blocking mode. read_all builds on that open to
 * load the whole file in 64 KiB chunks into a string or a byte vector, stopping at a byte limit.
 * Each failure returns false or an invalid descriptor, and puts a "PATH: WHY" text in *error when
 * error is not null.
 */
#include "platform/regular_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace moxel {
namespace {

// Only reached for modes that S_ISREG rejected; a mode that none of these tests match gets the
// general phrase.
const char* kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

template <typename Buffer>
bool read_all(const std::filesystem::path& path, Buffer* contents, std::string* error, size_t limit) {
  std::string why;
  UniqueFd fd = open_regular_file(path, &why);
  if (!fd) {
    if (error) *error = why;
    return false;
  }
  contents->clear();
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    // An interrupted read is tried again; any other error ends the read with the strerror text.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (error) *error = path.string() + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0) return true;
    // Checked before appending, so contents never grows past limit. With limit 100 and 80 bytes
    // held, a chunk of 30 fails because 110 > 100, while a file of exactly 100 bytes reads whole.
    if (contents->size() + size_t(n) > limit) {
      if (error) *error = path.string() + ": longer than " + std::to_string(limit) + " bytes";
      return false;
    }
    contents->insert(contents->end(), chunk, chunk + n);
  }
}

}  // namespace

UniqueFd open_regular_file(const std::filesystem::path& path, std::string* error, int flags) {
  // O_NONBLOCK keeps the open from waiting on a FIFO with no writer or on a device; the 0666 mode
  // only matters when the caller's flags include O_CREAT.
  UniqueFd fd(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666));
  if (!fd) {
    // errno is saved first because building the message may change it.
    const int saved = errno;
    // A FIFO opened for writing with nobody reading it fails with ENXIO instead of waiting.
    if (error)
      *error = path.string() + ": " + (saved == ENXIO ? "not a regular file" : std::strerror(saved));
    return {};
  }
  struct stat st {};
  // fstat on the descriptor checks the very file that was opened, not whatever the path names
  // later.
  if (::fstat(fd.get(), &st) != 0) {
    if (error) *error = path.string() + ": " + std::strerror(errno);
    return {};
  }
  if (!S_ISREG(st.st_mode)) {
    if (error) *error = path.string() + ": not a regular file (" + kind_of(st.st_mode) + ")";
    return {};
  }
  // Clears O_NONBLOCK again, so later reads and writes on the file block as usual.
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    if (error) *error = path.string() + ": " + std::strerror(errno);
    return {};
  }
  return fd;
}

bool read_regular_file(const std::filesystem::path& path, std::string* contents, std::string* error,
                       size_t limit) {
  return read_all(path, contents, error, limit);
}

bool read_regular_file(const std::filesystem::path& path, std::vector<uint8_t>* contents,
                       std::string* error, size_t limit) {
  return read_all(path, contents, error, limit);
}

}  // namespace moxel
