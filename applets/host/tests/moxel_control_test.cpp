// moxel-control as a user runs it: the program is started with its arguments and its exit status
// and output are checked.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/run_program.h"
#include "testsupport/temp_folder.h"

namespace {

namespace fs = std::filesystem;

using Outcome = moxel::test::ProgramResult;

// Returns the file's whole text, or an empty string if the file cannot be opened.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the built moxel-control as a separate process. Each test gets a fresh folder, a call log
// the recording applet writes to, and the offscreen Qt platform so that applets can run without a
// real display.
class MoxelControl : public testing::Test {
 protected:
  moxel::test::TempFolder folder_{"moxel-control"};
  void SetUp() override {
    ASSERT_FALSE(folder_.path.empty());
    dir_ = folder_.path;
    log_ = dir_ / "log";
    setenv("MOXEL_TEST_APPLET_LOG", log_.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  void TearDown() override {
    unsetenv("MOXEL_TEST_APPLET_LOG");
    unsetenv("MOXEL_TEST_APPLET_REFUSE");
  }

  Outcome run(std::vector<std::string> args) { return run_program(MOXEL_CONTROL, std::move(args)); }

  // The program path becomes the first argument, so run_program receives the full argument list a
  // shell would pass.
  Outcome run_program(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    return moxel::test::run_program(args);
  }

  fs::path dir_, log_;
};

TEST_F(MoxelControl, ListsTheBuiltApplets) {
  Outcome r = run({"--dir", FLUX2_DIR});
  EXPECT_EQ(r.status, 0) << r.err;
  // Files are listed sorted by name with one line per applet: file name, applet name and
  // description, separated by tabs.
  EXPECT_NE(r.out.find("libflux2.so\tFLUX\tMOXEL FLUX Type-2\n"
                       "libvorkey.so\tMDI\tMOXEL MDI Keyboard\n"),
            std::string::npos)
      << r.out;
}

TEST_F(MoxelControl, ListsEveryAppletOfALibraryAndSkipsWhatIsNoApplet) {
  // The "--dir=DIR" form is accepted as well as "--dir DIR".
  Outcome r = run({"--dir=" TEST_APPLET_DIR});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string name = fs::path(RECORDING_APPLET).filename();
  std::string info(63, 'x');
  EXPECT_EQ(r.out, name + "\tRecorder0\t" + info + "\n" + name + "\tRecorder1\t" + info + "\n");
  // A library that is not an applet goes to stderr, and the listing continues with the other
  // files.
  EXPECT_NE(r.err.find("exports no CPlApplet"), std::string::npos) << r.err;
  // Each library is stopped and unloaded as soon as it has been listed, because the library object
  // ends with its loop pass.
  EXPECT_EQ(slurp(log_), "INIT\nGETCOUNT\nNEWINQUIRE 0\nNEWINQUIRE 1\nSTOP 0\nSTOP 1\nEXIT\n");
}

TEST_F(MoxelControl, RunsAnAppletInsideAWidgetApplication) {
  Outcome r = run({RECORDING_APPLET});
  EXPECT_EQ(r.status, 0) << r.err;
  // Only applet 0 is asked for its description and run. Both applets are stopped when the library
  // is released after run returns.
  EXPECT_EQ(slurp(log_),
            "INIT\nGETCOUNT\nNEWINQUIRE 0\nDBLCLK with app 0\nSTOP 0\nSTOP 1\nEXIT\n");
}

// Without a display the applet is not started: the user reads why, and the status is 1, not Qt's
// abort. Listing the applets needs no display.
TEST_F(MoxelControl, WithoutADisplaySaysSoAndEndsWithOne) {
  // Each environment leaves Qt no display to use: every display variable is empty, or DISPLAY
  // names a server that does not exist.
  const std::vector<std::vector<std::string>> environments = {
      {"QT_QPA_PLATFORM=", "DISPLAY=", "WAYLAND_DISPLAY="},
      {"QT_QPA_PLATFORM=", "DISPLAY=:4711", "WAYLAND_DISPLAY="},  // set, but no server there
  };
  for (const auto& env : environments) {
    SCOPED_TRACE(env[1]);
    Outcome r = moxel::test::run_program({MOXEL_CONTROL, RECORDING_APPLET},
                                         moxel::test::Stderr::separate, env);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("moxel-control: no display found ("), std::string::npos) << r.err;
    // The user must not see Qt's own advice on a missing platform plugin, only the program's
    // message.
    EXPECT_EQ(r.err.find("Reinstalling"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(log_));  // the applet was never loaded into an application
    // Listing happens before any QApplication is made, so it works and exits 0 in the same
    // environment.
    r = moxel::test::run_program({MOXEL_CONTROL, "--dir", FLUX2_DIR},
                                 moxel::test::Stderr::separate, env);
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

TEST_F(MoxelControl, FindsAnAppletByItsShortNameInTheFolder) {
  // The short name "rec" is looked up as "librec.so" in the folder given with --dir.
  fs::copy_file(RECORDING_APPLET, dir_ / "librec.so");
  Outcome r = run({"--dir", dir_.string(), "rec"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(slurp(log_).find("DBLCLK with app 0"), std::string::npos);
}

TEST_F(MoxelControl, FindsItsAppletFolderFromWhereItIsInstalled) {
  // An installation copied to another prefix: <prefix>/bin and its applet folder beside it.
  fs::path prefix = dir_ / "prefix";
  // The applet folder is found relative to the copied binary's own place, so this copy finds its
  // applets outside the build tree.
  fs::path applets = (prefix / "bin" / APPLET_RELDIR).lexically_normal();
  fs::create_directories(prefix / "bin");
  fs::create_directories(applets);
  fs::copy_file(MOXEL_CONTROL, prefix / "bin" / "moxel-control");
  fs::copy_file(RECORDING_APPLET, applets / "librec.so");
  Outcome r = run_program((prefix / "bin" / "moxel-control").string(), {});
  EXPECT_EQ(r.status, 0) << r.err;
  // rfind with position 0 only matches at the start, so this checks that the output begins with
  // the copy's applet.
  EXPECT_EQ(r.out.rfind("librec.so\tRecorder0\t", 0), 0u) << r.out;
}

// Run from the build tree with no arguments, the program uses the applet folder built beside it.
TEST_F(MoxelControl, FromTheBuildTreeListsTheAppletsBuiltBesideIt) {
  Outcome r = run_program(MOXEL_CONTROL, {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("libflux2.so\t"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("libvorkey.so\t"), std::string::npos) << r.out;
}

TEST_F(MoxelControl, ClearErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  fs::path missing = dir_ / "libnothing.so";
  fs::path empty = dir_ / "empty";
  fs::create_directories(empty);
  // Load failures, a missing entry export and folder errors exit 2 with their reason. Argument
  // errors exit 2 with the usage text, including a library named together with --window.
  const Case cases[] = {
      {{missing.string()}, 2, "cannot be loaded"},
      {{NO_ENTRY_LIBRARY}, 2, "exports no CPlApplet"},
      {{"--bogus"}, 2, "not expected: --bogus"},
      {{"a", "b"}, 2, "Usage: moxel-control"},
      {{"--dir"}, 2, "Usage: moxel-control"},
      {{"--window", "flux2"}, 2, "Usage: moxel-control"},
      {{"--dir", missing.string()}, 2, missing.string()},
      {{"--dir", empty.string()}, 2, "no applets in " + empty.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // None of the cases gets as far as starting the recording applet, so it never writes its log.
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(MoxelControl, AnAppletThatRefusesToStart) {
  setenv("MOXEL_TEST_APPLET_REFUSE", "1", 1);
  Outcome r = run({RECORDING_APPLET});
  EXPECT_EQ(r.status, 2);
  // The refusal message names CPL_INIT, the call that answered 0.
  EXPECT_NE(r.err.find("CPL_INIT"), std::string::npos) << r.err;
  // A library that refused to start is not stopped or told to exit.
  EXPECT_EQ(slurp(log_), "INIT\n");
}

}  // namespace
