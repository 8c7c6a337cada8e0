// The plan of a backup set, with no CNC and no files: the parts of a board's SRAM, the names of a
// set's files, the manifest's text, and when a manifest describes a whole set of a board.
#include "kestrel/console/backup_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrel/cncitf/file_store.h"

namespace {

using kestrel::BackupPart;
using kestrel::BoardRecord;
using kestrel::SetManifest;

// The default name is "MAIN" padded with spaces to eight characters, as the CNC lists boards, so
// the manifest and TrimmedName tests see padding that has to go; the board number is fixed at 2,
// which is why ManifestProblem's messages below read "board 2".
BoardRecord Board(uint32_t sram_size, std::string name = "MAIN    ", std::string extension = "SR0") {
  BoardRecord board;
  board.number = 2;
  board.sram_size = sram_size;
  board.name = std::move(name);
  board.extension = std::move(extension);
  return board;
}

// Each part becomes "name@offset+length " with a trailing space, so one string comparison checks
// names, order, offsets and lengths together, and an empty plan gives "".
std::string Describe(const std::vector<BackupPart>& parts) {
  std::string text;
  for (const BackupPart& p : parts)
    text += p.name + "@" + std::to_string(p.offset) + "+" + std::to_string(p.length) + " ";
  return text;
}

// Parts are at most 0x80000 bytes (512 KB) and each starts where the previous one ended. For
// example, 0x90000 splits into 0x80000 at offset 0 and the remaining 0x10000 (65536) at offset
// 524288. Naming 1 gives names with letters A, B, C and naming 0 gives FILE1, FILE2.
TEST(BackupPlan, PartsCoverTheSramInAddressOrderWithoutGapOrOverlap) {
  struct Case {
    uint32_t sram;
    uint16_t naming;
    std::string parts;
  };
  const Case cases[] = {
      // Below 512 KB: one part, the whole SRAM.
      {0x10000, 1, "SRAM64A.SR0@0+65536 "},
      {0x40000, 0, "FILE1.SR0@0+262144 "},
      // Exactly 512 KB: one whole part.
      {0x80000, 1, "SRAM0_5A.SR0@0+524288 "},
      // Whole multiples of 512 KB.
      {0x100000, 1, "SRAM1_0A.SR0@0+524288 SRAM1_0B.SR0@524288+524288 "},
      {0x100000, 0, "FILE1.SR0@0+524288 FILE2.SR0@524288+524288 "},
      // A last part shorter than the others.
      {0x90000, 1, "SRAM0_6A.SR0@0+524288 SRAM0_6B.SR0@524288+65536 "},
      {0x140000, 1,
       "SRAM1_2A.SR0@0+524288 SRAM1_2B.SR0@524288+524288 SRAM1_2C.SR0@1048576+262144 "},
      // No SRAM: nothing to back up (and no endless loop of empty parts).
      {0, 1, ""},
  };
  for (const Case& c : cases) {
    const std::vector<BackupPart> parts = kestrel::PlanParts(Board(c.sram), c.naming);
    // The streamed size and naming identify which case failed, because one loop runs them all.
    EXPECT_EQ(Describe(parts), c.parts) << "SRAM " << c.sram << ", naming " << c.naming;
  }
}

// BlockCount rounds up to whole 0x8000-byte blocks: 0x8001 needs a second block, 0x80000 / 0x8000
// gives 16, and a zero length gives no block at all.
TEST(BackupPlan, BlockCountRoundsAPartialBlockUp) {
  const struct {
    uint32_t length, blocks;
  } cases[] = {{0, 0}, {1, 1}, {0x8000, 1}, {0x8001, 2}, {0x80000, 16}};
  for (const auto& c : cases) EXPECT_EQ(kestrel::BlockCount(c.length), c.blocks) << c.length;
}

TEST(BackupPlan, NamesOfTheOtherFilesOfASet) {
  EXPECT_EQ(kestrel::ManifestFileName("SR0"), "MANIFEST.SR0");
  EXPECT_EQ(kestrel::CardTemporaryName(0, "SR0"), "~KTMP00.SR0");
  EXPECT_EQ(kestrel::CardTemporaryName(11, "SR0"), "~KTMP11.SR0");
  EXPECT_EQ(kestrel::CardPendingManifestName("SR0"), "~KTMPMF.SR0");
  EXPECT_EQ(kestrel::SwitchRecordName("SR0"), ".MANIFEST.SR0.switch.part");
  // The card writer tells its temporary copies from the parts' own files by the store's rule.
  EXPECT_TRUE(kestrel::IsCardTemporaryName(kestrel::CardTemporaryName(3, "SR0")));
  EXPECT_TRUE(kestrel::IsCardTemporaryName(kestrel::CardPendingManifestName("SR0")));
  // A 0x180000 SRAM plans three parts; none of their names may look temporary, or the card writer
  // would take a real part for one of its own copies.
  for (const BackupPart& p : kestrel::PlanParts(Board(0x180000), 1))
    EXPECT_FALSE(kestrel::IsCardTemporaryName(p.name)) << p.name;
  EXPECT_FALSE(kestrel::IsCardTemporaryName(kestrel::ManifestFileName("SR0")));
}

// A temporary file name is hidden (leading dot) and ends in ".<number>-<number>.part"; each
// refused case breaks exactly one of these rules.
TEST(BackupPlan, TemporaryFolderNamesAreRecognised) {
  const struct {
    const char* name;
    bool temporary;
  } cases[] = {
      {".SRAM1_0A.SR0.1234-0.part", true},
      {".MANIFEST.SR0.99-17.part", true},
      {"SRAM1_0A.SR0", false},
      {".SRAM1_0A.SR0.part", false},          // no process and counter
      {".SRAM1_0A.SR0.12a-0.part", false},    // not a number
      {".MANIFEST.SR0.switch.part", false},   // the switch record is no temporary file
      {"SRAM1_0A.SR0.1234-0.part", false},    // not hidden
  };
  for (const auto& c : cases) EXPECT_EQ(kestrel::IsTemporaryFileName(c.name), c.temporary) << c.name;
}

// The manifest matches `board` exactly: its parts come from PlanParts with the same naming, each
// with its plan's name and length and a 64-character third field of 'a'. Tests change one field at
// a time from this starting point.
SetManifest WholeManifest(const BoardRecord& board, uint16_t naming) {
  SetManifest m;
  m.complete = true;
  m.node = 3;
  m.node_name = "LATHE-3";
  m.cnc_type = 16;
  m.board = board.number;
  m.board_name = kestrel::TrimmedName(board.name);
  m.extension = board.extension;
  m.sram_size = board.sram_size;
  m.naming_value = naming;
  m.time = "2026-01-02T03:04:05Z";
  for (const BackupPart& p : kestrel::PlanParts(board, naming)) m.parts.push_back({p.name, p.length, std::string(64, 'a')});
  return m;
}

TEST(BackupPlan, ManifestTextReadsBackAsWritten) {
  const SetManifest m = WholeManifest(Board(0x100000), 1);
  std::string why;
  // ParseManifest returns an empty result on failure and writes the reason into `why`; here `why`
  // is only printed if parsing fails.
  const auto back = kestrel::ParseManifest(kestrel::ManifestText(m), &why);
  ASSERT_TRUE(back) << why;
  // Writing the parsed manifest again must give the same text, so no field is lost or reformatted
  // on the round trip.
  EXPECT_EQ(kestrel::ManifestText(*back), kestrel::ManifestText(m));
  EXPECT_EQ(back->node_name, "LATHE-3");
  ASSERT_EQ(back->parts.size(), 2u);
  EXPECT_EQ(back->parts[1].name, "SRAM1_0B.SR0");
  EXPECT_EQ(back->parts[1].size, 0x80000u);
}

TEST(BackupPlan, TextThatIsNoManifestIsRefusedWithTheReason) {
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"", "not JSON"},
      {"{\"format\": \"kestrel SRAM set 1\"", "not JSON"},
      {"[1, 2]", "not JSON (not an object)"},
      {"{\"format\": \"kestrel SRAM set switch 1\"}", "not a set manifest"},
      {"{\"complete\": true}", "not a set manifest"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_FALSE(kestrel::ParseManifest(c.text, &why)) << c.text;
    // rfind with position 0 can only match at the start, so this checks that the reason begins
    // with the expected words and allows more detail after them.
    EXPECT_EQ(why.rfind(c.why, 0), 0u) << c.text << ": " << why;
  }
}

