#pragma once
// The command examples of the documentation that a test runs. An example is a fenced code block
// right after a line "<!-- example -->" in a Markdown file:
//
//   <!-- example -->
//   ```console
//   $ cncsim peek 0 0x20c00000 4
//   00000000
//   ```
//
// A line starting with "$ " is a command as a user types it; the lines after it, up to the next
// command or the end of the block, are what it prints (standard output and standard error, as a
// terminal shows them). A line "..." stands for any number of lines, none included.
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace moxel::docs {

struct Command {
  std::string text;                   // the command line, without the "$ "
  int line = 0;                       // where it stands in the file, counted from 1
  std::vector<std::string> expected;  // what it prints, one entry a line
};

struct Example {
  std::filesystem::path file;
  int line = 0;  // of the opening fence, counted from 1
  std::vector<Command> commands;
};
// For test names and failure messages: "FILE:LINE".
void PrintTo(const Example& example, std::ostream* out);

// The examples of a Markdown text. Throws std::invalid_argument, naming the line, for a marker
// that is not followed by a fenced block, a block that does not end, output before the first
// command, or a block without a command.
std::vector<Example> extract_examples(const std::string& markdown, const std::filesystem::path& file);

// True when `output` (lines ended by '\n') is what `expected` describes.
bool output_matches(const std::vector<std::string>& expected, const std::string& output);

}  // namespace moxel::docs
