/*
 * Writes and reads the Prometheus text format. TextWriter appends HELP/TYPE lines and sample lines
 * to one string, escaping label values and help texts and printing values in their shortest exact
 * form. parse_sample reads one such line back into a name, labels and a value, so parse_samples
 * can recover what an earlier write produced. write_file hands the finished text to replace_file
 * with a fixed, world-readable mode.
 */
#include "platform/metrics_text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <sstream>

#include "platform/atomic_file.h"

namespace moxel::metrics {
namespace {

std::string value_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char text[64];
  const auto r = std::to_chars(text, text + sizeof text, value);
  return std::string(text, r.ptr);
}

// Takes what value_text writes, plus bare "Inf". from_chars must consume the whole text, so
// "1.5x", "" and "+1" are refused.
std::optional<double> parse_value(const std::string& text) {
  if (text == "NaN") return std::nan("");
  if (text == "+Inf" || text == "Inf") return HUGE_VAL;
  if (text == "-Inf") return -HUGE_VAL;
  double value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Names take letters, '_' and ':' anywhere, and digits only after the first character.
bool name_char(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (!first && c >= '0' && c <= '9');
}

// Backslash and line feed escaped, and the double quote too where `quote` (a label value; a help
// text keeps its quotes as they are).
std::string escaped(const std::string& text, bool quote) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '"' && quote) out += "\\\"";
    else out += c;
  }
  return out;
}

}  // namespace

std::string escape_label(const std::string& value) { return escaped(value, true); }

void TextWriter::family(const std::string& name, const std::string& help, const std::string& type) {
  text_ += "# HELP " + name + " " + escaped(help, false) + "\n# TYPE " + name + " " + type + "\n";
}

// Labels go out in the given order: sample("io", {{"disk","sda"}}, 2.5) appends the line
// io{disk="sda"} 2.5.
void TextWriter::sample(const std::string& name, const Labels& labels, double value) {
  text_ += name;
  if (!labels.empty()) {
    text_ += '{';
    for (size_t i = 0; i < labels.size(); ++i)
      text_ += (i ? "," : "") + labels[i].first + "=\"" + escape_label(labels[i].second) + "\"";
    text_ += '}';
  }
  text_ += " " + value_text(value) + "\n";
}

std::string Sample::label(const std::string& wanted) const {
  for (const auto& [name, value] : labels)
    if (name == wanted) return value;
  return {};
}

std::optional<Sample> parse_sample(const std::string& line) {
  Sample s;
  size_t at = 0;
  while (at < line.size() && name_char(line[at], at == 0)) ++at;
  if (at == 0) return std::nullopt;
  s.name = line.substr(0, at);
  if (at < line.size() && line[at] == '{') {
    ++at;
    while (at < line.size() && line[at] != '}') {
      const size_t start = at;
      while (at < line.size() && name_char(line[at], at == start)) ++at;
      // Each label must read name="..."; anything else rejects the whole line.
      if (at == start || line.compare(at, 2, "=\"") != 0) return std::nullopt;
      std::string name = line.substr(start, at - start), value;
      for (at += 2; at < line.size() && line[at] != '"'; ++at) {
        if (line[at] != '\\') {
          value += line[at];
          continue;
        }
        if (++at >= line.size()) return std::nullopt;
        value += line[at] == 'n' ? '\n' : line[at];
      }
      // Reaching the end without a closing quote means the line was cut short.
      if (at >= line.size()) return std::nullopt;
      ++at;  // the closing quote
      s.labels.emplace_back(std::move(name), std::move(value));
      // A comma between labels is optional, and a trailing one before '}' is accepted.
      if (at < line.size() && line[at] == ',') ++at;
    }
    if (at >= line.size()) return std::nullopt;
    ++at;  // '}'
  }
  // Exactly one blank must follow the name or labels. Comment lines fail earlier, because '#' is
  // no name character.
  if (at >= line.size() || line[at] != ' ') return std::nullopt;
  std::string rest = line.substr(at + 1);
  // An optional time stamp follows the value.
  if (const size_t blank = rest.find(' '); blank != std::string::npos) rest.resize(blank);
  const auto value = parse_value(rest);
  if (!value) return std::nullopt;
  s.value = *value;
  return s;
}

std::vector<Sample> parse_samples(const std::string& text) {
  std::vector<Sample> samples;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (auto s = parse_sample(line)) samples.push_back(std::move(*s));
  return samples;
}

bool write_file(const std::filesystem::path& file, const std::string& text, std::string* error) {
  // The umask of a service (0077) would keep node_exporter out.
  ReplaceOptions options;
  options.mode = 0644;
  options.exact_mode = true;
  ReplaceError failure;
  if (replace_file(file, text, &failure, options)) return true;
  // Failures at the rename or folder-sync steps are reported as "cannot replace", and failures at
  // every other step as "cannot write"; strerror gives the errno that replace_file recorded.
  const bool replacing = failure.step == ReplaceStep::rename || failure.step == ReplaceStep::sync_folder;
  *error = (replacing ? "cannot replace " : "cannot write ") + file.string() + ": " + std::strerror(failure.error);
  return false;
}

}  // namespace moxel::metrics
