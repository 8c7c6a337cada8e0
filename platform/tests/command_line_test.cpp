// The command line of every program: what a line ends with (go on, 0 after --help and --version,
// 2 after a refused line), and whole numbers read as decimal within their range.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/program_info.h"

namespace {

// Parses `words` (after the program's name) against a program with a flag, a valued option and a
// ranged number; *number holds what the number option read.
std::optional<int> parse(std::vector<std::string> words, unsigned long* number = nullptr) {
  moxel::CommandLine line("prog", "prog: a test program.", "Manual page: prog(1).");
  bool flag = false;
  std::string value;
  unsigned long n = 0;
  line.app().add_flag("-f,--flag", flag);
  line.app().add_option("--value", value);
  line.app().add_option("--number", n)->transform(moxel::whole_number(1, 300));
  words.insert(words.begin(), "prog");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  const std::optional<int> status = line.parse(int(argv.size()), argv.data());
  if (number) *number = n;
  return status;
}

TEST(CommandLine, EachLineEndsAsItShould) {
  const struct {
    std::vector<std::string> words;
    std::optional<int> status;
  } cases[] = {
      {{}, std::nullopt},
      {{"-f", "--value", "x"}, std::nullopt},
      {{"--value=x", "--flag"}, std::nullopt},
      {{"--help"}, 0},
      {{"-h"}, 0},
      {{"--version"}, 0},
      {{"--unknown"}, moxel::kExitUsage},
      {{"-x"}, moxel::kExitUsage},
      {{"word"}, moxel::kExitUsage},
      {{"--value"}, moxel::kExitUsage},  // the value is missing
      {{"--flag", "--value"}, moxel::kExitUsage},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.words), c.status) << testing::PrintToString(c.words);
}

TEST(CommandLine, HelpAndVersionComeFromTheDeclarations) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(parse({"--help"}), 0);
  const std::string help = testing::internal::GetCapturedStdout();
  EXPECT_EQ(help.rfind("prog: a test program.\n", 0), 0u) << help;
  for (const char* part : {"--flag", "--value", "--number", "Manual page: prog(1)."})
    EXPECT_NE(help.find(part), std::string::npos) << part << " missing from:\n" << help;

  testing::internal::CaptureStdout();
  ASSERT_EQ(parse({"--version"}), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("prog ") + moxel::version() + "\n");

  // A refused line: the reason, then the usage, on standard error; nothing on standard output.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ASSERT_EQ(parse({"--unknown"}), moxel::kExitUsage);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("prog: ", 0), 0u) << err;
  EXPECT_NE(err.find("--unknown"), std::string::npos) << err;
  EXPECT_NE(err.find("Usage: prog"), std::string::npos) << err;
}

TEST(CommandLine, WholeNumbersAreDecimalWithinTheirRange) {
  const struct {
    const char* text;
    std::optional<unsigned long> read;  // nothing: refused
  } cases[] = {
      {"1", 1},    {"300", 300}, {"010", 10},  // leading zeros are no octal
      {"0x10", {}}, {"0", {}},   {"301", {}}, {"-1", {}}, {"+5", {}}, {"5s", {}}, {"", {}},
      {"99999999999999999999999", {}},
  };
  for (const auto& c : cases) {
    unsigned long number = 0;
    const std::optional<int> status = parse({"--number", c.text}, &number);
    if (c.read) {
      EXPECT_EQ(status, std::nullopt) << c.text;
      EXPECT_EQ(number, *c.read) << c.text;
    } else {
      EXPECT_EQ(status, moxel::kExitUsage) << c.text;
    }
  }
}

}  // namespace
