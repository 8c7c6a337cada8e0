/*
 * Backs a simulated CNC's memory spaces. SRAM and F-ROM each live in a file mapped shared when a
 * state directory is given and usable, or in a plain vector otherwise; the shared and interface
 * spaces are always vectors, cleared on demand. Opening a file first removes leftovers of
 * interrupted replacements, then either grows the file by writing a full copy beside it and
 * swapping it in, or reserves its blocks in place, and only then maps it. run() picks a space by
 * the address's top byte and returns the rest of that space from the offset. sync() and release()
 * flush mapped files to disk.
 */
#include "cncsim/memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/temp_files.h"

namespace cncsim {

MappedFile::~MappedFile() { release(); }

// Flushes before unmapping, so the file holds every write. Clearing the vector also covers
// in-memory contents, and data_ no longer points into it.
void MappedFile::release() {
  if (mapped_ && data_) {
    msync(data_, size_, MS_SYNC);
    munmap(data_, size_);
  }
  mapped_ = false;
  data_ = nullptr;
  size_ = 0;
  memory_.clear();
}

// Drops any mapping first, then points data_ at a vector of `size` bytes of `fill`.
void MappedFile::open_memory(size_t size, uint8_t fill) {
  release();
  memory_.assign(size, fill);
  data_ = memory_.data();
  size_ = size;
}

namespace {

// Writes `size` bytes: the first `keep` bytes of `old` (-1: none), then `fill`.
bool write_contents(int fd, int old, size_t keep, size_t size, uint8_t fill) {
  // Works through the file in chunks of 1 MiB. Each chunk first takes what pread returns of the
  // old file, up to `keep`, and the rest is `fill`.
  std::vector<uint8_t> chunk(1 << 20);
  for (size_t at = 0; at < size;) {
    const size_t n = std::min(chunk.size(), size - at);
    size_t have = 0;
    // Loops because pread may return fewer bytes than asked. EINTR retries; end of file or an
    // error fails the whole copy instead of filling the gap. For keep 1.5 MiB and size 2 MiB, the
    // first chunk is all old bytes, and the second is 0.5 MiB old then 0.5 MiB fill.
    while (at < keep && have < std::min(n, keep - at)) {
      const ssize_t got = ::pread(old, chunk.data() + have, std::min(n, keep - at) - have, off_t(at + have));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      have += size_t(got);
    }
    std::fill(chunk.begin() + std::ptrdiff_t(have), chunk.begin() + std::ptrdiff_t(n), fill);
    // pwrite may also write short, so the loop resumes at `done`.
    for (size_t done = 0; done < n;) {
      const ssize_t put = ::pwrite(fd, chunk.data() + done, n - done, off_t(at + done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      done += size_t(put);
    }
    at += n;
  }
  return true;
}

// Earlier versions wrote the file under "<name>.new-XXXXXX" next to it.
std::string old_temp_prefix(const std::filesystem::path& path) { return path.filename().string() + ".new-"; }

// Makes `path` at least `size` bytes long, the new bytes `fill`, without ever leaving it shorter or
// partly filled: the whole file is written beside it and replaced whole, so that a daemon killed
// meanwhile leaves the old file (or none) and never a new one half filled.
bool make_complete(const std::filesystem::path& path, int old, size_t old_size, size_t size,
                   uint8_t fill, mode_t mode) {
  // The mode passed in is the old file's permission bits, or 0644 for a new file.
  moxel::ReplaceOptions options;
  options.mode = mode;
  options.exact_mode = true;
  moxel::ReplaceError error;
  moxel::FileReplacement file;
  if (!file.begin(path.string(), options, &error)) {
    errno = error.error;
    return false;
  }
  // Every block reserved now: a write into a hole of a mapped file on a full disk would kill the
  // daemon with SIGBUS, where a refusal here only keeps the contents in memory.
  if (const int e = posix_fallocate(file.fd(), 0, off_t(size)); e != 0) {
    errno = e;
    return false;
  }
  // The copied length is capped at `size`, so no more than `size` bytes of the old file are ever
  // read.
  if (!write_contents(file.fd(), old, std::min(old_size, size), size, fill)) return false;
  if (!file.commit(&error)) {
    errno = error.error;
    return false;
  }
  return true;
}

}  // namespace

bool MappedFile::open(const std::filesystem::path& path, size_t size, uint8_t fill,
                      std::string* error) {
  release();
  auto fail = [&](const char* what) {
    if (error) *error = std::string(what) + " " + path.string() + ": " + std::strerror(errno);
    return false;
  };
  // lorandd alone writes here.
  moxel::remove_stale_replacements(path.parent_path().string(), path.filename().string());
  moxel::remove_stale_temps(path.parent_path(), old_temp_prefix(path));
  // O_NOFOLLOW makes a symbolic link at the path fail to open rather than be followed.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  // A missing file is no error: fd stays negative and the file is made below.
  if (fd < 0 && errno != ENOENT) return fail("cannot open");
  struct stat st {};
  if (fd >= 0 && fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return fail("cannot stat");
  }
  if (fd >= 0 && !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return fail("not a regular file:");
  }
  // A file that is missing or shorter than asked is rebuilt whole, its old bytes kept. A longer
  // file keeps its length, and only its first `size` bytes are mapped.
  if (fd < 0 || size_t(st.st_size) < size) {
    const bool made = make_complete(path, fd, fd < 0 ? 0 : size_t(st.st_size), size, fill,
                                    fd < 0 ? 0644 : (st.st_mode & 07777));
    // errno from make_complete is saved across close, so the message names the real cause.
    const int e = errno;
    if (fd >= 0) ::close(fd);
    errno = e;
    if (!made) return fail("cannot create");
    // Opens the path again because the replacement put a new file there; the old descriptor still
    // names the old one.
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail("cannot open");
  } else if (int e = posix_fallocate(fd, 0, off_t(size)); e != 0) {  // a sparse file of old
    ::close(fd);
    errno = e;
    return fail("cannot reserve space for");
  }
  // The mapping outlives the descriptor, so fd is closed right away; errno is taken first because
  // close may change it.
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  int e = errno;
  ::close(fd);
  if (p == MAP_FAILED) {
    errno = e;
    return fail("cannot map");
  }
  data_ = static_cast<uint8_t*>(p);
  size_ = size;
  mapped_ = true;
  return true;
}

void MappedFile::sync() {
  if (mapped_ && data_) msync(data_, size_, MS_SYNC);
}

CncMemory::CncMemory(const std::filesystem::path& dir, uint32_t sram_size, uint32_t from_size,
                     std::string* warning)
    : shared_(kSharedSize, 0), interface_(kInterfaceSize, 0) {
  // Sizes are clamped to 1 .. kMaxSpaceSize, so a 0 still gives a one-byte space.
  sram_size = std::min(std::max(sram_size, 1u), kMaxSpaceSize);
  from_size = std::min(std::max(from_size, 1u), kMaxSpaceSize);
  bool files = !dir.empty();
  std::string error;
  if (files) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      error = "cannot create " + dir.string() + ": " + ec.message();
      files = false;
    }
  }
  // Any failure, including a directory that could not be made, falls back to a vector of the same
  // size and fill. When both files fail, the later failure's text replaces the earlier one in
  // `error`.
  if (!files || !sram_.open(dir / kSramFileName, sram_size, 0x00, &error))
    sram_.open_memory(sram_size, 0x00);
  if (!files || !from_.open(dir / kFromFileName, from_size, 0xFF, &error))
    from_.open_memory(from_size, 0xFF);
  if (warning && !error.empty()) *warning = error + " (SRAM and F-ROM kept in memory only)";
}

std::span<uint8_t> CncMemory::run(uint32_t address, bool through_board) {
  // The top byte selects the space and the low 24 bits are the offset. A shared offset before
  // kSharedStart, an offset past a space's end, or an unknown space gives an empty span.
  uint32_t space = address >> 24, offset = address & 0xFFFFFF;
  auto tail = [](uint8_t* data, size_t size, size_t at) -> std::span<uint8_t> {
    if (at >= size) return {};
    return {data + at, size - at};
  };
  switch (space) {
    case kSpaceShared:
      if (offset < kSharedStart) return {};
      return tail(shared_.data(), shared_.size(), offset - kSharedStart);
    case kSpaceInterface:
      return tail(interface_.data(), interface_.size(), offset);
    case kSpaceSram:
      // Board accesses never reach SRAM or F-ROM; they get an empty span.
      if (through_board) return {};
      return tail(sram_.data(), sram_.size(), offset);
    case kSpaceFrom:
      if (through_board) return {};
      return tail(from_.data(), from_.size(), offset);
    default:
      return {};
  }
}

void CncMemory::prefault_write(uint32_t address, uint32_t length) {
  const uint32_t space = address >> 24;
  // Returns at once unless the target is SRAM or F-ROM and that file reports persistent().
  if (!(space == kSpaceSram && sram_.persistent()) && !(space == kSpaceFrom && from_.persistent())) return;
  const std::span<uint8_t> r = run(address, false);
  if (r.empty() || length == 0) return;
  static const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  // Rounds the range out to whole pages, clamped to the end of the space. With 4096-byte pages,
  // data at 0x1010 with length 0x20 covers 0x1000 to 0x2000.
  const uintptr_t begin = uintptr_t(r.data()) & ~(page - 1);
  const uintptr_t end = (uintptr_t(r.data()) + std::min<size_t>(length, r.size()) + page - 1) & ~(page - 1);
  // Best effort: a kernel without it leaves the faults where they were.
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

void CncMemory::clear_volatile() {
  // Only the shared and interface spaces are cleared; SRAM and F-ROM keep their contents.
  std::fill(shared_.begin(), shared_.end(), 0);
  std::fill(interface_.begin(), interface_.end(), 0);
}

void CncMemory::sync() {
  // Each call flushes only a mapped file; contents held in a vector make it do nothing.
  sram_.sync();
  from_.sync();
}

}  // namespace cncsim
