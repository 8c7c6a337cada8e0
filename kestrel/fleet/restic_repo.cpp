#include "kestrel/fleet/restic_repo.h"


#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <random>
#include <system_error>
#include <thread>

#include "platform/json.h"

namespace kestrel::fleet {
namespace {

using Json = moxel::json::Json;

namespace fs = std::filesystem;

// restic splits a --tag value at commas: a comma in a node name becomes "_".
std::string tag(const std::string& name, std::string value) {
  std::replace(value.begin(), value.end(), ',', '_');
  return name + "=" + value;
}

uint64_t set_size(const fs::path& folder) {
  uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  }
  return total;
}

std::optional<uint64_t> number(const std::string& text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  return v;
}

bool is_hex(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

std::string local_time_text(int64_t time) {
  std::time_t t = time;
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
  return text;
}

std::optional<int64_t> parse_restic_time(const std::string& text) {
  std::tm tm{};
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &consumed) != 6 || consumed != 19)
    return std::nullopt;
  size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    ++at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
  }
  int64_t offset = 0;
  const std::string zone = text.substr(at);
  if (zone != "Z") {
    int hours = 0, minutes = 0, used = 0;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') ||
        std::sscanf(zone.c_str() + 1, "%2d:%2d%n", &hours, &minutes, &used) != 2 || used != 5)
      return std::nullopt;
    offset = (hours * 60 + minutes) * 60 * (zone[0] == '-' ? -1 : 1);
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return int64_t(timegm(&tm)) - offset;
}

std::optional<std::vector<Snapshot>> parse_snapshots(const std::string& json, std::string* error) {
  std::string parse_error = "not a list";
  const std::optional<Json> doc = moxel::json::parse(json, &parse_error);
  if (!doc || !doc->is_array()) {
    *error = "restic's snapshot list is not readable: " + parse_error;
    return std::nullopt;
  }
  std::vector<Snapshot> list;
  for (const Json& o : *doc) {
    Snapshot s;
    for (const Json& t : moxel::json::array(o, "tags")) {
      const std::string text = t.is_string() ? t.get<std::string>() : std::string();
      const size_t eq = text.find('=');
      if (eq == std::string::npos) continue;
      const std::string name = text.substr(0, eq), v = text.substr(eq + 1);
      if (name == "node") {
        if (auto n = number(v); n && *n <= 7) s.node.node = int(*n);
      } else if (name == "nodename") {
        s.node.name = v;
      } else if (name == "board") {
        s.node.board = v;
      } else if (name == "sram") {
        if (auto n = number(v); n && *n <= 0xFFFFFFFFu) s.node.sram_size = uint32_t(*n);
      } else if (name == "size") {
        s.size = number(v).value_or(0);
      } else if (name == "verified") {
        s.verified = v == "1";
      } else if (name == "params") {
        s.node.params = v == "1";
      }
    }
    auto time = parse_restic_time(moxel::json::text(o, "time"));
    s.id = moxel::json::text(o, "id");
    s.short_id = moxel::json::text(o, "short_id");
    s.host = moxel::json::text(o, "hostname");
    const Json& paths = moxel::json::array(o, "paths");
    if (!paths.empty() && paths.front().is_string()) s.path = paths.front().get<std::string>();
    // Snapshots that are not a node's set (other users of a shared repository) are left out.
    if (s.node.node < 0 || !time || s.id.empty() || s.path.empty()) continue;
    s.time = *time;
    list.push_back(std::move(s));
  }
  std::stable_sort(list.begin(), list.end(), [](const Snapshot& a, const Snapshot& b) { return a.time < b.time; });
  return list;
}

