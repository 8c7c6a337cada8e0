/*
 * Simulates the boot software of a CNC node. It reads the board layout from the configuration and
 * registers mailbox handlers that let a console list and select boards, read, write and erase
 * F-ROM blocks, keep a directory of loaded modules, and move SRAM blocks. It also moves the node
 * between the console, loading and running phases. Every F-ROM and directory request works on the
 * board at index selected_, which is reset to the first board on each phase entry and on
 * power-off. The module directory lives in modules_ and is mirrored to a file in the state folder.
 * start must build boards_ before loading that file, because the file's records are checked
 * against boards_. Faults registered in start set fields that the handlers check after their
 * delay.
 */
#include "cncsim/cnc/boot.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "cncsim/cnc/mailbox.h"
#include "cnccontract/module_header.h"
#include "platform/atomic_file.h"
#include "platform/byte_order.h"

namespace cncsim::cnc {
namespace {

using namespace contract;

// SRAM is moved one block of this size at a time, and a board's SRAM size must be a multiple of
// it.
constexpr uint32_t kSramBlockSize = 0x8000;
// This also sets the width of the written-flags field in each directory.bin record, so the record
// size changes with it.
constexpr uint32_t kMaxBlocks = 128;  // F-ROM blocks of one board: 16 MB
constexpr const char* kDirectoryFile = "directory.bin";
// load_directory ignores a file that does not begin with these 8 bytes, which leaves the directory
// empty.
constexpr char kDirectoryMagic[8] = {'M', 'X', 'F', 'R', 'D', 'I', 'R', '1'};

// Removes spaces and tabs at both ends, so " MAIN\t" becomes "MAIN". A string with no other
// characters gives an empty string.
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Used when Boards<n> is blank or refused. boards_from_config dereferences its parse result
// without a check, so this text must always parse. Board 2 has F-ROM size 0, so block_ok refuses
// every block on it.
const char* kDefaultBoards = "0,MAIN,MAN,0x300000,0x40000,0;1,SUB,SUB,0x100000,0x20000,0x100;"
                             "2,OPTION,OPT,0,0x20000,0x200";

// Records are split at ';' and fields at ','. Blank records are skipped. Start offsets are running
// sums in record order, so for the default text MAIN gets F-ROM 0 and SRAM 0, SUB gets 0x300000
// and 0x40000, and OPTION gets 0x400000 and 0x60000. The first bad record fails the whole list and
// sets *error, which must not be null.
std::optional<std::vector<Board>> parse_boards(const std::string& text, std::string* error) {
  std::vector<Board> boards;
  std::istringstream list(text);
  std::string record;
  uint32_t from_at = 0, sram_at = 0;
  while (std::getline(list, record, ';')) {
    if (trim(record).empty()) continue;
    std::vector<std::string> f;
    std::istringstream fields(record);
    for (std::string x; std::getline(fields, x, ',');) f.push_back(trim(x));
    // Stores the reason, naming the trimmed record, and yields nullopt for the caller to return.
    auto bad = [&](const std::string& why) {
      *error = "board '" + trim(record) + "': " + why;
      return std::nullopt;
    };
    // The count check comes before any field is indexed, so a record with 5 or 7 fields never
    // reads f[5] or a missing one.
    if (f.size() != 6) return bad("needs NUMBER,NAME,EXT,FROMSIZE,SRAMSIZE,CODE");
    auto number = moxel::parse_dword(f[0]);
    auto from = moxel::parse_dword(f[3]);
    auto sram = moxel::parse_dword(f[4]);
    auto code = moxel::parse_dword(f[5]);
    if (!number || *number > 0xFFFF) return bad("bad number");
    if (f[1].empty() || f[1].size() > 8) return bad("name of 1 to 8 characters");
    if (f[2].size() > 3) return bad("extension of at most 3 characters");
    // The size is counted in whole F-ROM blocks, at most kMaxBlocks of them. Zero passes, which
    // gives a board with no blocks.
    if (!from || *from % kFromBlockSize || *from / kFromBlockSize > kMaxBlocks)
      return bad("F-ROM size must be a multiple of 128 KB, at most 16 MB");
    // Zero passes here too; sram_board then refuses every SRAM block of such a board.
    if (!sram || *sram % kSramBlockSize || *sram > 0x800000)
      return bad("SRAM size must be a multiple of 32 KB, at most 8 MB");
    if (!code || *code > 0xFFFF) return bad("bad SRAM access code");
    // from_at and sram_at still hold the totals of the earlier boards, which become this board's
    // start offsets.
    Board b{uint16_t(*number), f[1], f[2], *from, *sram, uint16_t(*code), from_at, sram_at};
    from_at += *from;
    sram_at += *sram;
    // The running totals are checked after this board is added, so one board that overflows
    // refuses the whole list.
    if (from_at > kMaxSpaceSize || sram_at > kMaxSpaceSize) return bad("the boards exceed 16 MB");
    boards.push_back(b);
  }
  // A text made only of blank records gets here with nothing parsed.
  if (boards.empty()) {
    *error = "no boards";
    return std::nullopt;
  }
  return boards;
}

// One module of the F-ROM directory.
struct Module {
  // An index into boards_, stored from selected_, not the board's configured number.
  uint16_t board = 0;
  // The first block and count together give the blocks first to first + count - 1.
  uint16_t first = 0;  // first block, board-relative
  uint16_t count = 0;
  bool pending = false;  // announced, not yet written whole
  // The raw module header bytes copied from the load header. It is parsed again each time info()
  // is called.
  ModuleHeader header{};
  // Holds one flag per block, at index block - first. The flags stay after pending clears and are
  // saved with the record.
  std::vector<bool> written;  // per block, while pending

