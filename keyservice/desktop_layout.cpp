/*
 * Finds the keyboard layout name, either from the XKB names on an X display's root window or from
 * the KEY=value lines of a system keyboard file. Both paths reduce comma-separated layout and
 * variant lists to their first entries through layout_name. XSessionLayout opens its display on
 * the first read and keeps it until destruction.
 */
#include "keyservice/desktop_layout.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <fstream>

namespace vorkey {
namespace {

// Without a comma, find gives npos and the whole string is returned.
std::string first_group(const std::string& list) { return list.substr(0, list.find(',')); }

// Trailing newlines, carriage returns and spaces are trimmed, then one matching pair of quotes is
// removed: "\"de,us\" " becomes de,us. Leading spaces stay.
std::string unquote(std::string value) {
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' '))
    value.pop_back();
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return value;
}

}  // namespace

std::string layout_name(const std::string& layouts, const std::string& variants) {
  const std::string layout = first_group(layouts), variant = first_group(variants);
  // With no layout the result is empty, even when a variant is set.
  if (layout.empty()) return {};
  // "de,us" with "nodeadkeys," gives "de(nodeadkeys)"; an empty first variant gives just "de".
  return variant.empty() ? layout : layout + "(" + variant + ")";
}

XSessionLayout::XSessionLayout(std::string display_name) : display_name_(std::move(display_name)) {}

XSessionLayout::~XSessionLayout() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

std::string XSessionLayout::read() {
  // A failed open leaves display_ null, so the next read tries again.
  if (!display_)
    display_ = XOpenDisplay(display_name_.empty() ? nullptr : display_name_.c_str());
  auto* display = static_cast<Display*>(display_);
  if (!display) return {};
  // With only_if_exists set, a missing atom means no client ever set the names, and the result is
  // empty.
  const Atom names = XInternAtom(display, "_XKB_RULES_NAMES", True);
  if (names == None) return {};
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, DefaultRootWindow(display), names, 0, 1024, False, XA_STRING,
                         &type, &format, &count, &after, &data) != Success ||
      !data)
    return {};
  // Five strings, each ending in a zero byte.
  std::string fields[5];
  size_t field = 0;
  // Zero bytes end fields; bytes after the fifth terminator are ignored, and fields the data lacks
  // stay empty.
  for (unsigned long i = 0; i < count && field < 5; ++i) {
    if (data[i] == 0)
      ++field;
    else
      fields[field] += char(data[i]);
  }
  XFree(data);
  return layout_name(fields[2], fields[3]);
}

std::string system_layout(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line, layouts, variants;
  while (std::getline(in, line)) {
    // A later matching line overrides an earlier one; 10 and 11 are the prefix lengths.
    if (line.rfind("XKBLAYOUT=", 0) == 0) layouts = unquote(line.substr(10));
    if (line.rfind("XKBVARIANT=", 0) == 0) variants = unquote(line.substr(11));
  }
  return layout_name(layouts, variants);
}

}  // namespace vorkey
