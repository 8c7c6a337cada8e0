#pragma once
// Runs the restic program with an argument vector (no shell), its environment passed through as
// it is, so the repository and its password come from restic's own variables or files
// (RESTIC_REPOSITORY, RESTIC_REPOSITORY_FILE, RESTIC_PASSWORD, RESTIC_PASSWORD_FILE, ...) and never
// from a command line. Standard output and error are collected; the run is bounded in time.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kestrel::fleet {

struct ResticResult {
  bool started = false;    // false: the program could not be run (error holds why)
  bool timed_out = false;  // killed after the time bound
  bool interrupted = false;  // stopped because the watch asked for it (a line on stderr)
  int status = -1;         // exit status; 128 + signal when a signal ended it
  std::string out;
  std::string err;
  std::string error;  // our own reason when it did not start, timed out or said too much

  bool ok() const { return started && !timed_out && !interrupted && status == 0 && error.empty(); }
  // One line for the operator: what went wrong, with restic's own error lines ("Fatal: ...").
  std::string failure_text() const;
};

class ResticRunner {
 public:
  explicit ResticRunner(std::string program = "restic",
                        std::chrono::seconds limit = std::chrono::seconds(3600))
      : program_(std::move(program)), limit_(limit) {}

  // Sees each whole line restic writes on stderr as it comes; true stops the run at once.
  using LineWatch = std::function<bool(const std::string& line)>;
  // Sees each whole line restic writes on stdout as it comes (its JSON status lines while it works).
  using OutLine = std::function<void(const std::string& line)>;

  // Runs `program args...` with standard input from /dev/null. After the time bound the program
  // gets SIGTERM and, 10 s later, SIGKILL. When `watch` answers true for a line, the program
  // gets SIGINT (restic's own way to be stopped: it cleans up and ends), SIGKILL 10 s later, and
  // the result is `interrupted`. `out_line` sees each line of stdout as it arrives.
  ResticResult run(const std::vector<std::string>& args, const LineWatch& watch = {},
                   const OutLine& out_line = {}) const;

  const std::string& program() const { return program_; }

 private:
  std::string program_;
  std::chrono::seconds limit_;
};

}  // namespace kestrel::fleet
