// Formatting, splitting and starting of the application program command lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kestrel/boot/launcher.h"
#include "testsupport/test_daemon.h"
#include "testsupport/wait.h"

namespace {

TEST(Launcher, FormatReplacesAtMostFourPlaceholders) {
  struct Case {
    const char* line;
    int node;
    const char* want;
  } cases[] = {
      {"prog", 3, "prog"},
      {"prog -n%d", 3, "prog -n3"},
      {"p%d %d %d %d %d", 12, "p12 12 12 12 %d"},
      {"a 100%% %s %x %", 2, "a 100% %s %x %"},  // nothing but %d reads the node
      {"%%d%d", 5, "%d5"},
      {"", 1, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(kestrel::FormatProgramLine(c.line, c.node), c.want) << c.line;
}

TEST(Launcher, SplitsLikeAShellWithoutOne) {
  using V = std::vector<std::string>;
  // The shell's quoting without its expansions: single quotes, backslashes, and a double-quoted
  // backslash before a quote, as the program lines written for it rely on. (Qt's own splitter
  // knows double quotes only: it splits the single-quoted, backslashed and commented lines below
  // into other words.)
  const struct {
    const char* line;
    V words;  // empty: the line gives no words
  } cases[] = {
      {"prog  a\tb", {"prog", "a", "b"}},
      {"\"/opt/my tools/prog\" \"x y\" z", {"/opt/my tools/prog", "x y", "z"}},
      {"sh -c 'echo \"a b\"' c\\ d", {"sh", "-c", "echo \"a b\"", "c d"}},
      {"echo $HOME;rm", {"echo", "$HOME;rm"}},  // nothing expanded
      {"prog \"say \\\"hi\\\"\"", {"prog", "say \"hi\""}},
      {"prog 'it''s'", {"prog", "its"}},
      {"prog \"\" x", {"prog", "", "x"}},  // an empty word stays a word
      {"prog a\"b c\"d", {"prog", "ab cd"}},
      {"prog # comment", {"prog"}},
      {"prog 'open", {}},  // an open quote
      {"   ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(kestrel::SplitProgramLine(c.line), c.words) << c.line;
}

TEST(Launcher, StartsDetachedAndReportsFailureBelow32) {
  moxel::test::TempRoot root("launch-test");
  ASSERT_TRUE(root.made());
  const auto out = root.root() / "out";
  // No shell runs the line: the words reach sh -c as they are, quotes removed.
  EXPECT_GE(kestrel::LaunchProgram("/bin/sh -c 'echo started > \"" + out.string() + "\"'"), 32);
  EXPECT_TRUE(moxel::test::wait_for(
      [&] {
        std::string text;
        std::ifstream in(out);
        std::getline(in, text);
        return text;
      },
      [](const std::string& text) { return text == "started"; }));
  EXPECT_LT(kestrel::LaunchProgram("/nonexistent/program 3"), 32);
  EXPECT_LT(kestrel::LaunchProgram(""), 32);
  EXPECT_LT(kestrel::LaunchProgram(root.root().string()), 32);  // a folder
}

}  // namespace