const Snapshot* select_snapshot(const std::vector<Snapshot>& list, const std::string& from, std::string* error) {
  if (list.empty()) {
    *error = "there is no snapshot to restore from";
    return nullptr;
  }
  if (from == "latest") return &list.back();
  int year = 0, month = 0, day = 0, used = 0;
  if (from.size() == 10 && std::sscanf(from.c_str(), "%4d-%2d-%2d%n", &year, &month, &day, &used) == 3 && used == 10) {
    for (auto it = list.rbegin(); it != list.rend(); ++it)
      if (local_time_text(it->time).compare(0, from.size(), from) == 0) return &*it;
    *error = "no snapshot was taken on " + from;
    return nullptr;
  }
  if (!is_hex(from)) {
    *error = "'" + from + "' is neither latest, a snapshot ID nor a date YYYY-MM-DD";
    return nullptr;
  }
  const Snapshot* found = nullptr;
  for (const Snapshot& s : list) {
    if (s.id.compare(0, from.size(), from) != 0) continue;
    if (found) {
      *error = "more than one snapshot starts with " + from;
      return nullptr;
    }
    found = &s;
  }
  if (!found) *error = "no snapshot " + from + " among these";
  return found;
}

std::optional<ResticProgress> parse_status_line(const std::string& line) {
  // Every line restic prints comes here as it arrives: only one that may be a status line is parsed.
  if (line.find("\"status\"") == std::string::npos) return std::nullopt;
  const std::optional<Json> doc = moxel::json::parse(line);
  if (!doc || moxel::json::text(*doc, "message_type") != "status") return std::nullopt;
  ResticProgress p;
  // restic leaves out a count that is still 0.
  p.done = uint64_t(std::max<int64_t>(0, moxel::json::integer(*doc, "bytes_done")));
  p.total = uint64_t(std::max<int64_t>(0, moxel::json::integer(*doc, "total_bytes")));
  return p;
}

bool is_lock_conflict(const ResticResult& result) {
  if (!result.started || result.timed_out || result.status != 1 || !result.error.empty()) return false;
  return result.err.find("unable to create lock in backend") != std::string::npos ||
         result.err.find("repository is already locked") != std::string::npos;
}

bool is_torn_read(const ResticResult& result) {
  return result.started && !result.timed_out && !result.interrupted && result.status == 1 && result.error.empty() &&
         result.err.find("invalid data returned") != std::string::npos;
}

bool is_vanished_lock_retry(const std::string& line) {
  return line.find("Load(<lock/") != std::string::npos && line.find("returned error, retrying") != std::string::npos &&
         line.find("does not exist") != std::string::npos;
}

bool is_vanished_lock_removal(const std::string& line) {
  return line.find("Remove(<lock/") != std::string::npos && line.find("returned error, retrying") != std::string::npos &&
         line.find("does not exist") != std::string::npos;
}

std::string failure_cause(const ResticResult& r) {
  if (r.err.find("no space left on device") != std::string::npos)
    return "the repository's disk is full (no space left on device)";
  if (r.err.find("500 Internal Server Error") != std::string::npos)
    return "the repository's server could not store the data (500 Internal Server Error); a full disk there is "
           "the usual cause: `kestrel-cli fleet check` where the repository lives shows its free space";
  if (r.err.find("403 Forbidden") != std::string::npos)
    return "the repository refused to delete (403 Forbidden): this login writes through an append-only endpoint, "
           "so forget and prune run where the repository lives";
  if (r.err.find("401 Unauthorized") != std::string::npos)
    return "the repository's server refused this login (401 Unauthorized)";
  return {};
}

std::optional<fs::path> local_repository(const char* value) {
  if (!value || !*value) return std::nullopt;
  std::string text = value;
  if (text.starts_with("local:")) text.erase(0, 6);
  if (text.empty() || text.front() != '/') return std::nullopt;
  return fs::path(text);
}

