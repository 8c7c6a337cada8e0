#include "driver/host/server.h"

#include "driver/host/peer_priority.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <system_error>

#include "driver/device/wire.h"
#include "platform/service_users.h"

namespace lorand::host {

namespace {

void store_header(uint8_t* p, NTSTATUS status, uint32_t information, uint32_t length) {
  moxel::put_le32(p, status);
  moxel::put_le32(p + 4, information);
  moxel::put_le32(p + 8, length);
}

// Appends an answer item without output.
void put_answer(std::vector<uint8_t>& answer, NTSTATUS status, uint32_t information) {
  const size_t at = answer.size();
  answer.resize(at + wire::kAnswerHeader);
  store_header(answer.data() + at, status, information, 0);
}

struct Outcome {
  NTSTATUS status;
  size_t returned;  // output bytes handed back
};

// Carries out one item and appends its answer item to `answer`.
Outcome execute(LnkDriver& driver, const wire::Item& item, std::vector<uint8_t>& answer,
                std::vector<uint8_t>& scratch, Session& session) {
  LnkRequest request;
  size_t size;
  switch (item.kind) {
    case wire::kKindControl:
      request.major = IRP_MJ_DEVICE_CONTROL;
      request.control_code = item.code;
      request.input_length = uint32_t(item.input.size());
      request.output_length = item.output_length;
      size = std::max<size_t>(item.input.size(), item.output_length);
      break;
    case wire::kKindRead:
    case wire::kKindReadRun:
      request.major = IRP_MJ_READ;
      request.length = item.output_length;
      size = item.output_length;
      break;
    default:
      request.major = IRP_MJ_WRITE;
      request.length = uint32_t(item.input.size());
      size = item.input.size();
      break;
  }
  request.file_position = item.position;
  const size_t at = answer.size();
  uint8_t* buffer;
  const bool read = item.kind == wire::kKindRead || item.kind == wire::kKindReadRun;
  if (read) {
    // A read's system buffer is the output area of its own answer item (zeroed by the resize, so
    // no earlier request's bytes can leak out): the data is read straight into the answer.
    answer.resize(at + wire::kAnswerHeader + size);
    buffer = answer.data() + at + wire::kAnswerHeader;
  } else {
    // The system buffer: the input, then zeros.
    if (scratch.size() < size) scratch.resize(size);
    buffer = scratch.data();
    std::copy(item.input.begin(), item.input.end(), buffer);
    std::fill(buffer + item.input.size(), buffer + size, 0);
  }
  request.buffer = std::span<uint8_t>(buffer, size);
  // Transfers ask before every unit (runs: every stretch) whether their client is still there:
  // work for a client that hung up or gave up stops within a unit.
  const std::function<bool()> cancelled = [&session] { return session.cancelled(true); };
  if (wire::is_run(item.kind))
    driver.LnkRunCnbus(request, item.code, item.kind == wire::kKindWriteRun, cancelled);
  else if (item.kind == wire::kKindRead || item.kind == wire::kKindWrite)
    driver.LnkTransferCnbus(request, item.kind == wire::kKindWrite, cancelled);
  else
    driver.Dispatch(request);

  size_t returned = 0;
  if (item.kind == wire::kKindControl) {
    returned = std::min<size_t>(request.information, item.output_length);
  } else if (read && (request.status == STATUS_SUCCESS || request.status == STATUS_IO_TIMEOUT ||
                      wire::is_run(item.kind))) {
    // A read hands back the bytes it read; one that a board timeout cut short (or a run stopped
    // early), those before it.
    returned = std::min<size_t>(request.information, item.output_length);
  }
  if (read) {
    answer.resize(at + wire::kAnswerHeader + returned);
  } else {
    answer.resize(at + wire::kAnswerHeader);
    answer.insert(answer.end(), buffer, buffer + returned);
  }
  store_header(answer.data() + at, request.status, request.information, uint32_t(returned));
  return Outcome{request.status, returned};
}

// A single register request with its node and hold byte, or the release request.
struct RegisterAsk {
  bool register_request = false;
  bool release_request = false;
  uint32_t node = 0;
  uint8_t hold = 0;
};

RegisterAsk register_ask(const wire::Request& request) {
  RegisterAsk ask;
  if (request.batch || request.items.size() != 1) return ask;
  const wire::Item& item = request.items.front();
  if (item.kind != wire::kKindControl) return ask;
  switch (item.code) {
    case IOCTL_LNK_READ_PORT:
    case IOCTL_LNK_WRITE_PORT:
    case IOCTL_LNK_READ_PORT_WIDE:
    case IOCTL_LNK_WRITE_PORT_WIDE:
      if (item.input.size() < sizeof(LnkNodeRegisterRequest)) return ask;
      ask.register_request = true;
      ask.node = moxel::get_le32(item.input.data());
      ask.hold = item.input[kRegisterHoldByte];
      return ask;
    case IOCTL_LNK_RELEASE_NODE:
      ask.release_request = true;
      return ask;
    default:
      return ask;
  }
}

}  // namespace

void end_hold(LnkDriver& driver, Session& session) {
  if (session.held_node < 0) return;
  driver.LnkReleaseNode();
  session.held_node = -1;
}

bool Session::past_deadline() const {
  if (client_wait.count() <= 0 || (sent.tv_sec == 0 && sent.tv_nsec == 0)) return false;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const auto since = std::chrono::seconds(now.tv_sec - sent.tv_sec) + std::chrono::nanoseconds(now.tv_nsec - sent.tv_nsec);
  return since >= client_wait;
}

bool Session::cancelled(bool look_now) {
  if (hung_up || (stopping && stopping->load(std::memory_order_relaxed))) return true;
  if (fd < 0) return false;
  if (look_now) {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_look) return false;
    next_look = now + kLookInterval;
  } else if (until_look-- > 0) {
    return false;
  }
  until_look = 64;
  pollfd p{fd, POLLRDHUP, 0};
  hung_up = poll(&p, 1, 0) > 0 || past_deadline();
  return hung_up;
}