// ManifestProblem returns "" when the manifest fits. Extension and part names are compared without
// regard to case, while every other mismatch is reported with a message whose start is checked.
TEST(BackupPlan, AManifestFitsOnlyAWholeSetOfItsBoard) {
  const BoardRecord board = Board(0x100000);
  const std::vector<BackupPart> parts = kestrel::PlanParts(board, 1);
  struct Case {
    const char* what;
    void (*change)(SetManifest&);
    const char* problem;  // the start of the problem, "" when it fits
  };
  const Case cases[] = {
      {"whole", [](SetManifest&) {}, ""},
      {"extension in another case", [](SetManifest& m) { m.extension = "sr0"; }, ""},
      {"part name in another case", [](SetManifest& m) { m.parts[0].name = "sram1_0a.sr0"; }, ""},
      {"incomplete", [](SetManifest& m) { m.complete = false; }, "it is marked incomplete"},
      {"other extension", [](SetManifest& m) { m.extension = "SR1"; }, "the set is of board 2 (MAIN, SR1"},
      {"other SRAM size", [](SetManifest& m) { m.sram_size = 0x80000; }, "the set is of board"},
      {"other board name", [](SetManifest& m) { m.board_name = "SUB"; }, "the set is of board 2 (SUB"},
      {"a part missing", [](SetManifest& m) { m.parts.pop_back(); }, "it lists 1 parts, the board has 2"},
      {"a part too many", [](SetManifest& m) { m.parts.push_back(m.parts.back()); }, "it lists 3 parts"},
      {"parts swapped", [](SetManifest& m) { std::swap(m.parts[0], m.parts[1]); }, "its part 1 is SRAM1_0B.SR0"},
      {"a part of another size", [](SetManifest& m) { m.parts[1].size = 0x7FFFF; }, "its part 2 is SRAM1_0B.SR0 of 524287"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh whole manifest, so changes never pile up from one case to the
    // next.
    SetManifest m = WholeManifest(board, 1);
    c.change(m);
    const std::string problem = kestrel::ManifestProblem(board, m, parts);
    if (*c.problem == '\0')
      EXPECT_EQ(problem, "") << c.what;
    else
      EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << c.what << ": " << problem;
  }
}

// Only trailing spaces and NULs are removed: inner spaces stay, and a name of nothing but padding
// becomes "".
TEST(BackupPlan, BoardNamesLoseTheirPaddingOnly) {
  EXPECT_EQ(kestrel::TrimmedName("MAIN    "), "MAIN");
  EXPECT_EQ(kestrel::TrimmedName(std::string("SUB\0\0\0\0\0", 8)), "SUB");
  EXPECT_EQ(kestrel::TrimmedName("A B "), "A B");
  EXPECT_EQ(kestrel::TrimmedName("        "), "");
}

}  // namespace
