/*
 * Builds each program's CLI11 app with the shared help and version flags and help layout, and
 * turns CLI11's parse outcomes into exit statuses. Help and version text go to standard output
 * with status 0, and any other parse error goes through refuse. whole_number supplies a
 * range-checked decimal transform for options.
 */
#include "platform/command_line.h"

#include <cstdio>

#include "platform/program_info.h"

namespace moxel {

CLI::Validator whole_number(unsigned long min, unsigned long max) {
  const std::string range = std::to_string(min) + " to " + std::to_string(max);
  return CLI::Validator(
      [min, max, range](std::string& text) -> std::string {
        const std::string refusal = "wants a whole number from " + range + ", not '" + text + "'";
        // Nineteen digits stay below 2^64, so stoul cannot overflow where unsigned long has 64
        // bits; the digit check refuses signs, blanks and "0x". For example, "007" with range 1 to
        // 10 passes and becomes "7".
        if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
          return refusal;
        const unsigned long value = std::stoul(text);
        if (value < min || value > max) return refusal;
        text = std::to_string(value);  // read as decimal whatever its leading zeros
        return {};
      },
      "");
}

CommandLine::CommandLine(std::string program, std::string about, std::string footer)
    : program_(std::move(program)), app_(std::move(about), program_) {
  app_.footer(std::move(footer));
  app_.set_help_flag("-h,--help", "print this help and exit");
  app_.set_version_flag("--version", program_ + " " + version(), "print the program's version and exit");
  app_.get_formatter()->column_width(30);
}

std::optional<int> CommandLine::parse(int argc, char** argv) {
  try {
    app_.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app_.help().c_str(), stdout);
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::fputs(app_.help("", CLI::AppFormatMode::All).c_str(), stdout);
    return 0;
  } catch (const CLI::CallForVersion& e) {
    std::printf("%s\n", e.what());
    return 0;
  } catch (const CLI::ParseError& e) {
    // An unknown option, a missing value or an extra word prints the reason and usage, and yields
    // kExitUsage.
    return refuse(e.what());
  }
  return std::nullopt;
}

int CommandLine::refuse(const std::string& what) const {
  std::fprintf(stderr, "%s: %s\n%s", program_.c_str(), what.c_str(), app_.help().c_str());
  return kExitUsage;
}

}  // namespace moxel
