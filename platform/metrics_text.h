#pragma once
// The text format of Prometheus metrics as node_exporter's textfile collector reads it: one
// writer for every metrics file the programs write (label values and help texts escaped, values
// in their shortest exact form), the reader of the samples such a file holds (so a program can
// carry over what its last run wrote) and the atomic write of the file.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace moxel::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

// A label value as the format writes it: backslash, double quote and line feed escaped.
std::string escape_label(const std::string& value);

class TextWriter {
 public:
  // Starts a family: its HELP and TYPE lines ("gauge", "counter", ...).
  void family(const std::string& name, const std::string& help, const std::string& type = "gauge");
  // One sample of the family started last (or of one of its series).
  void sample(const std::string& name, const Labels& labels, double value);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// One sample line of a metrics file.
struct Sample {
  std::string name;
  Labels labels;
  double value = 0;
  // The value of label `name`; empty when absent.
  std::string label(const std::string& name) const;
};
// The sample of one line; nullopt for comments, blank lines and anything that is not one.
std::optional<Sample> parse_sample(const std::string& line);
// Every sample of a metrics file's text.
std::vector<Sample> parse_samples(const std::string& text);

// Replaces `file` with `text` whole (platform/atomic_file.h: the collector never reads half a
// file); readable by every user (node_exporter runs as a user of its own). false
// with *error naming the file and the cause.
bool write_file(const std::filesystem::path& file, const std::string& text, std::string* error);

}  // namespace moxel::metrics
