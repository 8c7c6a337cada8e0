#include "kestrel/cncitf/cnc_itf.h"

#include <cstdio>
#include <ctime>
#include <span>
#include <thread>

#include "platform/lock_holder.h"
#include "platform/paths.h"

namespace kestrel {

std::array<uint32_t, 8> MailboxImage::dwords() const {
  return {uint32_t(flag) | uint32_t(function) << 16,
          uint32_t(status) | uint32_t(error) << 16,
          uint32_t(i1) | uint32_t(i2) << 16,
          i3,
          i4,
          uint32_t(o1) | uint32_t(o2) << 16,
          o3,
          o4};
}

MailboxImage MailboxImage::from_dwords(const std::array<uint32_t, 8>& d) {
  MailboxImage m;
  m.flag = uint16_t(d[0]);
  m.function = uint16_t(d[0] >> 16);
  m.status = uint16_t(d[1]);
  m.error = uint16_t(d[1] >> 16);
  m.i1 = uint16_t(d[2]);
  m.i2 = uint16_t(d[2] >> 16);
  m.i3 = d[3];
  m.i4 = d[4];
  m.o1 = uint16_t(d[5]);
  m.o2 = uint16_t(d[5] >> 16);
  m.o3 = d[6];
  m.o4 = d[7];
  return m;
}

CCncItf::CCncItf(cnbus::CCnbusClient& client, WaitHook hook, Clock clock)
    : client_(client),
      hook_(std::move(hook)),
      clock_(clock ? std::move(clock) : Clock([] { return int64_t(std::time(nullptr)); })),
      cnc_type_(client.GetCncType()),
      mutex_(std::make_unique<moxel::NamedLock>(kMutexName)),
      lock_wait_(DefaultLockWait()) {
  buffer_base_ = contract::buffer_base(cnc_type_);
  area_base_ = contract::area_base(cnc_type_);
}

LockWait& CCncItf::DefaultLockWait() {
  static LockWait wait;
  return wait;
}

void CCncItf::SetDefaultLockWait(LockWait wait) { DefaultLockWait() = std::move(wait); }

CCncItf::~CCncItf() {
  hold_depth_ = 0;
  Unlock();
}

CCncItf::Hold::Hold(CCncItf& itf) : itf_(itf) {
  if (itf_.error_state_ != 0) return;
  itf_.Lock();
  ++itf_.hold_depth_;
  took_ = true;
}

CCncItf::Hold::~Hold() {
  if (!took_) return;
  --itf_.hold_depth_;
  itf_.Unlock();
}

void CCncItf::SetErrorState(int state) {
  if (error_state_ == 0) error_state_ = state;
}

int CCncItf::CheckLink() {
  if (client_.IsLinkUp() == 1) return 1;
  SetErrorState(1);
  return 0;
}

void CCncItf::Linked(const cnbus::ShmTransfer& transfer) {
  // A transfer lorandd dropped is a lost request: the call fails as on a lost link.
  if (transfer.link == 1 && !transfer.lost) return;
  SetErrorState(1);
  throw CItfErr(1);
}

void CCncItf::Transfer(bool write, unsigned unit, uint32_t offset, const void* data, int count) {
  // Written data is only ever read from.
  cnbus::ShmTransfer t{write, unit, offset, count, static_cast<uint8_t*>(const_cast<void*>(data))};
  Run(std::span(&t, 1));
}

void CCncItf::Run(std::span<cnbus::ShmTransfer> transfers) {
  client_.ShmRunChecked(transfers);
  for (const cnbus::ShmTransfer& t : transfers) Linked(t);
}

void CCncItf::ReadBytes(uint32_t offset, uint8_t* buffer, int count) {
  Transfer(false, 1, offset, buffer, count);
}

void CCncItf::ReadWords(uint32_t offset, uint16_t* buffer, int count) {
  Transfer(false, 2, offset, buffer, count);
}

void CCncItf::ReadDwords(uint32_t offset, uint32_t* buffer, int count) {
  Transfer(false, 4, offset, buffer, count);
}

void CCncItf::WriteBytes(uint32_t offset, const uint8_t* buffer, int count) {
  Transfer(true, 1, offset, buffer, count);
}

void CCncItf::WriteDwords(uint32_t offset, const uint32_t* buffer, int count) {
  Transfer(true, 4, offset, buffer, count);
}

std::vector<cnbus::ShmTransfer> WidestUnits(bool write, uint32_t offset, const uint8_t* data, int count) {
  std::vector<cnbus::ShmTransfer> units;
  // Written data is only ever read from.
  uint8_t* at = const_cast<uint8_t*>(data);
  auto take = [&](unsigned unit, int n) {
    units.push_back({write, unit, offset, n, at});
    offset += uint32_t(n) * unit;
    at += n * int(unit);
    count -= n * int(unit);
  };
  if (count >= 1 && offset % 2) take(1, 1);
  if (count >= 2 && offset % 4) take(2, 1);
  if (count >= 4) take(4, count / 4);
  if (count >= 2) take(2, 1);
  if (count >= 1) take(1, 1);
  return units;
}

void CCncItf::ReadData(uint32_t offset, uint8_t* buffer, int count) {
  std::vector<cnbus::ShmTransfer> units = WidestUnits(false, offset, buffer, count);
  Run(units);
}

void CCncItf::WriteData(uint32_t offset, const uint8_t* buffer, int count) {
  std::vector<cnbus::ShmTransfer> units = WidestUnits(true, offset, buffer, count);
  Run(units);
}

uint16_t CCncItf::ReadWord(uint32_t offset) {
  uint16_t value = 0;
  Transfer(false, 2, offset, &value, 1);
  return value;
}

void CCncItf::WriteWord(uint32_t offset, uint16_t value) { Transfer(true, 2, offset, &value, 1); }

void CCncItf::Pump() {
  if (hook_) hook_();
}

void CCncItf::Lock() {
  if (mutex_held_) return;  // inside a Hold
  // A lock that cannot be taken (no run folder) must not let calls interleave unnoticed.
  // The reason (a foreign or odd file at the lock's name, a folder others may write) names the
  // path and owner, so the administrator knows what to remove.
  auto refused = [this] {
    const std::string& why = mutex_->error();
    return CItfErr(0, why.empty() ? "The CNC interface lock cannot be taken."
                                  : "The CNC interface lock cannot be taken.\n" + why);
  };
  if (!mutex_->valid()) throw refused();
  if (!lock_wait_.waiting && lock_wait_.limit.count() < 0) {
    if (!mutex_->lock()) throw refused();
    mutex_held_ = true;
    return;
  }
  using namespace std::chrono;
  const auto start = steady_clock::now();
  const std::string file = (moxel::lock_dir() / (std::string(kMutexName) + ".lock")).string();
  bool told = false;
  auto pause = microseconds(500);
  while (!mutex_->try_lock()) {
    const auto waited = duration_cast<milliseconds>(steady_clock::now() - start);
    if (!told && waited >= lock_wait_.notice) {
      told = true;
      if (lock_wait_.waiting) lock_wait_.waiting(moxel::lock_holder_text(file));
    }
    if (lock_wait_.limit.count() >= 0 && waited >= lock_wait_.limit)
      throw CLockTimeout(moxel::lock_holder_text(file), waited);
    std::this_thread::sleep_for(pause);
    pause = std::min<microseconds>(pause * 2, milliseconds(50));
  }
  mutex_held_ = true;
}

void CCncItf::Unlock() {
  if (!mutex_held_ || hold_depth_ > 0) return;
  mutex_->unlock();
  mutex_held_ = false;
}

void CCncItf::Pass(int64_t start, std::chrono::steady_clock::time_point began) {
  Pump();
  if (clock_() - start > kTimeoutSeconds) {
    SetErrorState(2);
    throw CItfErr(2);
  }
  const auto waited = std::chrono::steady_clock::now() - began;
  if (waited >= kBackOffAfter)
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(waited / 16, kBackOffLimit));
}

