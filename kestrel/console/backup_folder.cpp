#include "kestrel/console/backup_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <regex>

#include "kestrel/console/store_io.h"
#include "platform/atomic_file.h"
#include "platform/json.h"
#include "platform/regular_file.h"

namespace kestrel {
namespace {

std::string FolderRoot(const std::string& folder) { return folder.ends_with('/') ? folder : folder + "/"; }

// A temporary name beside `name` in a folder store: ".NAME.PID-N.part".
std::string TemporaryName(const std::string& name) {
  static std::atomic<unsigned> counter{0};
  return "." + name + "." + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".part";
}

// True while the process `pid` (not this one) runs: its files may still be written.
bool OtherProcessRuns(long pid) {
  return pid > 0 && pid != ::getpid() && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

// ---- the switch from the old set to the new one ----
//
// Before the first part of a new set takes its final name, the switch record is put in place:
// the new manifest's text and every temporary file with the name it takes. From then until the
// record is removed each part of the new set is whole under one of its two names (a rename is
// atomic), so a restore reads the new set from there and the next backup into the folder carries
// the renames through before it does anything else. Before the record, the old set is untouched;
// after it, the new set is in place.

std::string SwitchText(const SwitchRecord& r) {
  using moxel::json::Json;
  Json moves = Json::array();
  for (const auto& [from, to] : r.moves) moves.push_back({{"from", from}, {"to", to}});
  const Json root{{"format", "kestrel SRAM set switch 1"}, {"pid", r.pid}, {"manifest", r.manifest}, {"moves", moves}};
  return moxel::json::dump(root, 4) + "\n";
}

std::optional<SwitchRecord> ParseSwitch(const std::string& text) {
  namespace json = moxel::json;
  std::string error;
  const std::optional<json::Json> doc = json::parse(text, &error);
  if (!doc || !doc->is_object() || json::text(*doc, "format") != "kestrel SRAM set switch 1") return std::nullopt;
  SwitchRecord r;
  r.pid = long(json::integer(*doc, "pid"));
  r.manifest = json::text(*doc, "manifest");
  // Names of files in the record's own folder only: a record never moves anything elsewhere.
  auto plain = [](const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
  };
  for (const json::Json& m : json::array(*doc, "moves")) {
    r.moves.emplace_back(json::text(m, "from"), json::text(m, "to"));
    if (!plain(r.moves.back().first) || !plain(r.moves.back().second)) return std::nullopt;
  }
  if (r.moves.empty()) return std::nullopt;
  return r;
}

bool SyncFolder(const std::string& root, std::string* why) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool synced = fd >= 0 && ::fsync(fd) == 0;
  if (!synced) *why = root + ": " + std::strerror(errno);
  if (fd >= 0) ::close(fd);
  return synced;
}

// Writes `text` as `root + name` whole (the file steps pass FileStep).
bool WriteFolderFileWhole(const std::string& root, const std::string& name, const std::string& text, std::string* why) {
  moxel::ReplaceOptions options;
  options.on_step = [&name](const char* step) { FileStep(step, name); };
  moxel::ReplaceError error;
  if (moxel::replace_file(root + name, text, &error, options)) return true;
  *why = error.text();
  return false;
}

// Carries the renames of a switch record through (those not yet made) and removes the record.
// false with *why when a part is under neither of its names.
bool CarryOutSwitch(const std::string& root, const std::string& record_name, const SwitchRecord& r, std::string* why) {
  for (const auto& [temp, name] : r.moves) {
    if (!PathExists(root + temp)) {
      if (PathExists(root + name)) continue;  // renamed already
      *why = root + name + ": neither it nor " + temp + " is there";
      return false;
    }
    FileStep("rename", name);
    if (::rename((root + temp).c_str(), (root + name).c_str()) != 0) {
      *why = root + name + ": " + std::strerror(errno);
      return false;
    }
  }
  if (!SyncFolder(root, why)) return false;
  FileStep("delete", record_name);
  if (::unlink((root + record_name).c_str()) != 0) {
    *why = root + record_name + ": " + std::strerror(errno);
    return false;
  }
  return SyncFolder(root, why);
}

// Syncs the temporary files, puts the switch record in place, makes the renames (the manifest
// last) and removes the record. *switched becomes true once the record is in place: the
// temporary files are then part of the set and must stay.
bool ReplaceSet(const std::string& root, const std::string& extension, const Moves& moves, const std::string& manifest,
                bool* switched, std::string* why) {
  std::vector<std::string> temporaries;
  for (const auto& move : moves) temporaries.push_back(root + move.first);
  if (!SyncFiles(temporaries, why)) return false;
  const SwitchRecord record{long(::getpid()), manifest, moves};
  const std::string record_name = SwitchRecordName(extension);
  if (!WriteFolderFileWhole(root, record_name, SwitchText(record), why)) return false;
  *switched = true;
  return CarryOutSwitch(root, record_name, record, why);
}

// Every switch record left in `folder` by a run that ended during its renames is carried through,
// so each set there is whole under its own names again (the records of a run that still goes on
// are left to it). false with *why for a record that cannot be carried through: its temporary
// files then stay, as they may hold the only whole copy of a part.
bool FinishFolderSwitches(const std::string& folder, std::string* why) {
  static const std::regex record_name(R"(\.MANIFEST\..+\.switch\.part)");
  const std::string root = FolderRoot(folder);
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* d = ::readdir(dir))
      if (std::regex_match(d->d_name, record_name)) names.push_back(d->d_name);
    ::closedir(dir);
  }
  for (const std::string& name : names) {
    std::string text, error;
    if (!moxel::read_regular_file(root + name, &text, &error)) {
      *why = error;
      return false;
    }
    const auto record = ParseSwitch(text);
    if (!record) {
      *why = root + name + ": not a switch record";
      return false;
    }
    if (OtherProcessRuns(record->pid)) continue;
    if (!CarryOutSwitch(root, name, *record, why)) return false;
  }
  return true;
}

}  // namespace

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string NotRegularText(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return "";
  const char* kind = S_ISDIR(st.st_mode) ? "a folder" : S_ISFIFO(st.st_mode) ? "a FIFO"
                   : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device" : S_ISSOCK(st.st_mode) ? "a socket"
                   : "something else";
  return std::string("not a regular file (") + kind + ")";
}

