// The boot console's low-level commands: boards, board selection, the F-ROM directory and blocks,
// module headers, SRAM blocks, and leaving the console. Each runs the console's own sequences
// (CBootConsole, CBootFunc) on the board of the command line.
#include <cctype>
#include <vector>

#include "cnccontract/mailbox.h"
#include "kestrel/cli/cli.h"
#include "kestrel/cncitf/boot_func.h"
#include "kestrel/cncitf/boot_records.h"
#include "kestrel/console/tables.h"

namespace kestrel::cli {
namespace {

// Only require_console is checked, with no ConsoleSession, so no board of the command line is
// selected in the CNC before ReadBoards is given ctx.itf. Each line shows the board, its extension
// and its SRAM code in hex.
int boards(Context& ctx, const std::vector<std::string>&) {
  if (!require_console(ctx)) return kExitFailed;
  for (const BoardRecord& b : ReadBoards(ctx.itf)) {
    std::fprintf(ctx.out, "%s  .%-3s  code 0x%04x\n", printable(board_line(b)).c_str(),
                 printable(b.extension).c_str(), b.sram_code);
  }
  return kExitOk;
}

int select(Context& ctx, const std::vector<std::string>& args) {
  // With "--clear", the node's selection file is removed and the CNC is not touched. Any other
  // word must be a board number from 0 to 0xFFFF, the default bound of number_arg.
  if (args[0] == "--clear") {
    if (!clear_selected_board(ctx.node)) return kExitFailed;
    std::fprintf(ctx.out, "node %d: no board selected: the board commands take --board B, else the first board\n",
                 ctx.node);
    return kExitOk;
  }
  ctx.board = int(number_arg(args[0], "BOARD"));
  ctx.board_from.clear();  // the line below says what is selected
  ConsoleSession s(ctx);
  // The board is opened in the CNC before it is kept, so a number the CNC does not list never
  // becomes the selection.
  if (!s.Open()) return kExitFailed;
  if (!keep_selected_board(ctx.node, ctx.board)) return kExitFailed;
  std::fprintf(ctx.out, "node %d: %s selected\n", ctx.node, s.BoardText().c_str());
  return kExitOk;
}

int modules(Context& ctx, const std::vector<std::string>&) {
  ConsoleSession s(ctx);
  if (!s.Open()) return kExitFailed;
  // Each row shows the name cut to 8 characters, the block count in parentheses and the first
  // block, followed by a word for each flag that is set.
  for (const ModuleRecord& m : s.Console().Modules())
    std::fprintf(ctx.out, "%s\t(%d)\tfirst %d%s%s%s\n", printable(m.name.substr(0, 8)).c_str(), m.block_count,
                 m.first_block,
                 m.interleaved ? "  interleaved" : "", m.protected_module ? "  protected" : "",
                 m.plain_copy ? "  plain-copy" : "");
  return kExitOk;
}

int check(Context& ctx, const std::vector<std::string>& args) {
  const uint32_t block = number_arg(args[0], "BLOCK");
  ConsoleSession s(ctx);
  if (!s.Open()) return kExitFailed;
  // The check text comes from the CNC, so it goes through printable and control characters show as
  // \xNN.
  std::fprintf(ctx.out, "%s\n", printable(CBootFunc(ctx.itf, &ctx.prompter).CheckText(int(block))).c_str());
  return kExitOk;
}

int read_block(Context& ctx, const std::vector<std::string>& args) {
  const uint32_t block = number_arg(args[0], "BLOCK");
  ConsoleSession s(ctx);
  if (!s.Open()) return kExitFailed;
  // The buffer holds one F-ROM block. All of it is handed to write_file, which writes under a
  // temporary name and renames over args[1] only once the write is complete.
  std::vector<uint8_t> data(kFromBlockSize);
  CBootFunc(ctx.itf, &ctx.prompter).ReadBlock(int(block), data.data());
  return write_file(args[1], data.data(), data.size()) ? kExitOk : kExitFailed;
}

int module_header(Context& ctx, const std::vector<std::string>& args) {
  const uint32_t index = number_arg(args[0], "INDEX");
  ConsoleSession s(ctx);
  if (!s.Open()) return kExitFailed;
  const std::vector<ModuleRecord>& list = s.Console().Modules();
  // index is unsigned, so only the upper bound needs a check. For example, a list of 3 modules
  // takes 0 to 2 and refuses 3.
  if (index >= list.size()) {
    errorf("%s holds %zu modules; there is no module %u\n", s.BoardText().c_str(), list.size(), index);
    return kExitFailed;
  }
  uint8_t header[kModuleHeaderSize];
  // The header is asked for by the module's first block, not by its place in the list.
  if (!CBootFunc(ctx.itf, &ctx.prompter).ModuleHeader(list[index].first_block, header)) {
    errorf("the CNC gives no header for module %u: %s answered status %x, error %x\n", index,
           function_text(contract::kFnModuleHeader).c_str(), ctx.itf.Status(), ctx.itf.Error());
    return kExitFailed;
  }
  // A hex dump of 16 bytes per row: the offset, the bytes, then the row's printable characters
  // with '.' for the others. The 128-byte header named in the help text gives 8 rows, 00: to 70:.
  for (uint32_t at = 0; at < kModuleHeaderSize; at += 16) {
    std::fprintf(ctx.out, "%02x:", at);
    std::string ascii;
    for (uint32_t i = 0; i < 16; ++i) {
      std::fprintf(ctx.out, " %02x", header[at + i]);
      ascii += std::isprint(header[at + i]) ? char(header[at + i]) : '.';
    }
    std::fprintf(ctx.out, "  %s\n", ascii.c_str());
  }
  return kExitOk;
}

int sram_read(Context& ctx, const std::vector<std::string>& args) {
  // number_arg holds I1 and I2 to 0..0xFFFF, so the later int conversion keeps their values.
  const uint32_t i1 = number_arg(args[0], "I1"), i2 = number_arg(args[1], "I2");
  ConsoleSession s(ctx);
  if (!s.Open()) return kExitFailed;
  std::vector<uint8_t> data(kSramBlockSize);
  CBootFunc(ctx.itf, &ctx.prompter).ReadSramBlock(int(i1), data.data(), int(i2));
  return write_file(args[2], data.data(), data.size()) ? kExitOk : kExitFailed;
}

int sram_write(Context& ctx, const std::vector<std::string>& args) {
  const uint32_t i1 = number_arg(args[0], "I1"), i2 = number_arg(args[1], "I2");
  std::vector<uint8_t> data;
  // The file is read and its size checked before any session opens, so a file of the wrong size
  // never reaches the CNC. It must hold exactly kSramBlockSize bytes.
  if (!read_file(args[2], &data)) return kExitFailed;
  if (data.size() != kSramBlockSize) {
    errorf("%s holds %zu bytes; an SRAM block is %u\n", args[2].c_str(), data.size(), kSramBlockSize);
    return kExitFailed;
  }
  ConsoleSession s(ctx);
  if (!s.Open()) return kExitFailed;
  CBootFunc(ctx.itf, &ctx.prompter).WriteSramBlock(int(i1), data.data(), int(i2));
  return kExitOk;
}

int leave_console(Context& ctx, const std::vector<std::string>&) {
  if (!require_console(ctx)) return kExitFailed;
  // The console's closing calls: board 0 selected, 0x001, and the PC's flag cleared.
  ConsoleSession s(ctx);
  // Close returns the CNC's status word. Any nonzero value means the CNC stays in its console.
  const uint16_t status = s.Console().Close();
  if (status != 0) {
    errorf("the CNC stays in its console: %s answered status %x, error %x\n",
           function_text(contract::kFnLeaveConsole).c_str(), status, ctx.itf.Error());
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace

// Each entry gives the name, the usage words, the help text, the minimum and maximum word counts
// and the function. The other Command fields keep their defaults: needs_node true, whole_node and
// own_all false.
std::vector<Command> boot_commands() {
  return {
      {"boards", "", "list the CNC's boards", 0, 0, boards},
      {"select", "BOARD|--clear",
       "select the board of the one-board commands that follow (modules, blocks, save, load; not backup and "
       "restore), kept for this user until 'select --clear', the next select, a restart of lorandd or the logout",
       1, 1, select},
      {"modules", "", "list the F-ROM modules of the board", 0, 0, modules},
      {"check", "BLOCK", "print the check text of an F-ROM block of the board", 1, 1, check},
      {"read-block", "BLOCK FILE", "save a 128 KB F-ROM block of the board into FILE", 2, 2, read_block},
      {"module-header", "INDEX", "print the 128-byte header of module INDEX of the board's list", 1, 1, module_header},
      {"sram-read", "I1 I2 FILE", "save a 32 KB SRAM block (I1 access code, I2 block) of the board into FILE", 3, 3,
       sram_read},
      {"sram-write", "I1 I2 FILE", "write a 32 KB SRAM block of the board from FILE", 3, 3, sram_write},
      {"leave-console", "", "end the boot console: the CNC goes on starting", 0, 0, leave_console},
  };
}

}  // namespace kestrel::cli
