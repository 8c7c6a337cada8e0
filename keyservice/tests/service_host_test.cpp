// The service build's host: its switches, and the registration values and systemd unit the install
// switches write and remove (in a temporary configuration root).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "keyservice/service_host.h"
#include "platform/config_store.h"
#include "testsupport/test_daemon.h"

namespace vorkey {
namespace {

namespace fs = std::filesystem;

// The table pins parse_switch's rule: a switch counts only when nothing follows it on the line,
// and case is ignored. A "-" or "/" may start it anywhere, so "--Service" and "x-RegServer" match.
// An unknown earlier word does not end the search. A trailing blank or extra letters give kNone.
TEST(ServiceHost, SwitchIsRecognisedOnlyAsTheLastThingOnTheLine) {
  const struct {
    const char* line;
    Switch expected;
  } cases[] = {
      {"", Switch::kNone},
      {"-Service", Switch::kService},
      {"/service", Switch::kService},
      {"-RegServer", Switch::kRegServer},
      {"/REGSERVER", Switch::kRegServer},
      {"-UnregServer", Switch::kUnregServer},
      {"-Service ", Switch::kNone},              // a trailing blank
      {"-Service -foo", Switch::kNone},
      {"-foo -Service", Switch::kService},         // searching on after an unknown one
      {"--Service", Switch::kService},         // the second "-" starts it
      {"x-RegServer", Switch::kRegServer},
      {"-Services", Switch::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_switch(c.line), c.expected) << '"' << c.line << '"';
  // command_line leaves out argv[0], the program name, and joins the remaining arguments with a
  // blank, so its result has the shape of the lines in the table.
  char a0[] = "vorkeyd", a1[] = "-foo", a2[] = "-Service";
  char* argv[] = {a0, a1, a2};
  EXPECT_EQ(command_line(3, argv), "-foo -Service");
}

// root_ is declared before r_, so it exists when default_registration runs; the first test shows
// that r_'s paths then lie under root_'s temporary root. messages_ appends every message a
// register call reports to shown_.
class Registering : public ::testing::Test {
 protected:
  // Reads the whole installed unit into one string for the find() checks below.
  std::string Unit() {
    std::ifstream in(r_.unit_dir / kUnitName);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Parses the AppID file that the register calls write, so its values can be checked.
  moxel::ConfigData Values() { return moxel::load_config(r_.appid_file); }

  moxel::test::TempRoot root_{"vorkeyd-register"};
  Registration r_ = default_registration("/usr/sbin/vorkeyd");
  std::vector<std::string> shown_;
  Messages messages_ = [this](const std::string& m) { shown_.push_back(m); };
};

// Both target paths derive from the temporary root: the unit folder is under systemd/system and
// the AppID file is under etc.
TEST_F(Registering, UnitFolderLiesBesideTheConfigurationRoot) {
  EXPECT_EQ(r_.unit_dir, root_.root() / "systemd" / "system");
  EXPECT_EQ(r_.appid_file, root_.root() / "etc" / "AppID.conf");
  EXPECT_FALSE(r_.notify_systemd);
}

TEST_F(Registering, ServiceSwitchInstallsAnEnabledUnitAndWritesTheValues) {
  EXPECT_EQ(registered(r_), Registered::kNo);
  // true asks for the service install; 0 is success, and registered() moves from kNo to kService.
  ASSERT_EQ(register_server(r_, true, messages_), 0);
  EXPECT_TRUE(service_installed(r_));
  const std::string unit = Unit();
  EXPECT_NE(unit.find("Description=VORKEY service\n"), std::string::npos);
  EXPECT_NE(unit.find("ExecStart=/usr/sbin/vorkeyd\n"), std::string::npos);
  EXPECT_NE(unit.find("After=lorandd.service\n"), std::string::npos);
  // Started again when it dies; lorandd's stops and restarts are not passed on to it.
  EXPECT_NE(unit.find("Restart=on-failure\n"), std::string::npos);
  // Each of these is checked on its own, and the streamed name shows which one was found.
  for (const char* binding : {"BindsTo=", "PartOf=", "Requires=", "Restart=no"})
    EXPECT_EQ(unit.find(binding), std::string::npos) << binding;
  EXPECT_NE(unit.find("WantedBy=multi-user.target\n"), std::string::npos);
  // The unit points MOXEL_SYSCONFDIR at the temporary root's etc, the same folder that holds
  // appid_file.
  EXPECT_NE(unit.find("Environment=MOXEL_SYSCONFDIR=" + (root_.root() / "etc").string()),
            std::string::npos);
  // Enabling shows up as a symlink in multi-user.target.wants, matching WantedBy; equivalent()
  // checks that it resolves to the installed unit.
  const fs::path link = r_.unit_dir / "multi-user.target.wants" / kUnitName;
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::equivalent(link, r_.unit_dir / kUnitName));

  auto v = Values();
  // Default and LocalService both name vorkeyNT, ServiceParameters carries the service switch, and
  // the vorkeyNT.EXE section points back to kAppId.
  EXPECT_EQ(v.string(kAppId, "Default"), "vorkeyNT");
  EXPECT_EQ(v.string(kAppId, "LocalService"), "vorkeyNT");
  EXPECT_EQ(v.string(kAppId, "ServiceParameters"), "-Service");
  EXPECT_EQ(v.string("vorkeyNT.EXE", "AppID"), kAppId);
  EXPECT_EQ(registered(r_), Registered::kService);

  // Again: the installed service is removed first and installed anew.
  fs::remove(r_.unit_dir / kUnitName);
  // The unit is replaced by text without ExecStart, so finding ExecStart afterwards proves the
  // second install rewrote the unit rather than keeping it.
  std::ofstream(r_.unit_dir / kUnitName) << "stale\n";
  ASSERT_EQ(register_server(r_, true, messages_), 0);
  EXPECT_NE(Unit().find("ExecStart="), std::string::npos);
  EXPECT_TRUE(shown_.empty());
}

// Going from service to plain server removes the unit and its link and deletes LocalService and
// ServiceParameters, but keeps Default, so registered() reports kServer.
TEST_F(Registering, RegServerRemovesTheServiceAndLeavesNoLocalService) {
  ASSERT_EQ(register_server(r_, true, messages_), 0);
  ASSERT_EQ(register_server(r_, false, messages_), 0);
  EXPECT_FALSE(service_installed(r_));
  EXPECT_FALSE(fs::exists(fs::symlink_status(r_.unit_dir / "multi-user.target.wants" / kUnitName)));
  auto v = Values();
  EXPECT_EQ(v.find(kAppId, "LocalService"), nullptr);
  EXPECT_EQ(v.find(kAppId, "ServiceParameters"), nullptr);
  EXPECT_EQ(v.string(kAppId, "Default"), "vorkeyNT");
  EXPECT_EQ(registered(r_), Registered::kServer);
}

TEST_F(Registering, UnregServerRemovesEverythingAndKeepsOtherValues) {
  // A foreign section written before registering must survive unregistration untouched.
  moxel::update_config(r_.appid_file, [](moxel::ConfigData& c) { c.set("{other}", "Default", "x"); });
  ASSERT_EQ(register_server(r_, true, messages_), 0);
  EXPECT_EQ(unregister_server(r_, messages_), 0);
  EXPECT_FALSE(service_installed(r_));
  EXPECT_EQ(registered(r_), Registered::kNo);
  auto v = Values();
  EXPECT_EQ(v.find("vorkeyNT.EXE", "AppID"), nullptr);
  EXPECT_EQ(v.string("{other}", "Default"), "x");
  // Nothing registered: removing again is fine.
  EXPECT_EQ(unregister_server(r_, messages_), 0);
  // Neither unregister call, the second included, reported a message.
  EXPECT_TRUE(shown_.empty());
}

// A regular file at unit_dir makes the folder impossible to create: register_server returns 1 and
// shows exactly one message.
TEST_F(Registering, UnitFolderThatCannotBeMadeIsReported) {
  fs::create_directories(r_.unit_dir.parent_path());
  std::ofstream(r_.unit_dir) << "a file where the folder should be\n";
  EXPECT_EQ(register_server(r_, true, messages_), 1);
  EXPECT_EQ(shown_, (std::vector<std::string>{"Couldn't open service manager"}));
}

}  // namespace
}  // namespace vorkey
