#pragma once
// CCncItf: function calls to the boot software of one CNC node through the mailbox in its
// communication area, and data blocks through its transfer buffer.
//
// Every call is made under the interface lock "MoxelKestrelCncInterfaceMutex", one system-wide
// named lock (moxel::NamedLock) that every program of the system takes around its use of a
// mailbox, for all nodes: function calls of different threads, nodes and programs never
// interleave. The lock is held from Call to the end of Complete and released before any exception
// leaves them; the kernel frees it when its holder dies.
//
// The data that a call leaves in the transfer buffer (or that it takes from there) is moved
// outside Call and Complete; a Hold keeps the lock over the whole operation, so that another
// program's call cannot overwrite the buffer in between (CBootFunc holds it for each operation).
//
// A fatal fault (link lost, time-out, SRAM parity) leaves the object unusable: its error state
// moves once from 0 to 1, 2 or 3, and every later Call returns at once with status 0xFFFF.
//
// The waits for the CNC poll the mailbox flag as fast as the link allows while the wait is short,
// and call the owner's hook once per pass (a node thread checks its stop request there and may
// throw to end the work); the time-out counts whole seconds of the given clock. Once a wait has
// lasted kBackOffAfter, each pass is followed by a pause of a sixteenth of the time waited so far,
// at most kBackOffLimit: a CNC that answers within a few milliseconds is seen at once, a silent one
// costs the PC a few dozen requests a second instead of a core, and an answer is seen at most
// about 6% later than without the pause.
//
// The interface lock is waited for without limit by default; SetLockWait can have the owner told
// who holds it once the wait is long, and bound it (CLockTimeout).
//
// Every access is followed by its link test, and both travel in one request to the driver
// (CCnbusClient::ShmRunChecked). A call takes two requests when the CNC answers at once: the flag
// read before the request, with the request and its flag written only when that read found 0;
// then the flag reads of both waits with the results. What the reads after an unmet wait
// condition found is not used. Data the function takes from the transfer buffer can travel in the
// first request, and data it leaves there in the last one (Carried), read only when the flag read
// of the same request found the call ended.
#include <array>
#include <chrono>
#include <stdexcept>
#include <string>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "cnbusclient/cnbus_client.h"
#include "cnccontract/mailbox.h"
#include "kestrel/cncitf/itf_err.h"
#include "platform/named_lock.h"

namespace kestrel {

// The 32-byte mailbox, as last written or read.
struct MailboxImage {
  uint16_t flag = 0, function = 0, status = 0, error = 0, i1 = 0, i2 = 0;
  uint32_t i3 = 0, i4 = 0;
  uint16_t o1 = 0, o2 = 0;
  uint32_t o3 = 0, o4 = 0;

  std::array<uint32_t, 8> dwords() const;
  static MailboxImage from_dwords(const std::array<uint32_t, 8>& d);
};

// Shared-memory transfers that travel in the requests of a call, each still followed by its link
// test. `before`: carried out once, ahead of the call's first flag read (what the function takes
// from the transfer buffer). `after`: reads carried out in each request that reads the flag for
// the end of the call, only when that read finds it 0 (what the function leaves in the transfer
// buffer); with `wait` only (a call without it gives them to Complete). Their buffers hold what
// the transfer buffer held at the end of the call whatever its status.
struct Carried {
  std::span<cnbus::ShmTransfer> before = {};
  std::span<cnbus::ShmTransfer> after = {};
};

// A call posted behind the end of the one under way (CCncItf::CompleteThenCall); `before` as in
// Carried. `behind`: transfers carried out in the same request right after the call was posted,
// and only then (data for a later call, in a part of the transfer buffer this call does not use,
// moved while the CNC works). With `ahead` the call is posted before the reads of the call under
// way (`after`) rather than behind them: it must then leave its data in another part of the
// transfer buffer, and the CNC works on it while those reads travel.
struct NextCall {
  uint16_t function = 0, i1 = 0, i2 = 0;
  uint32_t i3 = 0, i4 = 0;
  std::span<cnbus::ShmTransfer> before = {};
  std::span<cnbus::ShmTransfer> behind = {};
  bool ahead = false;
};

// One link of CCncItf::CompleteChain: the reads of the call under way (`after`, as in Complete)
// and the call posted behind its end (as in CompleteThenCall; none on the chain's last link).
struct ChainLink {
  std::span<cnbus::ShmTransfer> after = {};
  std::optional<NextCall> next = {};
};
// How far CCncItf::CompleteChain came: the links whose call ended and was finished, and whether a
// call is posted and not yet completed (the next call of the last of them, or the call of the
// first link when none ended).
struct ChainEnd {
  size_t completed = 0;
  bool under_way = false;
};
// The interface lock was not had within the bound set with CCncItf::SetLockWait.
struct CLockTimeout : std::runtime_error {
  CLockTimeout(const std::string& holder, std::chrono::milliseconds waited)
      : std::runtime_error("the CNC interface lock is held by " + holder), holder(holder), waited(waited) {}
  std::string holder;
  std::chrono::milliseconds waited;
};

// How a call waits for the interface lock.
struct LockWait {
  // Called once when the lock was not had within `notice`, with who holds it
  // ("process 1234 (kestrel-cli)", moxel::lock_holder_text).
  std::function<void(const std::string& holder)> waiting;
  std::chrono::milliseconds notice{2000};
  // Below 0: as long as it takes. Otherwise CLockTimeout once the lock was not had within it.
  std::chrono::milliseconds limit{-1};
};

class CCncItf {
 public:
  // Keeps the interface lock from its construction to its end, across the calls and transfers of
  // one operation; Complete then leaves the lock held. Nothing is taken on an interface that a
  // fault already made unusable.
  class Hold {
   public:
    explicit Hold(CCncItf& itf);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    CCncItf& itf_;
    bool took_ = false;
  };

