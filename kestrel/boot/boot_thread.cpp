#include "kestrel/boot/boot_thread.h"

#include "kestrel/boot/launcher.h"

namespace kestrel {

void CStopRequest::Request(bool link_lost) {
  {
    std::lock_guard lock(mutex_);
    if (link_lost && !set_) link_lost_ = true;
    set_ = true;
  }
  cv_.notify_all();
}

bool CStopRequest::WaitFor(int ms) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return set_.load(); });
}

std::vector<uint16_t> BootDescriptor(uint32_t area_base) {
  const auto words = contract::descriptor(area_base);
  return {words.begin(), words.end()};
}

// --- CBootThread ---

void CBootThread::SetNode(int node, const std::string& title) {
  node_ = node;
  title_ = title;
  client_.SelectNode(node);
  cnc_type_ = client_.GetCncType();
  area_base_ = contract::area_base(cnc_type_);
  buffer_base_ = contract::buffer_base(cnc_type_);
}

void CBootThread::Broadcast(uint32_t wparam) {
  if (services_.broadcaster) services_.broadcaster->Broadcast(wparam, node_);
}

moxel::Prompter& CThreadPrompter::Base() const {
  const BootServices& services = thread_.Services();
  return services.prompter ? *services.prompter : moxel::prompter();
}

moxel::Answer CThreadPrompter::ask(const std::string& caption, const std::string& text, moxel::Buttons buttons,
                                   moxel::Icon icon, moxel::Answer preset) {
  CStopRequest& stop = thread_.Stop();
  return Base().ask_until([&stop] { return stop.IsSet(); }, caption, text, buttons, icon, preset);
}

void CThreadPrompter::beep() { Base().beep(); }

void CThreadPrompter::notify(const std::string& caption, const std::string& text, moxel::Icon icon) {
  Base().notify(caption, text, icon);
}

// --- CBootThread1: the monitor ---

CBootThread1::~CBootThread1() {
  RequestStop();
  Join();
}

void CBootThread1::Start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
}

void CBootThread1::RequestStop() {
  stop_.Request();
  std::lock_guard lock(sequences_mutex_);
  for (Sequence& s : sequences_) s.stop->Request();
}

void CBootThread1::Join() {
  if (thread_.joinable()) thread_.join();
  ReapSequences(true);
}

void CBootThread1::Run() {
  bool link_seen = false, started = false, need_handshake = true;
  while (!stop_.IsSet()) {
    Pass(link_seen, started, need_handshake);
    ReapSequences(false);
    if (stop_.WaitFor(services_.poll_ms)) break;
  }
  // The boot sequences see the same stop request and end at their next test.
  ReapSequences(true);
  finished_ = true;
}

void CBootThread1::ReportDaemon(const std::string& problem) {
  if (problem == daemon_problem_) return;
  daemon_problem_ = problem;
  if (services_.daemon_state) services_.daemon_state(node_, problem);
}

void CBootThread1::Pass(bool& link_seen, bool& started, bool& need_handshake) {
  if (!client_.IsLinkUp()) {
    // A link down may be lorandd gone: asked at once, then once a second (10 passes).
    if (services_.daemon_problem && down_passes_++ % 10 == 0) ReportDaemon(services_.daemon_problem());
    if (link_seen) {
      Broadcast(0);
      link_seen = false;
    }
    if (started) {
      if (services_.link_lost) services_.link_lost(node_);
      started = false;
    }
    // The boot sequence ends now: a reset may bring the link back before its own test sees it down.
    EndSequences();
    client_.ResetLink();
    need_handshake = true;
    return;
  }
  link_seen = true;
  down_passes_ = 0;
  ReportDaemon({});
  if (!client_.IsCncReady()) return;
  if (need_handshake) {
    // The old sequence ends before the new handshake (its windows may take a moment to close).
    if (!EndSequences()) return;
    if (!Handshake()) return;
    started = true;
    StartSequence();
    need_handshake = false;
  } else {
    const uint16_t state = ReadArea(kCncStateWord);
    if (services_.state_read) services_.state_read("monitor", state);
    if (client_.IsLinkUp() && contract::state_answered(state) && (state & contract::kCncScreen) &&
        services_.windows)
      services_.windows->RunLoadingDisplay(*this, 0);
  }
}

bool CBootThread1::Handshake() {
  WriteArea(kDescriptor, kTestWord);
  if (ReadArea(kDescriptor) != kTestWord) return false;
  WriteArea(kDescriptor, kTestWord);
  const uint16_t pc_state = ReadArea(kPcStateWord);
  if (!contract::state_answered(pc_state)) return false;  // the board stopped answering: try again
  // The CNC's communication area is new (power on) when the programs-started flag that this
  // program sets is gone: whatever the CNC runs then is a start of its own. The descriptor bit
  // alone does not tell, as the keyboard service's set-up on node 0 sets it too, often first.
  const uint16_t pc_flags = ReadArea(kPcFlags);
  if (!contract::state_answered(pc_flags)) return false;
  if (!(pc_flags & contract::kPcFlagProgramsStarted)) starts_.counted = false;
  if (!(pc_state & contract::kPcDescriptorWritten)) {
    starts_.counted = false;
    const std::vector<uint16_t> descriptor = BootDescriptor(area_base_);
    client_.ShmWriteWords(area_base_ + kDescriptor, descriptor.data(), int(descriptor.size()));
    WriteArea(kPcFlags, ReadArea(kPcFlags) | contract::kPcFlagDescriptor);
    WriteArea(kPcStateWord, pc_state | contract::kPcDescriptorWritten);
  }
  return true;
}

