/*
 * Keeps parameter snapshots as files under dated folders. store_snapshot formats a snapshot and
 * writes it through the folder store, list_stored walks the dated folders for one node's path
 * files, read_snapshot_file reads a bounded regular file and parses it strictly, and
 * holds_snapshot asks whether any path file in a folder reads back. The folder store is built on a
 * card channel, and the channel here throws ParamError on every card operation, so only the
 * PC-folder side is used. Failures come back as text through *error.
 */
#include "kestrel/params/store.h"

#include <algorithm>
#include <regex>
#include <system_error>
#include <tuple>

#include "kestrel/cncitf/file_store.h"
#include "platform/regular_file.h"

namespace kestrel::params {
namespace fs = std::filesystem;

namespace {

// The folder store reaches no memory card here: every card call would be a fault.
class NoCard final : public CCardChannel {
 public:
  // Call, Complete, WriteBytes and ReadBytes all go through Fail, so any attempt by the store to
  // reach a card becomes a ParamError instead of an empty answer.
  void Call(uint16_t, uint16_t, uint16_t, uint32_t, uint32_t, int) override { Fail("no memory card here"); }
  void Complete() override { Fail("no memory card here"); }
  void Release() override {}
  void Hold() override {}
  void Unhold() override {}
  CCardResult Result() const override { return {}; }
  void WriteBytes(uint32_t, const uint8_t*, int) override { Fail("no memory card here"); }
  void ReadBytes(uint32_t, uint8_t*, int) override { Fail("no memory card here"); }
  uint32_t BufferBase() const override { return 0; }
  [[noreturn]] void Fail(const std::string& message) override { throw ParamError(message); }
};

// regex_match must match the whole name, so a folder with anything after the day is passed over.
// The static local is built once.
const std::regex& dated_name() {
  static const std::regex dated(R"(\d{4}-\d{2}-\d{2})");
  return dated;
}

}  // namespace

std::string snapshot_file_name(int path) { return "path" + std::to_string(path) + ".params"; }

fs::path node_folder(const fs::path& base, const std::string& date, int node) {
  return base / date / ("node" + std::to_string(node));
}

std::optional<std::vector<StoredFile>> list_stored(const fs::path& base, int node, std::string* error) {
  std::vector<StoredFile> out;
  std::error_code ec;
  // The error_code overloads keep a listing failure from throwing. A failing is_directory check
  // also sets ec, which ends the loop and fails the whole listing below.
  for (fs::directory_iterator day(base, ec), end; !ec && day != end; day.increment(ec)) {
    const std::string date = day->path().filename().string();
    if (!std::regex_match(date, dated_name()) || !day->is_directory(ec)) continue;
    std::error_code inner;
    // Only path1 to path5 are probed, so other files in a node folder are never looked at. An
    // error from is_regular_file counts as no file.
    for (int path = 1; path <= 5; ++path) {
      const fs::path file = node_folder(base, date, node) / snapshot_file_name(path);
      if (fs::is_regular_file(file, inner)) out.push_back({date, path, file});
    }
  }
  if (ec) {
    *error = "cannot list " + base.string() + ": " + ec.message();
    return std::nullopt;
  }
  // The fixed-width day names sort as text in calendar order, and ties are broken by path.
  std::sort(out.begin(), out.end(),
            [](const StoredFile& a, const StoredFile& b) { return std::tie(a.date, a.path) < std::tie(b.date, b.path); });
  return out;
}

std::optional<Snapshot> read_snapshot_file(const fs::path& file, std::string* error) {
  std::string text, why;
  // The reader's reason is passed on as it is. Only a parse error gets the file name put in front
  // here.
  if (!moxel::read_regular_file(file, &text, &why, kMaxSnapshotFile)) {
    *error = why;
    return std::nullopt;
  }
  auto snapshot = parse_snapshot(text, &why);
  if (!snapshot) *error = file.string() + ": " + why;
  return snapshot;
}

bool store_snapshot(const fs::path& base, const std::string& date, const Snapshot& snapshot, std::string* error) {
  const fs::path folder = node_folder(base, date, snapshot.node);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    *error = "cannot make " + folder.string() + ": " + ec.message();
    return false;
  }
  // The store needs a card channel even to open a PC folder.
  NoCard no_card;
  CCncFileStore store(no_card);
  const std::string name = snapshot_file_name(snapshot.path);
  const std::string text = format_snapshot(snapshot);
  // Each step runs only if the one before it succeeded, and the write must report every byte of
  // the text.
  const bool ok = store.OpenStore(0, folder.string()) && store.CreateReplacement(name) &&
                  store.Write(reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size())) == text.size() &&
                  store.CloseFile();
  if (!ok) *error = (folder / name).string() + ": " + store.LastErrorText();
  // Runs on success and on failure, so the store is closed either way.
  store.CloseStore();
  return ok;
}

bool holds_snapshot(const fs::path& folder) {
  // Stops at the first path file that parses, so a damaged file beside a good one still counts as
  // a good night.
  for (int path = 1; path <= 5; ++path) {
    std::string why;
    if (read_snapshot_file(folder / snapshot_file_name(path), &why)) return true;
  }
  return false;
}

}  // namespace kestrel::params
