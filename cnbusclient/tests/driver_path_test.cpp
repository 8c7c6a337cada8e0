// The driver path's checked runs over a scripted lorandd: how the answers of a guarded run are
// taken. A guard that did not hold (STATUS_CANCELLED) leaves the run skipped with its buffer
// untouched; a run the daemon dropped on its own after its guard held (STATUS_REQUEST_ABORTED)
// is lost, never skipped, so no caller takes the old bytes of its buffer for the data read.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "cnbusclient/cnbus_client.h"
#include "cnbusclient/node_path.h"
#include "cnbusclient/shared_device.h"
#include "driver/device/wire.h"
#include "platform/unique_fd.h"
#include "testsupport/temp_folder.h"

namespace cnbus {
namespace {

using lorand::NTSTATUS;
namespace wire = lorand::wire;

struct Answer {
  NTSTATUS status;
  std::vector<uint8_t> output;
  uint32_t information;
};

// A daemon of one connection: it answers the hello, then one batch message with `answers` (one
// per item, in order), then closes.
class ScriptedDaemon {
 public:
  explicit ScriptedDaemon(std::vector<Answer> answers) : answers_(std::move(answers)) {
    path_ = (folder_.path / "LORAND").string();
    listener_.reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_.get(), 1) != 0)
      return;
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedDaemon() {
    if (thread_.joinable()) thread_.join();
  }
  const std::string& path() const { return path_; }
  size_t items_seen() const { return items_seen_; }

 private:
  void serve() {
    const moxel::UniqueFd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) return;
    std::vector<uint8_t> in(wire::kMaxMessage);
    std::vector<uint8_t> out;
    // The hello.
    if (recv(fd.get(), in.data(), in.size(), 0) <= 0) return;
    put(out, lorand::STATUS_SUCCESS, wire::kProtocolVersion, {});
    send(fd.get(), out.data(), out.size(), MSG_NOSIGNAL);
    wire::Request request;
    for (;;) {
      const ssize_t n = recv(fd.get(), in.data(), in.size(), 0);
      if (n <= 0) return;
      if (!wire::decode_request(std::span(in.data(), size_t(n)), request)) return;
      if (request.batch) break;
      // A single request: the node table's questions, as a daemon with node 0 alone answers them.
      out.clear();
      const wire::Item& item = request.items.front();
      const uint32_t code = item.kind == wire::kKindControl ? item.code : 0;
      const uint32_t node = item.input.size() >= 4 ? moxel::get_le32(item.input.data()) : 0;
      uint32_t value = 0;
      if (code == lorand::IOCTL_LNK_GET_NODE_COUNT) value = 1;
      else if (code == lorand::IOCTL_LNK_NODE_READY) value = node == 0;
      else if (code == lorand::IOCTL_LNK_GET_PORT_ADDRESS) value = 0x300;
      else if (code == lorand::IOCTL_LNK_GET_CNC_TYPE) value = 1;
      if (code == lorand::IOCTL_LNK_GET_NODE_NAME) {
        put(out, lorand::STATUS_SUCCESS, 2, {'A', 0});
      } else if (code != 0) {
        put(out, lorand::STATUS_SUCCESS, 4, {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)});
      } else {
        put(out, lorand::STATUS_INVALID_PARAMETER, 0, {});
      }
      send(fd.get(), out.data(), out.size(), MSG_NOSIGNAL);
    }
    items_seen_ = request.items.size();
    out.clear();
    wire::put32(out, uint32_t(request.items.size()));
    for (size_t k = 0; k < request.items.size(); ++k) {
      const Answer a = k < answers_.size() ? answers_[k] : Answer{lorand::STATUS_INVALID_PARAMETER, {}, 0};
      put(out, a.status, a.information, a.output);
    }
    send(fd.get(), out.data(), out.size(), MSG_NOSIGNAL);
  }
  static void put(std::vector<uint8_t>& out, NTSTATUS status, uint32_t information,
                  const std::vector<uint8_t>& output) {
    wire::put32(out, status);
    wire::put32(out, information);
    wire::put32(out, uint32_t(output.size()));
    out.insert(out.end(), output.begin(), output.end());
  }

  moxel::test::TempFolder folder_{"driver-path"};
  std::string path_;
  moxel::UniqueFd listener_;
  std::vector<Answer> answers_;
  size_t items_seen_ = 0;
  std::thread thread_;
};