namespace {
uint8_t* bytes(void* p) { return static_cast<uint8_t*>(p); }

// The mailbox's request words for `next`.
std::array<uint32_t, 8> RequestOf(const NextCall& next) {
  MailboxImage m;
  m.function = next.function;
  m.i1 = next.i1;
  m.i2 = next.i2;
  m.i3 = next.i3;
  m.i4 = next.i4;
  return m.dwords();
}
}  // namespace

void CCncItf::Post(std::span<cnbus::ShmTransfer> before) {
  const uint32_t mailbox = area_base_ + kMailboxOffset;
  std::array<uint32_t, 8> request = image_.dwords();
  uint16_t flag = contract::kFlagIdle, posted = contract::kFlagPosted;
  const int64_t start = clock_();
  const auto began = std::chrono::steady_clock::now();
  for (bool first = true;; first = false) {
    pass_.clear();
    if (first) pass_.assign(before.begin(), before.end());
    // The idle wait's flag read, then the request and then its flag, each written only when that
    // read found 0, each access followed by its link test: one request per pass.
    const int idle = int(pass_.size());
    pass_.push_back({false, 2, mailbox, 1, bytes(&flag)});
    pass_.push_back({true, 4, mailbox, 8, bytes(request.data()), idle});
    pass_.push_back({true, 2, mailbox, 1, bytes(&posted), idle});
    Run(pass_);
    if (flag == contract::kFlagIdle) {
      // The flag read 0, so the request and its flag were due: one not written would leave the
      // CNC on the call before while this one is taken as posted.
      if (pass_[idle + 1].skipped || pass_[idle + 2].skipped) {
        SetErrorState(1);
        throw CItfErr(1);
      }
      return;
    }
    Pass(start, began);
  }
}

