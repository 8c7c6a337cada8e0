/*
 * Names every file of an SRAM backup set and converts its manifest to and from JSON text.
 * PlanParts splits a board's SRAM into parts of at most kBackupPartLimit bytes and names each with
 * BackupFileName. ManifestText writes a manifest and ParseManifest reads it back. ManifestProblem
 * then checks a parsed manifest against the board and its planned parts before a restore trusts
 * it. The temporary, pending-manifest and switch-record names built here must match the patterns
 * that the card and folder writers search for.
 */
#include "kestrel/console/backup_plan.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <regex>

#include "cnccontract/mailbox.h"
#include "kestrel/cncitf/file_store.h"
#include "platform/json.h"

namespace kestrel {
namespace {

// Compares ASCII letters without regard to case, so a manifest's "a.bin" matches a board's
// "A.BIN"; texts of different lengths never match.
bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

}  // namespace

uint32_t BackupPartSize(uint32_t sram_size) { return std::min(sram_size, kBackupPartLimit); }

std::string BackupFileName(uint16_t naming_value, uint32_t sram_size, const std::string& extension,
                           int part) {
  char name[64];
  // With naming value 0, parts are numbered from 1 (part 0 is "FILE1.EXT"). Otherwise they are
  // lettered from 'A' after the SRAM size, for example 65536 bytes gives "SRAM64A.EXT".
  if (naming_value == 0) {
    std::snprintf(name, sizeof name, "FILE%d.%s", part + 1, extension.c_str());
  } else if (sram_size < kBackupPartLimit) {
    std::snprintf(name, sizeof name, "SRAM%d%c.%s", int(sram_size / 1024), char('A' + part),
                  extension.c_str());
  } else {
    std::snprintf(name, sizeof name, "SRAM%.1f%c.%s", sram_size / (1024.0 * 1024.0),
                  char('A' + part), extension.c_str());
    // The size is formatted in megabytes with one decimal, and the character at index 5 is
    // replaced. For example, 1048576 bytes first gives "SRAM1.0A.EXT" and then "SRAM1_0A.EXT".
    name[5] = '_';
  }
  return name;
}

std::vector<BackupPart> PlanParts(const BoardRecord& board, uint16_t naming_value) {
  const uint32_t sram = board.sram_size, size = BackupPartSize(sram);
  std::vector<BackupPart> parts;
  // Each part takes a full part size and the last takes what remains. A zero size or zero SRAM
  // yields no parts instead of looping.
  for (uint32_t offset = 0; size > 0 && offset < sram; offset += size) {
    const int k = int(parts.size());
    parts.push_back({BackupFileName(naming_value, sram, board.extension, k), offset, std::min(size, sram - offset)});
  }
  return parts;
}

// Rounds up, so a length one byte past a multiple of the block size takes one more block; a length
// of 0 takes 0 blocks.
uint32_t BlockCount(uint32_t length) { return (length + contract::kSramBlockSize - 1) / contract::kSramBlockSize; }

std::string ManifestFileName(const std::string& extension) { return "MANIFEST." + extension; }

std::string CardTemporaryName(size_t part, const std::string& extension) {
  char name[32];
  // The part index is padded to two digits, so part 3 becomes the prefix followed by "03.EXT".
  std::snprintf(name, sizeof name, "%s%02u.%s", kCardTemporaryPrefix, unsigned(part), extension.c_str());
  return name;
}

std::string CardPendingManifestName(const std::string& extension) {
  return std::string(kCardTemporaryPrefix) + "MF." + extension;
}

// This name does not match IsTemporaryFileName's pattern, because "switch" is not "PID-N".
std::string SwitchRecordName(const std::string& extension) { return ".MANIFEST." + extension + ".switch.part"; }

bool IsTemporaryFileName(const std::string& name) {
  // Matches only names of the form ".NAME.PID-N.part", which TemporaryName produces.
  static const std::regex temporary(R"(\..+\.\d+-\d+\.part)");
  return std::regex_match(name, temporary);
}

std::string ManifestText(const SetManifest& m) {
  using moxel::json::Json;
  Json parts = Json::array();
  for (const SetPart& p : m.parts) parts.push_back({{"name", p.name}, {"size", p.size}, {"sha256", p.sha256}});
  const Json root{{"format", "kestrel SRAM set 1"},
                  {"complete", m.complete},
                  {"node", m.node},
                  {"node_name", m.node_name},
                  {"cnc_type", m.cnc_type},
                  {"board", m.board},
                  {"board_name", m.board_name},
                  {"extension", m.extension},
                  {"sram_size", m.sram_size},
                  {"naming_value", m.naming_value},
                  {"time", m.time},
                  {"parts", parts}};
  // The "format" value written here is the one ParseManifest requires.
  return moxel::json::dump(root, 4) + "\n";
}

std::optional<SetManifest> ParseManifest(const std::string& text, std::string* why) {
  namespace json = moxel::json;
  std::string error;
  const std::optional<json::Json> doc = json::parse(text, &error);
  if (!doc || !doc->is_object()) {
    *why = "not JSON (" + (doc ? std::string("not an object") : error) + ")";
    return std::nullopt;
  }
  const json::Json& o = *doc;
  if (json::text(o, "format") != "kestrel SRAM set 1") {
    *why = "not a set manifest";
    return std::nullopt;
  }
  SetManifest m;
  // Fields that are absent take the defaults of the json helpers; node falls back to -1 and
  // naming_value to 1. Part entries are not checked here; ManifestProblem does that.
  m.complete = json::flag(o, "complete");
  m.node = int(json::integer(o, "node", -1));
  m.node_name = json::text(o, "node_name");
  m.cnc_type = int(json::integer(o, "cnc_type"));
  m.board = int(json::integer(o, "board"));
  m.board_name = json::text(o, "board_name");
  m.extension = json::text(o, "extension");
  m.sram_size = uint32_t(json::integer(o, "sram_size"));
  m.naming_value = int(json::integer(o, "naming_value", 1));
  m.time = json::text(o, "time");
  for (const json::Json& p : json::array(o, "parts"))
    m.parts.push_back({json::text(p, "name"), uint32_t(json::integer(p, "size")), json::text(p, "sha256")});
  return m;
}

std::string ManifestProblem(const BoardRecord& board, const SetManifest& m, const std::vector<BackupPart>& parts) {
  // The checks run in this order: completeness, board identity, part count, then each part in
  // turn. The first failure is reported, and "" means the manifest fits the board.
  if (!m.complete) return "it is marked incomplete: the backup that began to replace the set did not end";
  const std::string name = TrimmedName(board.name);
  // The extension is compared without case, while the board name must equal the board's trimmed
  // name exactly. The board number is not compared.
  if (!SameText(m.extension, board.extension) || m.sram_size != board.sram_size || m.board_name != name)
    return "the set is of board " + std::to_string(m.board) + " (" + m.board_name + ", " + m.extension + ", " +
           std::to_string(m.sram_size) + " bytes of SRAM), not of board " + std::to_string(board.number) + " (" +
           name + ", " + board.extension + ", " + std::to_string(board.sram_size) + " bytes)";
  if (m.parts.size() != parts.size())
    return "it lists " + std::to_string(m.parts.size()) + " parts, the board has " + std::to_string(parts.size());
  for (size_t i = 0; i < parts.size(); ++i)
    if (!SameText(m.parts[i].name, parts[i].name) || m.parts[i].size != parts[i].length)
      return "its part " + std::to_string(i + 1) + " is " + m.parts[i].name + " of " + std::to_string(m.parts[i].size) +
             " bytes, not " + parts[i].name + " of " + std::to_string(parts[i].length);
  return "";
}

std::string TrimmedName(const std::string& text) {
  // The count of 2 makes the embedded NUL one of the characters trimmed. "AB \0\0" becomes "AB",
  // and text made only of padding becomes "".
  const size_t end = text.find_last_not_of(" \0", std::string::npos, 2);
  return end == std::string::npos ? "" : text.substr(0, end + 1);
}

}  // namespace kestrel
