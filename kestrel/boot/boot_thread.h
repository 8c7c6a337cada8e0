#pragma once
// The node threads of kestrel32.
//
// CBootThread1 (monitor): one per present node for the program's whole life. Every 100 ms it
// looks at the node's link; when the link comes up and the CNC is ready it does the handshake in
// the communication area (test word, descriptor, PC flags) and starts a CBootThread2. When the
// link goes down it broadcasts wParam 0, tells the program (command 106) when a handshake had
// succeeded, and resets the link. While the CNC state word shows bit 8 it runs the loading display
// in mode 0.
//
// A node has at most one boot sequence: the monitor ends the running one (its own stop request, marked
// as a lost link) as soon as it sees the link down, and starts the next only after the old one has
// ended, however quickly the link came back.
//
// CBootThread2 (boot sequence): follows the CNC through its start. It runs the boot dialog while
// the CNC waits for the operator and the loading display in mode 1 while it loads; when the CNC's
// system runs it sets up the window, runs the interface state check (both skipped for CNC type 3),
// counts the start, launches the node's application programs and broadcasts wParam 1. It ends at
// once on a stop request, a link loss or bit 8 of the state word.
//
// A start is the CNC starting its system: its communication area new at the handshake (power on),
// or its state word seen without the running bit before it shows it again. A link that drops and
// comes back while the system runs on is none: the new boot sequence only broadcasts wParam 1, and
// neither counts a start nor starts a program. A state word that reads all ones (a busy, unlinked
// or powered-off board) is no state: no bit of it is acted on, no boot screen opened for it.
//
// No widget lives here: the windows are opened through IBootWindows (the program runs them on its
// GUI thread and blocks the calling node thread until they close), and the state check through
// IStateCheck. Every wait of both threads ends as soon as the stop is requested.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cnbusclient/cnbus_client.h"
#include "cnccontract/shared_memory.h"
#include "kestrel/boot/boot_profile.h"
#include "kestrel/boot/broadcast.h"
#include "kestrel/boot/launcher.h"
#include "platform/prompter.h"

namespace kestrel {

// A thread's stop request; waits on it end when it is set.
class CStopRequest {
 public:
  // `link_lost`: the thread ends because its node's link went down (its windows end as they do for
  // a lost link), not because the program ends.
  void Request(bool link_lost = false);
  bool IsSet() const { return set_.load(); }
  bool LinkLost() const { return link_lost_.load(); }
  // Waits `ms` milliseconds or until the stop is requested; true when it is.
  bool WaitFor(int ms);

 private:
  std::atomic<bool> set_{false};
  std::atomic<bool> link_lost_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
};

class CBootThread;

// The windows the node threads open. Each call returns when the window has closed; the program
// closes them itself when the thread's stop is requested.
class IBootWindows {
 public:
  virtual ~IBootWindows() = default;
  // The boot dialog (boot console). Returns the status of its last function call (leave console,
  // 0x001), 0xFFFF when the call failed or was never made.
  virtual uint16_t RunBootDialog(CBootThread& thread) = 0;
  // The loading display: mode 0 from the monitor (bit 8 of the CNC state word), 1 from the boot
  // sequence.
  virtual void RunLoadingDisplay(CBootThread& thread, int mode) = 0;
};

// The interface state check run before the application programs start; false stops the start (the
// check has told the operator why).
class IStateCheck {
 public:
  virtual ~IStateCheck() = default;
  virtual bool Check(CBootThread& thread) = 0;
};

// What the node threads share with the program. All pointers must outlive the threads.
struct BootServices {
  IBootWindows* windows = nullptr;
  IStateCheck* state_check = nullptr;  // none: the check passes
  IBroadcaster* broadcaster = nullptr;  // none: nothing is broadcast
  moxel::Prompter* prompter = nullptr;  // none: moxel::prompter()
  CKestrelProfile profile;
  // Command 106 (link lost after a successful handshake), called on the monitor's thread; the
  // program queues it to its main object.
  std::function<void(int node)> link_lost;
  // What is wrong with lorandd, empty while it serves (kestrel::DaemonProblem); none: not asked.
  // A monitor asks it when its link goes down and once a second while it stays down, and tells
  // `daemon_state` (on its thread) each change: the problem, or empty once its link is back.
  std::function<std::string()> daemon_problem;
  std::function<void(int node, const std::string& problem)> daemon_state;
  // Starts one formatted command line; 32 or more is success. None: LaunchProgram.
  std::function<int(const std::string& line)> launch;
  // The polling period of both threads.
  int poll_ms = 100;
  // Told every CNC state word the threads read, with whose it was ("monitor" or "sequence"); none:
  // nobody. A watcher sees what the threads acted on, all-ones reads included.
  std::function<void(const char* thread, uint16_t state)> state_read;
};

// Communication area offsets (from the area base).
constexpr uint32_t kCncStateWord = contract::kCncStateOffset;
constexpr uint32_t kPcStateWord = contract::kPcStateOffset;
constexpr uint32_t kPcFlags = contract::kPcFlagsOffset;
constexpr uint32_t kDescriptor = contract::kDescriptorOffset;  // 7 words; word 0 is the link test word
constexpr uint32_t kStartCount = contract::kStartCountOffset;
constexpr uint16_t kTestWord = contract::kLinkTestWord;

constexpr const char* kCaption = "Kestrel32";
constexpr const char* kOldHardwareText =
    "PC side FLUX hardware is old for the system.\nBoot process will be aborted.";

// The 7-word descriptor the PC publishes for the CNC.
std::vector<uint16_t> BootDescriptor(uint32_t area_base);

// The prompter of a node thread: it asks the services' prompter (or the process's), and every box it
// asks for closes as soon as the thread's stop is requested, so no box holds a thread that is to end.
class CThreadPrompter final : public moxel::Prompter {
 public:
  explicit CThreadPrompter(CBootThread& thread) : thread_(thread) {}
  moxel::Answer ask(const std::string& caption, const std::string& text, moxel::Buttons buttons, moxel::Icon icon,
                    moxel::Answer preset) override;
  void beep() override;
  // Not held back by the thread's stop: the news outlives the thread's windows.
  void notify(const std::string& caption, const std::string& text, moxel::Icon icon) override;

