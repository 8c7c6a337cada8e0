#pragma once
// Starting a node's application program from its stored command line.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kestrel {

// The command line with up to four "%d" replaced by the node number. "%%" stands for one "%";
// any other "%" is kept as it stands, so a stored line can never make the formatting read
// arguments that are not there.
std::string FormatProgramLine(const std::string& line, int node);

// The line split as a shell splits words (quotes and backslashes), without running a shell and
// without expanding anything; no words for a blank line or one with an open quote.
std::vector<std::string> SplitProgramLine(const std::string& line);

// Starts the program detached from this process (its own session, standard input and output on
// /dev/null), so it outlives kestrel32 and its output goes nowhere near ours. The result follows
// the old convention: 32 or more is success; 2 when the line names nothing or the program could
// not be started.
// `pid`, when given, gets the started program's process ID.
int LaunchProgram(const std::string& line, int64_t* pid = nullptr);

// The programs a node's starts launched, by command line, and whether each still runs (its process
// ID names a process with the start time it had when it was launched, so a reused ID does not count).
class CProgramRuns {
 public:
  bool StillRunning(const std::string& line) const;
  void Started(const std::string& line, int64_t pid);

 private:
  struct Run {
    int64_t pid = 0;
    uint64_t start_time = 0;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Run> runs_;
};

}  // namespace kestrel
