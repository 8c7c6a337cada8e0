/*
 * Reads the command examples out of Markdown text and compares a command's output with the lines
 * its example shows. extract_examples scans for the marker line and collects each "$ " line as a
 * command, with the lines after it as expected output, up to a line that is exactly "```". It
 * throws with the file and 1-based line when a block is malformed. output_matches splits the
 * output the same way and matches it through match_from, where "..." stands for any run of lines.
 */
#include "docs/examples/doc_examples.h"

#include <sstream>
#include <stdexcept>

namespace moxel::docs {
namespace {

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops a final newline, so "a\nb" and "a\nb\n" split alike.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whether lines[at...] match expected[e...]; "..." takes zero or more lines.
bool match_from(const std::vector<std::string>& expected, size_t e, const std::vector<std::string>& lines,
                size_t at) {
  if (e == expected.size()) return at == lines.size();
  if (expected[e] == "...") {
    // skip goes up to lines.size(), so "..." may also take every remaining line. The shortest take
    // is tried first, backtracking on failure.
    for (size_t skip = at; skip <= lines.size(); ++skip)
      if (match_from(expected, e + 1, lines, skip)) return true;
    return false;
  }
  return at < lines.size() && lines[at] == expected[e] && match_from(expected, e + 1, lines, at + 1);
}

}  // namespace

std::vector<Example> extract_examples(const std::string& markdown, const std::filesystem::path& file) {
  const std::vector<std::string> lines = split_lines(markdown);
  std::vector<Example> examples;
  auto fail = [&](size_t index, const std::string& why) {
    throw std::invalid_argument(file.string() + ":" + std::to_string(index + 1) + ": " + why);
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != "<!-- example -->") continue;
    if (i + 1 >= lines.size() || !starts_with(lines[i + 1], "```"))
      fail(i, "an example marker must be followed by a fenced code block");
    // i + 2 is the fence's 1-based line, since the fence sits at index i + 1.
    Example example{file, int(i + 2), {}};
    size_t j = i + 2;
    for (; j < lines.size() && lines[j] != "```"; ++j) {
      if (starts_with(lines[j], "$ "))
        example.commands.push_back({lines[j].substr(2), int(j + 1), {}});
      else if (example.commands.empty())
        fail(j, "output before the example's first command");
      else
        example.commands.back().expected.push_back(lines[j]);
    }
    // Reaching the end of the text means no closing fence was found.
    if (j == lines.size()) fail(i + 1, "the example's code block does not end");
    if (example.commands.empty()) fail(i + 1, "the example holds no command");
    examples.push_back(std::move(example));
    // The scan resumes after the closing fence.
    i = j;
  }
  return examples;
}

void PrintTo(const Example& example, std::ostream* out) { *out << example.file.string() << ":" << example.line; }

bool output_matches(const std::vector<std::string>& expected, const std::string& output) {
  return match_from(expected, 0, split_lines(output), 0);
}

}  // namespace moxel::docs