void handle_message(LnkDriver& driver, std::span<const uint8_t> message,
                    std::vector<uint8_t>& answer, std::vector<uint8_t>& scratch, Session& session) {
  answer.clear();
  uint32_t version = 0, wait_ms = 0;
  const bool hello = wire::decode_hello(message, &version, &wait_ms);
  if (hello || !session.greeted) {
    // The first message must be a hello of this version; anything else gets this daemon's version
    // and the connection ends, so neither side reads the other's messages wrongly.
    end_hold(driver, session);
    const bool match = hello && version == wire::kProtocolVersion;
    put_answer(answer, match ? STATUS_SUCCESS : STATUS_REVISION_MISMATCH, wire::kProtocolVersion);
    session.greeted = match;
    session.close = !match;
    session.client_wait = std::chrono::milliseconds(wait_ms);
    session.zero.clear();
    return;
  }
  session.new_message();  // look at the client at the first check
  thread_local wire::Request request;  // keeps its room between messages
  const bool decoded = wire::decode_request(message, request);
  // Only a continued batch judges its conditions by the items before it.
  if (!decoded || !request.continued) session.zero.clear();
  if (!decoded) {
    end_hold(driver, session);
    put_answer(answer, STATUS_INVALID_PARAMETER, 0);
    return;
  }
  // A hold lasts only across register requests on its node: anything else ends it first, so the
  // thread never waits for a lock it keeps itself and a unit of this client never spans other work.
  const RegisterAsk ask = register_ask(request);
  if (session.held_node >= 0 && !(ask.register_request && ask.node == uint32_t(session.held_node)))
    end_hold(driver, session);
  if (session.lapsed_node >= 0) {
    const bool rest_of_unit = ask.register_request && ask.node == uint32_t(session.lapsed_node) &&
                              !(ask.hold & kRegisterHold);
    if (!rest_of_unit || (ask.hold & kRegisterRelease)) session.lapsed_node = -1;
    if (rest_of_unit) {
      put_answer(answer, STATUS_IO_TIMEOUT, 0);
      return;
    }
  }
  if (!request.batch) {
    // A request whose client has gone (it gave up waiting and closed, or died) while the message
    // waited to be read (the daemon was stopped or busy) is not started: a write its client
    // reported as not answered must not land later.
    if (session.cancelled(true)) {
      end_hold(driver, session);
      put_answer(answer, STATUS_REQUEST_ABORTED, 0);
      return;
    }
    if (ask.register_request && (ask.hold & kRegisterHold) && session.held_node < 0 &&
        !(ask.hold & kRegisterRelease) && driver.LnkHoldNode(ask.node)) {
      session.held_node = int(ask.node);
      session.hold_began = std::chrono::steady_clock::now();
    }
    const Outcome done = execute(driver, request.items.front(), answer, scratch, session);
    // The unit's last request, or one that failed (the client gives its unit up), ends the hold.
    if ((ask.hold & kRegisterRelease) || done.status != STATUS_SUCCESS) end_hold(driver, session);
    return;
  }
  wire::put32(answer, uint32_t(request.items.size()));
  Outcome last{STATUS_SUCCESS, 0};
  uint8_t last_first_byte = 0;
  // Per item of this message and of the batches it continues: it succeeded and returned only zero
  // bytes (at least one).
  std::vector<uint8_t>& zero = session.zero;
  if (zero.size() >= 2 * Session::kZeroKept)
    zero.erase(zero.begin(), zero.end() - std::ptrdiff_t(Session::kZeroKept));
  // Nodes on which a unit timed out in this message: their later transfers fail at once, so a
  // hung board costs one bound per message, not one per item.
  uint32_t timed_out = 0;
  for (const wire::Item& item : request.items) {
    const uint64_t node = item.position >> 32;
    const bool transfer = wire::is_transfer(item.kind);
    const bool behind_timeout = transfer && node < kNodeSlots && (timed_out >> node & 1);
    if (behind_timeout || session.cancelled(false)) {
      // Dropped by the daemon, not by a condition: the client must not take it for a guard that
      // did not hold.
      const NTSTATUS status = behind_timeout ? STATUS_IO_TIMEOUT : STATUS_REQUEST_ABORTED;
      put_answer(answer, status, 0);
      last = Outcome{status, 0};
      zero.push_back(0);
      continue;
    }
    bool holds = true;
    if (item.condition & wire::kConditional) {
      const uint8_t mask = uint8_t(item.condition);
      holds = last.status == STATUS_SUCCESS && last.returned != 0 && (last_first_byte & mask) == mask;
    } else if (const uint32_t distance = wire::zero_distance(item.condition)) {
      // The decoder keeps a batch of kind 4 within itself; a continued one may name an item
      // before the chain it continues, which holds nothing.
      holds = distance <= zero.size() && zero[zero.size() - distance] != 0;
    }
    if (!holds) {
      put_answer(answer, STATUS_CANCELLED, 0);
      last = Outcome{STATUS_CANCELLED, 0};
      zero.push_back(0);
      continue;
    }
    const size_t at = answer.size();
    last = execute(driver, item, answer, scratch, session);
    const uint8_t* out = answer.data() + at + wire::kAnswerHeader;
    last_first_byte = last.returned ? out[0] : 0;
    zero.push_back(last.status == STATUS_SUCCESS && last.returned != 0 &&
                   std::all_of(out, out + last.returned, [](uint8_t b) { return b == 0; }));
    if (transfer && last.status == STATUS_IO_TIMEOUT && node < kNodeSlots) timed_out |= 1u << node;
  }
}

