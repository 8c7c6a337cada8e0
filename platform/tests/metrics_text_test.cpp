// The metrics text writer and reader: label values that would break a line or a label written
// escaped and read back whole; lines that are no sample refused; the file replaced whole and
// readable by node_exporter's user.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "platform/metrics_text.h"
#include "testsupport/temp_folder.h"

namespace {

using namespace moxel::metrics;

TEST(MetricsText, LabelValuesAreEscapedAndReadBackWhole) {
  struct Case {
    std::string value, written;
  };
  const Case cases[] = {
      {"Mill", "Mill"},
      {"", ""},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"C:\\cnc", "C:\\\\cnc"},
      {"two\nlines", "two\\nlines"},
      {"end\\", "end\\\\"},
      {"a,b} 7", "a,b} 7"},
  };
  for (const Case& c : cases) {
    TextWriter w;
    w.sample("m", {{"host", "pc"}, {"name", c.value}}, 1);
    EXPECT_EQ(w.text(), "m{host=\"pc\",name=\"" + c.written + "\"} 1\n") << c.value;
    const auto s = parse_sample(w.text().substr(0, w.text().size() - 1));
    ASSERT_TRUE(s) << w.text();
    EXPECT_EQ(s->label("name"), c.value);
    EXPECT_EQ(s->label("host"), "pc");
    EXPECT_EQ(s->value, 1);
  }
}

// A help text escapes backslash and line feed only: its double quotes stay as they are.
TEST(MetricsText, HelpTextsAreEscaped) {
  struct Case {
    std::string help, written;
  };
  const Case cases[] = {
      {"Plain words.", "Plain words."},
      {"", ""},
      {"say \"hi\"", "say \"hi\""},
      {"C:\\cnc", "C:\\\\cnc"},
      {"two\nlines", "two\\nlines"},
      {"end\\", "end\\\\"},
  };
  for (const Case& c : cases) {
    TextWriter w;
    w.family("m", c.help, "counter");
    EXPECT_EQ(w.text(), "# HELP m " + c.written + "\n# TYPE m counter\n") << c.help;
  }
}

TEST(MetricsText, ValuesFamiliesAndLinesThatAreNoSample) {
  TextWriter w;
  w.family("kestrel_x", "Help with a \\ and\na line break.");
  w.sample("kestrel_x", {}, 1765500000);
  w.sample("kestrel_x", {{"n", "0"}}, 0.25);
  w.sample("kestrel_x", {{"n", "1"}}, -3);
  EXPECT_EQ(w.text(),
            "# HELP kestrel_x Help with a \\\\ and\\na line break.\n# TYPE kestrel_x gauge\n"
            "kestrel_x 1765500000\nkestrel_x{n=\"0\"} 0.25\nkestrel_x{n=\"1\"} -3\n");
  const auto samples = parse_samples(w.text() + "garbage line\n\nkestrel_y{n=\"2\"} 5 1700000000000\n");
  ASSERT_EQ(samples.size(), 4u);
  EXPECT_EQ(samples[0].value, 1765500000);
  EXPECT_EQ(samples[2].label("n"), "1");
  EXPECT_EQ(samples[3].name, "kestrel_y");
  EXPECT_EQ(samples[3].value, 5);
  for (const char* bad : {"", "# TYPE m gauge", "m", "m{a=\"1\"}", "m{a=\"1} 2", "m{a=1} 2", "m 1x", "1m 2",
                          "m{a=\"x\\", "m{=\"1\"} 2"})
    EXPECT_FALSE(parse_sample(bad)) << bad;
}

TEST(MetricsText, TheFileIsReplacedWholeAndReadableByOthers) {
  moxel::test::TempFolder tmp("metrics-text");
  const auto file = tmp.path / "x.prom";
  std::ofstream(file) << "old\n";
  const mode_t old = ::umask(077);
  std::string error;
  const bool written = write_file(file, "m 1\n", &error);
  ::umask(old);
  ASSERT_TRUE(written) << error;
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "m 1\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path), {}), 1) << "no temporary file is left";
  // A folder that is not there: a failure naming the file, the old file untouched elsewhere.
  EXPECT_FALSE(write_file(tmp.path / "missing" / "x.prom", "m 1\n", &error));
  EXPECT_NE(error.find("missing/x.prom"), std::string::npos) << error;
}

}  // namespace
