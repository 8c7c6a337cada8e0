#include "kestrel/bootscreen/loading_screen.h"

#include <unistd.h>

#include <filesystem>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/lock_holder.h"

namespace kestrel {
namespace {

constexpr char kLoading[] = "L O A D I N G . . .";

}  // namespace

std::optional<uint16_t> TranslateKey(int vk) {
  switch (vk) {
    case 8: return 8;      // Backspace
    case 13: return 13;    // Enter
    case 27: return 27;    // Esc
    case 33: return 143;   // Page Up
    case 34: return 142;   // Page Down
    case 37: return 29;    // Left
    case 38: return 30;    // Up
    case 39: return 28;    // Right
    case 40: return 31;    // Down
    default: break;
  }
  if (vk >= 96 && vk <= 105) return uint16_t(vk - 96 + '0');  // keypad digits
  if ((vk >= 'A' && vk <= 'Z') || (vk >= 'a' && vk <= 'z') || (vk >= '0' && vk <= '9'))
    return uint16_t(vk);
  return std::nullopt;
}

std::string LineText(const ScreenImage& image, int line) {
  std::string text;
  const uint8_t* p = image.data() + line * kLineBytes;
  for (int c = 0; c < kScreenColumns && p[2 * c] != 0; ++c) text += char(p[2 * c]);
  return text;
}

LoadingScreen::LoadingScreen(int node, int mode, Hooks hooks)
    : mode_(mode), hooks_(std::move(hooks)), node_(node) {
  if (client_.SelectNode(node) != 1) throw CItfErr(1);
  itf_ = std::make_unique<CCncItf>(client_);
  base_ = itf_->AreaBase();
}

LoadingScreen::~LoadingScreen() {
  Stop();
  std::optional<CItfErr> error;
  {
    std::lock_guard lock(error_mutex_);
    error = error_;
  }
  if (error && hooks_.report) hooks_.report(*error);
}

bool IsLoadingText(const ScreenImage& image) {
  return std::memcmp(image.data(), kLoading, sizeof kLoading) == 0;
}

namespace {

// A line that reads as all ones came from a board that did not answer: no CNC writes a screen line
// of 0xFF characters in attribute 0xFF.
bool AllOnes(const uint8_t* bytes, size_t count) {
  return std::all_of(bytes, bytes + count, [](uint8_t b) { return b == 0xFF; });
}

}  // namespace

void LoadingScreen::ReadScreen() {
  ScreenImage image{};
  itf_->ReadBytes(base_ + kScreenOffset, image.data(), int(image.size()));
  for (int line = 0; line < kScreenLines; ++line) {
    uint8_t* bytes = image.data() + line * kLineBytes;
    if (AllOnes(bytes, kLineBytes)) std::memset(bytes, 0, kLineBytes);
  }
  if (image[0] == 0) std::memcpy(image.data(), kLoading, sizeof kLoading);
  {
    std::lock_guard lock(shadow_mutex_);
    shadow_ = image;
  }
}

namespace {

std::string ClaimName(int node) { return moxel::boot_screen_lock_name(node); }

}  // namespace

bool LoadingScreen::Claim(std::string* holder) {
  if (!claim_) claim_ = std::make_unique<moxel::NamedLock>(ClaimName(node_));
  if (claim_->valid() && claim_->try_lock()) return true;
  if (holder) {
    // Who holds it, for the client that comes second, as the system tells it (/proc/locks): no
    // note of the holder's own is needed, which in the sticky lock folder one user could not
    // replace after another.
    const moxel::LockHolder h = moxel::lock_holder(claim_->path().string());
    if (!claim_->valid())
      *holder = "nobody (its lock cannot be opened)";
    else if (h.pid == 0)
      *holder = "another program";
    else
      *holder = (h.name.empty() ? std::string("a program") : h.name) + " (pid " + std::to_string(h.pid) + ")";
  }
  return false;
}

std::string LoadingScreen::Holder() {
  std::lock_guard lock(holder_mutex_);
  return holder_;
}

void LoadingScreen::Start() {
  ReadScreen();
  // Most often the screen is free: taken here, the requests are served from the first poll on.
  std::string first_holder;
  const bool held = Claim(&first_holder);
  thread_ = std::thread([this, held] {
    // Else wait for the node's screen, touching none of its requests; the owner is told who holds it.
    std::string holder;
    bool told = false;
    while (!held && !Claim(&holder)) {
      {
        std::lock_guard lock(holder_mutex_);
        holder_ = holder;
      }
      if (!told && hooks_.waiting) hooks_.waiting();
      told = true;
      try {
        const uint16_t state = itf_->ReadWord(base_ + kStateOffset);
        if (mode_ == 1 && contract::state_answered(state) && (state & (contract::kCncScreen | contract::kCncRunning)))
          return End(kAborted);
      } catch (const CItfErr& e) {
        {
          std::lock_guard lock(error_mutex_);
          error_ = e;
        }
        return End(kAborted);
      }
      if (!Sleep(200)) return;
    }
    {
      std::lock_guard lock(holder_mutex_);
      holder_.clear();
    }
    if (told && hooks_.waiting) hooks_.waiting();
    Poll();
  });
}

void LoadingScreen::Stop() {
  {
    std::lock_guard lock(stop_mutex_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool LoadingScreen::Sleep(int ms) {
  std::unique_lock lock(stop_mutex_);
  return !stop_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_; });
}

void LoadingScreen::End(int result) {
  if (hooks_.ended) hooks_.ended(result);
}

void LoadingScreen::Poll() {
  try {
    for (;;) {
      {
        std::lock_guard lock(stop_mutex_);
        if (stop_) return;
      }
      ++polls_;
      // The state word and the request flag, read in one request.
      uint16_t state = 0, flag = 0;
      cnbus::ShmTransfer reads[2];
      reads[0].unit = reads[1].unit = 2;
      reads[0].count = reads[1].count = 1;
      reads[0].x = base_ + kStateOffset;
      reads[0].data = reinterpret_cast<uint8_t*>(&state);
      reads[1].x = base_ + kRequestFlagOffset;
      reads[1].data = reinterpret_cast<uint8_t*>(&flag);
      itf_->Run(reads);
      if (mode_ == 1 && contract::state_answered(state) && (state & (contract::kCncScreen | contract::kCncRunning)))
        return End(kAborted);
      // The request words lie where the mailbox lies: they are the screen's only while the CNC
      // shows its screen. Otherwise (its console serving a function call, or a board that answers
      // all ones) they are left alone.
      if (!contract::shows_boot_screen(state) || flag != 1) {
        if (!Sleep(1)) return;
        continue;
      }
      itf_->WriteWord(base_ + kRequestFlagOffset, contract::kScreenTaken);
      const uint16_t code = itf_->ReadWord(base_ + kRequestCodeOffset);
      Serve(code);
      itf_->WriteWord(base_ + kRequestFlagOffset, 0);
      if (code == kRequestEnd) return End(kEnded);
      if (code == kRequestKey && !Sleep(20)) return;
    }
  } catch (const CItfErr& e) {
    {
      std::lock_guard lock(error_mutex_);
      error_ = e;
    }
    End(kAborted);
  }
}

void LoadingScreen::Serve(uint16_t code) {
  switch (code) {
    case kRequestEnd:
      itf_->WriteWord(base_ + kAnswerOffset, 0);
      break;
    case kRequestUpdate:
      if (hooks_.redraw) hooks_.redraw();
      else RedrawChanged();
      itf_->WriteWord(base_ + kAnswerOffset, 0);
      break;
    case kRequestKey: {
      uint16_t key = kNoKey;
      {
        std::lock_guard lock(key_mutex_);
        if (!keys_.empty()) {
          key = keys_.front();
          keys_.pop_front();
        }
      }
      itf_->WriteWord(base_ + kKeyOffset, key);
      itf_->WriteWord(base_ + kAnswerOffset, 0);
      break;
    }
    default:
      itf_->WriteWord(base_ + kAnswerOffset, 1);
      break;
  }
}

bool LoadingScreen::KeyDown(int virtual_key) {
  const auto code = TranslateKey(virtual_key);
  if (!code) return false;
  std::lock_guard lock(key_mutex_);
  keys_.push_back(*code);
  return true;
}

size_t LoadingScreen::QueuedKeys() {
  std::lock_guard lock(key_mutex_);
  return keys_.size();
}

std::vector<int> LoadingScreen::RedrawChanged() {
  uint8_t flags[kScreenLines];
  itf_->ReadBytes(base_ + kLineFlagsOffset, flags, kScreenLines);
  std::vector<int> lines;
  for (int line = 0; line < kScreenLines; ++line) {
    if (flags[line] == 0) continue;
    uint8_t bytes[kLineBytes];
    itf_->ReadBytes(base_ + kScreenOffset + uint32_t(line) * kLineBytes, bytes, kLineBytes);
    if (AllOnes(bytes, kLineBytes)) continue;  // unread: its flag stays for the next update
    {
      std::lock_guard lock(shadow_mutex_);
      std::memcpy(shadow_.data() + line * kLineBytes, bytes, kLineBytes);
    }
    flags[line] = 0;
    lines.push_back(line);
  }
  itf_->WriteBytes(base_ + kLineFlagsOffset, flags, kScreenLines);
  return lines;
}

ScreenImage LoadingScreen::Shadow() {
  std::lock_guard lock(shadow_mutex_);
  return shadow_;
}

bool LoadingScreen::WaitRunning(int limit_ms) {
  for (int waited = 0;; waited += 100) {
    if (itf_->ReadWord(base_ + kStateOffset) & contract::kCncRunning) return true;
    if (waited >= limit_ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

int LoadingScreen::ErrorCode() {
  std::lock_guard lock(error_mutex_);
  return error_ ? error_->code() : -1;
}

}  // namespace kestrel