  using WaitHook = std::function<void()>;
  // Whole seconds of a clock; the default is the system clock (time()).
  using Clock = std::function<int64_t()>;

  static constexpr const char* kMutexName = moxel::kInterfaceLockName;
  static constexpr int kTimeoutSeconds = 120;
  static constexpr uint32_t kMailboxOffset = contract::kMailboxOffset;  // in the communication area
  static constexpr std::chrono::microseconds kBackOffAfter{250};
  static constexpr std::chrono::milliseconds kBackOffLimit{20};

  // `client` is the node's driver client (not owned; its current node is the one called).
  // `hook` runs once per pass of every wait and once after the slices of a long transfer.
  explicit CCncItf(cnbus::CCnbusClient& client, WaitHook hook = {}, Clock clock = {});
  ~CCncItf();
  CCncItf(const CCncItf&) = delete;
  CCncItf& operator=(const CCncItf&) = delete;

  void SetLockWait(LockWait wait) { lock_wait_ = std::move(wait); }
  // What every interface made afterwards in this process starts with (a command-line program sets
  // it once for all its interfaces).
  static void SetDefaultLockWait(LockWait wait);

  // 1 while the link is up; otherwise the error state becomes 1 and the answer is 0.
  int CheckLink();

  // Shared-memory transfers (offset from the start of shared memory), each a block transfer
  // followed by the link check in the same request: CItfErr 1 when the link is down.
  void ReadBytes(uint32_t offset, uint8_t* buffer, int count);
  void ReadWords(uint32_t offset, uint16_t* buffer, int count);
  void ReadDwords(uint32_t offset, uint32_t* buffer, int count);
  void WriteBytes(uint32_t offset, const uint8_t* buffer, int count);
  void WriteDwords(uint32_t offset, const uint32_t* buffer, int count);
  uint16_t ReadWord(uint32_t offset);
  void WriteWord(uint32_t offset, uint16_t value);
  // `count` bytes in the widest units the link allows, one request with its link check: double
  // words from the first multiple of 4, a byte and a word before it and a word and a byte after
  // the last where the ends are not aligned (the driver's own split). A unit costs one link
  // transaction whatever its width, so a block of data moves four times as fast as in bytes; the
  // bytes land at the same offsets either way.
  void ReadData(uint32_t offset, uint8_t* buffer, int count);
  void WriteData(uint32_t offset, const uint8_t* buffer, int count);

  using Carried = kestrel::Carried;