namespace {

// restic 0.14 writes its own lock and then lists and reads every other lock file. When a run ends
// between that listing and the read, its lock file is gone, and restic reads it again and again
// with growing pauses for about 45 s before it passes over it: with many PCs at once this costs
// several of them 45 s. A run is stopped at the first such retry (SIGINT, restic's own way),
// the lock it may have written removed (`restic unlock`: its process is gone, so the lock is
// stale; at once, or after the night's backups with set_defer_unlock) and the run started again
// at once: it lists the locks anew. Being stopped at that point costs nothing
// but the restart, and any restic run stopped by SIGINT leaves the repository whole. After this
// many restarts of one command restic is left to its own retries: slow, but it goes on.
constexpr int kLockRestarts = 10;

bool vanished_lock_line(const std::string& line) { return is_vanished_lock_retry(line); }
// `restic unlock` also retries for about 45 s the removal of a stale lock that another unlock has
// just removed (seen with many PCs simulated on one host, each taking the others' stopped runs'
// locks for stale). What it wanted is done; it is started again for the other stale locks it may not have reached. Only
// unlock is stopped for this: a backup that retries removing its own lock at its end has stored
// its snapshot already and must not be run again.
bool vanished_lock_line_of_unlock(const std::string& line) {
  return is_vanished_lock_retry(line) || is_vanished_lock_removal(line);
}

}  // namespace

void ResticRepo::unlock() const {
  // unlock reads every lock file too, so it can meet a vanished one as well, and one it removes
  // can be gone already. It removes every stale lock of this host, so it also pays what earlier
  // stopped runs owed.
  unlock_owed_ = false;
  for (int restart = 0;; ++restart) {
    const ResticResult r = runner_.run({"unlock"}, restart < kLockRestarts ? vanished_lock_line_of_unlock : nullptr);
    if (r.interrupted) continue;
    if (log_ && !r.ok()) std::fprintf(log_, "restic unlock failed: %s\n", r.failure_text().c_str());
    return;
  }
}

void ResticRepo::release() const {
  if (unlock_owed_) unlock();
}

bool ResticRepo::run(const std::vector<std::string>& args, ResticResult* result, std::string* error,
                     const ResticRunner::OutLine& out_line) const {
  // restic 0.14 does not wait for a lock: a run that meets another's exclusive lock (or a prune
  // that meets anyone's) ends at once. The pause doubles from 1 s up to 60 s, each shortened by a
  // random part so that PCs refused together do not come back together.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point started = Clock::now(), give_up = started + config_.lock_wait;
  std::minstd_rand random(unsigned(::getpid()) ^ unsigned(Clock::now().time_since_epoch().count()));
  std::chrono::milliseconds pause(1000);
  int tries = 0, restarts = 0, torn = 0;
  for (;;) {
    *result = runner_.run(args, restarts < kLockRestarts ? vanished_lock_line : nullptr, out_line);
    if (result->interrupted) {
      ++restarts;
      if (log_) {
        std::fprintf(log_, "restic %s: a lock file of another run vanished while restic read it; starting again (%d of %d)\n",
                     args.front().c_str(), restarts, kLockRestarts);
        std::fflush(log_);
      }
      const std::string& command = args.front();
      if (defer_unlock_ && command != "forget" && command != "prune")
        unlock_owed_ = true;
      else
        unlock();
      continue;
    }
    ++tries;
    if (result->ok()) {
      // restic says nothing else of the reads and writes it had to try again; a run that was
      // late for it names the first such line (a night that took long says why).
      const size_t at = result->err.find("returned error, retrying");
      if (log_ && at != std::string::npos) {
        const size_t newline = result->err.rfind('\n', at);
        const size_t start = newline == std::string::npos ? 0 : newline + 1;
        const size_t end = result->err.find('\n', at);
        const std::string line = result->err.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::fprintf(log_, "restic %s: done after restic's own retries: %s\n", args.front().c_str(), line.c_str());
        std::fflush(log_);
      }
      return true;
    }
    // A file read while another run was still writing it: a run that failed stored nothing, so
    // it is run again after a short pause, twice at most; a file that stays wrong is damage and
    // fails the run with restic's words.
    if (is_torn_read(*result) && torn < 2) {
      ++torn;
      if (log_) {
        std::fprintf(log_, "restic %s: a file restic read did not match its hash (another run may have been writing it); "
                           "trying again in 1 s\n", args.front().c_str());
        std::fflush(log_);
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    if (!is_lock_conflict(*result)) break;
    // A lock left by a run that died (a PC switched off in the middle, a killed process) is never
    // given up by its owner, and restic 0.14 does not pass over it. `restic unlock` removes the
    // locks restic holds stale (of a process gone from this host, or not refreshed for 30
    // minutes) and no others: tried at the first refusal and whenever the pause is at its longest.
    if (tries == 1 || pause >= std::chrono::seconds(60)) unlock();
    auto wait = std::chrono::milliseconds(pause - std::chrono::milliseconds(random() % (pause.count() / 4 + 1)));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
    if (left.count() <= 0) {
      const auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started);
      *error = "restic " + args.front() + " failed: the repository stayed locked for " +
               std::to_string(waited.count()) + " s (" + std::to_string(tries) +
               " tries): " + result->failure_text();
      return false;
    }
    // The last try comes when LockWait is over, not a pause before it.
    wait = std::min(wait, left);
    if (log_) {
      std::fprintf(log_, "restic %s: the repository is locked by another run; trying again in %.1f s\n",
                   args.front().c_str(), double(wait.count()) / 1000.0);
      std::fflush(log_);
    }
    std::this_thread::sleep_for(wait);
    pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(60));
  }
  const std::string cause = failure_cause(*result);
  *error = "restic " + args.front() + " failed: " + (cause.empty() ? "" : cause + ": ") + result->failure_text();
  return false;
}

