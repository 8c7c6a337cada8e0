#pragma once
// Every program's command line, declared once on a CLI11 app: its options, --help made from
// them and --version ("PROGRAM VERSION"). A line the declarations do not take (an unknown
// option, an option without its value, a word too many) is refused the same way in every
// program: what is wrong and the usage on standard error, exit status 2.
#include <CLI/CLI.hpp>
#include <optional>
#include <string>

namespace moxel {

constexpr int kExitUsage = 2;

// A whole decimal number from `min` to `max` (no sign, no base prefix). It rewrites the value
// without its leading zeros, which CLI11 would read as octal, so it goes on an option with
// ->transform(), not ->check() (a check's rewriting is thrown away).
CLI::Validator whole_number(unsigned long min, unsigned long max);

class CommandLine {
 public:
  // `about` opens --help and says what the program is ("PROGRAM: ..."); `footer` closes it (the
  // manual page is named there).
  CommandLine(std::string program, std::string about, std::string footer);

  CLI::App& app() { return app_; }

  // Reads the command line. An exit status when the program ends at once: 0 after --help or
  // --version (printed on standard output), kExitUsage after a refused line; nothing when the
  // program goes on.
  std::optional<int> parse(int argc, char** argv);

  // A line the declarations took but the program cannot (options that exclude each other, a
  // value out of its range): "PROGRAM: what" and the usage on standard error; kExitUsage.
  int refuse(const std::string& what) const;

 private:
  std::string program_;
  CLI::App app_;
};

}  // namespace moxel