bool socket_served(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  const moxel::UniqueFd probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  return probe && connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

int make_listening_socket(const std::filesystem::path& path, mode_t mode, gid_t group,
                          std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error) *error = what + ": " + std::strerror(errno);
    return -1;
  };
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) {
    errno = ENAMETOOLONG;
    return fail(text);
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);

  struct stat st{};
  if (lstat(text.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      errno = EEXIST;
      return fail(text + " exists and is not a socket");
    }
    if (socket_served(path)) {
      errno = EADDRINUSE;
      return fail(text + " is served by another lorandd");
    }
    unlink(text.c_str());
  }
  moxel::UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return fail("socket");
  // Made with no access for others at all, then opened up to `mode`.
  const mode_t old_mask = umask(0177);
  const int rc = bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  umask(old_mask);
  if (rc < 0) return fail(text);
  if ((group != gid_t(-1) && chown(text.c_str(), uid_t(-1), group) < 0) ||
      chmod(text.c_str(), mode) < 0 || ::listen(fd.get(), 64) < 0) {
    const int saved = errno;
    unlink(text.c_str());
    errno = saved;
    return fail(text);
  }
  return fd.release();
}

Server::Server(LnkDriver& driver, ServerLimits limits) : driver_(driver), limits_(limits) {}

