/*
 * Finds who holds a flock on a file by matching the file's device and inode against /proc/locks,
 * then reads that process's command name and run state from /proc/<pid>. lock_holder_text turns
 * the result into the phrase a waiting program prints, and falls back to a generic phrase when no
 * holder turns up.
 */
#include "platform/lock_holder.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace moxel {

LockHolder lock_holder(const std::string& path) {
  LockHolder holder;
  struct stat st {};
  // A path that cannot be stat'ed gives pid 0, which callers read as unknown.
  if (::stat(path.c_str(), &st) != 0) return holder;
  char id[64];
  // /proc/locks names the file as MAJOR:MINOR:INODE, the device numbers in hex.
  std::snprintf(id, sizeof id, "%02x:%02x:%llu", unsigned(major(st.st_dev)), unsigned(minor(st.st_dev)),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; waiters are listed with "->".
    std::istringstream words(line);
    std::string number, kind, mode, access, file;
    int pid = 0;
    // Waiter lines carry "->" as their second word, and locks of any kind other than FLOCK are
    // passed over.
    if (!(words >> number >> kind) || kind == "->" || kind != "FLOCK") continue;
    if (!(words >> mode >> access >> pid >> file)) continue;
    // The first matching holder with a positive pid wins, and the scan stops there.
    if (file != id || pid <= 0) continue;
    holder.pid = pid;
    break;
  }
  if (holder.pid == 0) return holder;
  const std::string proc = "/proc/" + std::to_string(holder.pid);
  std::ifstream comm(proc + "/comm");
  std::getline(comm, holder.name);
  std::ifstream stat_file(proc + "/stat");
  std::string stat_line;
  std::getline(stat_file, stat_line);
  // The state follows the command name in parentheses, which may itself hold ") ".
  const size_t close = stat_line.rfind(") ");
  // The last ") " is the one after the name: for "42 (a) b) T 1", rfind lands after "b" and the
  // state read is 'T'.
  if (close != std::string::npos && close + 2 < stat_line.size()) {
    const char state = stat_line[close + 2];
    holder.stopped = state == 'T' || state == 't';
  }
  return holder;
}

std::string lock_holder_text(const std::string& path) {
  const LockHolder h = lock_holder(path);
  if (h.pid == 0) return "another process";
  std::string text = "process " + std::to_string(h.pid);
  if (!h.name.empty()) text += " (" + h.name + ")";
  if (h.stopped) text += ", which is stopped";
  return text;
}

}  // namespace moxel
