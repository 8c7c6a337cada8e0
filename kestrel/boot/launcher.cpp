#include "kestrel/boot/launcher.h"

#include <glib.h>

#include <fstream>
#include <sstream>

#include "platform/process.h"

namespace kestrel {

std::string FormatProgramLine(const std::string& line, int node) {
  std::string out;
  int used = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '%' && i + 1 < line.size()) {
      if (line[i + 1] == 'd' && used < 4) {
        out += std::to_string(node);
        ++used;
        ++i;
        continue;
      }
      if (line[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    out += line[i];
  }
  return out;
}

std::vector<std::string> SplitProgramLine(const std::string& line) {
  std::vector<std::string> out;
  gchar** argv = nullptr;
  // GLib's shell rules: quotes and backslashes as sh has them, no expansion of any kind. A line
  // of blanks or with an open quote gives no words. (QProcess::splitCommand is no substitute: it
  // knows neither single quotes nor backslashes, so written program lines would split otherwise.)
  if (!g_shell_parse_argv(line.c_str(), nullptr, &argv, nullptr)) return out;
  for (gchar** word = argv; *word; ++word) out.emplace_back(*word);
  g_strfreev(argv);
  return out;
}

namespace {

// Field 22 of /proc/PID/stat, the process's start time in clock ticks since boot; 0 when there is
// no such process.
uint64_t ProcessStartTime(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  // The command name (field 2) may hold blanks and parentheses: the fields after it follow the last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  char state = 0;
  fields >> state;  // field 3
  if (state == 'Z' || state == 'X') return 0;  // ended, not yet reaped
  for (int i = 4; i < 22 && fields >> field; ++i) {
  }
  uint64_t start = 0;
  fields >> start;
  return start;
}

}  // namespace

bool CProgramRuns::StillRunning(const std::string& line) const {
  std::lock_guard lock(mutex_);
  const auto it = runs_.find(line);
  return it != runs_.end() && it->second.start_time != 0 && ProcessStartTime(it->second.pid) == it->second.start_time;
}

void CProgramRuns::Started(const std::string& line, int64_t pid) {
  std::lock_guard lock(mutex_);
  runs_[line] = {pid, ProcessStartTime(pid)};
}

int LaunchProgram(const std::string& line, int64_t* pid) {
  const std::vector<std::string> words = SplitProgramLine(line);
  if (words.empty()) return 2;
  // Detached, with no terminal of ours: a node's programs live on after kestrel32 ends.
  moxel::ProcessOptions options;
  options.stdout_fd = moxel::kNullStream;
  options.stderr_fd = moxel::kNullStream;
  std::string error;
  const pid_t started = moxel::start_detached(words, options, &error);
  if (started < 0) return 2;
  if (pid) *pid = started;
  return 33;
}

}  // namespace kestrel