  // Posts a function call; with `wait`, also Complete. Returns the error state: nonzero means the
  // object was already unusable and nothing was done (status 0xFFFF).
  int Call(uint16_t function, uint16_t i1 = 0, uint16_t i2 = 0, uint32_t i3 = 0, uint32_t i4 = 0,
           int wait = 1, Carried carried = {});
  // Waits for the CNC to finish, reads the results (and `after`, see Carried) and releases the
  // lock; a failure that the caller does not handle itself becomes CItfErr.
  void Complete(std::span<cnbus::ShmTransfer> after = {});
  // Completes the call under way as Complete does and, in the request whose flag read finds it
  // ended with status and error 0, posts `next` without wait, so the CNC starts on it while the
  // caller deals with the results (written only when due; a `next` without data of its own rides
  // on every pass of the wait, one with data on the first only).
  // True when `next` was posted; otherwise the caller posts it with Call if it still wants it.
  // Inside a Hold only: the lock stays taken.
  bool CompleteThenCall(std::span<cnbus::ShmTransfer> after, const NextCall& next);
  // CompleteThenCall for each link in turn, all in one run of requests that goes out without
  // waiting for the answers in between: each link looks for the end of the call under way once
  // (the call its link before posted), reads its results and `after` when it ended, and posts its
  // next call when it ended with status and error 0; a link is carried out only when the one
  // before posted its call. It never waits: the first link whose call has not ended yet, or ended
  // with a status or error other than 0, ends the chain, its call left under way for
  // CompleteThenCall or Complete (which finish it as always). Inside a Hold only.
  ChainEnd CompleteChain(std::span<const ChainLink> links);
  // The transfers in order, each followed by its link test, in as few requests as they fit:
  // CItfErr 1 when the link is down after any of them.
  void Run(std::span<cnbus::ShmTransfer> transfers);
  // Gives the lock up after a fault between a call without wait and its Complete (the CNC may
  // still work on the request; the next Call waits for it to finish).
  void Release() { Unlock(); }
  // Runs the owner's hook once (between the slices of a long transfer).
  void Pump();

  const MailboxImage& Image() const { return image_; }
  uint16_t Status() const { return image_.status; }
  uint16_t Error() const { return image_.error; }
  int ErrorState() const { return error_state_; }
  bool MutexHeld() const { return mutex_held_; }
  int CncType() const { return cnc_type_; }
  // Offsets in shared memory: the transfer buffer (0, or 0x10000 for CNC type 3) and the
  // communication area (0xD0000, or 0 for CNC type 3).
  uint32_t BufferBase() const { return buffer_base_; }
  uint32_t AreaBase() const { return area_base_; }
  cnbus::CCnbusClient& Client() { return client_; }

 private:
  void SetErrorState(int state);
  // CItfErr 1 (error state 1) unless the link was up after the transfer.
  void Linked(const cnbus::ShmTransfer& transfer);
  // One transfer and its link test, in one request.
  void Transfer(bool write, unsigned unit, uint32_t offset, const void* data, int count);
  void Lock();
  void Unlock();
  // After a wait pass that did not end the wait: the hook, then CItfErr 2 once more than 120
  // seconds passed since `start`, then the back-off pause for a wait that began at `began`.
  void Pass(int64_t start, std::chrono::steady_clock::time_point began);
  // Polls the flag until it is 0 and writes the request in the image and then the flag 1, both in
  // the request of the flag read that found 0; `before` travels in the first.
  void Post(std::span<cnbus::ShmTransfer> before);
  // After a request: with `taken`, polls until the flag is no longer 1; then, with `complete`,
  // until it is 0, and reads the results into the image and `after` into their buffers. `next`
  // goes with the passes that read the end flag (see CompleteThenCall); true when it was posted.
  bool Await(bool taken, bool complete, std::span<cnbus::ShmTransfer> after, const NextCall* next);
  // Turns the results in the image into the call's outcome and releases the lock.
  void Finish();
  bool Tolerated(uint16_t function) const;

  uint32_t buffer_base_;
  uint32_t area_base_;
  cnbus::CCnbusClient& client_;
  WaitHook hook_;
  Clock clock_;
  int cnc_type_;
  int error_state_ = 0;
  std::unique_ptr<moxel::NamedLock> mutex_;
  LockWait lock_wait_;
  static LockWait& DefaultLockWait();
  bool mutex_held_ = false;
  int hold_depth_ = 0;
  MailboxImage image_;
  std::vector<cnbus::ShmTransfer> pass_;  // the transfers of one wait pass, kept between calls
  // Per link of CompleteChain: its flag, status and results as read, its request, and where its
  // transfers lie in pass_.
  struct ChainStep {
    uint16_t flag = 0;
    uint32_t outcome = 0;
    std::array<uint32_t, 8> d{}, request{};
    size_t idle = 0, post = 0, end = 0;  // post: the flag write that posts the next call, if any
  };
  std::vector<ChainStep> chain_;
};

// The transfers that move `count` bytes at shared-memory offset `offset` in the widest aligned
// units, in address order (CCncItf::ReadData); `data` holds the bytes in address order.
std::vector<cnbus::ShmTransfer> WidestUnits(bool write, uint32_t offset, const uint8_t* data, int count);

}  // namespace kestrel
