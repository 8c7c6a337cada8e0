/*
 * Reads the fleet-backup configuration: [Restic] keys override FleetConfig's defaults, the host
 * falls back to the machine's name, and each [Inventory] line maps a PC name to its node numbers.
 */
#include "kestrel/fleet/fleet_config.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <strings.h>

#include "platform/config_store.h"
#include "platform/paths.h"

namespace kestrel::fleet {

std::filesystem::path fleet_config_file() { return moxel::sysconf_dir() / "fleet-backup.conf"; }

FleetConfig load_fleet_config(const std::filesystem::path& file) {
  const moxel::ConfigData data = moxel::load_config(file);
  FleetConfig c;
  c.program = data.string("Restic", "Program", c.program);
  c.host = data.string("Restic", "Host");
  if (c.host.empty()) {
    char name[256] = {};
    // Passing one byte less than the buffer keeps a terminating NUL even if gethostname truncates.
    // On failure, the host stays empty.
    if (::gethostname(name, sizeof name - 1) == 0) c.host = name;
  }
  c.staging = data.string("Restic", "Staging", c.staging.string());
  // A time-out of 0 would fail every run at once: it takes the default.
  const uint32_t timeout = data.dword("Restic", "TimeOut", uint32_t(c.timeout.count()));
  if (timeout > 0) c.timeout = std::chrono::seconds(timeout);
  // Unlike TimeOut, a LockWait of 0 is taken as given.
  c.lock_wait = std::chrono::seconds(data.dword("Restic", "LockWait", uint32_t(c.lock_wait.count())));
  c.keep_within = data.string("Restic", "KeepWithin", c.keep_within);
  c.keep_last = data.dword("Restic", "KeepLast", c.keep_last);
  c.keep_daily = data.dword("Restic", "KeepDaily", c.keep_daily);
  c.keep_weekly = data.dword("Restic", "KeepWeekly", c.keep_weekly);
  c.keep_monthly = data.dword("Restic", "KeepMonthly", c.keep_monthly);
  c.check_share = data.string("Restic", "CheckShare", c.check_share);
  for (const moxel::ConfigData::Entry& e : data.entries()) {
    // The section name is matched case-insensitively and must be exactly nine characters long.
    if (e.section.size() != 9 || strncasecmp(e.section.c_str(), "Inventory", 9) != 0) continue;
    if (auto nodes = parse_inventory_nodes(e.value))
      c.inventory[e.name] = *nodes;
    else
      std::fprintf(stderr, "kestrel-cli: %s: [Inventory] %s=%s: the nodes are numbers 0 to 7 (\"0,1\"); line ignored\n",
                   file.c_str(), e.name.c_str(), e.value.c_str());
  }
  return c;
}

std::optional<std::vector<int>> parse_inventory_nodes(const std::string& text) {
  std::string words = text;
  // Commas and spaces both separate numbers. For example, "3, 1 1" becomes the words "3", "1" and
  // "1", which sort and deduplicate to {1, 3}.
  std::replace(words.begin(), words.end(), ',', ' ');
  std::istringstream in(words);
  std::vector<int> nodes;
  for (std::string word; in >> word;) {
    // A word longer than one character, such as "12", or a digit outside 0 to 7, such as "8",
    // rejects the whole line.
    if (word.size() != 1 || word[0] < '0' || word[0] > '7') return std::nullopt;
    nodes.push_back(word[0] - '0');
  }
  // An empty or blank value is also rejected, so an inventory entry always lists at least one
  // node.
  if (nodes.empty()) return std::nullopt;
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  return nodes;
}

}  // namespace kestrel::fleet