// The idle flag's read (2 bytes of 0: the call ended), its status read, then a guarded read of 8
// bytes and its status read. The daemon's answers to the guarded read vary; the status reads say
// the link is up, so only the run's own answer can tell the client what happened.
TEST(DriverPathCheckedRuns, ARunTheDaemonDroppedIsLostNotSkipped) {
  const uint8_t link_up = lorand::kStatusLink | lorand::kStatusReady;
  const std::vector<uint8_t> fresh = {1, 2, 3, 4};
  struct Case {
    const char* what;
    Answer run;
    Answer after;  // the status read after the run
    bool skipped, lost;
    std::vector<uint8_t> data;  // the buffer afterwards (it held 0xEE)
  } cases[] = {
      {"the guard did not hold", {lorand::STATUS_CANCELLED, {}, 0}, {lorand::STATUS_SUCCESS, {link_up}, 1},
       true, false, std::vector<uint8_t>(8, 0xEE)},
      {"dropped by the daemon half-way, link read fine", {lorand::STATUS_REQUEST_ABORTED, fresh, 4},
       {lorand::STATUS_SUCCESS, {link_up}, 1}, false, true, {1, 2, 3, 4, 0xEE, 0xEE, 0xEE, 0xEE}},
      {"dropped by the daemon, and the link read after it", {lorand::STATUS_REQUEST_ABORTED, {}, 0},
       {lorand::STATUS_REQUEST_ABORTED, {}, 0}, false, true, std::vector<uint8_t>(8, 0xEE)},
      {"carried out", {lorand::STATUS_SUCCESS, {1, 2, 3, 4, 5, 6, 7, 8}, 8},
       {lorand::STATUS_SUCCESS, {link_up}, 1}, false, false, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  // One device, opened again on each daemon: its threads' connections follow the new path.
  SharedDevice device;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedDaemon daemon({{lorand::STATUS_SUCCESS, {0, 0}, 2}, {lorand::STATUS_SUCCESS, {link_up}, 1}, c.run, c.after});
    ASSERT_TRUE(device.open(daemon.path()));
    DriverPath path(device);
    uint8_t flag[2] = {0xEE, 0xEE};
    std::vector<uint8_t> data(8, 0xEE);
    CheckedRun runs[2];
    runs[0] = {false, 2, 0x20C07100, 1, flag};
    runs[1] = {false, 1, 0x20C08000, 8, data.data(), 0};
    path.run_checked(0, runs);
    EXPECT_EQ(daemon.items_seen(), 4u);
    EXPECT_FALSE(runs[0].skipped);
    EXPECT_FALSE(runs[0].lost);
    EXPECT_EQ(runs[1].skipped, c.skipped);
    EXPECT_EQ(runs[1].lost, c.lost);
    EXPECT_FALSE(runs[1].skipped && runs[1].lost) << "a lost run is never also skipped";
    // The buffer: only what the daemon sent landed; the caller must not use the rest.
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + std::ptrdiff_t(runs[1].done)),
              std::vector<uint8_t>(c.data.begin(), c.data.begin() + std::ptrdiff_t(runs[1].done)));
    if (c.skipped) EXPECT_EQ(data, c.data);
    EXPECT_EQ(runs[1].done, c.lost ? c.run.information : c.skipped ? 0u : 8u);
  }
}

// The same through the client's checked transfers, as CCncItf's mailbox passes use them: a read
// guarded by the idle flag that lorandd dropped after the flag read 0 fails its sequence (its link
// reads 0, it is marked lost) and its bytes not read are all ones, never the old buffer; a guard
// that did not hold leaves the transfer skipped with its buffer untouched and the link up.
TEST(DriverPathCheckedRuns, TheClientFailsATransferTheDaemonDropped) {
  const uint8_t link_up = lorand::kStatusLink | lorand::kStatusReady;
  struct Case {
    const char* what;
    Answer run;
    bool skipped, lost;
    int link;
    std::vector<uint8_t> data;
  } cases[] = {
      {"the guard did not hold", {lorand::STATUS_CANCELLED, {}, 0}, true, false, 1, std::vector<uint8_t>(8, 0xEE)},
      {"dropped by the daemon half-way", {lorand::STATUS_REQUEST_ABORTED, {1, 2, 3, 4}, 4}, false, true, 0,
       {1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"carried out", {lorand::STATUS_SUCCESS, {1, 2, 3, 4, 5, 6, 7, 8}, 8}, false, false, 1, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedDaemon daemon({{lorand::STATUS_SUCCESS, {0, 0}, 2}, {lorand::STATUS_SUCCESS, {link_up}, 1}, c.run,
                           {lorand::STATUS_SUCCESS, {link_up}, 1}});
    moxel::test::TempFolder conf{"driver-path-conf"};
    setenv("MOXEL_RUNDIR", std::filesystem::path(daemon.path()).parent_path().c_str(), 1);
    setenv("MOXEL_SYSCONFDIR", conf.path.c_str(), 1);
    CCnbusClient client;
    ASSERT_EQ(client.IsAvailable(), 1);
    uint16_t flag = 0xEEEE;
    std::vector<uint8_t> data(8, 0xEE);
    ShmTransfer t[2] = {{false, 2, 0x7100, 1, reinterpret_cast<uint8_t*>(&flag)},
                        {false, 1, 0x8000, 8, data.data(), 0}};
    client.ShmRunChecked(t);
    EXPECT_EQ(daemon.items_seen(), 4u);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(t[0].link, 1);
    EXPECT_EQ(t[1].skipped, c.skipped);
    EXPECT_EQ(t[1].lost, c.lost);
    EXPECT_EQ(t[1].link, c.link);
    EXPECT_EQ(data, c.data);
  }
  unsetenv("MOXEL_RUNDIR");
  unsetenv("MOXEL_SYSCONFDIR");
}

}  // namespace
}  // namespace cnbus