std::optional<SwitchRecord> ReadSwitchRecord(const std::string& root, const std::string& extension, std::string* why) {
  const std::string path = root + SwitchRecordName(extension);
  if (!PathExists(path)) return std::nullopt;
  std::string text, error;
  if (!moxel::read_regular_file(path, &text, &error)) {
    *why = error;
    return std::nullopt;
  }
  auto record = ParseSwitch(text);
  if (!record) *why = path + ": not a switch record";
  return record;
}

std::vector<std::string> SweepTemporaryFiles(const std::string& folder) {
  return moxel::remove_stale_replacements(folder, "", [](const std::string& name) { FileStep("delete", name); });
}

std::string CheckSetFiles(const std::string& folder, const SetManifest& m) {
  if (m.parts.empty()) return "the manifest lists no parts";
  const std::string root = FolderRoot(folder);
  for (const SetPart& part : m.parts) {
    std::vector<uint8_t> data;
    std::string error;
    if (!moxel::read_regular_file(root + part.name, &data, &error)) return error;
    if (data.size() != part.size)
      return part.name + " holds " + std::to_string(data.size()) + " bytes, the manifest records " + std::to_string(part.size);
    if (Sha256Hex(data.data(), data.size()) != part.sha256) return part.name + ": its SHA-256 is not the one recorded";
  }
  return "";
}

bool FolderSetWriter::Recover(const std::vector<BackupPart>&, std::string*, std::string* why) {
  if (!FinishFolderSwitches(ctx_.store.folder, why)) {
    Tell(ctx_, "A backup that was cut short in the folder cannot be completed:\n" + *why +
                   "\nIts temporary files stay in the folder.");
    return false;
  }
  SweepTemporaryFiles(ctx_.store.folder);
  return true;
}

PartResult FolderSetWriter::WritePart(size_t, const BackupPart& part, bool ask_overwrite, const SetManifest&,
                                      std::string* sha256) {
  CCncFileStore store(ctx_.itf, ctx_.prompter);
  std::optional<uint64_t> old_size;
  if (const PartResult opened = OpenPartStore(ctx_, store, part, ask_overwrite, &old_size); opened != PartResult::done)
    return opened;
  // The old set stays until the new one is complete; the new one is synced as a whole before it
  // replaces the old one (Commit).
  const std::string target = TemporaryName(part.name);
  store.SetSyncOnClose(false);
  const PartResult result = WritePartFile(ctx_, store, part, target, false, sha256);
  if (result == PartResult::done) {
    written_.push_back(target);
    moves_.emplace_back(target, part.name);
  }
  return result;
}

TransferOutcome FolderSetWriter::Commit(CCncFileStore& store, const SetManifest& manifest, std::string* why) {
  const std::string text = ManifestText(manifest);
  const std::string manifest_name = ManifestFileName(ctx_.board.extension);
  const std::string temp = TemporaryName(manifest_name);
  moves_.emplace_back(temp, manifest_name);
  store.SetSyncOnClose(false);  // synced with the parts
  if (!WriteWholeFile(store, temp, text)) {
    TellFileFailure(ctx_, false, 0, store.LastErrorText(), manifest_name, "written");
    store.CloseStore();
    *why = manifest_name + ": not written";
    Drop();
    return TransferOutcome::failed;
  }
  bool switched = false;
  if (ReplaceSet(store.Root(), ctx_.board.extension, moves_, text, &switched, why)) return TransferOutcome::done;
  store.CloseStore();
  if (switched) {
    // Every part is whole under one of its names; the next backup completes the switch.
    Tell(ctx_, "The new backup set could not replace the old one:\n" + *why +
                   "\nIts temporary files stay in the folder; the next backup completes the replacement.");
    return TransferOutcome::failed;
  }
  Tell(ctx_, "The new backup set could not replace the old one:\n" + *why);
  Drop();
  return TransferOutcome::failed;
}

void FolderSetWriter::Drop() {
  if (moves_.empty()) return;
  CCncFileStore store(ctx_.itf, ctx_.prompter);
  if (!OpenStore(ctx_, store)) return;
  for (const auto& move : moves_) store.DeleteFile(move.first, 0);
}

}  // namespace kestrel
