#pragma once
// The keyboard layout of the session the keys go to, as an XKB layout name ("de",
// "de(nodeadkeys)"), for a service without a Layout value: typing must use the keymap that turns
// the injected keys back into characters.
#include <filesystem>
#include <memory>
#include <string>

namespace vorkey {

// The layout of an X display, from the XKB names the server keeps on the root window
// (_XKB_RULES_NAMES: rules, model, layout, variant, options); the first group when several are
// set. Keeps its connection between calls. Empty when there is no display or no names.
class XSessionLayout {
 public:
  explicit XSessionLayout(std::string display_name = {});
  ~XSessionLayout();
  XSessionLayout(const XSessionLayout&) = delete;
  XSessionLayout& operator=(const XSessionLayout&) = delete;
  std::string read();

 private:
  std::string display_name_;
  void* display_ = nullptr;  // Display*
};

// The system keymap of the console and new sessions (/etc/default/keyboard: XKBLAYOUT,
// XKBVARIANT); empty when the file or the layout is missing.
std::string system_layout(const std::filesystem::path& file = "/etc/default/keyboard");

// "de" and "nodeadkeys" -> "de(nodeadkeys)", first of comma-separated groups.
std::string layout_name(const std::string& layouts, const std::string& variants);

}  // namespace vorkey
