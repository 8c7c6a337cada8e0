/*
 * Carries out whole-file replacement. begin creates a hidden temporary file beside the target with
 * an exclusive open, write appends to it, and commit syncs and closes it, renames it over the
 * target and then syncs the folder. Every failing step goes through fail, which takes errno before
 * abandon unlinks the temporary file, so the reported cause is the original one. replace_file
 * chains the three calls for contents held in memory. remove_stale_replacements sweeps temporary
 * files whose named process has gone.
 */
#include "platform/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>

namespace moxel {
namespace {

// The folder part of `target` with its "/" ("" for a name alone).
std::string folder_of(const std::string& target) {
  const size_t slash = target.rfind('/');
  return slash == std::string::npos ? "" : target.substr(0, slash + 1);
}

}  // namespace

std::string ReplaceError::text() const { return path + ": " + std::strerror(error); }

bool FileReplacement::fail(ReplaceStep step, const std::string& path, ReplaceError* error) {
  // A step that failed without setting errno (commit clears it first) is reported as EIO rather
  // than 0.
  const int saved = errno ? errno : EIO;
  abandon();
  if (error) *error = {step, saved, path, written_};
  return false;
}

bool FileReplacement::begin(const std::string& target, const ReplaceOptions& options, ReplaceError* error) {
  abandon();
  target_ = target;
  options_ = options;
  written_ = 0;
  // The counter is shared by every FileReplacement in the process, so names from one pid differ:
  // with pid 4242, target "data/a.ini" and counter 7 the name is "data/.a.ini.4242-7.part".
  static std::atomic<unsigned> counter{0};
  const std::string folder = folder_of(target);
  const std::string name = target.substr(folder.size());
  if (options_.on_step) options_.on_step("create");
  // O_EXCL refuses any existing name, a link included; on EEXIST the next counter value is tried,
  // up to 100 times.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temporary = folder + "." + name + "." + std::to_string(::getpid()) + "-" +
                            std::to_string(counter++) + ".part";
    fd_.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options_.mode));
    if (!fd_ && errno == EEXIST) continue;
    if (!fd_) return fail(ReplaceStep::create, temporary, error);
    temporary_ = std::move(temporary);
    // fchmod is not masked by the umask, so exact_mode gives the file the mode exactly as given.
    if (options_.exact_mode && ::fchmod(fd_.get(), options_.mode) != 0)
      return fail(ReplaceStep::create, temporary_, error);
    return true;
  }
  errno = EEXIST;
  return fail(ReplaceStep::create, folder + "." + name, error);
}

bool FileReplacement::write(const void* data, size_t size, ReplaceError* error) {
  const char* bytes = static_cast<const char*>(data);
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd_.get(), bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return fail(ReplaceStep::write, temporary_, error);
    }
    done += size_t(n);
    written_ += size_t(n);
  }
  return true;
}

bool FileReplacement::commit(ReplaceError* error) {
  errno = 0;
  // The data must be on disk before the rename makes them visible; release hands the descriptor to
  // close, so fd_ no longer owns it even when close fails.
  if (::fsync(fd_.get()) != 0 || ::close(fd_.release()) != 0) return fail(ReplaceStep::sync, temporary_, error);
  if (options_.on_step) options_.on_step("rename");
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) return fail(ReplaceStep::rename, target_, error);
  // Cleared so that a folder-sync failure, through abandon, does not unlink the temporary name
  // after the rename.
  temporary_.clear();
  // Only now is the rename itself on the disk.
  const std::string folder = folder_of(target_).empty() ? "." : folder_of(target_);
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.get()) != 0) return fail(ReplaceStep::sync_folder, folder, error);
  return true;
}

void FileReplacement::abandon() {
  // Saved and restored so that fail still reads the failure's errno after close and unlink.
  const int saved = errno;
  fd_.reset();
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
  errno = saved;
}

bool replace_file(const std::string& target, std::string_view contents, ReplaceError* error,
                  const ReplaceOptions& options) {
  FileReplacement file;
  return file.begin(target, options, error) && file.write(contents.data(), contents.size(), error) &&
         file.commit(error);
}

std::vector<std::string> remove_stale_replacements(const std::string& folder, const std::string& name,
                                                   const std::function<void(const std::string&)>& before_remove) {
  // Group 1 is the target's name and group 2 the writing pid, as begin composes them.
  static const std::regex temporary(R"(\.(.+)\.(\d+)-\d+\.part)");
  std::vector<std::string> names, removed;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return removed;
  while (dirent* d = ::readdir(dir)) names.push_back(d->d_name);
  ::closedir(dir);
  const std::string root = folder.ends_with('/') ? folder : folder + "/";
  for (const std::string& entry : names) {
    std::smatch m;
    if (!std::regex_match(entry, m, temporary) || (!name.empty() && m[1] != name)) continue;
    // Another process that still runs may still be writing it.
    const long pid = std::strtol(m[2].str().c_str(), nullptr, 10);
    // kill with signal 0 only probes: success or EPERM means a process with that pid exists, so
    // its file is kept; this process's own files are removed.
    if (pid > 0 && pid != ::getpid() && (::kill(pid_t(pid), 0) == 0 || errno == EPERM)) continue;
    if (before_remove) before_remove(entry);
    if (::unlink((root + entry).c_str()) == 0) removed.push_back(entry);
  }
  return removed;
}

}  // namespace moxel