void CBootThread1::StartSequence() {
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto stop = std::make_shared<CStopRequest>();
  Sequence sequence;
  sequence.done = done;
  sequence.stop = stop;
  // The boot sequence is made on its own thread: the driver client belongs to the thread that
  // uses it.
  sequence.thread = std::thread([this, done, stop] {
    {
      CBootThread2 boot(services_);
      boot.SetNode(node_, title_);
      boot.SetStopReference(stop.get());
      boot.SetStarts(&starts_);
      boot.Run();
    }
    *done = true;
  });
  std::lock_guard lock(sequences_mutex_);
  if (stop_.IsSet()) stop->Request();
  sequences_.push_back(std::move(sequence));
}

void CBootThread1::ReapSequences(bool all) {
  std::vector<Sequence> ended;
  {
    std::lock_guard lock(sequences_mutex_);
    for (auto it = sequences_.begin(); it != sequences_.end();) {
      if (all || it->done->load()) {
        ended.push_back(std::move(*it));
        it = sequences_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Sequence& s : ended) {
    if (all) s.stop->Request();  // the program ends: so do the sequences, whatever RequestStop saw
    s.thread.join();
  }
}

bool CBootThread1::EndSequences() {
  ReapSequences(false);
  std::lock_guard lock(sequences_mutex_);
  for (Sequence& s : sequences_) s.stop->Request(true);
  return sequences_.empty();
}

// --- CBootThread2: the boot sequence ---

void CBootThread2::AbortTest() {
  if (stop_->IsSet()) throw Abort{};
  const uint16_t state = ReadArea(kCncStateWord);
  if (services_.state_read) services_.state_read("sequence", state);
  if (!client_.IsLinkUp()) throw Abort{};
  if (!contract::state_answered(state)) throw Unanswered{};
  if (state & contract::kCncScreen) throw Abort{};
}

void CBootThread2::Run() {
  for (;;) {
    try {
      if (Step()) return;
    } catch (const Abort&) {
      return;
    } catch (const Unanswered&) {
      // A board that answers all ones says nothing about the CNC: the sequence waits for it.
    }
    if (stop_->WaitFor(services_.poll_ms)) return;
  }
}

bool CBootThread2::Step() {
  const uint16_t state = ReadArea(kCncStateWord);
  AbortTest();
  if (!contract::state_answered(state)) return false;  // read before the board stopped answering
  if (state & contract::kCncRunning) {
    StartSystem();
    return true;
  }
  // The CNC is not running: the next time it runs, it has started again.
  starts_->counted = false;
  if (state & contract::kCncBusy) return false;  // the CNC is busy
  WriteArea(kPcStateWord, ReadArea(kPcStateWord) | contract::kPcAtConsole);
  AbortTest();
  if (!(state & contract::kCncNoConsole)) {
    uint16_t status;
    do {
      AbortTest();
      status = services_.windows ? services_.windows->RunBootDialog(*this) : 0xFFFF;
      if (stop_->WaitFor(services_.poll_ms)) throw Abort{};
    } while (status != 0 && status != 0xFFFF);
  }
  AbortTest();
  if (services_.windows) services_.windows->RunLoadingDisplay(*this, 1);
  return false;
}

void CBootThread2::StartSystem() {
  // The link came back to a CNC whose system ran on meanwhile: no start, its programs run already.
  if (starts_->counted) return Broadcast(1);
  if (cnc_type_ != contract::kCncTypeTessel) {
    AbortTest();
    if (!client_.SetUpWindow()) {
      Prompter().tell(kCaption, kOldHardwareText, moxel::Icon::stop);
      return;
    }
    AbortTest();
    if (services_.state_check && !services_.state_check->Check(*this)) return;
  }
  AbortTest();
  starts_->counted = true;
  const int count = services_.profile.CountStart(node_);
  WriteArea(kStartCount, static_cast<uint16_t>(count));
  WriteArea(kPcFlags, ReadArea(kPcFlags) | contract::kPcFlagProgramsStarted);

  const std::vector<std::string> programs = services_.profile.Programs(node_);
  for (const std::string& entry : programs) {
    try {
      AbortTest();
    } catch (const Unanswered&) {
      // The start is counted: a moment's silence of the board does not drop the rest.
    }
    if (entry.empty()) continue;
    const std::string line = FormatProgramLine(entry, node_);
    // Started at an earlier start and running still: a second copy would fight the first.
    if (starts_->programs.StillRunning(line)) continue;
    int64_t pid = 0;
    const int result = services_.launch ? services_.launch(line) : LaunchProgram(line, &pid);
    if (pid > 0) starts_->programs.Started(line, pid);
    if (result < 32) {
      Prompter().tell(kCaption,
                      "Node " + std::to_string(node_) + ":\nCouldn't execute the application program.\n\n" + line,
                      moxel::Icon::exclamation);
    }
  }
  Broadcast(1);
}

}  // namespace kestrel