 private:
  moxel::Prompter& Base() const;
  CBootThread& thread_;
};

class CBootThread {
 public:
  explicit CBootThread(const BootServices& services) : services_(services), prompter_(*this) {}
  virtual ~CBootThread() = default;
  CBootThread(const CBootThread&) = delete;
  CBootThread& operator=(const CBootThread&) = delete;

  // Selects the node in the thread's own client and takes the bases from its CNC type.
  void SetNode(int node, const std::string& title);

  int Node() const { return node_; }
  const std::string& Title() const { return title_; }
  int CncType() const { return cnc_type_; }
  uint32_t AreaBase() const { return area_base_; }
  uint32_t BufferBase() const { return buffer_base_; }
  cnbus::CCnbusClient& Client() { return client_; }
  const BootServices& Services() const { return services_; }
  // The stop request that ends this thread (the monitor's own, or its monitor's).
  virtual CStopRequest& Stop() = 0;
  // The thread's prompter (CThreadPrompter).
  moxel::Prompter& Prompter() const { return prompter_; }

 protected:
  uint16_t ReadArea(uint32_t offset) { return client_.ShmReadWord(area_base_ + offset); }
  void WriteArea(uint32_t offset, uint16_t value) { client_.ShmWriteWord(area_base_ + offset, value); }
  void Broadcast(uint32_t wparam);

  const BootServices& services_;
  mutable CThreadPrompter prompter_;
  cnbus::CCnbusClient client_;
  int node_ = -1;
  std::string title_;
  int cnc_type_ = 0;
  uint32_t area_base_ = contract::area_base(0);
  uint32_t buffer_base_ = 0;
};

class CBootThread2;

// What a node's monitor keeps of the CNC's starts for its boot sequences.
struct NodeStarts {
  // The start of the CNC's system that the node's programs were started for is still the one that
  // runs: set when a boot sequence counts a start, cleared when the CNC is seen booting or its
  // communication area new. A link that comes back to a running system finds it set.
  std::atomic<bool> counted{false};
  // The programs started, so that one still running is not started again at the next start.
  CProgramRuns programs;
};

class CBootThread1 final : public CBootThread {
 public:
  using CBootThread::CBootThread;
  ~CBootThread1() override;

  // Starts the monitor on a thread of its own.
  void Start();
  void RequestStop();
  // Waits for the monitor and every boot sequence it started to end.
  void Join();
  // True once Run has returned with every boot sequence ended (Join then does not wait).
  bool Finished() const { return finished_.load(); }
  CStopRequest& Stop() override { return stop_; }

  // The loop itself (Start runs it); returns when the stop is requested.
  void Run();

 private:
  void Pass(bool& link_seen, bool& started, bool& need_handshake);
  // Tells the program when what the monitor knows of lorandd changed.
  void ReportDaemon(const std::string& problem);
  bool Handshake();
  void StartSequence();
  void ReapSequences(bool all);
  // Asks every running boot sequence to end as for a lost link; true when none runs any more.
  bool EndSequences();

  struct Sequence {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    std::shared_ptr<CStopRequest> stop;  // the sequence's own; set too by the monitor's stop
  };
  CStopRequest stop_;
  NodeStarts starts_;
  std::string daemon_problem_;  // as last told
  int down_passes_ = 0;         // passes in a row that found the link down
  std::atomic<bool> finished_{false};
  std::thread thread_;
  std::mutex sequences_mutex_;  // RequestStop comes from another thread
  std::vector<Sequence> sequences_;
};

class CBootThread2 final : public CBootThread {
 public:
  using CBootThread::CBootThread;
  void SetStopReference(CStopRequest* stop) { stop_ = stop; }
  // The monitor's record of the node's starts.
  void SetStarts(NodeStarts* starts) { starts_ = starts; }
  CStopRequest& Stop() override { return *stop_; }
  void Run();

 private:
  struct Abort {};
  struct Unanswered {};
  // Throws Abort on a stop request, a link loss or bit 8 of the CNC state word; Unanswered when the
  // state word reads all ones (the sequence goes on at its next pass).
  void AbortTest();
  // True when the sequence has ended (programs started or the start refused).
  bool Step();
  void StartSystem();

  CStopRequest* stop_ = nullptr;
  NodeStarts* starts_ = nullptr;
};

}  // namespace kestrel