bool CCncItf::Await(bool taken, bool complete, std::span<cnbus::ShmTransfer> after,
                    const NextCall* next) {
  const uint32_t mailbox = area_base_ + kMailboxOffset;
  int64_t start = clock_();
  const auto began = std::chrono::steady_clock::now();
  uint16_t taken_flag = 0, idle_flag = 0, posted = contract::kFlagPosted;
  uint32_t outcome = 0;  // status and error, read only once the flag read found 0
  std::array<uint32_t, 8> d{};
  std::array<uint32_t, 8> request = next ? RequestOf(*next) : std::array<uint32_t, 8>{};
  // `next` with data of its own (`before`, `behind`) goes with the first pass only: carried on
  // every pass of a long wait, that data would travel again with each one. Without data it rides
  // on every pass, so a CNC that ends the call a moment after the first look still finds the next
  // call posted in the request that sees the end.
  const bool next_has_data = next && (!next->before.empty() || !next->behind.empty());
  for (bool first = true;; first = false) {
    pass_.clear();
    size_t post_at = size_t(-1);  // the flag write that posts `next`
    const bool carry_next = next && (first || !next_has_data);
    if (taken) pass_.push_back({false, 2, mailbox, 1, bytes(&taken_flag)});
    // The idle wait reads the results, and `after`, together with each flag read; when the call
    // is to be completed the passes of the taken wait carry them too, so a CNC that takes and ends
    // the call between two passes costs no further request. Such a pass may also carry `next`
    // (see above), behind a read of status and error that is made only once the call ended, and
    // written only when both are 0.
    const size_t idle = pass_.size();
    if (!taken || complete) {
      pass_.push_back({false, 2, mailbox, 1, bytes(&idle_flag)});
      pass_.push_back({false, 4, mailbox, 8, bytes(d.data())});
      auto carry_after = [&] {
        for (const cnbus::ShmTransfer& a : after) {
          pass_.push_back(a);
          pass_.back().guard = int(idle);
        }
      };
      if (!carry_next || !next->ahead) carry_after();
      if (carry_next) {
        const int ok = int(pass_.size());
        pass_.push_back({false, 4, mailbox + contract::kMbStatus, 1, bytes(&outcome), int(idle)});
        for (const cnbus::ShmTransfer& b : next->before) {
          pass_.push_back(b);
          pass_.back().guard = ok;
        }
        pass_.push_back({true, 4, mailbox, 8, bytes(request.data()), ok});
        post_at = pass_.size();
        pass_.push_back({true, 2, mailbox, 1, bytes(&posted), ok});
        for (const cnbus::ShmTransfer& b : next->behind) {
          pass_.push_back(b);
          pass_.back().guard = ok;
        }
        if (next->ahead) carry_after();
      }
    }
    client_.ShmRunChecked(pass_);
    // A flag read of 0 ends the call even when the taken read just before it still saw 1: the
    // CNC took and ended the call between the two. What was read behind an unmet condition is
    // not looked at.
    if (taken) Linked(pass_[0]);
    if (idle < pass_.size()) {
      Linked(pass_[idle]);
      if (idle_flag == contract::kFlagIdle) {
        for (size_t k = idle + 1; k < pass_.size(); ++k) {
          Linked(pass_[k]);
          // The flag read 0, so every transfer it guards was due. One not carried out (the daemon
          // dropped it) would leave old bytes in its buffer: never taken as read.
          if (pass_[k].guard == int(idle) && pass_[k].skipped) {
            SetErrorState(1);
            throw CItfErr(1);
          }
        }
        image_ = MailboxImage::from_dwords(d);
        return carry_next && post_at < pass_.size() && !pass_[post_at].skipped;
      }
    }
    if (taken && taken_flag != contract::kFlagPosted) {
      if (!complete) return false;
      taken = false;  // taken: the wait for the end starts now, this pass its first
      start = clock_();
    }
    Pass(start, began);
  }
}

