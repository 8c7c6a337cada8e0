#pragma once
// The device socket of lorandd: one connection per open handle, a thread per connection, each
// message carried out on the driver core and answered at once.
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <list>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "driver/core/lnk_driver.h"
#include "platform/unique_fd.h"

namespace lorand::host {

// What a connection keeps between its messages.
struct Session {
  bool greeted = false;  // the hello of this protocol version came
  bool close = false;    // the connection ends after this answer (a client of another version)
  // The daemon stops (may be null), and the connection whose client may hang up (-1: none).
  const std::atomic<bool>* stopping = nullptr;
  int fd = -1;
  unsigned until_look = 0;
  std::chrono::steady_clock::time_point next_look{};
  bool hung_up = false;
  // How long the client waits for an answer (from its hello; zero: not said), and when the
  // message under way was sent (the kernel's time stamp, CLOCK_REALTIME; zero: not known). Work
  // past sent + wait is work the client has given up on.
  std::chrono::milliseconds client_wait{0};
  timespec sent{};
  bool past_deadline() const;
  // True when the daemon stops, the client hung up or its wait has passed, so work nobody waits
  // for ends early. Asked
  // between the items of a batch, where the connection is looked at every 64th time, and before
  // every stretch of a run's units (`look_now`), where it is looked at when kLookInterval has
  // passed since the last look. Each message's first check looks.
  bool cancelled(bool look_now);
  // A look is a system call, about as dear as a stretch of units on a quick board.
  static constexpr std::chrono::milliseconds kLookInterval{1};
  void new_message() {
    until_look = 0;
    next_look = {};
  }
  // The node whose lock this connection keeps between its register requests (a hold, asked for
  // with kRegisterHold), or -1; when the hold began and when its last answer went out. The
  // connection's thread keeps the lock, so every hold ends on that thread (end_hold).
  int held_node = -1;
  std::chrono::steady_clock::time_point hold_began{}, hold_last{};
  bool hold_reported = false;  // a hold that ran out was logged once for this connection
  // The node whose hold lorandd ended by its bound while the client's unit was under way, or -1:
  // the rest of that unit's register requests are refused (STATUS_IO_TIMEOUT, nothing touched),
  // so the client gives the unit up instead of finishing it around another client's unit. The
  // next hold, release or other message clears it.
  int lapsed_node = -1;
  // Per item of the batch messages since the last of kind 4, in the order sent: it succeeded and
  // returned only zero bytes. A continued batch's zero conditions are judged by it; any other
  // message clears it. Only the last kZeroKept items are needed (the longest distance).
  std::vector<uint8_t> zero{};
  static constexpr size_t kZeroKept = 0x10000;
};

// Ends the connection's hold, if it has one.
void end_hold(LnkDriver& driver, Session& session);

// How long a hold may wait for the connection's next message, and how long one hold may last in
// all, for a driver whose unit busy bound is `bound`: a unit waits for the busy bit at most twice.
inline std::chrono::nanoseconds hold_wait_bound(std::chrono::nanoseconds bound) { return bound; }
inline std::chrono::nanoseconds hold_total_bound(std::chrono::nanoseconds bound) { return 3 * bound; }

// Carries out one request message and writes its answer into `answer`. `scratch` is the system
// buffer, reused between calls. Malformed messages get a STATUS_INVALID_PARAMETER answer; the
// first message of a session must be the hello (see wire.h).
void handle_message(LnkDriver& driver, std::span<const uint8_t> message,
                    std::vector<uint8_t>& answer, std::vector<uint8_t>& scratch, Session& session);

// Makes a listening SOCK_SEQPACKET socket at `path` with `mode`, and group `group` unless it is
// (gid_t)-1. A stale socket file is replaced; a live one (another daemon) is an error. Returns the
// descriptor, or -1 with the reason in *error.
int make_listening_socket(const std::filesystem::path& path, mode_t mode, gid_t group,
                          std::string* error);

// True when a daemon answers on the socket at `path`.
bool socket_served(const std::filesystem::path& path);

struct ServerLimits {
  // Connections open at once, in all and per user (peer uid). `reserved` of the total are kept back
  // for root, this daemon's own user and the service users (lorand, moxel-backup): ordinary
  // users together never hold more than max_connections - reserved, so no group of them can lock
  // root's lorandctl or the nightly backup out. The per-user cap holds for everyone.
  size_t max_connections = 512;
  size_t max_per_user = 128;
  size_t reserved = 64;
  // A connection that sends nothing for this long is closed; the client library connects again by
  // itself at its next request.
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(5)};
};

class Server {
 public:
  explicit Server(LnkDriver& driver, ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool listen(const std::filesystem::path& path, mode_t mode, gid_t group, std::string* error);
  // Accepts and serves connections until stop(); returns once every connection thread has ended.
  void serve();
  // Safe from any thread and from a signal-handling thread.
  void stop();

 private:
  struct Connection {
    int fd;
    uid_t uid;
    pid_t pid = 0;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void run_connection(Connection& connection);
  // Why a new connection of `uid` is refused (nullptr: it is taken). Called under mutex_.
  const char* refusal(uid_t uid, size_t* count);
  bool privileged(uid_t uid) const;
  void reap(bool all);

  LnkDriver& driver_;
  ServerLimits limits_;
  std::atomic<bool> stopping_{false};
  std::filesystem::path path_;
  moxel::UniqueFd listen_fd_;
  moxel::UniqueFd wake_read_, wake_write_;  // stop() wakes serve() through this pipe
  std::mutex mutex_;
  std::list<Connection> connections_;
  const char* last_refusal_ = nullptr;  // logged once until a connection is taken again
};

}  // namespace lorand::host
