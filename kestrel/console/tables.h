#pragma once
// The two tables the boot console reads from the CNC: the boards (function 0x004) and the F-ROM
// directory of the selected board (function 0x104), each left by the CNC in the transfer buffer.
#include <vector>

#include "kestrel/cncitf/boot_records.h"
#include "kestrel/cncitf/cnc_itf.h"

namespace kestrel {

// Both throw CItfErr on an interface fault; a refused call gives an empty table.
std::vector<BoardRecord> ReadBoards(CCncItf& itf);
std::vector<ModuleRecord> ReadModules(CCncItf& itf);

// Keeps the interface lock for one turn of work on one board (its F-ROM blocks, its modules, its
// directory) and chooses that board first, inside the turn: every F-ROM call works on the board
// chosen last, and another program's console (a boot dialog, another kestrel-cli) may have chosen
// another one since this program last held the lock. Nothing that waits for the user belongs in a
// turn: the other programs, the keyboard service's key reads too, wait on the same lock. CItfErr
// on an interface fault, or (code 0) when the CNC refuses the board.
class CBoardTurn {
 public:
  CBoardTurn(CCncItf& itf, int board);

 private:
  CCncItf::Hold hold_;
};

// The F-ROM directory of `board`, read in one turn.
std::vector<ModuleRecord> ReadModules(CCncItf& itf, int board);

}  // namespace kestrel
