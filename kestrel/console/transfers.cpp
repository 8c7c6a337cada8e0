// The transfers of whole F-ROM modules: a load file into the F-ROM, an F-ROM module into a file.
#include "kestrel/console/transfers.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "cnccontract/module_header.h"
#include "kestrel/cncitf/boot_func.h"
#include "kestrel/cncitf/file_store.h"
#include "kestrel/console/store_io.h"
#include "kestrel/console/tables.h"

#include <zlib.h>

namespace kestrel {
namespace {

using moxel::Answer;
using moxel::Buttons;
using moxel::Icon;

// ---- load ----

std::string Upper(std::string text) {
  for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The first module of the list whose line begins with `name` (as the list shows names, at most 8
// characters of it, ignoring case).
const ModuleRecord* FindModule(const std::vector<ModuleRecord>& modules, const std::string& name) {
  const std::string key = Upper(name.substr(0, 8));
  if (key.empty()) return nullptr;
  for (const ModuleRecord& m : modules)
    if (Upper(module_line(m)).starts_with(key)) return &m;
  return nullptr;
}

// Reads one 32 KB piece into `at`, padding what the file lacks with 0xFF.
void ReadPiece(CCncFileStore& store, uint8_t* at) {
  const uint32_t got = ReadFull(store, at, kFilePieceSize);
  std::fill(at + got, at + kFilePieceSize, uint8_t(0xFF));
}

// Runs `work` in one turn on the context's board (CBoardTurn): the board chosen again first.
template <class Work>
auto OnBoard(ConsoleContext& ctx, Work work) {
  CBoardTurn turn(ctx.itf, ctx.board.number);
  return work();
}

// The boxes a block operation shows while its turn holds the interface lock, kept and shown once
// the turn is over, so that no box waits for the user while other programs wait for the lock.
// Only for boxes with an OK button alone (the block operations only tell): each is answered OK.
class HeldMessages : public moxel::Prompter {
 public:
  moxel::Answer ask(const std::string& caption, const std::string& text, moxel::Buttons, Icon icon,
                    moxel::Answer preset) override {
    shown_.push_back({caption, text, icon});
    return preset;
  }
  void beep() override { ++beeps_; }
  void ShowOn(moxel::Prompter& prompter) {
    for (const Shown& s : shown_) prompter.tell(s.caption, s.text, s.icon);
    for (; beeps_ > 0; --beeps_) prompter.beep();
    shown_.clear();
  }

 private:
  struct Shown {
    std::string caption, text;
    Icon icon;
  };
  std::vector<Shown> shown_;
  int beeps_ = 0;
};

bool LoadData(ConsoleContext& ctx, CCncFileStore& store, int first, int count, bool interleaved) {
  CBootFunc boot(ctx.itf, &ctx.prompter);
  int position = 0;
  auto step = [&] { ctx.view.SetProgress(++position); };
  auto write = [&](int block, const uint8_t* data) {
    if (OnBoard(ctx, [&] { return boot.WriteBlock(block, data); }) == 1) {
      step();
      return true;
    }
    Tell(ctx, "Flash ROM write error.");
    return false;
  };
  ctx.view.SetProgressRange(count * 5);
  if (!interleaved) {
    std::vector<uint8_t> block(kFromBlockSize);
    for (int b = 0; b < count; ++b) {
      for (uint32_t piece = 0; piece < kFromBlockSize; piece += kFilePieceSize) {
        ReadPiece(store, block.data() + piece);
        step();
      }
      if (!write(first + b, block.data())) return false;
      ctx.view.Pump();
    }
    return true;
  }
  std::vector<uint8_t> pair(2 * kFromBlockSize), a(kFromBlockSize), b(kFromBlockSize);
  for (int n = 0; n < count; n += 2) {
    for (uint32_t piece = 0; piece < pair.size(); piece += kFilePieceSize) {
      ReadPiece(store, pair.data() + piece);
      step();
    }
    for (uint32_t i = 0; i < kFromBlockSize; ++i) {
      a[i] = pair[2 * i];
      b[i] = pair[2 * i + 1];
    }
    if (!write(first + n, a.data()) || !write(first + n + 1, b.data())) return false;
    ctx.view.Pump();
  }
  return true;
}

// ---- save ----

// The module header's fields that the console reads itself: the magic, the size of the data
// after the header, and the CRC-32 of that data (0: not recorded).
constexpr char kModuleMagic[] = "MOXELROM";
constexpr uint32_t kModuleDataSizeAt = 24;
constexpr uint32_t kModuleDataCrcAt = 28;

uint32_t Get32(const uint8_t* at) {
  return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

// The CRC-32 of the `size` data bytes after the module header of store file `file`; nullopt when
// it cannot be read.
std::optional<uint32_t> FileDataCrc(CCncFileStore& store, const std::string& file, uint32_t size) {
  if (!store.OpenFile(file, 0)) return std::nullopt;
  std::vector<uint8_t> piece(kFilePieceSize);
  uLong crc = crc32(0L, Z_NULL, 0);
  bool whole = ReadFull(store, piece.data(), kModuleHeaderSize) == kModuleHeaderSize;
  for (uint32_t left = size; whole && left > 0;) {
    const uint32_t want = std::min(left, kFilePieceSize);
    whole = ReadFull(store, piece.data(), want) == want;
    crc = crc32(crc, piece.data(), want);
    left -= want;
  }
  store.CloseFile();
  if (!whole) return std::nullopt;
  return uint32_t(crc);
}

bool WriteAll(CCncFileStore& store, const uint8_t* data, uint32_t length) {
  return store.Write(data, length) == length;
}

}  // namespace

bool LoadModuleFile(ConsoleContext& ctx, const std::vector<ModuleRecord>& modules,
                    const std::string& file) {
  ctx.view.SetStatus("Loading: " + file);
  CCncFileStore store(ctx.itf, ctx.prompter);
  if (!OpenStore(ctx, store)) return false;
  std::vector<uint8_t> header(kLoadHeaderSize);
  if (!store.OpenFile(file, 0)) {
    const std::string& why = store.LastErrorText();
    Tell(ctx, why.empty() ? std::string("File read error.") : "File read error.\n" + why);
    return false;
  }
  const uint32_t got = ReadFull(store, header.data(), kLoadHeaderSize);
  store.CloseFile();
  if (got < kLoadHeaderSize) {
    Tell(ctx, "File read error.");
    return false;
  }
  // A file shorter than its header says would load padded with 0xFF as if it were whole.
  if (std::memcmp(header.data(), kModuleMagic, 8) == 0) {
    CFileEntry entry;
    const bool listed = store.FindFirst(file, &entry) != 0;
    store.EndFind();
    const uint32_t data_size = Get32(header.data() + kModuleDataSizeAt);
    if (listed && entry.size < uint64_t(kModuleHeaderSize) + data_size) {
      Tell(ctx, "Illegal format file.", Icon::stop);
      return false;
    }
    // Data that do not match the CRC their header records are said before anything is written.
    const uint32_t recorded = Get32(header.data() + kModuleDataCrcAt);
    if (recorded != 0) {
      const auto crc = FileDataCrc(store, file, data_size);
      if (!crc) {
        Tell(ctx, "File read error.\n" + file + ": " + store.LastErrorText());
        return false;
      }
      if (*crc != recorded) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "%s: the module's data do not match the CRC in its header (data %08X, header %08X): the file "
                      "is damaged or was changed.\nLoad it anyway?",
                      file.c_str(), unsigned(*crc), unsigned(recorded));
        if (ctx.prompter.ask(kConsoleCaption, text, Buttons::yes_no, Icon::stop, Answer::no) != Answer::yes) return false;
      }
    }
  }
  HeldMessages held;
  CBootFunc boot(ctx.itf, &held);
  int first = 0, count = 0, interleaved = 0;
  std::string name;
  // The announcement and the erase of an older copy of the module elsewhere, in one turn.
  enum class Announced { refused, not_erased, ready };
  const Announced announced = OnBoard(ctx, [&] {
    if (!boot.AnnounceLoadFile(header.data(), &first, &count, &interleaved, &name)) return Announced::refused;
    if (const ModuleRecord* old = FindModule(modules, name); old && old->first_block != first)
      for (int b = old->first_block; b < old->first_block + old->block_count; ++b)
        if (boot.EraseBlock(b) != 1) return Announced::not_erased;
    return Announced::ready;
  });
  held.ShowOn(ctx.prompter);
  if (announced == Announced::not_erased) Tell(ctx, "Delete error.");
  if (announced != Announced::ready) return false;
  if (!store.OpenFile(file, 0) || ReadFull(store, header.data(), kModuleHeaderSize) < kModuleHeaderSize) {
    store.CloseFile();
    Tell(ctx, "File read error.");
    return false;
  }
  const bool loaded = LoadData(ctx, store, first, count, interleaved != 0);
  store.CloseFile();
  return loaded;
}

int LoadModuleFiles(ConsoleContext& ctx, const std::vector<std::string>& files) {
  int loaded = 0;
  for (const std::string& file : files) {
    if (LoadModuleFile(ctx, ReadModules(ctx.itf, ctx.board.number), file)) ++loaded;
    ctx.view.SetProgress(0);
    ctx.view.SetStatus("");
  }
  return loaded;
}

std::optional<SavePlan> PrepareSave(ConsoleContext& ctx, const ModuleRecord* module) {
  if (!module) return std::nullopt;
  if (module->protected_module && !ctx.service_mode()) {
    Tell(ctx, "PROTECT FILE.");
    return std::nullopt;
  }
  CCncFileStore store(ctx.itf, ctx.prompter);
  if (!OpenStore(ctx, store)) return std::nullopt;
  SavePlan plan{*module, module_line(*module), {}};
  plan.source = plan.source.substr(0, plan.source.find('\t'));
  while (!plan.source.empty() && std::isspace(static_cast<unsigned char>(plan.source.back())))
    plan.source.pop_back();
  std::string base = plan.source.substr(0, plan.source.find('.'));
  std::replace(base.begin(), base.end(), ' ', '_');
  for (int n = 0; n < 32; ++n) {
    char target[64];
    std::snprintf(target, sizeof target, "%s.%03d", base.c_str(), n);
    if (!FileExists(store, target)) {
      plan.target = target;
      return plan;
    }
  }
  Tell(ctx, "Max file extention over.\nDelete backup files.");
  return std::nullopt;
}

bool SaveModule(ConsoleContext& ctx, const SavePlan& plan, bool* crc_mismatch) {
  CCncFileStore store(ctx.itf, ctx.prompter);
  if (!OpenStore(ctx, store)) return false;
  if (store.IsOnCard() && !store.CheckWritable()) return false;
  if (!store.CreateFile(plan.target)) {
    TellCreateFailure(ctx, store, plan.target);
    return false;
  }
  const ModuleRecord& m = plan.module;
  CBootFunc boot(ctx.itf, &ctx.prompter);
  auto fail = [&] {
    TellFileFailure(ctx, store.IsOnCard(), store.LastCardError(), store.LastErrorText(), plan.target, "written");
    store.CloseFile();
    store.DeleteFile(plan.target, 0);
    return false;
  };
  uint8_t header[kModuleHeaderSize];
  if (!OnBoard(ctx, [&] { return boot.ModuleHeader(m.first_block, header); })) {
    std::memset(header, 0, sizeof header);
    contract::frame_module_header(header, m.interleaved);
  }
  if (!WriteAll(store, header, kModuleHeaderSize)) return fail();
  // The data's CRC-32 over the size the header gives, compared with the one it records.
  const bool real_header = std::memcmp(header, kModuleMagic, 8) == 0;
  uint64_t crc_left = real_header ? Get32(header + kModuleDataSizeAt) : 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  auto add_crc = [&](const uint8_t* data, uint32_t length) {
    const uint32_t n = uint32_t(std::min<uint64_t>(crc_left, length));
    crc = crc32(crc, data, n);
    crc_left -= n;
  };
  int position = 1;
  ctx.view.SetProgressRange(m.block_count * 5 + 1);
  ctx.view.SetProgress(position);
  auto write_pieces = [&](const uint8_t* data, uint32_t length) {
    add_crc(data, length);
    for (uint32_t at = 0; at < length; at += kFilePieceSize) {
      ctx.view.SetProgress(++position);
      if (!WriteAll(store, data + at, kFilePieceSize)) return false;
    }
    return true;
  };
  if (!m.interleaved || m.plain_copy) {
    std::vector<uint8_t> block(kFromBlockSize);
    for (int b = 0; b < m.block_count; ++b) {
      OnBoard(ctx, [&] { boot.ReadBlock(m.first_block + b, block.data()); });
      if (!write_pieces(block.data(), kFromBlockSize)) return fail();
      ctx.view.Pump();
    }
  } else {
    std::vector<uint8_t> a(kFromBlockSize), b(kFromBlockSize), merged(2 * kFromBlockSize);
    for (int n = 0; n < m.block_count; n += 2) {
      OnBoard(ctx, [&] { boot.ReadBlockPair(m.first_block + n, a.data(), b.data()); });
      for (uint32_t i = 0; i < kFromBlockSize; ++i) {
        merged[2 * i] = a[i];
        merged[2 * i + 1] = b[i];
      }
      if (!write_pieces(merged.data(), uint32_t(merged.size()))) return fail();
      ctx.view.Pump();
    }
  }
  if (!store.CloseFile()) {
    TellFileFailure(ctx, store.IsOnCard(), store.LastCardError(), store.LastErrorText(), plan.target, "written");
    store.DeleteFile(plan.target, 0);
    return false;
  }
  const uint32_t recorded = real_header ? Get32(header + kModuleDataCrcAt) : 0;
  if (recorded != 0 && uint32_t(crc) != recorded) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "%s: the module's data do not match the CRC in its header (data %08X, header %08X).\n"
                  "Its load may have been cut short: load it again. The file %s was written as read.",
                  plan.source.c_str(), unsigned(crc), unsigned(recorded), plan.target.c_str());
    Tell(ctx, text, Icon::stop);
    if (crc_mismatch) *crc_mismatch = true;
  }
  return true;
}

}  // namespace kestrel