bool Server::privileged(uid_t uid) const { return moxel::root_or_service_user(uid); }

const char* Server::refusal(uid_t uid, size_t* count) {
  size_t all = 0, of_user = 0, ordinary = 0;
  for (const Connection& c : connections_) {
    if (c.done) continue;  // its thread has seen the end; only the join is left
    ++all;
    of_user += c.uid == uid;
    ordinary += !privileged(c.uid);
  }
  if (all >= limits_.max_connections) {
    *count = all;
    return "every connection slot is taken";
  }
  if (of_user >= limits_.max_per_user) {
    *count = of_user;
    return "one user has all the connections a user may open";
  }
  const size_t kept = std::min(limits_.reserved, limits_.max_connections);
  if (!privileged(uid) && ordinary >= limits_.max_connections - kept) {
    *count = ordinary;
    return "ordinary users hold every slot not kept for root and the services";
  }
  return nullptr;
}

Server::~Server() {
  stop();
  reap(true);
  if (listen_fd_) {
    listen_fd_.reset();
    unlink(path_.c_str());
  }
}

bool Server::listen(const std::filesystem::path& path, mode_t mode, gid_t group, std::string* error) {
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) < 0) {
    if (error) *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  wake_read_.reset(wake[0]);
  wake_write_.reset(wake[1]);
  listen_fd_.reset(make_listening_socket(path, mode, group, error));
  if (!listen_fd_) return false;
  path_ = path;
  return true;
}

void Server::stop() {
  stopping_ = true;
  if (wake_write_) {
    const char c = 1;
    [[maybe_unused]] ssize_t n = write(wake_write_.get(), &c, 1);
  }
}

void Server::serve() {
  pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
  for (;;) {
    // Finished connections are joined within a second even when nobody connects.
    const int ready = poll(fds, 2, 1000);
    if (ready < 0 && errno != EINTR) break;
    if (fds[1].revents || stopping_) break;
    reap(false);
    if (ready <= 0 || !(fds[0].revents & POLLIN)) continue;
    moxel::UniqueFd fd(accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) continue;  // a client that gave up, or out of descriptors for now
    ucred peer{};
    socklen_t peer_length = sizeof peer;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_length) != 0) peer.uid = uid_t(-1);
    std::lock_guard guard(mutex_);
    size_t count = 0;
    if (const char* why = refusal(peer.uid, &count)) {
      // Every handle costs a thread; a client that opens them without end is refused, not obeyed.
      if (why != last_refusal_)
        std::fprintf(stderr, "lorandd: %s (user %u, %zu open); refusing more\n", why, unsigned(peer.uid), count);
      last_refusal_ = why;
      continue;
    }
    last_refusal_ = nullptr;
    Connection& c = connections_.emplace_back();
    c.fd = fd.get();
    c.uid = peer.uid;
    c.pid = peer.pid;
    try {
      c.thread = std::thread([this, &c] { run_connection(c); });
      fd.release();  // the connection's thread closes it
    } catch (const std::system_error& e) {
      // No thread to be had (out of memory or tasks): this client is refused, the others go on.
      std::fprintf(stderr, "lorandd: cannot serve a new connection: %s\n", e.what());
      connections_.pop_back();
    }
  }
  reap(true);
}

