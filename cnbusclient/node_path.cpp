/*
 * Carries out the client's unit operations, block runs and checked run sequences on a node by one
 * of two routes. DriverPath turns them into requests to lorandd through a SharedDevice, gathering
 * longer sequences into lorand::Batch objects whose per-item results are mapped back onto the
 * operations after device_.run. DirectPath runs the register protocol through DirectUnits over the
 * node's PortAccess, holding that node's mutex around each operation or unit. Both give the same
 * results: a read that is not done holds all ones of its size, and a register read that fails
 * holds 0xFF. A guarded read needs the latest register read before it to show every bit of its
 * mask, and a checked run whose guard does not allow it is marked skipped with nothing done.
 */
#include "cnbusclient/node_path.h"

#include "cnbusclient/shared_device.h"
#include "driver/core/status.h"

#include <algorithm>

namespace cnbus {
namespace {

using Kind = UnitOp::Kind;

bool is_read(Kind k) { return k == Kind::kRead || k == Kind::kReadIfReady; }

// Whether a guarded read may run, given the latest register read before it.
bool condition_holds(const UnitOp& op, const UnitOp* last_register_read) {
  // Every bit of mask must be set in the register byte. With mask 0x03, a value of 0x07 passes and
  // 0x05 fails, since 0x05 & 0x03 is 0x01. A missing or failed register read never passes, and
  // mask 0 passes whenever the register read succeeded.
  return last_register_read && last_register_read->ok &&
         (last_register_read->value & op.mask) == op.mask;
}

void register_record(uint8_t* record, uint32_t node, uint32_t offset, uint8_t value) {
  // The record is eight bytes: node as 4 little-endian bytes, offset as 2, the value byte, then
  // one zero byte; node 0x0102 starts it with 02 01 00 00.
  for (int i = 0; i < 4; ++i) record[i] = uint8_t(node >> (8 * i));
  record[4] = uint8_t(offset);
  record[5] = uint8_t(offset >> 8);
  record[6] = value;
  record[7] = 0;
}

uint32_t little_endian(const uint8_t* p, unsigned size) {
  uint32_t v = 0;
  // Byte i goes to bits 8i and up: {0x34, 0x12} with size 2 gives 0x1234.
  for (unsigned i = 0; i < size; ++i) v |= uint32_t(p[i]) << (8 * i);
  return v;
}

void put_little_endian(uint8_t* p, unsigned size, uint32_t v) {
  for (unsigned i = 0; i < size; ++i) p[i] = uint8_t(v >> (8 * i));
}

// A finished read: the value when the request succeeded with every byte, else all ones.
void finish_read(UnitOp& op, const lorand::IoResult& r, const uint8_t* data) {
  // A short answer fails even with a success status, so a 2-byte read that brought 1 byte gives
  // 0xFFFF.
  op.ok = lorand::nt_success(r.status) && r.information == op.size;
  op.value = op.ok ? little_endian(data, op.size) : all_ones(op.size);
}

// Whether the guard of runs[k], an earlier read, did all its units and read only zero bytes.
bool read_only_zero(std::span<const CheckedRun> runs, size_t k) {
  const int g = runs[k].guard;
  // A negative guard, or one at or after k, never allows the run, so a guard pointing forward
  // keeps it back.
  if (g < 0 || size_t(g) >= k) return false;
  const CheckedRun& guard = runs[size_t(g)];
  // A write, a guard that was itself skipped, an empty guard or one that stopped early all keep
  // the run back.
  if (guard.write || guard.skipped || guard.count == 0 || guard.done != guard.count) return false;
  return std::all_of(guard.data, guard.data + guard.count * guard.size, [](uint8_t b) { return b == 0; });
}

}  // namespace

// --- driver path ---

void DriverPath::run_single(uint32_t node, UnitOp& op, const UnitOp* last_register_read) {
  uint8_t data[8] = {};
  switch (op.kind) {
    case Kind::kReadIfReady:
      // run passes nullptr for a lone operation, so a kReadIfReady sent alone always fails with
      // all ones.
      if (!condition_holds(op, last_register_read)) {
        op.ok = false;
        op.value = all_ones(op.size);
        return;
      }
      [[fallthrough]];
    case Kind::kRead: {
      auto r = device_.read(lorand::file_position(node, op.address), std::span(data, op.size));
      finish_read(op, r, data);
      return;
    }
    case Kind::kWrite:
    case Kind::kControlWrite: {
      put_little_endian(data, op.size, op.value);
      auto r = device_.write(lorand::file_position(node, op.address), std::span(data, op.size));
      op.ok = lorand::nt_success(r.status);
      return;
    }
    case Kind::kRegisterRead: {
      uint8_t record[8];
      register_record(record, node, op.address, 0);
      auto r = device_.control(lorand::IOCTL_LNK_READ_PORT, record, std::span(data, 1));
      op.ok = lorand::nt_success(r.status) && r.information == 1;
      // A failed register read reports 0xFF, the one-byte all-ones value.
      op.value = op.ok ? data[0] : 0xFF;
      return;
    }
    case Kind::kRegisterWrite: {
      uint8_t record[8];
      register_record(record, node, op.address, uint8_t(op.value));
      auto r = device_.control(lorand::IOCTL_LNK_WRITE_PORT, record, {});
      op.ok = lorand::nt_success(r.status);
      return;
    }
  }
}

void DriverPath::run(uint32_t node, std::span<UnitOp> ops) {
  // A single operation goes as a plain request instead of a one-item batch.
  if (ops.size() == 1) {
    run_single(node, ops[0], nullptr);
    return;
  }
  // Output buffers of the batched reads (4 bytes per operation of the current batch), results and
  // the batch itself, kept per thread so that a block allocates nothing once warm.
  thread_local std::vector<uint8_t> buffers;
  thread_local std::vector<lorand::IoResult> results;
  thread_local lorand::Batch batch;
  batch.clear();
  size_t begin = 0;  // first operation of the batch being gathered
  const UnitOp* last_register_read = nullptr;

  auto flush = [&](size_t end) {
    if (batch.size() > 0) {
      // device_.run fills results and buffers through the pointers given to the batch; only then
      // are ops in [begin, end) updated, each by its index relative to begin.
      device_.run(batch);
      for (size_t i = begin; i < end; ++i) {
        UnitOp& op = ops[i];
        const lorand::IoResult& r = results[i - begin];
        const uint8_t* data = &buffers[(i - begin) * 4];
        switch (op.kind) {
          case Kind::kRead:
          case Kind::kReadIfReady:
            finish_read(op, r, data);
            break;
          case Kind::kRegisterRead:
            op.ok = lorand::nt_success(r.status) && r.information == 1;
            op.value = op.ok ? data[0] : 0xFF;
            break;
          default:
            op.ok = lorand::nt_success(r.status);
            break;
        }
      }
    }
    // begin moves to end so the next batch indexes its slots from 0.
    batch.clear();
    begin = end;
  };

  size_t i = 0;
  while (i < ops.size()) {
    if (batch.size() == 0) {
      // Room for a whole batch; a pointer into these must not move while the batch is gathered.
      const size_t room = std::min(ops.size() - i, kBatchUnits + 1);
      // The slot beyond kBatchUnits is for a guarded read that joins a full batch behind its
      // register read (see next_is_guarded).
      buffers.assign(room * 4, 0);
      results.assign(room, lorand::IoResult{});
      begin = i;
    }
    UnitOp& op = ops[i];
    const size_t k = i - begin;
    uint8_t* data = &buffers[k * 4];
    const uint64_t position = lorand::file_position(node, op.address);
    switch (op.kind) {
      case Kind::kRead:
        batch.read(position, std::span(data, op.size), &results[k]);
        break;
      case Kind::kReadIfReady:
        // The daemon can decide the guard only when the register read is the item just before in
        // this same batch; k > 0 rules out one already flushed.
        if (k > 0 && ops[i - 1].kind == Kind::kRegisterRead) {
          batch.read_if(op.mask, position, std::span(data, op.size), &results[k]);
        } else {
          // The guard is not the request just before: decide here on its known result.
          flush(i);
          // flush has already filled the ok and value of last_register_read, so run_single decides
          // on the real result; with no register read before, the read fails.
          run_single(node, op, last_register_read);
          begin = i + 1;
          ++i;
          continue;
        }
        break;
      case Kind::kWrite:
      case Kind::kControlWrite: {
        uint8_t bytes[4];
        put_little_endian(bytes, op.size, op.value);
        batch.write(position, std::span(bytes, op.size), &results[k]);
        break;
      }
      case Kind::kRegisterRead:
      case Kind::kRegisterWrite: {
        uint8_t record[8];
        const bool write = op.kind == Kind::kRegisterWrite;
        register_record(record, node, op.address, write ? uint8_t(op.value) : 0);
        batch.control(write ? lorand::IOCTL_LNK_WRITE_PORT : lorand::IOCTL_LNK_READ_PORT, record,
                      write ? std::span<uint8_t>() : std::span(data, 1), &results[k]);
        break;
      }
    }
    // Kept as a pointer into ops so its result, filled in by a later flush, is seen by a guarded
    // read further on.
    if (op.kind == Kind::kRegisterRead) last_register_read = &op;
    ++i;
    // Keep a guarded read in the same batch as the register read it depends on.
    const bool next_is_guarded = i < ops.size() && ops[i].kind == Kind::kReadIfReady &&
                                 ops[i - 1].kind == Kind::kRegisterRead;
    // A batch can thus hold kBatchUnits + 1 items: when item 8192 is a register read followed by a
    // guarded read, the flush waits one item and sends 8193.
    if (batch.size() >= kBatchUnits && !next_is_guarded) flush(i);
  }
  flush(ops.size());
}

size_t DriverPath::run_units(uint32_t node, bool write, unsigned size, uint32_t address,
                             size_t count, uint8_t* data) {
  const uint64_t position = lorand::file_position(node, address);
  size_t done = 0;
  // The byte count of a result is 32 bits: longer blocks go as several runs of at most 1 GiB.
  constexpr size_t kMostUnits = size_t(1) << 30 >> 2;
  while (done < count) {
    const size_t units = std::min(count - done, kMostUnits);
    const auto bytes = std::span<uint8_t>(data + done * size, units * size);
    // The upper 32 bits of the position are kept and only the lower 32 advance, wrapping: a low
    // half of 0xFFFFFFF0 plus 0x20 bytes gives 0x00000010.
    const uint64_t at = (position & 0xFFFFFFFF00000000ull) | uint32_t(uint32_t(position) + done * size);
    const lorand::IoResult r = write ? device_.write_run(at, size, bytes) : device_.read_run(at, size, bytes);
    // A partial unit at the end is not counted, and a piece never adds more than the units it
    // asked for.
    done += std::min<size_t>(r.information / size, units);
    // Any status other than STATUS_SUCCESS ends the block, after the units that piece did are
    // counted.
    if (r.status != lorand::STATUS_SUCCESS) break;
  }
  return done;
}

void DriverPath::run_checked(uint32_t node, std::span<CheckedRun> runs) {
  thread_local lorand::Batch batch;
  thread_local std::vector<lorand::IoResult> results;
  thread_local std::vector<uint8_t> statuses;
  thread_local std::vector<size_t> items;  // per run: its run item in the batch
  batch.clear();
  // Two result slots per run: 2k for the run itself and 2k+1 for its status register read.
  results.assign(runs.size() * 2, lorand::IoResult{});
  // Status bytes start at 0xFF and are used only when their read answered exactly one byte.
  statuses.assign(runs.size(), 0xFF);
  // kNoGuard marks a run with no item in the batch (count 0 or a refused guard), which also makes
  // it unusable as a guard for later runs.
  items.assign(runs.size(), lorand::Batch::kNoGuard);
  for (size_t k = 0; k < runs.size(); ++k) {
    CheckedRun& run = runs[k];
    const auto bytes = std::span<uint8_t>(run.data, run.count * run.size);
    const uint64_t position = lorand::file_position(node, run.address);
    // A guard must be an earlier read that reads something; any other never allows the run.
    const bool guard_valid = run.guard < 0 || (size_t(run.guard) < k && !runs[size_t(run.guard)].write &&
                                               items[size_t(run.guard)] != lorand::Batch::kNoGuard);
    if (run.count > 0 && !guard_valid) {
      // No request is sent; the cancelled result marks the run skipped below, just as a guard that
      // did not hold would.
      results[2 * k] = lorand::IoResult{lorand::STATUS_CANCELLED, 0};
    } else if (run.count > 0) {
      items[k] = batch.size();
      if (run.write) batch.write_run(position, run.size, bytes, &results[2 * k]);
      else batch.read_run(position, run.size, bytes, &results[2 * k]);
      // The guard is named by its batch item index, which differs from its run index once some
      // runs have no item.
      if (run.guard >= 0) batch.only_if_zero(items[size_t(run.guard)]);
    }
    uint8_t record[8];
    register_record(record, node, lorand::kRegStatus, 0);
    // The status read is added for every run, including one with count 0 or a refused guard.
    batch.control(lorand::IOCTL_LNK_READ_PORT, record, std::span(&statuses[k], 1), &results[2 * k + 1]);
  }
  device_.run(batch);
  batch.clear();
  for (size_t k = 0; k < runs.size(); ++k) {
    CheckedRun& run = runs[k];
    const lorand::IoResult& r = results[2 * k];
    run.done = run.count > 0 ? std::min<size_t>(r.information / run.size, run.count) : 0;
    // Only a guard that did not hold answers STATUS_CANCELLED; work lorandd dropped on its own
    // answers STATUS_REQUEST_ABORTED and is lost, whatever bytes it brought.
    run.skipped = run.count > 0 && run.guard >= 0 && r.status == lorand::STATUS_CANCELLED;
    const lorand::IoResult& s = results[2 * k + 1];
    run.lost = (run.count > 0 && r.status == lorand::STATUS_REQUEST_ABORTED) ||
               s.status == lorand::STATUS_REQUEST_ABORTED;
    run.status.reset();
    if (lorand::nt_success(s.status) && s.information == 1) run.status = statuses[k];
  }
}

// --- direct path ---

DirectPath::DirectPath(std::vector<std::unique_ptr<PortAccess>> ports, std::vector<uint32_t> bases,
                       std::chrono::nanoseconds busy_bound)
    : ports_(std::move(ports)),
      locks_(std::make_unique<std::mutex[]>(ports_.size())),
      bases_(std::move(bases)),
      bound_(busy_bound) {
  // Missing bases become 0 and extra ones are dropped, so bases_[node] exists for every node with
  // a port access slot.
  bases_.resize(ports_.size(), 0);
}

void DirectPath::run(uint32_t node, std::span<UnitOp> ops) {
  PortAccess* ports = node < ports_.size() ? ports_[node].get() : nullptr;
  const UnitOp* last_register_read = nullptr;
  for (UnitOp& op : ops) {
    // Results are preset before the node is checked, so with no port access every read shows all
    // ones and every op fails.
    op.ok = false;
    if (is_read(op.kind) || op.kind == Kind::kRegisterRead)
      op.value = all_ones(op.kind == Kind::kRegisterRead ? 1 : op.size);
    // Set before the access; the switch below fills this op's result, which a following
    // kReadIfReady then sees.
    if (op.kind == Kind::kRegisterRead) last_register_read = &op;
    if (!ports) continue;
    DirectUnits units(*ports, bases_[node], bound_);
    // Locked per operation, so another thread's operations may come between two ops of this
    // sequence.
    std::lock_guard lock(locks_[node]);
    switch (op.kind) {
      case Kind::kReadIfReady:
        if (!condition_holds(op, last_register_read)) break;
        [[fallthrough]];
      case Kind::kRead:
        if (auto v = units.read(op.address, op.size)) {
          op.value = *v;
          op.ok = true;
        }
        break;
      case Kind::kWrite:
        op.ok = units.write(op.address, op.size, op.value);
        break;
      case Kind::kControlWrite:
        op.ok = units.write_control_word(op.address, uint16_t(op.value));
        break;
      case Kind::kRegisterRead:
        if (auto v = units.read_register(op.address)) {
          op.value = *v;
          op.ok = true;
        }
        break;
      case Kind::kRegisterWrite:
        op.ok = units.write_register(op.address, uint8_t(op.value));
        break;
    }
  }
}

size_t DirectPath::run_units(uint32_t node, bool write, unsigned size, uint32_t address,
                             size_t count, uint8_t* data) {
  PortAccess* ports = node < ports_.size() ? ports_[node].get() : nullptr;
  if (!ports) return 0;
  DirectUnits units(*ports, bases_[node], bound_);
  for (size_t i = 0; i < count; ++i, address += size, data += size) {
    // Locked per unit, so other threads' units may come between the units of a long run.
    std::lock_guard lock(locks_[node]);
    if (write) {
      // The count of units done before the failing one is returned; a failed read leaves that
      // unit's bytes in data as they were.
      if (!units.write(address, size, little_endian(data, size))) return i;
    } else {
      const auto value = units.read(address, size);
      if (!value) return i;
      put_little_endian(data, size, *value);
    }
  }
  return count;
}

void DirectPath::run_checked(uint32_t node, std::span<CheckedRun> runs) {
  PortAccess* ports = node < ports_.size() ? ports_[node].get() : nullptr;
  for (size_t k = 0; k < runs.size(); ++k) {
    CheckedRun& run = runs[k];
    run.skipped = run.count > 0 && run.guard >= 0 && !read_only_zero(runs, k);
    // run_units takes the node lock per unit itself, so no lock is held across the run.
    run.done = run.count > 0 && !run.skipped
                   ? run_units(node, run.write, run.size, run.address, run.count, run.data)
                   : 0;
    run.status.reset();
    if (!ports) continue;
    DirectUnits units(*ports, bases_[node], bound_);
    std::lock_guard lock(locks_[node]);
    // The status is read even for a skipped or empty run; it stays empty when the read fails.
    run.status = units.read_register(lorand::kRegStatus);
  }
}

}  // namespace cnbus
