#include "cncsim/simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "cncsim/cnc/boot.h"
#include "cncsim/cnc/programs.h"
#include "cncsim/control.h"
#include "platform/service_users.h"
#include "platform/unique_fd.h"

namespace cncsim {

struct Simulator::Impl {
  moxel::ConfigData config;
  std::filesystem::path state_dir;
  std::mutex mutex;  // guards the node map; each node guards itself
  struct Slot {
    std::unique_ptr<Node> node;
    std::unique_ptr<cnc::Host> software;  // the CNC's own software on the node
  };
  std::map<uint32_t, Slot> nodes;

  moxel::UniqueFd listen_fd;
  moxel::UniqueFd wake_read, wake_write;  // stop() wakes the accept loop through this pipe
  std::filesystem::path socket_path;
  std::thread control_thread;

  // Control clients, each served by a thread of its own so that a slow one holds up nobody else.
  struct Client {
    int fd;
    uid_t uid;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::mutex clients_mutex;
  std::list<Client> clients;
  std::chrono::milliseconds command_deadline{std::chrono::seconds(20)};

  void serve();
  void reap_clients(bool all);
  void serve_client(Simulator& sim, int fd);
  Simulator* owner = nullptr;
};

namespace {

// How many control clients are served at once; beyond that a client is refused at once. One user
// gets at most kMaxControlPerUser of them, and ordinary users together leave kKeptControlClients
// for root and the service users, so idle connections of ordinary users never lock root out.
constexpr size_t kMaxControlClients = 32;
constexpr size_t kMaxControlPerUser = 8;
constexpr size_t kKeptControlClients = 8;

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` or the deadline passes; false when it passed.
bool wait_until(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, int(std::min<long long>(left, 1000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool send_all(int fd, const std::string& text, Clock::time_point deadline) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      left -= size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_until(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

Simulator::Simulator(const moxel::ConfigData& config, std::filesystem::path state_dir)
    : impl_(std::make_unique<Impl>()) {
  impl_->config = config;
  impl_->state_dir = std::move(state_dir);
  impl_->owner = this;
}

Simulator::~Simulator() {
  stop();
  std::lock_guard lock(impl_->mutex);
  for (auto& [n, slot] : impl_->nodes) {
    slot.software->stop();
    slot.node->flush();
  }
}

std::filesystem::path Simulator::node_state_dir(uint32_t node) const {
  if (impl_->state_dir.empty()) return {};
  return impl_->state_dir / ("node" + std::to_string(node));
}

lorand::PortIo& Simulator::board(uint32_t node, uint32_t base) {
  std::lock_guard lock(impl_->mutex);
  auto& slot = impl_->nodes[node];
  if (!slot.node) {
    std::string warning;
    std::vector<std::string> unusable;
    NodeSettings settings = NodeSettings::from_config(impl_->config, node, &unusable);
    for (const std::string& value : unusable)
      std::fprintf(stderr, "cncsim: node %u: [Simulator] %s is not a number (decimal or 0x-hex); using the default\n",
                   node, value.c_str());
    // The F-ROM and SRAM spaces hold at least the boot software's boards.
    for (const cnc::Board& b : cnc::boards_from_config(impl_->config, node)) {
      settings.from_size = std::max(settings.from_size, b.from_start + b.from_size);
      settings.sram_size = std::max(settings.sram_size, b.sram_start + b.sram_size);
    }
    slot.node = std::make_unique<Node>(node, base, settings, node_state_dir(node), &warning);
    if (!warning.empty()) std::fprintf(stderr, "cncsim: node %u: %s\n", node, warning.c_str());
    slot.software = std::make_unique<cnc::Host>(*slot.node, impl_->config, node, node_state_dir(node));
    cnc::install_programs(*slot.software);
    slot.software->start();
  }
  return *slot.node;
}

Node* Simulator::node(uint32_t node) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->nodes.find(node);
  return it == impl_->nodes.end() ? nullptr : it->second.node.get();
}

cnc::Host* Simulator::software(uint32_t node) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->nodes.find(node);
  return it == impl_->nodes.end() ? nullptr : it->second.software.get();
}

bool Simulator::command(const std::string& line, std::string* output) {
  return run_control_command(*this, line, output);
}

// ---------------------------------------------------------------------------------------------
// Control socket: one command per connection. The client sends one line; the answer is "OK\n" or
// "ERR\n" followed by the command's output, and the server closes the connection. Every client is
// served by a thread of its own, within a deadline for the whole command.

bool Simulator::start_control(const std::filesystem::path& socket_path, mode_t mode, gid_t group,
                              std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error) *error = what + ": " + std::strerror(errno);
    return false;
  };
  if (impl_->listen_fd) {
    errno = EBUSY;
    return fail("control socket already served");
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.string().size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return fail("socket path " + socket_path.string());
  }
  // A socket that still answers belongs to another running simulator: leave it alone.
  std::strcpy(addr.sun_path, socket_path.c_str());
  if (const moxel::UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); probe) {
    if (connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      errno = EADDRINUSE;
      return fail("another simulator serves " + socket_path.string());
    }
  }
  // Bound under a temporary name, given its mode and group, then renamed into place, so that the
  // socket is never reachable with looser permissions.
  std::filesystem::path temp = socket_path;
  temp += ".new" + std::to_string(getpid());
  if (temp.string().size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return fail("socket path " + socket_path.string());
  }
  std::strcpy(addr.sun_path, temp.c_str());
  moxel::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail("socket");
  ::unlink(temp.c_str());
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind " + temp.string());
  auto undo = [&](const std::string& what) {
    int e = errno;
    ::unlink(temp.c_str());
    errno = e;
    return fail(what);
  };
  if (::chmod(temp.c_str(), mode) != 0) return undo("chmod " + temp.string());
  if (group != gid_t(-1) && ::chown(temp.c_str(), uid_t(-1), group) != 0)
    return undo("chown " + temp.string());
  if (listen(fd.get(), 16) != 0) return undo("listen");
  if (::rename(temp.c_str(), socket_path.c_str()) != 0) return undo("rename to " + socket_path.string());
  int wake[2];
  if (pipe2(wake, O_CLOEXEC) != 0) {
    int e = errno;
    ::unlink(socket_path.c_str());
    errno = e;
    return fail("pipe");
  }
  impl_->wake_read.reset(wake[0]);
  impl_->wake_write.reset(wake[1]);
  impl_->listen_fd = std::move(fd);
  impl_->socket_path = socket_path;
  impl_->control_thread = std::thread([this] { impl_->serve(); });
  return true;
}

void Simulator::set_command_deadline(std::chrono::milliseconds deadline) {
  impl_->command_deadline = deadline;
}

void Simulator::stop() {
  if (!impl_->listen_fd) return;
  char c = 1;
  (void)!::write(impl_->wake_write.get(), &c, 1);
  if (impl_->control_thread.joinable()) impl_->control_thread.join();
  impl_->reap_clients(true);
  impl_->listen_fd.reset();
  impl_->wake_read.reset();
  impl_->wake_write.reset();
  ::unlink(impl_->socket_path.c_str());
}

void Simulator::Impl::serve() {
  for (;;) {
    std::array<pollfd, 2> fds{{{listen_fd.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}}};
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    reap_clients(false);
    ucred peer{};
    socklen_t peer_length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_length) != 0) peer.uid = uid_t(-1);
    std::lock_guard lock(clients_mutex);
    size_t of_user = 0, ordinary = 0;
    for (const Client& c : clients) {
      if (c.done) continue;
      of_user += c.uid == peer.uid;
      ordinary += !moxel::root_or_service_user(c.uid);
    }
    const char* refused = nullptr;
    if (clients.size() >= kMaxControlClients) refused = "too many control clients at once";
    else if (of_user >= kMaxControlPerUser) refused = "too many control clients of this user at once";
    else if (!moxel::root_or_service_user(peer.uid) && ordinary >= kMaxControlClients - kKeptControlClients)
      refused = "too many control clients at once";
    if (refused) {
      // A short bound: the answer must not let a client that reads nothing hold the accept loop.
      send_all(fd, std::string("ERR\n") + refused + "; try again\n", Clock::now() + std::chrono::milliseconds(100));
      ::close(fd);
      continue;
    }
    Client& client = clients.emplace_back();
    client.fd = fd;
    client.uid = peer.uid;
    try {
      client.thread = std::thread([this, &client] {
        serve_client(*owner, client.fd);
        client.done = true;
      });
    } catch (const std::system_error&) {
      clients.pop_back();
      ::close(fd);
    }
  }
}

// Ends finished clients, or all of them (their connections shut down first) when `all`.
void Simulator::Impl::reap_clients(bool all) {
  std::list<Client> finished;
  {
    std::lock_guard lock(clients_mutex);
    for (auto it = clients.begin(); it != clients.end();) {
      auto next = std::next(it);
      if (all || it->done) {
        if (!it->done) ::shutdown(it->fd, SHUT_RDWR);
        finished.splice(finished.end(), clients, it);
      }
      it = next;
    }
  }
  for (Client& c : finished) {
    if (c.thread.joinable()) c.thread.join();
    ::close(c.fd);
  }
}

// One command: the line must arrive, and the answer leave, within the command deadline from the
// connection; a client that trickles or stalls is dropped when it has passed.
void Simulator::Impl::serve_client(Simulator& sim, int fd) {
  const auto deadline = Clock::now() + command_deadline;
  std::string line;
  char buffer[65536];
  bool complete = false, timed_out = false;
  while (!complete && line.size() <= kMaxCommandLine) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      line.append(buffer, size_t(n));
      complete = line.find('\n', line.size() - size_t(n)) != std::string::npos;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_until(fd, POLLIN, deadline)) {
        timed_out = true;
        break;
      }
    } else {
      break;  // end of input or error
    }
  }
  std::string output;
  bool ok = false;
  if (auto end = line.find('\n'); end != std::string::npos && end <= kMaxCommandLine) {
    line.resize(end);
    ok = sim.command(line, &output);
  } else if (line.size() > kMaxCommandLine) {
    output = "command too long\n";
  } else {
    output = timed_out ? "command not complete in time\n" : "incomplete command\n";
  }
  send_all(fd, (ok ? "OK\n" : "ERR\n") + output, deadline);
  ::shutdown(fd, SHUT_RDWR);  // the end of the answer; the descriptor is closed when reaped
}

}  // namespace cncsim