int CCncItf::Call(uint16_t function, uint16_t i1, uint16_t i2, uint32_t i3, uint32_t i4, int wait,
                  Carried carried) {
  if (error_state_ != 0) {
    image_.status = 0xFFFF;
    return error_state_;
  }
  Lock();
  try {
    image_.flag = 0;
    image_.function = function;
    image_.i1 = i1;
    image_.i2 = i2;
    image_.i3 = i3;
    image_.i4 = i4;
    Post(carried.before);
    Await(true, wait != 0, wait ? carried.after : std::span<cnbus::ShmTransfer>(), nullptr);
    if (wait) Finish();
  } catch (...) {
    Unlock();
    throw;
  }
  return 0;
}

void CCncItf::Complete(std::span<cnbus::ShmTransfer> after) {
  try {
    // A call that CompleteThenCall posted may not have been taken yet; after Call it has been,
    // and the taken read costs no request of its own.
    Await(true, true, after, nullptr);
    Finish();
  } catch (...) {
    Unlock();
    throw;
  }
}

bool CCncItf::CompleteThenCall(std::span<cnbus::ShmTransfer> after, const NextCall& next) {
  bool posted = false;
  try {
    posted = Await(true, true, after, &next);
    Finish();
  } catch (...) {
    Unlock();
    throw;
  }
  return posted;
}