bool ResticRepo::Backup(const NodeInfo& node, const fs::path& folder, std::string* id, std::string* error,
                        const std::string& time, bool verified) const {
  std::vector<std::string> args = {"backup", "--json", "--host", config_.host,
                                   "--tag", tag("host", config_.host),
                                   "--tag", tag("node", std::to_string(node.node)),
                                   "--tag", tag("nodename", node.name),
                                   "--tag", tag("board", node.board),
                                   "--tag", tag("size", std::to_string(set_size(folder)))};
  if (node.sram_size) args.insert(args.end(), {"--tag", tag("sram", std::to_string(node.sram_size))});
  if (node.params) args.insert(args.end(), {"--tag", "params=1"});
  if (verified) args.insert(args.end(), {"--tag", "verified=1"});
  if (!time.empty()) args.insert(args.end(), {"--time", time});
  // The hidden temporary files of an unfinished write are no part of a set.
  args.insert(args.end(), {"--exclude", ".*.part", "--", folder.string()});
  ResticResult r;
  ResticProgress seen;
  ResticRunner::OutLine out_line;
  if (progress_)
    out_line = [&](const std::string& line) {
      if (auto status = parse_status_line(line)) progress_(seen = *status);
    };
  const bool ran = run(args, &r, error, out_line);
  // The last line of the JSON stream is the summary with the new snapshot's ID.
  const size_t start = r.out.rfind('\n', r.out.size() > 1 ? r.out.size() - 2 : 0);
  const std::string last = r.out.substr(start == std::string::npos ? 0 : start + 1);
  const Json summary = moxel::json::parse(last).value_or(Json());
  *id = ran ? moxel::json::text(summary, "snapshot_id") : std::string();
  const bool stored = ran && moxel::json::text(summary, "message_type") == "summary" && !id->empty();
  if (ran && !stored) *error = "restic backup did not report the snapshot it made";
  if (progress_) {
    // A stored set is read whole: the summary's byte count is both done and total.
    if (stored)
      seen.done = seen.total = uint64_t(
          std::max<int64_t>(0, moxel::json::integer(summary, "total_bytes_processed", int64_t(seen.total))));
    seen.ended = true;
    progress_(seen);
  }
  return stored;
}