  ModuleInfo info() const {
    ModuleInfo m;
    parse_module_header(header, &m);
    return m;
  }
  // The sum is widened to 32 bits so that first + count cannot wrap at 16 bits.
  bool holds(uint32_t block) const { return block >= first && block < uint32_t(first) + count; }
};

class BootSoftware final : public Program {
 public:
  const char* name() const override { return "boot"; }
  void start(Host& host) override;
  void phase_changed(Host& host, Phase phase) override;
  std::string describe() const override;

 private:
  // Mailbox functions.
  void leave_console(Host&, const Request&, Reply&);
  void identify(Host&, const Request&, Reply&);
  void list_boards(Host&, const Request&, Reply&);
  void select_board(Host&, const Request&, Reply&);
  void read_block(Host&, const Request&, Reply&);
  void write_block(Host&, const Request&, Reply&);
  void erase_block(Host&, const Request&, Reply&);
  void directory(Host&, const Request&, Reply&);
  void check_text(Host&, const Request&, Reply&);
  void announce(Host&, const Request&, Reply&);
  void initialise(Host&, const Request&, Reply&);
  void module_header(Host&, const Request&, Reply&);
  void read_sram(Host&, const Request&, Reply&);
  void write_sram(Host&, const Request&, Reply&);

  // Starts a new boot generation, selects the first board, writes the phase's CNC state word and
  // sets the host phase.
  void enter(Host& host, Phase phase);
  void load_system(Host& host);
  // boards_ is never empty after start, because parse_boards refuses an empty list and the default
  // text always parses.
  const Board& board() const { return boards_[selected_]; }
  bool block_ok(uint32_t block) const { return block < board().from_size / kFromBlockSize; }
  // Maps a board-relative block to the node-wide F-ROM address: the board's from_start plus block
  // times the block size.
  uint32_t from_address(uint32_t block) const {
    return Memory::from(board().from_start + block * kFromBlockSize);
  }
  // The buffer of `length` bytes at shared-memory offset `at` lies in shared memory.
  static bool buffer_ok(uint32_t at, uint32_t length) {
    // Written as a subtraction so that at + length cannot overflow. For example, at = kSharedSize
    // - 1 with length 2 is refused.
    return at < kSharedSize && length <= kSharedSize - at;
  }
  std::vector<const Module*> modules_of_board() const;
  const Board* sram_board(const Request& rq, Reply& rp) const;
  void erase(Host& host, uint32_t block);
  void load_directory();
  void save_directory();

  std::vector<Board> boards_;
  // An index into boards_, changed only by select_board and reset to 0 by enter and by power-off.
  size_t selected_ = 0;
  // Holds the modules of every board; each entry's board field says which board it belongs to.
  std::vector<Module> modules_;
  // Stays empty when the node has no state folder, and then the directory is kept in memory only.
  std::filesystem::path directory_file_;
  uint32_t naming_value_ = 1;
  // When nonzero, initialise answers with this value and erases no block.
  uint32_t init_answer_ = 0;
  // Delays in milliseconds passed to host.pause_ms or host.after_ms.
  uint32_t erase_ms_ = 0, write_ms_ = 0, read_ms_ = 0, sram_ms_ = 0, load_ms_ = 0;
  uint64_t boot_generation_ = 0;  // a restart cancels a pending end of loading