ChainEnd CCncItf::CompleteChain(std::span<const ChainLink> links) {
  const uint32_t mailbox = area_base_ + kMailboxOffset;
  uint16_t posted = contract::kFlagPosted;
  chain_.assign(links.size(), ChainStep{});
  pass_.clear();
  // Each link's flag read is guarded by the status read that let the link before post its call:
  // the daemon judges it, so the whole chain goes out without a wait for an answer in between.
  int gate = -1;
  for (size_t j = 0; j < links.size(); ++j) {
    const ChainLink& link = links[j];
    ChainStep& step = chain_[j];
    step.idle = pass_.size();
    const int idle = int(step.idle);
    pass_.push_back({false, 2, mailbox, 1, bytes(&step.flag), gate});
    pass_.push_back({false, 4, mailbox, 8, bytes(step.d.data()), idle});
    auto carry_after = [&] {
      for (const cnbus::ShmTransfer& a : link.after) {
        pass_.push_back(a);
        pass_.back().guard = idle;
      }
    };
    const NextCall* next = link.next ? &*link.next : nullptr;
    if (!next || !next->ahead) carry_after();
    if (next) {
      step.request = RequestOf(*next);
      const int ok = int(pass_.size());
      pass_.push_back({false, 4, mailbox + contract::kMbStatus, 1, bytes(&step.outcome), idle});
      for (const cnbus::ShmTransfer& b : next->before) {
        pass_.push_back(b);
        pass_.back().guard = ok;
      }
      pass_.push_back({true, 4, mailbox, 8, bytes(step.request.data()), ok});
      step.post = pass_.size();
      pass_.push_back({true, 2, mailbox, 1, bytes(&posted), ok});
      for (const cnbus::ShmTransfer& b : next->behind) {
        pass_.push_back(b);
        pass_.back().guard = ok;
      }
      if (next->ahead) carry_after();
      gate = ok;
    }
    step.end = pass_.size();
    if (!next) break;  // nothing is posted behind a link without a next call
  }
  client_.ShmRunChecked(pass_);
  for (size_t j = 0; j < chain_.size(); ++j) {
    const ChainStep& step = chain_[j];
    if (step.end == 0) break;  // not sent (behind a link without a next call)
    Linked(pass_[step.idle]);
    if (step.flag != contract::kFlagIdle) return {j, true};
    for (size_t k = step.idle + 1; k < step.end; ++k) {
      Linked(pass_[k]);
      // The flag read 0, so every transfer it guards was due (see Await).
      if (pass_[k].guard == int(step.idle) && pass_[k].skipped) {
        SetErrorState(1);
        throw CItfErr(1);
      }
    }
    const MailboxImage image = MailboxImage::from_dwords(step.d);
    // A call that ended with an error is left to Complete or CompleteThenCall, which finish it
    // as always: the links before it are the caller's to deal with first.
    if (image.status != 0 || image.error != 0) return {j, true};
    image_ = image;
    Finish();
    if (!links[j].next || pass_[step.post].skipped) return {j + 1, false};
  }
  return {chain_.size(), true};
}

bool CCncItf::Tolerated(uint16_t function) const {
  switch (function) {
    case contract::kFnLeaveConsole: case contract::kFnWriteBlock: case contract::kFnEraseBlock: case contract::kFnAnnounceLoad: case contract::kFnInitialize: case contract::kFnModuleHeader:
    case contract::kFnCardCreate: case contract::kFnCardOpen: case contract::kFnCardClose: case contract::kFnCardRead: case contract::kFnCardWrite: case contract::kFnCardDelete:
    case contract::kFnCardFindFirst: case contract::kFnCardFindNext: case contract::kFnCardFormat: case contract::kFnCardOpenVolume:
      return true;
    case contract::kFnIdentify: case contract::kFnSelectBoard:
      return cnc_type_ == contract::kCncTypeTessel;
    default:
      return false;
  }
}

void CCncItf::Finish() {
  if (image_.status == 0 || Tolerated(image_.function)) {
    Unlock();
    return;
  }
  if ((image_.function == contract::kFnReadSram || image_.function == contract::kFnWriteSram) &&
      image_.error >= contract::kSramErrorFirst && image_.error <= contract::kSramErrorLast) {
    Unlock();
    if (image_.function == contract::kFnReadSram) {
      if (image_.error == 1) SetErrorState(3);
      throw CItfErr(2 + image_.error);
    }
    throw CItfErr(5 + image_.error);
  }
  Unlock();
  char text[512];
  std::snprintf(text, sizeof text,
                "INTERNAL ERROR!\nCNC couldn't execute the command.\n"
                "\nFunction: %x\nStatus: %x\nError: %x\nI1: %x\nI2: %x\nI3: %x\nI4: %x"
                "\nO1: %x\nO2: %x\nO3: %x\nO4: %x",
                unsigned(image_.function), unsigned(image_.status), unsigned(image_.error),
                unsigned(image_.i1), unsigned(image_.i2), unsigned(image_.i3), unsigned(image_.i4),
                unsigned(image_.o1), unsigned(image_.o2), unsigned(image_.o3), unsigned(image_.o4));
  throw CItfErr(0, text);
}

}  // namespace kestrel
