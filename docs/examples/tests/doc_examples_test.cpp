// The documentation's command examples: the extractor on small texts, then every example of
// README.md and docs/*.md run in a shell against a lorandd of its own with the demo's two
// simulated nodes (0 "Lathe", 2 "Mill"), its output compared with the one the example shows.
#include "docs/examples/doc_examples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testsupport/test_daemon.h"

namespace {

namespace fs = std::filesystem;
using moxel::docs::Example;
using moxel::docs::extract_examples;
using moxel::docs::output_matches;

// Only the block after the marker counts; the earlier unmarked block is ignored. The example's
// line is 6, its fence, and each command keeps its own line. A command with no lines after it has
// empty expected output.
TEST(DocExamples, ExtractsCommandsWithTheirOutputFromMarkedBlocksOnly) {
  const std::string text =
      "# Title\n"
      "```console\n$ not an example\n```\n"
      "<!-- example -->\n"
      "```console\n"
      "$ cncsim peek 0 0x20c00000 2\n"
      "0000\n"
      "$ cncsim poke 0 0x20c00000 01\n"
      "$ lorandctl read 0 0x20c00000 1; echo $?\n"
      "status=0x00000000 information=1 data=01\n"
      "0\n"
      "```\n";
  const std::vector<Example> examples = extract_examples(text, "x.md");
  ASSERT_EQ(examples.size(), 1u);
  EXPECT_EQ(examples[0].line, 6);
  ASSERT_EQ(examples[0].commands.size(), 3u);
  EXPECT_EQ(examples[0].commands[0].text, "cncsim peek 0 0x20c00000 2");
  EXPECT_EQ(examples[0].commands[0].line, 7);
  EXPECT_EQ(examples[0].commands[2].line, 10);
  EXPECT_EQ(examples[0].commands[0].expected, std::vector<std::string>{"0000"});
  EXPECT_TRUE(examples[0].commands[1].expected.empty());
  EXPECT_EQ(examples[0].commands[2].expected,
            (std::vector<std::string>{"status=0x00000000 information=1 data=01", "0"}));
}

// Each malformed text must throw invalid_argument, with a message naming the file, the line and
// the reason.
TEST(DocExamples, RefusesAMalformedExampleNamingItsLine) {
  struct Case {
    std::string text;
    std::string says;
  };
  const Case cases[] = {
      {"text\n<!-- example -->\ntext\n", "x.md:2: an example marker must be followed"},
      {"<!-- example -->\n", "x.md:1: an example marker must be followed"},
      {"<!-- example -->\n```\n$ cncsim status 0\n", "x.md:2: the example's code block does not end"},
      {"<!-- example -->\n```\noutput\n$ cncsim status 0\n```\n", "x.md:3: output before"},
      {"<!-- example -->\n```\n```\n", "x.md:2: the example holds no command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      extract_examples(c.text, "x.md");
      // Reached only when no exception was thrown.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

// Lines must match exactly, so a trailing space differs. A missing final newline is accepted, and
// "..." takes zero or more lines; with "...", "z" it takes the first of two "z" lines.
TEST(DocExamples, OutputMatchesLineByLineWithDotsForAnyLines) {
  struct Case {
    std::vector<std::string> expected;
    std::string output;
    bool matches;
  };
  const Case cases[] = {
      {{}, "", true},
      {{}, "a\n", false},
      {{"a", "b"}, "a\nb\n", true},
      {{"a", "b"}, "a\nb", true},
      {{"a", "b"}, "a\nc\n", false},
      {{"a"}, "a\nb\n", false},
      {{"a", "b"}, "a\n", false},
      {{"..."}, "", true},
      {{"a", "...", "z"}, "a\nz\n", true},
      {{"a", "...", "z"}, "a\nb\nc\nz\n", true},
      {{"a", "...", "z"}, "a\nb\nc\n", false},
      {{"...", "z"}, "z\nz\n", true},
      {{"a "}, "a\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.expected) + " on " + testing::PrintToString(c.output));
    EXPECT_EQ(output_matches(c.expected, c.output), c.matches);
  }
}

// The files whose examples are run: README.md and every docs/*.md.
std::vector<fs::path> documents() {
  // SOURCE_DIR comes from the build. Only the top level of docs is listed, not its subfolders.
  std::vector<fs::path> files{fs::path(SOURCE_DIR) / "README.md"};
  for (const auto& entry : fs::directory_iterator(fs::path(SOURCE_DIR) / "docs"))
    if (entry.path().extension() == ".md") files.push_back(entry.path());
  return files;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every example of the documents; a malformed one is reported by TheDocumentsReadWhole instead.
std::vector<Example> all_examples() {
  std::vector<Example> all;
  for (const fs::path& file : documents()) {
    try {
      // Examples are named by the file name alone, which is what test names and failure messages
      // show.
      for (Example& e : extract_examples(slurp(file), file.filename())) all.push_back(std::move(e));
    } catch (const std::invalid_argument&) {
    }
  }
  return all;
}

// Every document must parse without throwing, and together the documents must hold at least one
// example, so the parameterized suite cannot go silently empty.
TEST(DocExamples, TheDocumentsReadWholeAndHoldExamples) {
  size_t found = 0;
  for (const fs::path& file : documents()) {
    SCOPED_TRACE(file);
    EXPECT_NO_THROW(found += extract_examples(slurp(file), file.filename()).size());
  }
  EXPECT_NE(found, 0u) << "no marked example in README.md or docs/*.md";
}

class DocExample : public testing::TestWithParam<Example> {};

// A character no example prints: written before each command, it splits the shell's output.
constexpr char kSeparator = '\036';

TEST_P(DocExample, PrintsWhatTheDocumentShows) {
  const Example& example = GetParam();
  // Each example gets its own daemon, configured with the two simulated nodes 0 and 2.
  moxel::test::Daemon daemon("doc-example");
  ASSERT_TRUE(daemon.made());
  daemon.configure(
      "[Parameters]\nIoPortAddress0=0x300\nCncType0=1\nNodeName0=Lathe\n"
      "IoPortAddress2=0x320\nCncType2=2\nNodeName2=Mill\n"
      "[Host]\nBoard0=sim\nBoard2=sim\nStateDir=@STATE@\n");
  ASSERT_TRUE(daemon.start({"--foreground"})) << daemon.error() << "\n" << daemon.log();

  // The programs by the names the documents use, and a working folder for relative paths.
  const fs::path bin = daemon.root() / "bin", work = daemon.root() / "work", home = daemon.root() / "home";
  fs::create_directories(bin);
  fs::create_directories(work);
  fs::create_directories(home);
  const std::pair<const char*, const char*> programs[] = {
      {"lorandctl", moxel::test::lorandctl_program()},
      {"cncsim", moxel::test::cncsim_program()},
      {"kestrel-cli", KESTREL_CLI_PROGRAM},
      {"hexlook", HEXLOOK_PROGRAM},
  };
  // The symlinks in bin put the programs on PATH under the names the documents use.
  for (const auto& [name, path] : programs) fs::create_symlink(path, bin / name);

  // exec 2>&1 merges standard error into the output as a terminal would show it. A failed cd exits
  // 99, which is checked below.
  std::string script = "exec 2>&1\ncd '" + work.string() + "' || exit 99\n";
  for (size_t i = 0; i < example.commands.size(); ++i)
    script += "printf '\\036\\n'\n" + example.commands[i].text + "\n";
  const char* path = std::getenv("PATH");
  std::vector<std::string> env = daemon.environment();
  // bin goes first, so its names win over installed programs; a fixed PATH is used when none is
  // set. LC_ALL=C keeps the output independent of the host's locale.
  env.push_back("PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  env.push_back("HOME=" + home.string());
  env.push_back("LC_ALL=C");
  const moxel::test::ProgramResult r = moxel::test::run_program(
      {"/bin/sh", "-c", script}, moxel::test::Stderr::merged, env, std::chrono::seconds(120));
  ASSERT_NE(r.status, 99) << "cannot enter " << work;

  // The output of command i follows the (i+1)-th separator line.
  std::vector<std::string> outputs;
  // Each output runs from after the separator and its newline (at += 2) to the next separator or
  // the end. When the shell stops early, fewer outputs than commands are found.
  for (size_t at = 0; (at = r.out.find(std::string(1, kSeparator) + "\n", at)) != std::string::npos;) {
    at += 2;
    const size_t next = r.out.find(kSeparator, at);
    outputs.push_back(r.out.substr(at, next == std::string::npos ? std::string::npos : next - at));
  }
  ASSERT_EQ(outputs.size(), example.commands.size()) << "the shell stopped early:\n" << r.out;
  for (size_t i = 0; i < example.commands.size(); ++i) {
    const auto& command = example.commands[i];
    std::string expected;
    // This text is only for the failure message; the match itself uses the list of lines.
    for (const std::string& line : command.expected) expected += line + "\n";
    EXPECT_TRUE(output_matches(command.expected, outputs[i]))
        << example.file.string() << ":" << command.line << ": $ " << command.text
        << "\n--- the document shows:\n" << expected << "--- it printed:\n" << outputs[i];
  }
  EXPECT_EQ(daemon.stop(), 0) << daemon.log();
}

std::string example_name(const testing::TestParamInfo<Example>& info) {
  std::string name = info.param.file.stem().string() + "_line" + std::to_string(info.param.line);
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Documents, DocExample, testing::ValuesIn(all_examples()), example_name);
// Lets the suite have no parameters when no document holds an example;
// TheDocumentsReadWholeAndHoldExamples reports that case.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DocExample);

}  // namespace
