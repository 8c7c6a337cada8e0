/*
 * Tests the FLUX Type-2 settings functions without a window. The port list maps list entries to
 * 16-byte port ranges from 0x180 to 0x3F0, with entry 0 standing for Disable. check_node_input
 * turns the dialog's port entry, node name and CNC type list index into stored NodeSettings, or
 * into a message and the control to focus. read_node and write_node read and write one node's keys
 * in the driver's configuration file, and port_user finds another node whose range overlaps a
 * chosen one. The restart tests cover the mode read from the configuration, the command it maps
 * to, who may run it, and run_command's exit status, stderr, missing program and time limit.
 */
#include "applets/flux2/flux2_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include "testsupport/temp_folder.h"

namespace flux2 {
namespace {

// Entry n (1 to 40) is the range at 0x170 + 16 n, so entry 1 is 0x180 and entry 40 is 0x3F0. Entry
// 0 and any entry outside 0 to 40 give address 0, which means Disable.
TEST(Flux2Ports, EntryAndAddressAgreeOverTheWholeList) {
  EXPECT_EQ(address_from_entry(0), 0u);
  for (int entry = 1; entry < kPortEntries; ++entry) {
    uint32_t address = address_from_entry(entry);
    EXPECT_EQ(address, 0x170u + 16u * uint32_t(entry)) << entry;
    // Every listed address must map back to the entry it came from, so a stored port shows the
    // same entry when the dialog opens again.
    EXPECT_EQ(entry_from_address(address), entry) << entry;
  }
  EXPECT_EQ(address_from_entry(1), 0x180u);
  EXPECT_EQ(address_from_entry(40), 0x3F0u);
  EXPECT_EQ(address_from_entry(41), 0u);
  EXPECT_EQ(address_from_entry(-1), 0u);
}

// Only an address that exactly matches a listed range start maps to its entry. A start that is not
// on a 16-byte step (0x181, 0x2A8) maps to 0. So do the range below the list (0x170), the range
// above it (0x3F8, 0x400), and values whose low bits match an entry but which have higher bits set
// (0x1180, 0x10300).
TEST(Flux2Ports, StoredAddressesOffTheListShowDisable) {
  struct Case {
    uint32_t address;
    int entry;
  };
  const Case cases[] = {
      {0, 0},      {0x170, 0},  {0x17F, 0},  {0x180, 1},        {0x181, 0},
      {0x2A8, 0},  {0x300, 25}, {0x3F0, 40}, {0x3F8, 0},        {0x400, 0},
      {0x1180, 0}, {0x10300, 0}, {0xFFFFFFF0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(entry_from_address(c.address), c.entry) << std::hex << c.address;
}

// Each text is the range's first and last port in four hex digits. Entry 25 is 0x170 + 16 × 25 =
// 0x300, which gives "0300 - 030F".
TEST(Flux2Ports, ListTexts) {
  EXPECT_EQ(port_entry_text(0), "Disable");
  EXPECT_EQ(port_entry_text(1), "0180 - 018F");
  EXPECT_EQ(port_entry_text(25), "0300 - 030F");
  EXPECT_EQ(port_entry_text(27), "0320 - 032F");
  EXPECT_EQ(port_entry_text(40), "03F0 - 03FF");
}

// Stored CNC type codes 1 to 4 are list indexes 0 to 3, so a stored code is the index plus one.
// Code 0, and any code above 4, has no list entry and gives -1.
TEST(Flux2CncTypes, ListAndCodes) {
  EXPECT_EQ(cnc_type_names(),
            (std::vector<std::string>{"Corvane A", "Corvane B", "Tessel", "Tessel i"}));
  EXPECT_EQ(cnc_type_index(0), -1);
  EXPECT_EQ(cnc_type_index(1), 0);
  EXPECT_EQ(cnc_type_index(4), 3);
  EXPECT_EQ(cnc_type_index(5), -1);
  EXPECT_EQ(cnc_type_index(7), -1);
}

// The port is checked first, then the name, then the CNC type, and the first failure gives the
// message. For example, an empty name with no type selected reports the name. A name counts as
// empty when it is only blanks or tabs. Length is measured after trimming, and a semicolon is
// refused only when a blank comes right before it.
TEST(Flux2Input, ChecksInTheirOrder) {
  const std::string name19 = "ABCDEFGHIJKLMNOPQRS";
  struct Case {
    int port;
    std::string name;
    int type;
    std::string message;  // empty: accepted
    Control focus;
  };
  const Case cases[] = {
      {-1, "Mill", 0, "Select I/O Port Address.", Control::port},
      {-1, "", -1, "Select I/O Port Address.", Control::port},
      {1, "", 0, "Input Node Name.", Control::name},
      {1, " \t  ", 0, "Input Node Name.", Control::name},
      {1, name19 + "T", 0, "Node Name is too long. (Maximum length is 19.)", Control::name},
      {1, "  " + name19 + "T  ", -1, "Node Name is too long. (Maximum length is 19.)", Control::name},
      {1, "Mill", -1, "Select CNC Type.", Control::cnc_type},
      {1, "Mill", 4, "Select CNC Type.", Control::cnc_type},
      {1, "", -1, "Input Node Name.", Control::name},
      {1, "Mill ; left", 0,
       "Node Name cannot contain control characters or a blank followed by \";\".", Control::name},
      {1, "A\nCncType0=3", 0,
       "Node Name cannot contain control characters or a blank followed by \";\".", Control::name},
      {1, "Mill;left", 0, "", Control::none},
      {25, "  " + name19 + "  ", 2, "", Control::none},
  };
  for (const auto& c : cases) {
    Checked r = check_node_input(c.port, c.name, c.type);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.focus, c.focus);
    // A result holds settings exactly when it holds no message, so the dialog either stores the
    // input or shows one reason.
    EXPECT_EQ(r.settings.has_value(), c.message.empty());
  }
}

// The name is trimmed of blanks and tabs, port entry 25 becomes address 0x300, and list index 3
// becomes stored type code 4.
TEST(Flux2Input, AcceptedValues) {
  Checked r = check_node_input(25, "  ABCDEFGHIJKLMNOPQRS\t", 3);
  ASSERT_TRUE(r.settings);
  EXPECT_EQ(*r.settings, (NodeSettings{0x300, 4, "ABCDEFGHIJKLMNOPQRS"}));

  // "Disable" stores an empty node whatever the other fields hold, even input they would refuse.
  for (const auto& name : {std::string("Mill"), std::string(), std::string(30, 'x')})
    for (int type : {-1, 0, 3}) {
      // With port entry 0 nothing else is checked. An empty name, a 30-character name or no type
      // still gives the empty NodeSettings.
      Checked d = check_node_input(0, name, type);
      ASSERT_TRUE(d.settings);
      EXPECT_EQ(*d.settings, NodeSettings{});
    }
}

// The driver answers a name in 20 bytes with its NUL, so the limit is 19 bytes of UTF-8: a longer
// name would come back cut short.
TEST(Flux2Input, NameLengthCountsBytes) {
  const std::string too_long = "Node Name is too long. (Maximum length is 19.)";
  const struct {
    std::string name;
    bool accepted;
  } cases[] = {
      {"Fr\xC3\xA4smaschine S\xC3\xBC" "d 12", false},  // 19 characters, 21 bytes
      {"Fr\xC3\xA4smaschine S\xC3\xBC" "d 1", false},   // 20 bytes
      {"Fr\xC3\xA4smaschine Sud 1", true},               // 19 bytes
      {"  Fr\xC3\xA4smaschine S\xC3\xBC" "d  ", true},  // 18 bytes once trimmed
      {std::string(9, 'x') + "\xE2\x82\xAC" + std::string(7, 'y'), true},   // 19 bytes, a 3-byte sign
      {std::string(9, 'x') + "\xE2\x82\xAC" + std::string(8, 'y'), false},  // 20 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Checked r = check_node_input(1, c.name, 0);
    EXPECT_EQ(r.settings.has_value(), c.accepted);
    EXPECT_EQ(r.message, c.accepted ? std::string() : too_long);
    if (c.accepted) {
      // An accepted name is stored trimmed, so the byte limit applies to the text that is written
      // and not to the blanks around it.
      EXPECT_EQ(r.settings->name, trim_blanks(c.name));
    }
  }
}

// Node 0 uses 0x300–0x30F and node 3 uses 0x2A8–0x2B7. A check of 0x2A0 (0x2A0–0x2AF) or 0x2B0
// (0x2B0–0x2BF) finds node 3, because any overlap counts, not only an equal start. Node 5 stores 0
// and node 6 stores text that cannot be read as an address, so neither blocks a range. The node
// being edited is never reported against itself.
TEST(Flux2Input, PortRangesOfOtherNodes) {
  const auto data = moxel::ConfigData::parse(
      "[Parameters]\nIoPortAddress0=0x300\nIoPortAddress3=0x2A8\nIoPortAddress5=0\n"
      "IoPortAddress6=abc\n");
  ASSERT_TRUE(data);
  const struct {
    int node;
    uint32_t address;
    int user;
  } cases[] = {
      {1, 0x300, 0},  {1, 0x2F0, -1}, {1, 0x310, -1}, {0, 0x300, -1},  // a node's own range is free
      {1, 0x2A0, 3},  {1, 0x2B0, 3},  {1, 0x2C0, -1}, {3, 0x2A0, -1},
      {1, 0x180, -1},  // a disabled node and an unreadable address use no ports
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(port_user(*data, c.node, c.address), c.user) << c.node;
  }
  EXPECT_EQ(port_used_message(3), "I/O Port Address is already used by Node 3.");
}

TEST(Flux2Input, ReadProblemsOfTheConfigurationFile) {
  moxel::test::TempFolder folder("flux2-read");
  ASSERT_FALSE(folder.path.empty());
  const char* pattern = folder.path.c_str();
  const std::filesystem::path dir = pattern;
  EXPECT_EQ(config_read_problem(dir / "lorand.conf"), "");  // missing: empty, no problem
  std::ofstream(dir / "lorand.conf") << "[Parameters]\nIoPortAddress0=0x300\n";
  EXPECT_EQ(config_read_problem(dir / "lorand.conf"), "");
  std::ofstream(dir / "lorand.conf") << "[Parameters]\nIoPortAddress0=0x300\n[broken\n";
  EXPECT_EQ(config_read_problem(dir / "lorand.conf"), "line 3 is not understood");
  // Nothing but a regular file is read, and it is opened without waiting for a writer.
  std::filesystem::remove(dir / "lorand.conf");
  // If the FIFO were opened waiting for a writer, this call would block and the test would hang.
  ASSERT_EQ(mkfifo((dir / "lorand.conf").c_str(), 0600), 0);
  EXPECT_EQ(config_read_problem(dir / "lorand.conf"), "not a regular file (a FIFO)");
  std::filesystem::remove(dir / "lorand.conf");
  // The link is followed, so the type reported is that of /dev/zero and not of the link.
  std::filesystem::create_symlink("/dev/zero", dir / "lorand.conf");
  EXPECT_EQ(config_read_problem(dir / "lorand.conf"), "not a regular file (a character device)");
  std::filesystem::remove_all(dir);
}

// Each test gets its own temporary folder. write replaces the whole file, and read returns its
// current text.
class Flux2Store : public testing::Test {
 protected:
  moxel::test::TempFolder folder_{"flux2-store"};
  void SetUp() override {
    ASSERT_FALSE(folder_.path.empty());
    dir_ = folder_.path;
    file_ = dir_ / "lorand.conf";
  }
  void write(const std::string& text) { std::ofstream(file_) << text; }
  std::string read() {
    std::ifstream in(file_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path dir_, file_;
};

TEST_F(Flux2Store, ReadsTheDriversValues) {
  write("[Parameters]\nIoPortAddress3=0x300\nCncType3=2\nNodeName3=Lathe 3\nIoPortAddress1=768\n");
  auto data = moxel::load_config(file_);
  EXPECT_EQ(read_node(data, 3), (NodeSettings{0x300, 2, "Lathe 3"}));
  // 768 is the decimal form of 0x300, so decimal addresses are read too. Keys that are missing
  // give type 0 and an empty name.
  EXPECT_EQ(read_node(data, 1), (NodeSettings{0x300, 0, ""}));
  EXPECT_EQ(read_node(data, 0), NodeSettings{});
}

// Only node 1's keys change. Node 0, the other sections, and their values must all survive the
// rewrite.
TEST_F(Flux2Store, WritesOneNodeAndLeavesEverythingElse) {
  write("[Host]\nBoard1=sim\n\n[Parameters]\nIoPortAddress0=0x180\nCncType0=1\nNodeName0=Zero\n"
        "NodeName1=old\n\n[Simulator]\nLatency=5\n");
  ASSERT_TRUE(write_node(file_, 1, {0x2F0, 3, "Grinder"}));
  auto data = moxel::load_config(file_);
  EXPECT_EQ(read_node(data, 1), (NodeSettings{0x2F0, 3, "Grinder"}));
  EXPECT_EQ(read_node(data, 0), (NodeSettings{0x180, 1, "Zero"}));
  EXPECT_EQ(data.string("Host", "Board1"), "sim");
  EXPECT_EQ(data.string("Simulator", "Latency"), "5");
  // The port is written in hex, as the daemon's users read it.
  EXPECT_NE(read().find("IoPortAddress1=0x2F0"), std::string::npos) << read();

  // Writing the empty settings keeps the node's keys with empty values instead of removing them;
  // the name is written as "NodeName1=" with nothing after it.
  ASSERT_TRUE(write_node(file_, 1, NodeSettings{}));
  EXPECT_EQ(read_node(moxel::load_config(file_), 1), NodeSettings{});
  EXPECT_NE(read().find("NodeName1=\n"), std::string::npos) << read();
}

// A file that cannot be parsed is left byte for byte as it was, and the caller gets a reason
// through the error string.
TEST_F(Flux2Store, RefusesToWriteOverAFileItCannotParse) {
  write("[Parameters\nIoPortAddress0=0x180\n");
  std::string before = read(), error;
  EXPECT_FALSE(write_node(file_, 0, {0x300, 1, "X"}, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(read(), before);
}

TEST(Flux2Restart, ModeAndCommand) {
  auto mode_of = [](const std::string& text) {
    return restart_mode(*moxel::ConfigData::parse(text));
  };
  EXPECT_EQ(mode_of(""), RestartMode::service);
  EXPECT_EQ(mode_of("[Applet]\nRestart=service\n"), RestartMode::service);
  EXPECT_EQ(mode_of("[Applet]\nRestart=computer\n"), RestartMode::computer);
  // Section names, keys and the value are matched without regard to case.
  EXPECT_EQ(mode_of("[applet]\nrestart=Computer\n"), RestartMode::computer);
  // An empty configuration and an unknown value both fall back to restarting the service.
  EXPECT_EQ(mode_of("[Applet]\nRestart=bogus\n"), RestartMode::service);
  EXPECT_EQ(restart_command(RestartMode::service),
            (std::vector<std::string>{"systemctl", "restart", "lorandd.service"}));
  EXPECT_EQ(restart_command(RestartMode::computer),
            (std::vector<std::string>{"systemctl", "reboot"}));
}

// Root may restart the driver; a user outside group lorand may not (and is told so, not asked).
TEST(Flux2Restart, OnlyRootAndTheGroupMayRestartTheDriver) {
  // Only root can switch the child to a user outside the group, so the test is skipped for other
  // users.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a user outside the group";
  EXPECT_TRUE(user_may_restart_driver());
  const pid_t child = fork();
  if (child == 0) {
    // The supplementary groups and the group ids must be dropped while still root, because once
    // the uid changes they can no longer be changed. Exit 99 marks a failed switch so it is not
    // taken for a result.
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      _exit(99);
    // Exit 0 means the check refused the unprivileged user, exit 1 that it wrongly allowed them.
    _exit(user_may_restart_driver() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Flux2Restart, RunCommandWithoutShellAndWithinLimit) {
  using namespace std::chrono_literals;
  std::string error;
  EXPECT_TRUE(run_command({"true"}, 5s, &error)) << error;
  EXPECT_FALSE(run_command({"false"}, 5s, &error));
  // A non-zero exit is a failure, and the error names the status.
  EXPECT_NE(error.find("exit status 1"), std::string::npos) << error;
  // What the program wrote on stderr comes with its status.
  EXPECT_FALSE(run_command({"sh", "-c", "echo 'Access denied' >&2; exit 4"}, 5s, &error));
  EXPECT_EQ(error, "sh: failed (exit status 4): Access denied");
  EXPECT_FALSE(run_command({"/nonexistent/systemctl", "reboot"}, 5s, &error));
  EXPECT_FALSE(error.empty());
  // Arguments reach the program as they are, not through a shell.
  EXPECT_TRUE(run_command({"test", "a;b", "=", "a;b"}, 5s, &error)) << error;

  auto start = std::chrono::steady_clock::now();
  // The limit of 200 ms ends the wait long before sleep's 3 seconds. The 5-second bound shows the
  // call did not wait for the program, and the error says it was still running.
  EXPECT_FALSE(run_command({"sleep", "3"}, 200ms, &error));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_NE(error.find("still running"), std::string::npos) << error;
}

}  // namespace
}  // namespace flux2
