#pragma once
// The parameter snapshots kept in a PC folder: BASE/YYYY-MM-DD/node<N>/path<P>.params, one dated
// folder per night as the SRAM sets have them (a second snapshot of the same day replaces the
// first), each file put in place whole by the folder store's replacement (written under a hidden
// temporary name, synced, renamed), so a run that dies leaves the last good file.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kestrel/params/params.h"

namespace kestrel::params {

// The largest snapshot file read: far above a CNC's parameters (about 25 bytes a line).
constexpr size_t kMaxSnapshotFile = size_t(16) << 20;

// "path1.params"
std::string snapshot_file_name(int path);
// BASE/DATE/node<N>
std::filesystem::path node_folder(const std::filesystem::path& base, const std::string& date, int node);

struct StoredFile {
  std::string date;  // the dated folder's name
  int path = 1;
  std::filesystem::path file;
};
// The snapshot files of `node` under `base`, oldest first (by date, then path). Folders that are
// not dated and files that are no snapshot name are passed over. nullopt with *error when `base`
// cannot be listed.
std::optional<std::vector<StoredFile>> list_stored(const std::filesystem::path& base, int node, std::string* error);

// The snapshot in `file` (a regular file of at most kMaxSnapshotFile bytes, parsed strictly);
// nullopt with *error "FILE: line N: ..." otherwise.
std::optional<Snapshot> read_snapshot_file(const std::filesystem::path& file, std::string* error);

// Writes the snapshot into BASE/DATE/node<N>/path<P>.params (folders made as needed), replacing a
// file of the same day only once the new one is whole. false with *error.
bool store_snapshot(const std::filesystem::path& base, const std::string& date, const Snapshot& snapshot,
                    std::string* error);

// True when `folder` holds at least one snapshot file that reads back whole: a good night for the
// retention.
bool holds_snapshot(const std::filesystem::path& folder);

}  // namespace kestrel::params