void Server::run_connection(Connection& connection) {
  std::vector<uint8_t> message(wire::kMaxMessage + 1), answer, scratch(wire::kMaxMessage);
  answer.reserve(wire::kMaxMessage);
  const int fd = connection.fd;
  PeerPriority priority(connection.pid);
  Session session;
  session.stopping = &stopping_;
  session.fd = fd;
  // A connection that sends nothing for the idle time-out ends: its recv gives up. So does one
  // whose client takes no answer for as long (its send gives up), instead of holding the thread.
  const auto idle = std::chrono::duration_cast<std::chrono::microseconds>(limits_.idle_timeout);
  const timeval idle_time{time_t(idle.count() / 1000000), suseconds_t(idle.count() % 1000000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle_time, sizeof idle_time);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &idle_time, sizeof idle_time);
  // Each message carries the time the client sent it, so a request that waited (lorandd stopped
  // or busy) is known to be past its client's wait.
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  const auto hold_wait = hold_wait_bound(driver_.busy_bound());
  const auto hold_total = hold_total_bound(driver_.busy_bound());
  for (;;) {
    if (session.held_node >= 0) {
      // A hold waits for the next message only as long as a unit may wait for the board, and
      // lasts no longer than a whole unit may: a client that stalls, is stopped or never ends its
      // hold keeps the node from the others for no longer than that.
      // A message (or the connection's end) already there counts even when the wait is used up,
      // but nothing prolongs a hold past its whole bound.
      const auto now = std::chrono::steady_clock::now();
      const bool whole_bound_passed = now >= session.hold_began + hold_total;
      const auto until = std::min(session.hold_last + hold_wait, session.hold_began + hold_total);
      const auto left = std::max(std::chrono::nanoseconds(0), until - now);
      const timespec wait{time_t(left.count() / 1000000000), long(left.count() % 1000000000)};
      pollfd p{fd, POLLIN, 0};
      const int ready = whole_bound_passed ? 0 : ppoll(&p, 1, &wait, nullptr);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        if (!session.hold_reported)
          std::fprintf(stderr,
                       "lorandd: the client (pid %d) kept node %d for a unit and did not end it in "
                       "time; its hold ended\n",
                       int(connection.pid), session.held_node);
        session.hold_reported = true;
        session.lapsed_node = session.held_node;
        end_hold(driver_, session);
      }
    }
    // One more byte than the largest message: a longer one shows up as too long, not cut short.
    // A stop shuts the connection down, which ends the wait.
    iovec io{message.data(), message.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr header{};
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &header, MSG_TRUNC);
    session.sent = {};
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); n >= 0 && c; c = CMSG_NXTHDR(&header, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS)
        std::memcpy(&session.sent, CMSG_DATA(c), sizeof session.sent);
    if (stopping_) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;  // idle too long, or the connection failed
    if (n == 0) {
      // recv gives 0 both for the end of the connection and for an empty message; only a peer
      // that hung up shows it in poll. An empty message is malformed and answered so.
      pollfd p{fd, POLLRDHUP, 0};
      if (poll(&p, 1, 0) != 0) break;
    }
    // A message longer than the buffer is passed on at the buffer's length: still too long.
    const size_t length = std::min(size_t(n), message.size());
    handle_message(driver_, std::span<const uint8_t>(message.data(), length), answer, scratch, session);
    if (session.held_node >= 0) {
      // A client that takes no answers must not keep the node while the send waits for room.
      const ssize_t sent = send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      session.hold_last = std::chrono::steady_clock::now();
      if (sent >= 0) {
        if (session.close) break;
        continue;  // the answer of a unit's request: the client's thread list waits for the unit's end
      }
      session.lapsed_node = session.held_node;
      end_hold(driver_, session);
      if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    }
    if (send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0 || session.close) break;
    // After the answer, while the client works on it: the look at its threads in /proc (a folder
    // scan and a file per thread, once a second) never lengthens a real-time client's request.
    priority.follow();
  }
  // A hold ends with its connection, at once.
  end_hold(driver_, session);
  // The descriptor is closed here, at once, not when the thread is joined.
  std::lock_guard guard(mutex_);
  close(connection.fd);
  connection.fd = -1;
  connection.done = true;
}

void Server::reap(bool all) {
  std::list<Connection> finished;
  {
    std::lock_guard guard(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (all || it->done) {
        if (all && it->fd >= 0) shutdown(it->fd, SHUT_RDWR);
        auto next = std::next(it);
        finished.splice(finished.end(), connections_, it);
        it = next;
      } else {
        ++it;
      }
    }
  }
  for (Connection& c : finished)
    if (c.thread.joinable()) c.thread.join();
}

}  // namespace lorand::host