bool ResticRepo::Forget(RetentionResult* result, std::string* error) const {
  *result = {};
  // Several --tag options select the snapshots with any of them: every node's sets, of every host.
  std::vector<std::string> args = {"forget", "--json", "--group-by", "host,paths"};
  for (int node = 0; node <= 7; ++node) args.insert(args.end(), {"--tag", tag("node", std::to_string(node))});
  const std::pair<const char*, unsigned> keep[] = {{"--keep-last", config_.keep_last},
                                                   {"--keep-daily", config_.keep_daily},
                                                   {"--keep-weekly", config_.keep_weekly},
                                                   {"--keep-monthly", config_.keep_monthly}};
  bool any = false;
  if (!config_.keep_within.empty()) {
    args.insert(args.end(), {"--keep-within", config_.keep_within});
    any = true;
  }
  for (auto [flag, count] : keep) {
    if (count == 0) continue;
    args.insert(args.end(), {flag, std::to_string(count)});
    any = true;
  }
  if (!any) return true;
  ResticResult r;
  if (!run(args, &r, error)) return false;
  // One object per group: the snapshots it keeps and those it removed. restic writes nothing at
  // all when no snapshot carries a node tag (a repository no PC has stored into yet).
  if (r.out.find_first_not_of(" \t\r\n") == std::string::npos) return true;
  const std::optional<Json> doc = moxel::json::parse(r.out);
  if (!doc || !doc->is_array()) {
    *error = "restic forget did not report what it kept";
    return false;
  }
  for (const Json& group : *doc) {
    ++result->groups;
    result->kept += moxel::json::array(group, "keep").size();
    result->removed += moxel::json::array(group, "remove").size();
  }
  return true;
}

bool ResticRepo::Prune(std::string* error) const {
  ResticResult r;
  return run({"prune"}, &r, error);
}

bool ResticRepo::Check(const std::string& share, std::string* error) const {
  ResticResult r;
  return run({"check", "--read-data-subset", share}, &r, error);
}

std::optional<uint64_t> ResticRepo::RawSize(std::string* error) const {
  ResticResult r;
  if (!run({"stats", "--json", "--mode", "raw-data"}, &r, error)) return std::nullopt;
  const Json stats = moxel::json::parse(r.out).value_or(Json());
  if (!moxel::json::field(stats, "total_size")) {
    *error = "restic stats did not report the repository's size";
    return std::nullopt;
  }
  return uint64_t(moxel::json::integer(stats, "total_size"));
}

std::optional<std::vector<Snapshot>> ResticRepo::Snapshots(int node, const std::string& host, std::string* error,
                                                           Content content) const {
  std::vector<std::string> args = {"snapshots", "--json"};
  if (!host.empty()) args.insert(args.end(), {"--host", host});
  if (node >= 0) args.insert(args.end(), {"--tag", tag("node", std::to_string(node))});
  ResticResult r;
  if (!run(args, &r, error)) return std::nullopt;
  auto list = parse_snapshots(r.out, error);
  // A restore or the SRAM history must never pick a parameter snapshot as a node's set.
  if (list && content != Content::all)
    std::erase_if(*list, [&](const Snapshot& s) { return s.node.params != (content == Content::params); });
  return list;
}

std::optional<fs::path> ResticRepo::Restore(const Snapshot& snapshot, const fs::path& target, std::string* error) const {
  // A recorded path with ".." in it (written by some other program into the shared repository)
  // must not lead outside the folder restic restores into.
  const fs::path folder = (target / fs::path(snapshot.path).relative_path()).lexically_normal();
  const fs::path inside = folder.lexically_relative(target.lexically_normal());
  if (inside.empty() || *inside.begin() == "..") {
    *error = "the snapshot " + snapshot.short_id + " names a folder outside its own: " + snapshot.path;
    return std::nullopt;
  }
  ResticResult r;
  if (!run({"restore", snapshot.id, "--target", target.string()}, &r, error)) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    *error = "the restored snapshot " + snapshot.short_id + " holds no folder " + snapshot.path;
    return std::nullopt;
  }
  return folder;
}

}  // namespace kestrel::fleet
