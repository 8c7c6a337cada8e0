/*
 * Serves the CNC's card functions from a host folder. Each call locks the card's mutex, checks the
 * simulated hardware state and the volume, maps a path to an upper-case 8.3 name in the folder,
 * and then works on host files through POSIX calls. Open files live in a map from 16-bit handles
 * to descriptors and positions, so reads and writes use pread and pwrite at the kept position.
 * Each listing, find and capacity check re-reads the folder, so files changed on the host show at
 * once. The volume must be opened before any path or find function answers anything other than
 * not-mounted.
 */
#include "cncsim/card.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/byte_order.h"

namespace cncsim {
namespace fs = std::filesystem;

namespace {

// Attribute bits of a DOS directory entry, as this card reports them.
constexpr uint8_t kAttrReadOnly = 0x01;
constexpr uint8_t kAttrDirectory = 0x10;
constexpr uint8_t kAttrArchive = 0x20;
// find_next accepts only records carrying this byte, so a record the PC made up or zeroed ends the
// search instead of resuming from a stray index.
constexpr uint8_t kFindMagic = 0xC5;  // byte 15 of a find record this card made

// Lower-case letters never pass here, because callers upper-case first. The NUL test is needed
// because strchr also finds the string's terminator.
bool name_char(char c) {
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::strchr("!#$%&'()-@^_`{}~", c) != nullptr && c != '\0';
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// Splits "A:\NAME.EXT" into its name; false when the path names a folder below the root or another
// drive.
bool strip_drive(const std::string& path, std::string* rest) {
  std::string p = path;
  // The drive part is optional, so "NAME.EXT", "\NAME.EXT" and "a:\NAME.EXT" all give "NAME.EXT".
  // A drive other than A fails, and any separator left after one leading backslash means a
  // subfolder.
  if (p.size() >= 2 && p[1] == ':') {
    if (upper(p[0]) != 'A') return false;
    p.erase(0, 2);
  }
  if (!p.empty() && p[0] == '\\') p.erase(0, 1);
  if (p.find('\\') != std::string::npos || p.find('/') != std::string::npos) return false;
  *rest = p;
  return true;
}

// The 11-character FCB form ("NAME    EXT") of a name or pattern; '*' fills its part with '?'.
// False when a part is too long or holds a character that no card name may hold.
bool fcb_form(const std::string& text, bool wildcards, std::array<char, 11>* out) {
  // Both parts start as blanks, so a short part stays space-padded: "ab.c" gives "AB      C  ".
  // With no dot the extension is empty; an empty base or a second dot fails.
  out->fill(' ');
  size_t dot = text.find('.');
  std::string base = text.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : text.substr(dot + 1);
  if (base.empty() || ext.find('.') != std::string::npos) return false;
  auto fill = [&](const std::string& part, size_t at, size_t width) {
    size_t k = 0;
    for (char c : part) {
      c = upper(c);
      if (wildcards && c == '*') {
        while (k < width) (*out)[at + k++] = '?';
        return true;
      }
      // A ninth base character or a fourth extension character fails rather than being cut off.
      if (k >= width) return false;
      if (!name_char(c) && !(wildcards && c == '?')) return false;
      (*out)[at + k++] = c;
    }
    return true;
  };
  return fill(base, 0, 8) && fill(ext, 8, 3);
}

// A '?' in the pattern matches any character, including blank padding, so an all-'?' pattern
// matches every name.
bool fcb_match(const std::array<char, 11>& pattern, const std::array<char, 11>& name) {
  for (size_t i = 0; i < 11; ++i)
    if (pattern[i] != '?' && pattern[i] != name[i]) return false;
  return true;
}

// Rounds up to whole clusters: 513 bytes give 2 and 0 bytes give 0.
uint64_t clusters(uint64_t bytes) { return (bytes + kClusterSize - 1) / kClusterSize; }

CardResult fail(uint32_t error) { return CardResult{error}; }

}  // namespace

// Wildcards are refused first. The FCB form is then turned back into NAME.EXT with the padding
// trimmed, giving the name's canonical upper-case spelling; a name without an extension gets no
// dot.
std::string card_name(const std::string& name) {
  std::array<char, 11> fcb;
  if (name.find_first_of("*?") != std::string::npos || !fcb_form(name, false, &fcb)) return {};
  std::string out(fcb.begin(), fcb.begin() + 8);
  out.erase(out.find_last_not_of(' ') + 1);
  std::string ext(fcb.begin() + 8, fcb.end());
  ext.erase(ext.find_last_not_of(' ') + 1);
  if (!ext.empty()) out += "." + ext;
  return out;
}

// The date word holds years since 1980 in bits 9-15, the month in 5-8 and the day in 0-4. The time
// word holds hours in 11-15, minutes in 5-10 and halved seconds in 0-4.
void dos_stamp(int64_t unix_time, uint16_t* date, uint16_t* time) {
  time_t t = time_t(unix_time);
  std::tm local{};
  // A failed conversion or a year before 1980 (tm_year counts from 1900) gives the floor: month 1,
  // day 1 of 1980, at midnight.
  if (!localtime_r(&t, &local) || local.tm_year < 80) {
    *date = (0 << 9) | (1 << 5) | 1;
    *time = 0;
    return;
  }
  // The year field has 7 bits, so later years stop at 127. A leap second 60 is counted as 59.
  int year = std::min(local.tm_year - 80, 127);
  *date = uint16_t(year << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
  *time = uint16_t(local.tm_hour << 11 | local.tm_min << 5 | std::min(local.tm_sec, 59) / 2);
}

CardSettings CardSettings::from_config(const moxel::ConfigData& config, uint32_t node) {
  CardSettings s;
  // Each key is the stem followed by the decimal node number, such as "CardCapacity3" for node 3.
  // An absent key keeps the struct's default.
  auto value = [&](const char* stem, uint32_t fallback) {
    return config.dword("Simulator", std::string(stem) + std::to_string(node), fallback);
  };
  s.inserted = value("CardInserted", s.inserted) != 0;
  s.battery_alarm = value("CardBatteryAlarm", s.battery_alarm) != 0;
  s.protect = value("CardProtect", s.protect) != 0;
  s.flash = value("CardFlash", s.flash) != 0;
  s.capacity = value("CardCapacity", s.capacity);
  // The clamp allows at least one open file and at most 0xFFFE. That leaves open_locked's search
  // at least one free non-zero 16-bit handle.
  s.max_open = std::clamp<uint32_t>(value("CardMaxOpen", s.max_open), 1, 0xFFFE);
  return s;
}

MemoryCard::MemoryCard(const fs::path& node_dir, const CardSettings& settings, std::string* warning)
    : settings_(settings) {
  fs::path dir = node_dir;
  // An empty node_dir gets a fresh temporary folder, remembered in private_dir_ so the destructor
  // removes it.
  if (dir.empty()) {
    char name[] = "/tmp/cncsim-card-XXXXXX";
    if (mkdtemp(name)) private_dir_ = dir = name;
  }
  folder_ = dir / "card";
  label_file_ = dir / "card.label";
  std::error_code ec;
  // Whether the folder existed is read before it is created. So only a folder made here gets a
  // label file and starts formatted; an existing folder keeps its label state.
  bool fresh = !fs::exists(folder_, ec);
  fs::create_directories(folder_, ec);
  if (ec && warning) *warning = "memory card folder " + folder_.string() + ": " + ec.message();
  // A new card comes formatted and empty.
  if (fresh && !ec) std::ofstream(label_file_) << "MOXEL LTD\n";
}

MemoryCard::~MemoryCard() {
  // Descriptors are closed under the lock before the private folder is removed.
  std::lock_guard lock(mutex_);
  close_all_locked();
  if (!private_dir_.empty()) {
    std::error_code ec;
    fs::remove_all(private_dir_, ec);
  }
}

bool MemoryCard::formatted_locked() const {
  std::error_code ec;
  return fs::exists(label_file_, ec);
}

uint32_t MemoryCard::ready_check_locked() const {
  // Presence is checked before the volume, so a pulled card answers not-ready.
  if (!settings_.inserted) return kCardNotReady;
  if (!mounted_) return kCardNotMounted;
  return kCardOk;
}

// On success *name holds the canonical 8.3 name. A folder part or another drive gives
// path-not-found; an invalid or wildcard name gives bad-name.
uint32_t MemoryCard::path_check_locked(const std::string& path, std::string* name) {
  if (uint32_t e = ready_check_locked()) return e;
  std::string rest;
  if (!strip_drive(path, &rest)) return kCardPathNotFound;
  *name = card_name(rest);
  return name->empty() ? kCardBadName : kCardOk;
}

CardResult MemoryCard::status() {
  std::lock_guard lock(mutex_);
  CardResult r;
  // Only the first state that applies is reported, so a protected card with a battery alarm
  // answers 2.
  if (!settings_.inserted) r.o1 = 1;
  else if (settings_.battery_alarm) r.o1 = 2;
  else if (settings_.protect) r.o1 = 4;
  r.o2 = settings_.flash ? 1 : 0;
  return r;
}

CardResult MemoryCard::identifier() {
  CardResult r;
  r.o1 = kCardId;
  return r;
}

CardResult MemoryCard::prepare() { return {}; }

CardResult MemoryCard::open_volume(uint16_t card, const std::string& drive) {
  std::lock_guard lock(mutex_);
  // Checks run in order: identifier, presence, drive, then label file. Only the exact drive text
  // "A:", in either case, is taken.
  if (card != kCardId) return fail(kCardBadParameter);
  if (!settings_.inserted) return fail(kCardNotReady);
  if (drive != "A:" && drive != "a:") return fail(kCardPathNotFound);
  if (!formatted_locked()) return fail(kCardNotFormatted);
  mounted_ = true;
  return {};
}

CardResult MemoryCard::close_volume(uint16_t card) {
  std::lock_guard lock(mutex_);
  if (card != kCardId) return fail(kCardBadParameter);
  close_all_locked();
  mounted_ = false;
  return {};
}

CardResult MemoryCard::format(uint16_t card, const std::string& label) {
  std::lock_guard lock(mutex_);
  if (card != kCardId) return fail(kCardBadParameter);
  if (!settings_.inserted) return fail(kCardNotReady);
  if (unavailable_) return fail(kCardUnavailable);
  if (settings_.protect) return fail(kCardWriteProtected);
  // Files and volume are closed first, so the PC must open the volume again after a format. A
  // failed erase returns before the label is rewritten, leaving the old label file in place.
  close_all_locked();
  mounted_ = false;
  if (!erase_locked()) return fail(kCardAccessDenied);
  std::ofstream out(label_file_, std::ios::trunc);
  // The label is cut to 11 characters and replaces any old one. The stream's state after the write
  // decides the answer.
  out << label.substr(0, 11) << "\n";
  return out ? CardResult{} : fail(kCardAccessDenied);
}

CardResult MemoryCard::open_locked(const std::string& name, bool writing, bool create) {
  // The checks run in order: open-file limit, write protect, unavailable (for creation only), then
  // the host file. So a full table hides every later error.
  if (open_.size() >= settings_.max_open) return fail(kCardTooManyOpen);
  if (writing && settings_.protect) return fail(kCardWriteProtected);
  if (create && unavailable_) return fail(kCardUnavailable);
  fs::path file = folder_ / name;
  struct stat st;
  // The host file's state decides not-found and exists. A folder gives access denied, as does a
  // file without owner write permission when writing is asked for.
  bool exists = ::stat(file.c_str(), &st) == 0;
  if (create && exists) return fail(kCardExists);
  if (!create && !exists) return fail(kCardNotFound);
  if (exists && S_ISDIR(st.st_mode)) return fail(kCardAccessDenied);
  if (writing && exists && !(st.st_mode & S_IWUSR)) return fail(kCardAccessDenied);
  // O_EXCL fails creation if the file appeared after the stat; the EEXIST branch turns that into
  // kCardExists.
  int flags = O_CLOEXEC | (writing ? O_RDWR : O_RDONLY) | (create ? O_CREAT | O_EXCL : 0);
  int fd = ::open(file.c_str(), flags, 0644);
  if (fd < 0) return fail(errno == EEXIST ? kCardExists : kCardAccessDenied);
  // Handles are 16-bit and never 0; a handle still open is not given out again.
  uint16_t handle = next_handle_;
  while (handle == 0 || open_.count(handle)) ++handle;
  // Example: with next_handle_ at 0xFFFF and 0xFFFF open, the search wraps to 0, skips it and
  // gives 1. The counter then continues at 2.
  next_handle_ = uint16_t(handle + 1);
  // The position is kept here because pread and pwrite never move the descriptor's offset; a new
  // handle starts at 0.
  open_[handle] = OpenFile{name, fd, writing, 0};
  CardResult r;
  r.o1 = handle;
  return r;
}

CardResult MemoryCard::create(const std::string& path) {
  std::lock_guard lock(mutex_);
  std::string name;
  if (uint32_t e = path_check_locked(path, &name)) return fail(e);
  return open_locked(name, true, true);
}

CardResult MemoryCard::open(const std::string& path, bool for_writing) {
  std::lock_guard lock(mutex_);
  std::string name;
  if (uint32_t e = path_check_locked(path, &name)) return fail(e);
  return open_locked(name, for_writing, false);
}

CardResult MemoryCard::close(uint16_t handle) {
  std::lock_guard lock(mutex_);
  if (!settings_.inserted) return fail(kCardNotReady);
  auto it = open_.find(handle);
  if (it == open_.end()) return fail(kCardBadHandle);
  // Written files are flushed to the host disk before closing. A failed flush or close answers
  // access denied, but the handle is released either way.
  bool good = it->second.writing ? ::fsync(it->second.fd) == 0 : true;
  good = ::close(it->second.fd) == 0 && good;
  open_.erase(it);
  return good ? CardResult{} : fail(kCardAccessDenied);
}

CardResult MemoryCard::read(uint16_t handle, std::span<uint8_t> out) {
  std::lock_guard lock(mutex_);
  if (!settings_.inserted) return fail(kCardNotReady);
  auto it = open_.find(handle);
  if (it == open_.end()) return fail(kCardBadHandle);
  OpenFile& f = it->second;
  // A handle opened for writing cannot be read, even though its descriptor is O_RDWR.
  if (f.writing) return fail(kCardAccessDenied);
  size_t done = 0;
  // pread may return fewer bytes than asked, so it repeats until the buffer is full, end of file
  // is reached (0), or an error other than EINTR occurs. What was read up to then is reported
  // without an error.
  while (done < out.size()) {
    ssize_t n = ::pread(f.fd, out.data() + done, out.size() - done, off_t(f.position + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  f.position += done;
  CardResult r;
  r.o3 = uint32_t(done);
  return r;
}

CardResult MemoryCard::write(uint16_t handle, std::span<const uint8_t> data) {
  std::lock_guard lock(mutex_);
  if (!settings_.inserted) return fail(kCardNotReady);
  auto it = open_.find(handle);
  if (it == open_.end()) return fail(kCardBadHandle);
  OpenFile& f = it->second;
  if (!f.writing) return fail(kCardAccessDenied);
  if (settings_.protect) return fail(kCardWriteProtected);
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return fail(kCardAccessDenied);
  uint64_t size = uint64_t(st.st_size);
  // The file may grow into its own last cluster and into the clusters still free.
  uint64_t used = used_locked();
  // The used total includes this file's own clusters, so the limit adds them back. Example: 4096
  // clusters of capacity, 4000 used, and a 700-byte file (2 clusters) written from position 1000.
  // That leaves 96 free, a limit of 98 * 512 = 50176, and at most 49176 bytes taken.
  uint64_t free_clusters = clusters(settings_.capacity) > clusters(used)
                               ? clusters(settings_.capacity) - clusters(used) : 0;
  uint64_t limit = (clusters(size) + free_clusters) * kClusterSize;
  uint64_t fits = limit > f.position ? limit - f.position : 0;
  size_t want = size_t(std::min<uint64_t>(data.size(), fits));
  size_t done = 0;
  while (done < want) {
    ssize_t n = ::pwrite(f.fd, data.data() + done, want - done, off_t(f.position + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  f.position += done;
  CardResult r;
  r.o3 = uint32_t(done);
  // The bytes that fit stay written and are counted in O3, even though the answer fails with
  // kCardFull.
  if (done < data.size()) r.error = kCardFull;
  return r;
}

CardResult MemoryCard::remove(const std::string& path) {
  std::lock_guard lock(mutex_);
  std::string name;
  if (uint32_t e = path_check_locked(path, &name)) return fail(e);
  if (settings_.protect) return fail(kCardWriteProtected);
  // Deleting a single file is refused on a flash card, whatever the file.
  if (settings_.flash) return fail(kCardAccessDenied);
  // A file open under any handle cannot be deleted.
  for (const auto& [h, f] : open_)
    if (f.name == name) return fail(kCardAccessDenied);
  fs::path file = folder_ / name;
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return fail(kCardNotFound);
  if (S_ISDIR(st.st_mode) || !(st.st_mode & S_IWUSR)) return fail(kCardAccessDenied);
  return ::unlink(file.c_str()) == 0 ? CardResult{} : fail(kCardAccessDenied);
}

std::vector<MemoryCard::Listed> MemoryCard::entries_locked() {
  std::vector<Listed> list;
  DIR* dir = ::opendir(folder_.c_str());
  if (!dir) return list;
  // The folder is read afresh on every call, with no cached listing.
  while (dirent* d = ::readdir(dir)) {
    std::string name = d->d_name;
    if (card_name(name) != name) continue;  // not a card name: not on the card's file system
    struct stat st;
    if (::stat((folder_ / name).c_str(), &st) != 0) continue;
    // Writable plain files are archive. Folders get only the directory bit and size 0. Files
    // without owner write permission are read-only and archive.
    Listed e{name, kAttrArchive, 0, 0, 0};
    if (S_ISDIR(st.st_mode)) e.attributes = kAttrDirectory;
    else if (!(st.st_mode & S_IWUSR)) e.attributes = kAttrReadOnly | kAttrArchive;
    // Sizes above 32 bits are capped at 0xFFFFFFFF, the most the find record's size field holds.
    if (!S_ISDIR(st.st_mode)) e.size = uint32_t(std::min<uint64_t>(uint64_t(st.st_size), 0xFFFFFFFF));
    dos_stamp(st.st_mtim.tv_sec, &e.dos_date, &e.dos_time);
    list.push_back(e);
  }
  ::closedir(dir);
  // Sorting gives a stable order, so an index saved in a find record points to the same place on
  // the next call unless files were added or removed in between.
  std::sort(list.begin(), list.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return list;
}

uint64_t MemoryCard::used_locked() {
  uint64_t used = 0;
  // Folders add nothing, since their listed size stays 0.
  for (const Listed& e : entries_locked()) used += clusters(e.size) * kClusterSize;
  return used;
}

uint64_t MemoryCard::used_bytes() {
  std::lock_guard lock(mutex_);
  return used_locked();
}

// Scans the sorted listing from index for the first name matching the pattern in bytes 1-11. It
// fills bytes 13-14 with the next index, 15 the marker, 21 attributes, 22 time, 24 date, 26 size
// and 30-42 the NUL-padded name.
CardResult MemoryCard::find_from_locked(FindEntry& entry, size_t index) {
  std::array<char, 11> pattern;
  std::memcpy(pattern.data(), entry.data() + 1, 11);
  std::vector<Listed> list = entries_locked();
  for (size_t i = index; i < list.size(); ++i) {
    std::array<char, 11> fcb;
    // Listed names are already valid card names, so this conversion succeeds.
    fcb_form(list[i].name, false, &fcb);
    if (!fcb_match(pattern, fcb)) continue;
    const Listed& e = list[i];
    // Storing i + 1 makes find next resume after the entry just returned: for the entry at i = 2,
    // 3 is saved.
    moxel::put_le16(entry.data() + 13, uint16_t(std::min<size_t>(i + 1, 0xFFFF)));
    entry[15] = kFindMagic;
    entry[21] = e.attributes;
    moxel::put_le16(entry.data() + 22, e.dos_time);
    moxel::put_le16(entry.data() + 24, e.dos_date);
    moxel::put_le32(entry.data() + 26, e.size);
    std::memset(entry.data() + 30, 0, 13);
    // A card name has at most 12 characters, so the 13-byte field always ends in a NUL.
    std::memcpy(entry.data() + 30, e.name.data(), std::min<size_t>(e.name.size(), 12));
    return {};
  }
  return fail(kCardNoMoreFiles);
}

CardResult MemoryCard::find_first(const std::string& path, FindEntry& entry) {
  std::lock_guard lock(mutex_);
  if (uint32_t e = ready_check_locked()) return fail(e);
  std::string rest;
  if (!strip_drive(path, &rest)) return fail(kCardPathNotFound);
  std::array<char, 11> pattern;
  if (!fcb_form(rest, true, &pattern)) return fail(kCardBadName);
  // The record is rebuilt from zero: drive byte and pattern here, the match fields in
  // find_from_locked.
  entry.fill(0);
  entry[0] = 1;  // drive A
  std::memcpy(entry.data() + 1, pattern.data(), 11);
  return find_from_locked(entry, 0);
}

CardResult MemoryCard::find_next(FindEntry& entry) {
  std::lock_guard lock(mutex_);
  if (uint32_t e = ready_check_locked()) return fail(e);
  // A record not started by find_first here (wrong drive byte or missing marker) ends the search
  // instead of supplying an index.
  if (entry[0] != 1 || entry[15] != kFindMagic) return fail(kCardNoMoreFiles);
  return find_from_locked(entry, moxel::get_le16(entry.data() + 13));
}

void MemoryCard::close_all_locked() {
  // Descriptors are closed without fsync and close errors are ignored; every handle becomes
  // invalid.
  for (auto& [h, f] : open_) ::close(f.fd);
  open_.clear();
}

void MemoryCard::set_inserted(bool on) {
  std::lock_guard lock(mutex_);
  // Inserting a card does not mount the volume again; the PC must reopen it.
  if (!on) {
    close_all_locked();
    mounted_ = false;
  }
  settings_.inserted = on;
}

void MemoryCard::set_battery_alarm(bool on) {
  std::lock_guard lock(mutex_);
  settings_.battery_alarm = on;
}

void MemoryCard::set_protect(bool on) {
  std::lock_guard lock(mutex_);
  settings_.protect = on;
}

void MemoryCard::set_flash(bool on) {
  std::lock_guard lock(mutex_);
  settings_.flash = on;
}

void MemoryCard::set_unavailable(bool on) {
  std::lock_guard lock(mutex_);
  unavailable_ = on;
}

void MemoryCard::set_capacity(uint32_t bytes) {
  std::lock_guard lock(mutex_);
  settings_.capacity = bytes;
}

void MemoryCard::make_unformatted() {
  std::lock_guard lock(mutex_);
  close_all_locked();
  mounted_ = false;
  // Files go first and the label last. Without the label file, open_volume answers not formatted.
  erase_locked();
  std::error_code ec;
  fs::remove(label_file_, ec);
}

bool MemoryCard::erase_locked() {
  // The names first: a folder is not emptied while it is being read.
  std::error_code ec;
  std::vector<fs::path> names;
  for (const auto& e : fs::directory_iterator(folder_, ec)) names.push_back(e.path());
  // ok keeps a failed listing. Each removal's error is checked right after it, because the next
  // call overwrites ec.
  bool ok = !ec;
  for (const fs::path& p : names) {
    fs::remove_all(p, ec);
    ok = ok && !ec;
  }
  return ok;
}

std::string MemoryCard::list() {
  std::lock_guard lock(mutex_);
  std::ostringstream out;
  uint64_t used = 0;
  for (const Listed& e : entries_locked()) {
    char line[96];
    // The date and time words are unpacked into year, month, day, hours, minutes and seconds, with
    // the 2-second units doubled. The flags print as D, R and A.
    std::snprintf(line, sizeof line, "%-12s %10u  %04d-%02d-%02d %02d:%02d:%02d  %s%s%s\n",
                  e.name.c_str(), unsigned(e.size), 1980 + (e.dos_date >> 9), (e.dos_date >> 5) & 15,
                  e.dos_date & 31, e.dos_time >> 11, (e.dos_time >> 5) & 63, (e.dos_time & 31) * 2,
                  e.attributes & kAttrDirectory ? "D" : "", e.attributes & kAttrReadOnly ? "R" : "",
                  e.attributes & kAttrArchive ? "A" : "");
    out << line;
    used += clusters(e.size) * kClusterSize;
  }
  uint64_t capacity = settings_.capacity;
  // Free space is the capacity minus the whole clusters used, shown as 0 when the files take more
  // than the capacity.
  out << (capacity > used ? capacity - used : 0) << " bytes free of " << capacity << "\n";
  return out.str();
}

std::string MemoryCard::describe() {
  std::lock_guard lock(mutex_);
  std::ostringstream out;
  // One status line: switches, format state, volume, open files against the limit, and capacity.
  out << "card " << (settings_.inserted ? "inserted" : "removed")
      << (formatted_locked() ? "" : " unformatted") << (settings_.battery_alarm ? " battery-alarm" : "")
      << (settings_.protect ? " protected" : "") << (settings_.flash ? " flash" : "")
      << (unavailable_ ? " unavailable" : "") << (mounted_ ? " volume-open" : "")
      << " open-files " << open_.size() << "/" << settings_.max_open << " capacity "
      << settings_.capacity << "\n";
  return out.str();
}

}  // namespace cncsim
