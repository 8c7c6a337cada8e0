#pragma once
// LoadingScreen: the part of the boot screen window (CLoadingDlg) that has no GUI. It mirrors the
// 80 x 25 text screen of one CNC while its boot software runs, and serves the CNC's requests:
//
//   B + 0x000  state word (mode 1: bit 8 or bit 3 ends the window)
//   B + 0x100  request flag: the CNC writes 1; the PC writes 0xFFFF when it takes the request,
//              0 when it has answered
//   B + 0x102  request code: 0x8001 end, 0x8002 screen update, 0x8003 key request
//   B + 0x104  answer: 0 done, 1 code not served
//   B + 0x114  key code answered to a key request, 0xFFFF when none is queued
//   B + 0x200  25 line-changed flags (bytes)
//   B + 0x1000 the screen: 25 lines of 80 character/attribute byte pairs
//
// A poll thread of its own takes the requests: 1 ms between empty polls, 20 ms after a key
// request. The request words lie where the mailbox lies, so they are taken only while the state word
// shows the CNC's screen (contract::shows_boot_screen); in the console they carry other programs'
// function calls. A state word or a screen line that reads all ones is a board that did not answer,
// never a state or text. A screen update is handed to the owner's redraw hook, which must call RedrawChanged()
// on the thread that draws (a window hands it to its GUI thread) and return when that is done; the
// poll thread waits for it. The end request, the state word (mode 1) and an interface error end
// the screen through the owner's end hook (result 0 for the end request, 3 otherwise).
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cnbusclient/cnbus_client.h"
#include "cnccontract/boot_screen.h"
#include "cnccontract/shared_memory.h"
#include "kestrel/cncitf/cnc_itf.h"
#include "platform/named_lock.h"

namespace kestrel {

constexpr int kScreenLines = contract::kScreenLines;
constexpr int kScreenColumns = contract::kScreenColumns;
constexpr int kLineBytes = contract::kScreenLineBytes;

constexpr uint32_t kStateOffset = contract::kCncStateOffset;
constexpr uint32_t kRequestFlagOffset = contract::kScreenRequestFlag;
constexpr uint32_t kRequestCodeOffset = contract::kScreenRequestCode;
constexpr uint32_t kAnswerOffset = contract::kScreenAnswer;
constexpr uint32_t kKeyOffset = contract::kScreenKey;
constexpr uint32_t kLineFlagsOffset = contract::kScreenLineFlags;
constexpr uint32_t kScreenOffset = contract::kScreenText;

constexpr uint16_t kRequestEnd = contract::kRequestEnd;
constexpr uint16_t kRequestUpdate = contract::kRequestUpdate;
constexpr uint16_t kRequestKey = contract::kRequestKey;
constexpr uint16_t kNoKey = contract::kNoKey;

// Attribute bits of the CNC screen as the window shows them.
constexpr uint8_t kAttrIntense = 0x08;
constexpr uint8_t kAttrReverse = 0x70;  // a background colour: shown as reverse video

using ScreenImage = std::array<uint8_t, kScreenLines * kLineBytes>;

// The code queued for the CNC for a key of the given virtual-key code; nothing for keys that
// queue nothing (Shift, function keys whose code is no letter or digit...).
std::optional<uint16_t> TranslateKey(int virtual_key);

// The characters of one line of a screen image up to its first zero character.
std::string LineText(const ScreenImage& image, int line);
// True while the image is the "L O A D I N G . . ." stand-in of a CNC that has written nothing yet:
// its blanks are no attributes, so its characters are drawn plain.
bool IsLoadingText(const ScreenImage& image);

class LoadingScreen {
 public:
  // Result codes of the end hook.
  static constexpr int kEnded = 0;   // the CNC's end request
  static constexpr int kAborted = 3;  // state word (mode 1) or interface error

  struct Hooks {
    // Called on the poll thread for a screen update; must run RedrawChanged() (on whichever
    // thread draws) and return after it. Empty: RedrawChanged() runs on the poll thread.
    std::function<void()> redraw;
    // Called once on the poll thread when the screen ends, with kEnded or kAborted.
    std::function<void(int result)> ended;
    // Called on destruction for an interface error that the poll thread met.
    std::function<void(const CItfErr&)> report;
    // Called on the poll thread when it starts to wait for the node's screen (another client holds
    // it) and when it has it; Holder() says who holds it.
    std::function<void()> waiting;
  };

  // Opens its own driver client on `node` (the poll thread uses it beside the owner's); mode 1
  // also ends on the state word. Throws CItfErr 1 when the node cannot be selected.
  LoadingScreen(int node, int mode, Hooks hooks);
  // Stops the poll thread (it notices within one poll) and reports a recorded error.
  ~LoadingScreen();
  LoadingScreen(const LoadingScreen&) = delete;
  LoadingScreen& operator=(const LoadingScreen&) = delete;

  // Reads the whole screen into the shadow; LOADING on its first line while the CNC has written
  // nothing.
  void ReadScreen();
  // Takes the node's screen for this process: only one client at a time may serve a node's screen
  // requests (two would take each other's requests). False when another holds it; *holder then
  // says who ("kestrel32 (pid 1234)"). Held until this object ends.
  bool Claim(std::string* holder);
  // ReadScreen(), then starts the poll thread, which serves the requests once it holds the node's
  // screen (Claim; tried again every 200 ms while another client holds it, Holder() saying who).
  void Start();
  // Who holds the node's screen while this one waits for it; empty once this one holds it.
  std::string Holder();
  // Ends the poll thread (waits for it).
  void Stop();

  // Translates a key-down and queues its code; false when the key queues nothing.
  bool KeyDown(int virtual_key);
  size_t QueuedKeys();

  // Reads the changed-line flags, copies the changed lines into the shadow, clears their flags
  // and writes the flags back. Returns the lines redrawn (possibly none).
  std::vector<int> RedrawChanged();

  ScreenImage Shadow();
  // After an end request: reads the state word every 100 ms until bit 3 is set, at most
  // `limit_ms`; true when it was set.
  bool WaitRunning(int limit_ms);

  // The code of the error recorded by the poll thread: -1 when none.
  int ErrorCode();
  uint64_t Polls() const { return polls_; }

 private:
  void Poll();
  void Serve(uint16_t code);
  void End(int result);
  // Sleeps `ms` or until stopped; false when stopped.
  bool Sleep(int ms);

  cnbus::CCnbusClient client_;
  std::unique_ptr<CCncItf> itf_;
  uint32_t base_ = 0;
  const int mode_;
  Hooks hooks_;

  std::mutex shadow_mutex_;
  ScreenImage shadow_{};

  std::mutex key_mutex_;  // the key queue
  std::deque<uint16_t> keys_;

  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stop_ = false;

  std::mutex error_mutex_;
  std::optional<CItfErr> error_;

  std::atomic<uint64_t> polls_{0};
  std::thread thread_;
  int node_;
  std::unique_ptr<moxel::NamedLock> claim_;
  std::mutex holder_mutex_;
  std::string holder_;
};

}  // namespace kestrel