  // Faults.
  uint16_t sram_read_error_ = 0, sram_write_error_ = 0;
  // Board-relative block numbers that fail on whichever board is selected.
  std::set<uint32_t> write_refused_, erase_refused_;
};

void BootSoftware::start(Host& host) {
  std::string error;
  // A refused Boards<n> list still yields the default boards; the reason is only printed.
  boards_ = boards_from_config(host.config(), host.node(), &error);
  if (!error.empty()) std::fprintf(stderr, "cncsim: node %u: %s\n", host.node(), error.c_str());
  naming_value_ = host.setting("NamingValue", 1);
  init_answer_ = host.setting("InitAnswer", 0);
  erase_ms_ = host.setting("EraseTime", 0);
  write_ms_ = host.setting("WriteTime", 0);
  read_ms_ = host.setting("ReadTime", 0);
  sram_ms_ = host.setting("SramTime", 0);
  load_ms_ = host.setting("LoadTime", 0);
  // Without a state folder, load_directory and save_directory return at once.
  if (!host.state_dir().empty()) directory_file_ = host.state_dir() / kDirectoryFile;
  load_directory();

  Mailbox& mb = host.mailbox();
  using Fn = void (BootSoftware::*)(Host&, const Request&, Reply&);
  // Pairs each contract function code with the member function that serves it.
  const std::pair<uint16_t, Fn> functions[] = {
      {contract::kFnLeaveConsole, &BootSoftware::leave_console}, {contract::kFnIdentify, &BootSoftware::identify},
      {contract::kFnListBoards, &BootSoftware::list_boards},   {contract::kFnSelectBoard, &BootSoftware::select_board},
      {contract::kFnReadBlock, &BootSoftware::read_block},    {contract::kFnWriteBlock, &BootSoftware::write_block},
      {contract::kFnEraseBlock, &BootSoftware::erase_block},   {contract::kFnDirectory, &BootSoftware::directory},
      {contract::kFnCheckText, &BootSoftware::check_text},    {contract::kFnAnnounceLoad, &BootSoftware::announce},
      {contract::kFnInitialize, &BootSoftware::initialise},    {contract::kFnModuleHeader, &BootSoftware::module_header},
      {contract::kFnReadSram, &BootSoftware::read_sram},     {contract::kFnWriteSram, &BootSoftware::write_sram},
  };
  // Each handler is wrapped in a lambda that captures this and calls the member through its
  // pointer.
  for (const auto& [code, fn] : functions)
    mb.add(code, [this, f = fn](Host& h, const Request& rq, Reply& rp) { (this->*f)(h, rq, rp); });

  // These lambdas hold host by reference, so the host must outlive this program.
  host.add_boot_mode("console", [this, &host] { enter(host, Phase::console); });
  host.add_boot_mode("auto", [this, &host] { load_system(host); });
  host.add_boot_mode("running", [this, &host] { enter(host, Phase::running); });

  // Returns a fault handler for one block set. Turning it on inserts VALUE, turning it off with a
  // value removes that block, and turning it off without a value clears the set.
  auto blocks = [](std::set<uint32_t>& set) {
    return [&set](bool on, std::optional<uint32_t> v) {
      if (on) set.insert(*v);
      else if (v) set.erase(*v);
      else set.clear();
    };
  };
  // Turning the fault on stores VALUE, cut to 16 bits, as the error code. Turning it off stores 0,
  // which the SRAM handlers treat as no fault.
  auto sram_error = [](uint16_t& error) {
    return [&error](bool on, std::optional<uint32_t> v) { error = on ? uint16_t(*v) : 0; };
  };
  // These three faults only set flags or sets on the host's mailbox; their effect is in Mailbox.
  host.add_fault({"mailbox-silent", "the boot software never takes a mailbox request", false,
                  [&host](bool on, std::optional<uint32_t>) { host.mailbox().silent = on; }});
  host.add_fault({"mailbox-stuck", "the boot software takes a request and never finishes it", false,
                  [&host](bool on, std::optional<uint32_t>) { host.mailbox().stuck = on; }});
  host.add_fault({"function-fails", "function VALUE is answered with status 1, error 0xFD", true,
                  [&host](bool on, std::optional<uint32_t> v) {
                    auto& f = host.mailbox().failing;
                    if (on) f.insert(uint16_t(*v));
                    else if (v) f.erase(uint16_t(*v));
                    else f.clear();
                  }});
  host.add_fault({"sram-read-error", "SRAM block reads fail with error VALUE (1 parity, 2 NMI, 3 uncorrectable)",
                  true, sram_error(sram_read_error_)});
  host.add_fault({"sram-write-error", "SRAM block writes fail with error VALUE (1 verify, 2 ECC, 3 restore)",
                  true, sram_error(sram_write_error_)});
  host.add_fault({"from-write-refused", "writing F-ROM block VALUE of any board fails", true,
                  blocks(write_refused_)});
  host.add_fault({"from-erase-refused", "erasing F-ROM block VALUE of any board fails", true,
                  blocks(erase_refused_)});
}

// Power-off bumps the generation, so an end of loading scheduled by load_system finds it stale and
// does nothing. It also drops the board selection.
void BootSoftware::phase_changed(Host&, Phase phase) {
  if (phase == Phase::off) {
    ++boot_generation_;
    selected_ = 0;
  }
}

void BootSoftware::enter(Host& host, Phase phase) {
  // The generation is bumped first, so a timer from an earlier load is cancelled even when loading
  // is entered again.
  ++boot_generation_;
  selected_ = 0;
  // Any phase other than console and loading writes the running word.
  const uint16_t word = phase == Phase::console   ? kStateConsole
                        : phase == Phase::loading ? kStateLoading
                                                  : kStateRunning;
  host.memory().write16(Memory::shared(host.area_base()), word);
  host.set_phase(phase);
}

void BootSoftware::load_system(Host& host) {
  enter(host, Phase::loading);
  // When BootScreen is on, no timer is set and the phase stays loading until the boot screen sets
  // running.
  if (host.setting("BootScreen", 0)) return;  // its screen ends the loading (boot_screen.h)
  const uint64_t generation = boot_generation_;
  // The timer runs only if no enter or power-off came in between and the phase is still loading. A
  // LoadTime of 0 still defers the change.
  host.after_ms(load_ms_, [this, &host, generation] {
    if (generation == boot_generation_ && host.phase() == Phase::loading) enter(host, Phase::running);
  });
}

std::string BootSoftware::describe() const {
  // Reports the selected board and the number of modules across all boards.
  std::string out = "board " + std::to_string(board().number) + " " + board().name + "\n";
  out += "modules " + std::to_string(modules_.size()) + "\n";
  return out;
}

// --- console ---

void BootSoftware::leave_console(Host& host, const Request&, Reply&) {
  // The reply goes out first; the system loads from the next pass of the host on.
  host.after_ms(0, [this, &host] {
    // If something else has already left the console by the time the task runs, nothing is loaded.
    if (host.phase() == Phase::console) load_system(host);
  });
}

void BootSoftware::identify(Host& host, const Request& rq, Reply& rp) {
  // The text is padded with zero bytes to 32, and all 32 bytes are written.
  char text[32] = {};
  std::snprintf(text, sizeof text, "MOXEL BOOT SYSTEM V01.00");
  if (!buffer_ok(rq.i3, sizeof text)) return rp.fail(kErrorBadBuffer);
  host.memory().write(Memory::shared(rq.i3), std::span(reinterpret_cast<uint8_t*>(text), sizeof text));
  rp.o1 = 0x0100;
  rp.o2 = uint16_t(naming_value_);
}

// Writes one 32-byte entry per board: number at 0, F-ROM size at 4, SRAM size at 8 (all
// little-endian), the name padded with spaces at 12, up to 3 extension bytes at 20 (zero-padded),
// and the access code at 24. The whole buffer is checked first, so a failure writes nothing.
void BootSoftware::list_boards(Host& host, const Request& rq, Reply& rp) {
  if (!buffer_ok(rq.i3, uint32_t(boards_.size()) * 32)) return rp.fail(kErrorBadBuffer);
  for (size_t i = 0; i < boards_.size(); ++i) {
    const Board& b = boards_[i];
    uint8_t e[32] = {};
    moxel::put_le16(e, b.number);
    moxel::put_le32(e + 4, b.from_size);
    moxel::put_le32(e + 8, b.sram_size);
    std::memset(e + 12, ' ', 8);
    std::memcpy(e + 12, b.name.data(), std::min<size_t>(b.name.size(), 8));
    std::memcpy(e + 20, b.extension.data(), std::min<size_t>(b.extension.size(), 3));
    moxel::put_le16(e + 24, b.sram_code);
    host.memory().write(Memory::shared(rq.i3 + uint32_t(i) * 32), e);
  }
  rp.o1 = uint16_t(boards_.size());
}

// Matches the configured board number, not the index, and the first match wins. An unknown number
// fails and keeps the current selection.
void BootSoftware::select_board(Host&, const Request& rq, Reply& rp) {
  for (size_t i = 0; i < boards_.size(); ++i) {
    if (boards_[i].number == rq.i1) {
      selected_ = i;
      return;
    }
  }
  rp.fail(kErrorBadArgument);
}

// --- F-ROM ---

void BootSoftware::read_block(Host& host, const Request& rq, Reply& rp) {
  if (!block_ok(rq.i1)) return rp.fail(kErrorBadArgument);
  if (!buffer_ok(rq.i3, kFromBlockSize)) return rp.fail(kErrorBadBuffer);
  if (!host.pause_ms(read_ms_)) return;
  std::vector<uint8_t> data(kFromBlockSize);
  host.memory().read(from_address(rq.i1), data);
  host.memory().write(Memory::shared(rq.i3), data);
}

void BootSoftware::write_block(Host& host, const Request& rq, Reply& rp) {
  if (!block_ok(rq.i1)) return rp.fail(kErrorBadArgument);
  if (!buffer_ok(rq.i3, kFromBlockSize)) return rp.fail(kErrorBadBuffer);
  if (!host.pause_ms(write_ms_)) return;
  // A refused block is left untouched. The refusal is checked only after the write delay.
  if (write_refused_.count(rq.i1)) return rp.fail(1);
  // Flash cells only go from 1 to 0: what is written is ANDed in, and a block that was not erased
  // fails the verify.
  std::vector<uint8_t> data(kFromBlockSize), cells(kFromBlockSize);
  host.memory().read(Memory::shared(rq.i3), data);
  host.memory().read(from_address(rq.i1), cells);
  bool verified = true;
  for (uint32_t i = 0; i < kFromBlockSize; ++i) {
    // The ANDed cells are stored even when the verify fails. For example, cell 0x0F with data 0xF0
    // stores 0x00 and fails with 2, while an erased 0xFF cell simply takes the data.
    cells[i] &= data[i];
    verified &= cells[i] == data[i];
  }
  host.memory().write(from_address(rq.i1), cells);
  if (!verified) return rp.fail(2);
  // The directory file is rewritten when a module is complete, not at every block: after a
  // restart a module still being loaded shows the blocks written when it was last saved (a load
  // cut short by a restart is done again), and a block write costs no file write.
  bool completed = false;
  // Only pending modules of the selected board that hold the block are marked. Once every flag is
  // set, pending clears and the directory is saved.
  for (Module& m : modules_) {
    if (m.board != selected_ || !m.pending || !m.holds(rq.i1)) continue;
    m.written[rq.i1 - m.first] = true;
    m.pending = !std::all_of(m.written.begin(), m.written.end(), [](bool w) { return w; });
    completed |= !m.pending;
  }
  if (completed) save_directory();
}

void BootSoftware::erase(Host& host, uint32_t block) {
  // Erased flash reads 0xFF, so a later write_block can lower any bit.
  host.memory().fill(from_address(block), kFromBlockSize, 0xFF);
  // Erasing a block of a stored module ends the module; a module being loaded keeps its entry
  // until a block it already wrote is erased again.
  const size_t before = modules_.size();
  // For example, take a pending module on blocks 4 to 7 that has written 4 and 5. Erasing block 6
  // keeps it, while erasing block 4 drops it. A stored module that is not pending is dropped when
  // any of its blocks is erased.
  std::erase_if(modules_, [&](const Module& m) {
    return m.board == selected_ && m.holds(block) && (!m.pending || m.written[block - m.first]);
  });
  // Surviving pending modules lose the written flag of the erased block, so that block must be
  // written again.
  for (Module& m : modules_)
    if (m.board == selected_ && m.holds(block)) m.written[block - m.first] = false;
  if (modules_.size() != before) save_directory();
}

// Uses the same order as write_block: argument check, delay, refusal fault, then the erase.
void BootSoftware::erase_block(Host& host, const Request& rq, Reply& rp) {
  if (!block_ok(rq.i1)) return rp.fail(kErrorBadArgument);
  if (!host.pause_ms(erase_ms_)) return;
  if (erase_refused_.count(rq.i1)) return rp.fail(1);
  erase(host, rq.i1);
}

// Returns pointers into modules_, which are valid only until modules_ changes. They are sorted by
// first block.
std::vector<const Module*> BootSoftware::modules_of_board() const {
  std::vector<const Module*> list;
  for (const Module& m : modules_)
    if (m.board == selected_) list.push_back(&m);
  std::sort(list.begin(), list.end(), [](const Module* a, const Module* b) { return a->first < b->first; });
  return list;
}

void BootSoftware::directory(Host& host, const Request& rq, Reply& rp) {
  const auto list = modules_of_board();
  // Each entry is 48 bytes. The count is written big-endian at 10, unlike the little-endian first
  // block at 32 and size at 40. Byte 36 is 1 while the module is pending.
  if (!buffer_ok(rq.i3, uint32_t(list.size()) * 48)) return rp.fail(kErrorBadBuffer);
  for (size_t i = 0; i < list.size(); ++i) {
    const Module& m = *list[i];
    const ModuleInfo info = m.info();
    uint8_t e[48] = {};
    std::memset(e, ' ', 8);
    std::memcpy(e, info.name.data(), std::min<size_t>(info.name.size(), 8));
    e[8] = ' ';
    e[9] = info.interleaved ? '1' : '0';
    e[10] = uint8_t(m.count >> 8);  // high byte first
    e[11] = uint8_t(m.count);
    std::memcpy(e + 12, info.name.data(), std::min<size_t>(info.name.size(), 16));
    moxel::put_le16(e + 32, m.first);
    e[34] = (info.flags & kModuleProtected) ? 0 : 1;  // bit 0 clear: protected
    // Byte 35 is set when the header carries kModulePlainCopy.
    e[35] = (info.flags & kModulePlainCopy) ? 1 : 0;
    e[36] = m.pending ? 1 : 0;
    moxel::put_le32(e + 40, info.size);
    host.memory().write(Memory::shared(rq.i3 + uint32_t(i) * 48), e);
  }
  rp.o1 = uint16_t(list.size());
}

// Writes a 32-byte, zero-padded text holding the block's CRC32 and a byte sum that wraps at 16
// bits, so 0xFFFF + 2 gives 0x0001.
void BootSoftware::check_text(Host& host, const Request& rq, Reply& rp) {
  if (!block_ok(rq.i1)) return rp.fail(kErrorBadArgument);
  if (!buffer_ok(rq.i3, 32)) return rp.fail(kErrorBadBuffer);
  if (!host.pause_ms(read_ms_)) return;
  std::vector<uint8_t> data(kFromBlockSize);
  host.memory().read(from_address(rq.i1), data);
  uint16_t sum = 0;
  for (uint8_t b : data) sum = uint16_t(sum + b);
  char text[32] = {};
  std::snprintf(text, sizeof text, "CRC32 %08X SUM %04X", crc32_of(data), sum);
  host.memory().write(Memory::shared(rq.i3), std::span(reinterpret_cast<uint8_t*>(text), sizeof text));
}

// Reads a load header at I3, takes the module header from its first kModuleHeaderSize bytes, and
// places the module on the selected board. It fails with 1 for an unreadable header and 2 for a
// size or room problem. On success it writes the 16-byte name to I4 and returns the first block,
// the count and the interleave flag in O1 to O3.
void BootSoftware::announce(Host& host, const Request& rq, Reply& rp) {
  if (!buffer_ok(rq.i3, kLoadHeaderSize) || !buffer_ok(rq.i4, 16)) return rp.fail(kErrorBadBuffer);
  std::vector<uint8_t> head(kLoadHeaderSize);
  host.memory().read(Memory::shared(rq.i3), head);
  ModuleInfo info;
  if (!parse_module_header(std::span(head).first(kModuleHeaderSize), &info)) return rp.fail(1);
  const uint32_t count = module_blocks(info);
  const uint32_t blocks = board().from_size / kFromBlockSize;
  if (count == 0 || count > blocks) return rp.fail(2);

  // A module of that name and size is loaded again in its place; otherwise the first free run
  // of blocks, where the blocks of an old module of that name count as free (the PC erases it).
  Module* same = nullptr;
  // If several modules share the name, the last one in modules_ is taken.
  for (Module& m : modules_)
    if (m.board == selected_ && m.info().name == info.name) same = &m;
  std::optional<uint32_t> first;
  // A same-name module with the same count and interleave keeps its place.
  if (same && same->count == count && same->info().interleaved == info.interleaved) {
    first = same->first;
  } else {
    // The same-name module's blocks are left out of the used map, so they count as free.
    std::vector<bool> used(blocks, false);
    for (const Module& m : modules_)
      if (m.board == selected_ && &m != same)
        for (uint32_t b = m.first; b < uint32_t(m.first) + m.count && b < blocks; ++b) used[b] = true;
    // Interleaved modules start only at even blocks. With blocks 0 to 2 used and a count of 2, an
    // interleaved module starts at 4, while a plain one starts at 3.
    const uint32_t step = info.interleaved ? 2 : 1;
    for (uint32_t b = 0; b + count <= blocks && !first; b += step)
      if (std::none_of(used.begin() + b, used.begin() + b + count, [](bool u) { return u; })) first = b;
  }
  if (!first) return rp.fail(2);

  Module entry;
  entry.board = uint16_t(selected_);
  entry.first = uint16_t(*first);
  entry.count = uint16_t(count);
  entry.pending = true;
  entry.written.assign(count, false);
  std::copy_n(head.begin(), kModuleHeaderSize, entry.header.begin());
  // The old entry is overwritten only when the new start is the same block. Otherwise the new
  // entry is appended beside it.
  if (same && same->first == *first)
    *same = entry;
  else
    modules_.push_back(entry);
  // Saving here lets a restart still show the pending module with no blocks written.
  save_directory();

  uint8_t name[16] = {};
  std::memcpy(name, info.name.data(), std::min<size_t>(info.name.size(), 16));
  host.memory().write(Memory::shared(rq.i4), name);
  rp.o1 = uint16_t(*first);
  rp.o2 = uint16_t(count);
  rp.o3 = info.interleaved ? 1 : 0;
}

void BootSoftware::initialise(Host& host, const Request&, Reply& rp) {
  // The selected board's directory is cleared and saved before any answer, even when the erase
  // then fails or is left to the PC.
  std::erase_if(modules_, [&](const Module& m) { return m.board == selected_; });
  save_directory();
  // InitAnswer is passed to rp.fail as its second value, and no block is erased.
  if (init_answer_ != 0) return rp.fail(0, uint16_t(init_answer_));
  for (uint32_t b = 0; b < board().from_size / kFromBlockSize; ++b) {
    if (!host.pause_ms(erase_ms_)) return;
    // Stops at the first refused block; the blocks before it are already erased.
    if (erase_refused_.count(b)) return rp.fail(1, 2);
    erase(host, b);
  }
}

// Copies the stored header of the selected board's module whose first block is I1. It fails if no
// module starts there.
void BootSoftware::module_header(Host& host, const Request& rq, Reply& rp) {
  // The console asks by the module's first block.
  if (!buffer_ok(rq.i3, kModuleHeaderSize)) return rp.fail(kErrorBadBuffer);
  for (const Module* m : modules_of_board()) {
    if (m->first == rq.i1) {
      host.memory().write(Memory::shared(rq.i3), m->header);
      return;
    }
  }
  rp.fail(kErrorBadArgument);
}

// --- SRAM ---

// The board whose SRAM access code is I1 (the selected board first) when I2 is a block of its
// SRAM and the buffer holds a block; otherwise nullptr with the failure in `rp`.
const Board* BootSoftware::sram_board(const Request& rq, Reply& rp) const {
  const Board* b = nullptr;
  // When several boards share an access code, the selected one wins, and otherwise the lowest
  // index.
  if (board().sram_code == rq.i1) b = &board();
  for (size_t i = 0; !b && i < boards_.size(); ++i)
    if (boards_[i].sram_code == rq.i1) b = &boards_[i];
  // I2 counts SRAM blocks within the board, so a board with SRAM size 0 refuses every block.
  if (!b || uint32_t(rq.i2) >= b->sram_size / kSramBlockSize) {
    rp.fail(kErrorBadArgument);
    return nullptr;
  }
  if (!buffer_ok(rq.i3, kSramBlockSize)) {
    rp.fail(kErrorBadBuffer);
    return nullptr;
  }
  return b;
}

// Copies one SRAM block of the chosen board to the shared buffer. A set read-error fault fails
// with its code after the delay.
void BootSoftware::read_sram(Host& host, const Request& rq, Reply& rp) {
  const Board* b = sram_board(rq, rp);
  if (!b || !host.pause_ms(sram_ms_)) return;
  if (sram_read_error_) return rp.fail(sram_read_error_);
  host.memory().copy(Memory::shared(rq.i3), Memory::sram(b->sram_start + rq.i2 * kSramBlockSize), kSramBlockSize);
}

// Copies the shared buffer into one SRAM block. A set write-error fault fails with its code after
// the delay and writes nothing.
void BootSoftware::write_sram(Host& host, const Request& rq, Reply& rp) {
  const Board* b = sram_board(rq, rp);
  if (!b || !host.pause_ms(sram_ms_)) return;
  if (sram_write_error_) return rp.fail(sram_write_error_);
  host.memory().copy(Memory::sram(b->sram_start + rq.i2 * kSramBlockSize), Memory::shared(rq.i3), kSramBlockSize);
}

// --- directory file: magic, then per module board, first, count, pending (16-bit each), the
// written flags of its blocks (kMaxBlocks bytes) and its header (128 bytes) ---

void BootSoftware::load_directory() {
  // Clearing first means a missing, unreadable or foreign file leaves an empty directory.
  modules_.clear();
  if (directory_file_.empty()) return;
  std::ifstream in(directory_file_, std::ios::binary);
  char magic[8];
  if (!in.read(magic, 8) || std::memcmp(magic, kDirectoryMagic, 8) != 0) return;
  for (;;) {
    uint8_t r[8 + kMaxBlocks + kModuleHeaderSize];
    // Records have a fixed size, so a short trailing record ends the reading.
    if (!in.read(reinterpret_cast<char*>(r), sizeof r)) break;
    Module m;
    m.board = moxel::get_le16(r);
    m.first = moxel::get_le16(r + 2);
    m.count = moxel::get_le16(r + 4);
    m.pending = r[6] != 0;
    // Records that do not fit the current boards are skipped, so a changed Boards<n> drops only
    // the modules that no longer fit.
    if (m.board >= boards_.size() || m.count == 0 || m.count > kMaxBlocks ||
        uint32_t(m.first) + m.count > boards_[m.board].from_size / kFromBlockSize)
      continue;  // from another board layout: dropped
    m.written.assign(r + 8, r + 8 + m.count);
    std::copy_n(r + 8 + kMaxBlocks, kModuleHeaderSize, m.header.begin());
    // A record whose header fails to parse is skipped as well.
    if (!parse_module_header(m.header, nullptr)) continue;
    modules_.push_back(std::move(m));
  }
}

// Rewrites the whole file from modules_ through replace_file. Flag bytes past a module's count
// stay zero. A failure is only printed, and modules_ keeps its contents.
void BootSoftware::save_directory() {
  if (directory_file_.empty()) return;
  std::string text(kDirectoryMagic, 8);
  for (const Module& m : modules_) {
    uint8_t r[8 + kMaxBlocks + kModuleHeaderSize] = {};
    moxel::put_le16(r, m.board);
    moxel::put_le16(r + 2, m.first);
    moxel::put_le16(r + 4, m.count);
    r[6] = m.pending ? 1 : 0;
    for (size_t i = 0; i < m.written.size(); ++i) r[8 + i] = m.written[i] ? 1 : 0;
    std::copy(m.header.begin(), m.header.end(), r + 8 + kMaxBlocks);
    text.append(reinterpret_cast<const char*>(r), sizeof r);
  }
  moxel::ReplaceError error;
  if (moxel::replace_file(directory_file_.string(), text, &error)) return;
  if (error.step == moxel::ReplaceStep::rename || error.step == moxel::ReplaceStep::sync_folder)
    std::fprintf(stderr, "cncsim: cannot replace %s: %s\n", directory_file_.c_str(), std::strerror(error.error));
  else
    std::fprintf(stderr, "cncsim: cannot write %s\n", error.text().c_str());
}

}  // namespace

// Reads [Simulator] Boards<node>. A blank value gives the default boards silently, and a refused
// one gives them with the reason in *error, if error is given.
std::vector<Board> boards_from_config(const moxel::ConfigData& config, uint32_t node, std::string* error) {
  std::string why;
  const std::string given = config.string("Simulator", "Boards" + std::to_string(node), "");
  if (!trim(given).empty()) {
    if (auto boards = parse_boards(given, &why)) return *boards;
    if (error) *error = "Boards" + std::to_string(node) + ": " + why + "; using the default boards";
  }
  return *parse_boards(kDefaultBoards, &why);
}

std::unique_ptr<Program> make_boot_software() { return std::make_unique<BootSoftware>(); }

}  // namespace cncsim::cnc
