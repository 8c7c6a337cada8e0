/*
 * Checks the FLUX node dialog (CNodeDlg) and main dialog (CFlux2Dlg) against a lorand.conf in a
 * temporary folder, reading the file back from disk to see what was really stored. The fixture
 * points Environment at that file, swaps the command runner for one that only records argv, and
 * installs a scripted prompter so every message box is logged and answered from a queue instead of
 * shown. Node dialogs that the main dialog opens modally are reached by a polling timer that acts
 * once the dialog becomes the active modal widget. Two tests need more: one forks and changes
 * identity, so it runs only as root, and one puts its own systemctl script first on PATH.
 */
#include "applets/flux2/flux2_dialogs.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <fstream>
#include <sstream>

#include "platform/prompter.h"
#include "testsupport/temp_folder.h"

namespace flux2 {
namespace {

using moxel::Answer;

// Each test gets a fresh folder, Environment and prompter; the prompter is global, so it is set in
// SetUp and cleared in TearDown.
class Flux2Dialogs : public testing::Test {
 protected:
  // An empty path means the folder could not be made; SetUp stops the test at once in that case.
  moxel::test::TempFolder folder_{"flux2-dlg"};
  void SetUp() override {
    ASSERT_FALSE(folder_.path.empty());
    dir_ = folder_.path;
    // The file is only named here and is created by write(), so tests that never write can check
    // that nothing was saved.
    env_.file = dir_ / "lorand.conf";
    // Every command is recorded and reported as succeeded, so no restart or reboot really runs;
    // the output string is ignored.
    env_.runner = [this](const std::vector<std::string>& argv, std::string*) {
      commands_.push_back(argv);
      return true;
    };
    // By default the user may restart the driver, so the restart question offers it; one test
    // turns this off.
    env_.may_restart_driver = [] { return true; };
    moxel::set_prompter(&boxes_);
  }
  void TearDown() override {
    // Clearing the prompter keeps the global from pointing at this fixture's boxes_ after it is
    // destroyed.
    moxel::set_prompter(nullptr);
  }
  // Replaces the whole file; even an empty text leaves an existing, empty file.
  void write(const std::string& text) { std::ofstream(env_.file) << text; }
  std::string read() {
    std::ifstream in(env_.file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Parses the file again from disk, so the result reflects what the dialog wrote rather than its
  // own fields.
  NodeSettings stored(int node) { return read_node(moxel::load_config(env_.file), node); }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& b : boxes_.shown()) out.push_back(b.text);
    return out;
  }

  // Stores a change of `node` through its dialog, then ends `dlg` as Esc does, answering `answer`
  // to the box it shows.
  void change_and_end(CFlux2Dlg& dlg, int node, Answer answer) {
    // The main dialog is shown first so the node dialog opens over a visible parent.
    dlg.show();
    // The action must be queued before open_node_dialog, which blocks in the node dialog's modal
    // loop; the timer fires inside that loop.
    when_node_dialog_opens([](CNodeDlg& node_dlg) {
      // Entry 0 is "Disable", which is accepted whatever the other fields hold, so any node can be
      // stored and counts as a change.
      node_dlg.port_list()->setCurrentIndex(0);
      node_dlg.ok_button()->click();
    });
    dlg.open_node_dialog(node);
    // The answer is queued before reject(), because ending the dialog asks the restart question
    // right away.
    boxes_.push_answer(answer);
    dlg.reject();
  }

  // Runs `act` on the node dialog once the main dialog has opened it modally.
  static void when_node_dialog_opens(std::function<void(CNodeDlg&)> act) {
    // The timer has no parent and deletes itself once it has found the dialog; the 10 ms polling
    // covers the gap until the modal loop has started.
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
      // Ticks while any other widget, or none, is modal do nothing.
      if (auto* dlg = qobject_cast<CNodeDlg*>(QApplication::activeModalWidget())) {
        // Stopping before act runs keeps act to a single call, even if act spins the event loop.
        timer->stop();
        timer->deleteLater();
        act(*dlg);
      }
    });
    timer->start();
  }

  std::filesystem::path dir_;
  Environment env_;
  moxel::ScriptedPrompter boxes_;
  std::vector<std::vector<std::string>> commands_;
};

// Node 3 is stored at 0x2A8, which is not the start of a 16-port range, so its port list shows
// "Disable".
TEST_F(Flux2Dialogs, NodeDialogShowsStoredValues) {
  write("[Parameters]\nIoPortAddress3=0x2A8\nCncType3=2\nNodeName3=Lathe\n"
        "IoPortAddress4=0x300\nCncType4=7\nNodeName4=Mill 4\n");
  CNodeDlg three(3, env_);
  EXPECT_EQ(three.windowTitle(), "FLUX : Node 3");
  EXPECT_EQ(three.port_list()->currentText(), "Disable");
  EXPECT_EQ(three.type_list()->currentText(), "Corvane B");
  EXPECT_EQ(three.name_edit()->text(), "Lathe");
  EXPECT_FALSE(three.read_only());
  // Entry 0 is "Disable" and entry i is the range at 0x180 + 16 × (i − 1); for entry 40 that is
  // 0x180 + 0x270 = 0x3F0.
  ASSERT_EQ(three.port_list()->count(), 41);
  EXPECT_EQ(three.port_list()->itemText(1), "0180 - 018F");
  EXPECT_EQ(three.port_list()->itemText(40), "03F0 - 03FF");
  ASSERT_EQ(three.type_list()->count(), 4);
  EXPECT_EQ(three.type_list()->itemText(3), "Tessel i");

  CNodeDlg four(4, env_);
  EXPECT_EQ(four.port_list()->currentText(), "0300 - 030F");
  // CncType 7 is outside the four entries, so no type is selected; entry i stands for CncType i +
  // 1.
  EXPECT_EQ(four.type_list()->currentIndex(), -1);
  EXPECT_EQ(four.name_edit()->text(), "Mill 4");

  // With no file, node 0 shows the same empty values as an unset node.
  CNodeDlg empty(0, env_);  // no file at all
  EXPECT_EQ(empty.port_list()->currentText(), "Disable");
  EXPECT_EQ(empty.type_list()->currentIndex(), -1);
  EXPECT_EQ(empty.name_edit()->text(), "");

  // Each control has its label with its access key.
  QStringList labels;
  for (auto* label : three.findChildren<QLabel*>()) labels << label->text();
  for (const char* text : {"&Node Name:", "&CNC Type:", "&I/O Port Address:"})
    EXPECT_TRUE(labels.contains(text)) << text;
}

// A failed check leaves the dialog open with result Rejected, moves the focus to the faulty
// control and leaves the file untouched.
TEST_F(Flux2Dialogs, UnknownCncTypeAsksForOneAndMovesTheFocus) {
  write("[Parameters]\nIoPortAddress0=0x300\nCncType0=7\nNodeName0=Mill\n");
  std::string before = read();
  CNodeDlg dlg(0, env_);
  dlg.show();
  dlg.name_edit()->setFocus();
  dlg.ok_button()->click();
  ASSERT_EQ(boxes_.shown().size(), 1u);
  EXPECT_EQ(boxes_.shown()[0].caption, "Error");
  EXPECT_EQ(boxes_.shown()[0].text, "Select CNC Type.");
  EXPECT_EQ(boxes_.shown()[0].icon, moxel::Icon::exclamation);
  EXPECT_EQ(boxes_.shown()[0].buttons, moxel::Buttons::ok);
  EXPECT_TRUE(dlg.isVisible());
  EXPECT_EQ(dlg.result(), QDialog::Rejected);
  EXPECT_EQ(dlg.focusWidget(), dlg.type_list());
  EXPECT_EQ(read(), before);

  // Entry 2 stores CncType 3; port and name keep their loaded values, 0x300 and "Mill".
  dlg.type_list()->setCurrentIndex(2);
  dlg.ok_button()->click();
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  EXPECT_EQ(stored(0), (NodeSettings{0x300, 3, "Mill"}));
}

// Each case has one fault; the dialog reports it, keeps its window open and focuses the control
// named by `control`.
TEST_F(Flux2Dialogs, EachInputMessageFocusesItsControl) {
  struct Case {
    int port;
    QString name;
    int type;
    const char* text;
    int control;  // 0 name, 1 type, 2 port
  };
  const Case cases[] = {
      {-1, "Mill", 0, "Select I/O Port Address.", 2},
      {5, "   ", 0, "Input Node Name.", 0},
      {5, "ABCDEFGHIJKLMNOPQRST", 0, "Node Name is too long. (Maximum length is 19.)", 0},
      // 19 characters, 21 bytes in UTF-8: the driver would answer it cut short.
      {5, QString::fromUtf8("Fr\xC3\xA4smaschine S\xC3\xBC" "d 12"), 0,
       "Node Name is too long. (Maximum length is 19.)", 0},
      {5, "Mill", -1, "Select CNC Type.", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    boxes_.clear();
    // Node 2 with no file: each case starts from empty fields.
    CNodeDlg dlg(2, env_);
    dlg.show();
    // Focus is put on OK first, so a focus change seen afterwards must come from the dialog.
    dlg.ok_button()->setFocus();
    dlg.port_list()->setCurrentIndex(c.port);
    dlg.name_edit()->setText(c.name);
    dlg.type_list()->setCurrentIndex(c.type);
    dlg.ok_button()->click();
    ASSERT_EQ(texts(), std::vector<std::string>{c.text});
    QWidget* expected[] = {dlg.name_edit(), dlg.type_list(), dlg.port_list()};
    EXPECT_EQ(dlg.focusWidget(), expected[c.control]);
    EXPECT_TRUE(dlg.isVisible());
  }
  // No case passes its checks, so the file is never created.
  EXPECT_FALSE(std::filesystem::exists(env_.file));
}

// The name is trimmed before its length is checked: the 20 letters between the blanks are refused,
// while 19 are stored without the blanks.
TEST_F(Flux2Dialogs, NameIsStoredTrimmedAndTwentyCharactersAreRefused) {
  CNodeDlg dlg(5, env_);
  dlg.show();
  dlg.port_list()->setCurrentIndex(3);
  dlg.type_list()->setCurrentIndex(0);
  dlg.name_edit()->setText("  ABCDEFGHIJKLMNOPQRST  ");
  dlg.ok_button()->click();
  EXPECT_EQ(texts(), std::vector<std::string>{"Node Name is too long. (Maximum length is 19.)"});
  EXPECT_FALSE(std::filesystem::exists(env_.file));

  dlg.name_edit()->setText("  ABCDEFGHIJKLMNOPQRS  ");
  dlg.ok_button()->click();
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  // Port entry 3 is 0x180 + 2 × 16 = 0x1A0, and type entry 0 is CncType 1.
  EXPECT_EQ(stored(5), (NodeSettings{0x1A0, 1, "ABCDEFGHIJKLMNOPQRS"}));
}

// "Disable" skips every check, although no type is selected here, and stores the default
// NodeSettings.
TEST_F(Flux2Dialogs, DisableStoresAnEmptyNodeWhateverTheFieldsHold) {
  write("[Host]\nBoard6=sim\n[Parameters]\nIoPortAddress6=0x320\nCncType6=4\nNodeName6=Old\n");
  CNodeDlg dlg(6, env_);
  dlg.show();
  dlg.port_list()->setCurrentIndex(0);
  dlg.name_edit()->setText("still some text");
  dlg.ok_button()->click();
  EXPECT_TRUE(boxes_.shown().empty());
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  EXPECT_EQ(stored(6), NodeSettings{});
  auto data = moxel::load_config(env_.file);
  // The name key is written with an empty value; keys in other sections, such as [Host], are kept.
  ASSERT_NE(data.find("Parameters", "NodeName6"), nullptr);  // written as empty, not left out
  EXPECT_EQ(data.string("Host", "Board6"), "sim");
}

TEST_F(Flux2Dialogs, ReadOnlyWhenTheConfigurationCannotBeWritten) {
  write("[Parameters]\nIoPortAddress1=0x300\nCncType1=1\nNodeName1=One\n");
  std::string before = read();
  // The writability check says no, which puts the dialog in read-only mode.
  env_.writable = [](const std::filesystem::path&) { return false; };
  CNodeDlg dlg(1, env_);
  EXPECT_TRUE(dlg.read_only());
  EXPECT_FALSE(dlg.name_edit()->isEnabled());
  EXPECT_FALSE(dlg.type_list()->isEnabled());
  EXPECT_FALSE(dlg.port_list()->isEnabled());
  EXPECT_EQ(dlg.name_edit()->text(), "One");  // still shows what is stored
  EXPECT_FALSE(dlg.read_only_reason()->isHidden());
  EXPECT_EQ(dlg.read_only_reason()->text().toStdString(),
            "Read only: You may not change " + env_.file.string() + ".");
  dlg.show();
  // In read-only mode OK closes the dialog as a cancel: no box, nothing written.
  dlg.ok_button()->click();
  EXPECT_EQ(dlg.result(), QDialog::Rejected);
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_TRUE(boxes_.shown().empty());
  EXPECT_EQ(read(), before);
}

TEST_F(Flux2Dialogs, ReadOnlyByTheRealCheckWhenTheFolderIsMissing) {
  Environment env = env_;
  // Uses the library's own check, which reports a missing folder as its reason.
  env.writable = moxel::config_writable;
  env.file = dir_ / "absent" / "lorand.conf";
  CNodeDlg dlg(0, env);
  EXPECT_TRUE(dlg.read_only());
  EXPECT_EQ(dlg.read_only_reason()->text().toStdString(),
            "Read only: The folder " + (dir_ / "absent").string() + " does not exist.");
  // The fixture's writable check is left unset here, and that dialog is writable with its reason
  // hidden.
  CNodeDlg writable(0, env_);
  EXPECT_FALSE(writable.read_only());
  EXPECT_TRUE(writable.read_only_reason()->isHidden());
}

// A file that cannot be read shows every node empty; a save would replace what it holds. The
// applet says so when it opens, and the node dialogs are read-only and say why.
TEST_F(Flux2Dialogs, AnUnreadableFileIsToldAtOpenAndNothingIsOverwritten) {
  write("[Parameters]\nIoPortAddress0=0x300\nCncType0=1\nNodeName0=Mill\n[broken\n");
  const std::string before = read();
  bool closed = false;
  // Fires inside run_applet's modal loop; `closed` proves it found the main dialog there.
  QTimer::singleShot(0, [&] {
    if (auto* dlg = qobject_cast<CFlux2Dlg*>(QApplication::activeModalWidget())) {
      CNodeDlg node(0, env_);
      EXPECT_TRUE(node.read_only());
      EXPECT_EQ(node.name_edit()->text(), "");
      EXPECT_EQ(node.read_only_reason()->text().toStdString(),
                "Read only: " + env_.file.string() +
                    " cannot be read (line 5 is not understood); nothing will be overwritten.");
      node.show();
      node.ok_button()->click();
      EXPECT_EQ(node.result(), QDialog::Rejected);
      dlg->reject();
      closed = true;
    }
  });
  // run_applet reports the unreadable file once, before the user can change anything.
  run_applet(nullptr, env_);
  EXPECT_TRUE(closed);
  ASSERT_EQ(boxes_.shown().size(), 1u);
  EXPECT_EQ(boxes_.shown()[0].caption, "FLUX");
  EXPECT_EQ(boxes_.shown()[0].icon, moxel::Icon::exclamation);
  EXPECT_EQ(boxes_.shown()[0].text,
            "The FLUX settings cannot be read from " + env_.file.string() +
                ": line 5 is not understood.\n\nEvery node shows as empty and cannot be changed, "
                "so nothing will be overwritten. Mend or remove the file, then open FLUX again.");
  // Neither the read-only node dialog nor closing the applet touched the file.
  EXPECT_EQ(read(), before);

  // A sound file opens without a word.
  write("[Parameters]\nIoPortAddress0=0x300\n");
  boxes_.clear();
  QTimer::singleShot(0, [] {
    if (auto* dlg = qobject_cast<CFlux2Dlg*>(QApplication::activeModalWidget())) dlg->reject();
  });
  run_applet(nullptr, env_);
  EXPECT_TRUE(boxes_.shown().empty());
}

// The driver skips a node whose ports overlap another's; the dialog refuses such a range.
TEST_F(Flux2Dialogs, APortRangeOfAnotherNodeIsRefused) {
  // Node 0 takes 0x300 and node 4 takes 0x2A8, which does not start a list range.
  write("[Parameters]\nIoPortAddress0=0x300\nCncType0=1\nNodeName0=Mill\n"
        "IoPortAddress4=0x2A8\nCncType4=2\nNodeName4=Odd\n");
  const std::string before = read();
  CNodeDlg dlg(2, env_);
  dlg.show();
  dlg.type_list()->setCurrentIndex(0);
  dlg.name_edit()->setText("Lathe");
  // Entry 25 is 0x300 (node 0) and entry 19 is 0x2A0–0x2AF, which holds 0x2A8; entry 20,
  // 0x2B0–0x2BF, is refused too, so node 4's range starting at 0x2A8 is counted as reaching past
  // 0x2AF.
  for (int entry : {25, 19, 20}) {  // 0300, 02A0 and 02B0 - 02BF
    SCOPED_TRACE(entry);
    boxes_.clear();
    dlg.name_edit()->setFocus();
    dlg.port_list()->setCurrentIndex(entry);
    dlg.ok_button()->click();
    ASSERT_EQ(boxes_.shown().size(), 1u);
    EXPECT_EQ(boxes_.shown()[0].caption, "Error");
    EXPECT_EQ(boxes_.shown()[0].text,
              entry == 25 ? "I/O Port Address is already used by Node 0."
                          : "I/O Port Address is already used by Node 4.");
    EXPECT_EQ(dlg.focusWidget(), dlg.port_list());
    EXPECT_TRUE(dlg.isVisible());
    // A refused range leaves the file as it was before the loop.
    EXPECT_EQ(read(), before);
  }
  // A node keeps its own range, and a free one is taken.
  CNodeDlg zero(0, env_);
  zero.show();
  zero.ok_button()->click();
  EXPECT_EQ(zero.result(), QDialog::Accepted);
  // Entry 26 is 0x180 + 25 × 16 = 0x310, used by no node.
  dlg.port_list()->setCurrentIndex(26);
  dlg.ok_button()->click();
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  EXPECT_EQ(stored(2), (NodeSettings{0x310, 1, "Lathe"}));
}

// Runs `body` in a child process as user `id` with `group` as its one supplementary group, and
// gives back its exit status and what it wrote to `said`.
int as_member(uid_t id, gid_t group, const std::function<int(std::string&)>& body, std::string* said) {
  // Return codes: 101 means the pipe failed, 99 that the child could not change identity, and 100
  // that it did not exit normally.
  int fds[2];
  if (pipe(fds) != 0) return 101;
  pid_t child = fork();
  if (child == 0) {
    ::close(fds[0]);
    // Groups are set before the user id, because once it has left root the process may no longer
    // change its groups.
    if (setgroups(1, &group) != 0 || setresgid(id, id, id) != 0 || setresuid(id, id, id) != 0) _exit(99);
    std::string text;
    const int status = body(text);
    (void)!::write(fds[1], text.data(), text.size());
    _exit(status);
  }
  ::close(fds[1]);
  char buffer[1024];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) said->append(buffer, size_t(n));
  ::close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// A member of the file's group who may write the file and its folder saves, and the file keeps
// its owner and group; a member who may not write the file is told why the dialog is read-only.
TEST_F(Flux2Dialogs, AGroupMemberSavesAndTheFileKeepsItsOwner) {
  // Only root may switch to another user and group with setresuid and setresgid.
  if (geteuid() != 0) GTEST_SKIP() << "not root: playing a group member needs setresuid to throwaway ids";
  // These ids need no account; the expected message shows the group by number.
  constexpr uid_t kMember = 64223;
  constexpr gid_t kOperators = 64224;
  write("[Parameters]\nIoPortAddress1=0x300\nCncType1=1\nNodeName1=One\n");
  // Folder and file belong to root with group kOperators and are group-writable, so the member may
  // write both.
  ASSERT_EQ(chown(dir_.c_str(), 0, kOperators), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0775), 0);
  ASSERT_EQ(chown(env_.file.c_str(), 0, kOperators), 0);
  ASSERT_EQ(chmod(env_.file.c_str(), 0664), 0);
  Environment env = env_;
  env.writable = moxel::config_writable;

  std::string said;
  EXPECT_EQ(as_member(kMember, kOperators, [&](std::string& out) {
              CNodeDlg dlg(1, env);
              if (dlg.read_only()) {
                out = dlg.read_only_reason()->text().toStdString();
                return 2;
              }
              dlg.show();
              dlg.name_edit()->setText("Mill 1");
              dlg.ok_button()->click();
              return dlg.result() == QDialog::Accepted ? 0 : 3;
            }, &said), 0) << said;
  struct stat st {};
  ASSERT_EQ(stat(env_.file.c_str(), &st), 0);
  // A file saved in place of the original would belong to the member; owner, group and mode prove
  // the original was written in place.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, kOperators);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  EXPECT_EQ(stored(1), (NodeSettings{0x300, 1, "Mill 1"}));

  // Not writable by the group: keeping the owner is impossible, and the dialog says so.
  ASSERT_EQ(chmod(env_.file.c_str(), 0644), 0);
  said.clear();
  EXPECT_EQ(as_member(kMember, kOperators, [&](std::string& out) {
              CNodeDlg dlg(1, env);
              out = dlg.read_only_reason()->text().toStdString();
              return dlg.read_only() && !dlg.read_only_reason()->isHidden() ? 0 : 1;
            }, &said), 0) << said;
  EXPECT_EQ(said, "Read only: You may not write " + env_.file.string() +
                      " (owner root, group 64224, mode 0644), and a file saved in its place would no "
                      "longer belong to root.");
  // The read-only dialog left the earlier save as it was.
  EXPECT_EQ(stored(1), (NodeSettings{0x300, 1, "Mill 1"}));
}

TEST_F(Flux2Dialogs, AFailedWriteIsReportedAndTheDialogStaysOpen) {
  // Said to be writable, but the folder is missing: the write fails.
  Environment env = env_;
  env.file = dir_ / "absent" / "lorand.conf";
  // The check says yes, so the dialog is editable and the failure only shows when saving.
  env.writable = [](const std::filesystem::path&) { return true; };
  CNodeDlg dlg(0, env);
  ASSERT_FALSE(dlg.read_only());
  dlg.show();
  dlg.port_list()->setCurrentIndex(1);
  dlg.type_list()->setCurrentIndex(0);
  dlg.name_edit()->setText("Mill");
  dlg.ok_button()->click();
  ASSERT_EQ(boxes_.shown().size(), 1u);
  EXPECT_EQ(boxes_.shown()[0].caption, "Error");
  // rfind at position 0 checks that the text starts with this sentence; the detail that follows
  // may vary.
  EXPECT_EQ(boxes_.shown()[0].text.rfind("The FLUX settings could not be saved.", 0), 0u);
  EXPECT_TRUE(dlg.isVisible());
  EXPECT_NE(dlg.result(), QDialog::Accepted);
  // A failed save leaves no partial file behind.
  EXPECT_FALSE(std::filesystem::exists(env.file));
}

TEST_F(Flux2Dialogs, MainDialogLayout) {
  CFlux2Dlg dlg(env_);
  EXPECT_EQ(dlg.windowTitle(), "FLUX");
  ASSERT_EQ(dlg.node_list()->count(), 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(dlg.node_list()->item(i)->text(), QString::number(i));
  // Row 0 is selected from the start, so Setting works without a click.
  EXPECT_EQ(dlg.node_list()->currentRow(), 0);
  EXPECT_EQ(dlg.setting_button()->text(), "&Setting...");
  EXPECT_EQ(dlg.cancel_button()->text(), "Cancel");
  bool labelled = false;
  for (auto* label : dlg.findChildren<QLabel*>())
    labelled |= label->text() == "&Node:" && label->buddy() == dlg.node_list();
  EXPECT_TRUE(labelled);
}

TEST_F(Flux2Dialogs, ClosingAfterOnlyCancelledNodeDialogsAsksNothing) {
  CFlux2Dlg dlg(env_);
  dlg.show();
  dlg.node_list()->setCurrentRow(4);
  int seen_node = -1;
  when_node_dialog_opens([&](CNodeDlg& node) {
    seen_node = node.node();
    // Changing a field and then cancelling must not count as a change.
    node.port_list()->setCurrentIndex(2);
    node.reject();
  });
  dlg.setting_button()->click();
  EXPECT_EQ(seen_node, 4);
  // The button is labelled "Close" only after a save; with no save, closing asks nothing and runs
  // nothing.
  EXPECT_EQ(dlg.cancel_button()->text(), "Cancel");
  EXPECT_FALSE(dlg.changed());
  dlg.cancel_button()->click();
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_TRUE(boxes_.shown().empty());
  EXPECT_TRUE(commands_.empty());
  EXPECT_FALSE(std::filesystem::exists(env_.file));
}

TEST_F(Flux2Dialogs, DoubleClickOpensTheNodeAndAnOkAsksForTheRestart) {
  // Restart=service chooses the driver restart; the tests also show that an empty config does the
  // same.
  write("[Applet]\nRestart=service\n");
  CFlux2Dlg dlg(env_);
  dlg.show();
  QListWidget* list = dlg.node_list();
  QRect cell = list->visualItemRect(list->item(2));
  int seen_node = -1;
  when_node_dialog_opens([&](CNodeDlg& node) {
    seen_node = node.node();
    // Entry 25 is 0x300, and type entry 1 stores CncType 2; the name is stored trimmed.
    node.port_list()->setCurrentIndex(25);
    node.type_list()->setCurrentIndex(1);
    node.name_edit()->setText(" Lathe 2 ");
    node.ok_button()->click();
  });
  // The single click selects row 2 first; the double click then opens it.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, cell.center());
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, cell.center());
  EXPECT_EQ(seen_node, 2);
  EXPECT_TRUE(dlg.changed());
  // After a save the button reads "Close", and the restart question waits until the dialog ends.
  EXPECT_EQ(dlg.cancel_button()->text(), "Close");
  EXPECT_EQ(stored(2), (NodeSettings{0x300, 2, "Lathe 2"}));
  EXPECT_TRUE(boxes_.shown().empty());

  boxes_.push_answer(Answer::yes);
  dlg.cancel_button()->click();
  ASSERT_EQ(boxes_.shown().size(), 1u);
  EXPECT_EQ(boxes_.shown()[0].caption, "FLUX");
  EXPECT_EQ(boxes_.shown()[0].text,
            "Your FLUX settings have changed.\r\n\r\nThe FLUX driver (lorandd) must be restarted so "
            "that the new setting can take effect. Programs that use the CNCs lose their connection "
            "while it restarts.\r\n\r\nDo you want to restart the FLUX driver now?");
  EXPECT_EQ(boxes_.shown()[0].buttons, moxel::Buttons::yes_no);
  EXPECT_EQ(boxes_.shown()[0].icon, moxel::Icon::exclamation);
  EXPECT_EQ(commands_, (std::vector<std::vector<std::string>>{
                           {"systemctl", "restart", "lorandd.service"}}));
}

TEST_F(Flux2Dialogs, RestartAnswersAndModes) {
  struct Case {
    const char* conf;
    Answer answer;
    std::vector<std::vector<std::string>> commands;
    const char* asks;   // a part of the question: it names what Yes restarts
    const char* never;  // what the question must not say
  };
  // Without [Applet] the driver restart is offered; Restart=computer offers a reboot instead, and
  // No runs nothing in either mode.
  const Case cases[] = {
      {"", Answer::no, {}, "restart the FLUX driver now?", "computer"},
      {"", Answer::yes, {{"systemctl", "restart", "lorandd.service"}}, "restart the FLUX driver now?", "computer"},
      {"[Applet]\nRestart=computer\n", Answer::yes, {{"systemctl", "reboot"}}, "restert your computer now?",
       "driver"},
      {"[Applet]\nRestart=computer\n", Answer::no, {}, "restert your computer now?", "driver"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    write(c.conf);
    boxes_.clear();
    commands_.clear();
    CFlux2Dlg dlg(env_);
    change_and_end(dlg, 7, c.answer);
    ASSERT_EQ(texts().size(), 1u);
    EXPECT_NE(texts()[0].find(c.asks), std::string::npos) << texts()[0];
    EXPECT_EQ(texts()[0].find(c.never), std::string::npos) << texts()[0];
    EXPECT_EQ(commands_, c.commands);
    // Once the question has been asked, ending the dialog again adds no box.
    dlg.reject();  // a second end asks nothing more
    EXPECT_EQ(texts().size(), 1u);
  }
}

// A user who may not restart the driver is not asked: the box says so and what an administrator
// runs, and nothing is run. The computer's restart is still offered.
TEST_F(Flux2Dialogs, AUserWhoMayNotRestartTheDriverIsToldWhatToRun) {
  // Without this permission the service mode only says what to run, even after Yes; the reboot is
  // still run.
  env_.may_restart_driver = [] { return false; };
  struct Case {
    const char* conf;
    const char* says;
    std::vector<std::vector<std::string>> commands;
  } cases[] = {
      {"", "Ask an administrator to run:\r\n    systemctl restart lorandd.service", {}},
      {"[Applet]\nRestart=computer\n", "restert your computer now?", {{"systemctl", "reboot"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    write(c.conf);
    boxes_.clear();
    commands_.clear();
    CFlux2Dlg dlg(env_);
    change_and_end(dlg, 2, Answer::yes);
    ASSERT_EQ(texts().size(), 1u);
    EXPECT_NE(texts()[0].find(c.says), std::string::npos) << texts()[0];
    EXPECT_EQ(commands_, c.commands);
  }
}

// The restart through a stand-in for systemctl found first on PATH, as the applet finds the real
// one: its exit status and what it wrote on stderr are shown in a box, with what to run; a restart
// that works shows nothing more.
TEST_F(Flux2Dialogs, AFailedRestartIsShownWithWhatSystemctlSaid) {
  const auto bin = dir_ / "bin";
  std::filesystem::create_directory(bin);
  const auto args = dir_ / "args";
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  // The temporary bin folder comes first, so the real runner finds its systemctl there before any
  // other on PATH.
  setenv("PATH", (bin.string() + ":" + saved).c_str(), 1);
  // Restores PATH in its destructor, so an ASSERT that leaves the test early does not leave PATH
  // changed for later tests.
  struct RestorePath {
    std::string path;
    ~RestorePath() { setenv("PATH", path.c_str(), 1); }
  } restore{saved};
  // The real runner, so the script's exit status and stderr reach the dialog.
  env_.runner = default_runner();

  struct Case {
    int status;
    const char* said;
    std::vector<std::string> shown;  // parts of the second box; none: no second box
  } cases[] = {
      {1, "Failed to restart lorandd.service: Access denied",
       {"systemctl: failed (exit status 1): Failed to restart lorandd.service: Access denied",
        "You may not run it", "systemctl restart lorandd.service"}},
      {4, "Failed to restart lorandd.service: Interactive authentication required.",
       {"exit status 4", "Interactive authentication required.", "You may not run it"}},
      {1, "Job for lorandd.service failed because the control process exited with error code.",
       {"exit status 1", "the control process exited", "take effect once this runs:\r\n    systemctl restart"}},
      {0, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    {
      // The script writes its arguments to `args`, writes `said` to stderr and exits with
      // `status`.
      std::ofstream fake(bin / "systemctl");
      fake << "#!/bin/sh\necho \"$@\" > '" << args.string() << "'\n"
           << "echo '" << c.said << "' >&2\nexit " << c.status << "\n";
    }
    // owner_all makes the script executable.
    std::filesystem::permissions(bin / "systemctl", std::filesystem::perms::owner_all);
    // Removing the record of the earlier case ensures that `ran_args` comes from this run.
    std::filesystem::remove(args);
    // An empty config chooses the driver restart.
    write("");
    boxes_.clear();
    CFlux2Dlg dlg(env_);
    change_and_end(dlg, 3, Answer::yes);
    std::ifstream ran(args);
    std::string ran_args;
    std::getline(ran, ran_args);
    EXPECT_EQ(ran_args, "restart lorandd.service");
    // One box, the question, when systemctl succeeds; a second box, with its status, stderr and
    // what to run, when it fails.
    ASSERT_EQ(texts().size(), c.shown.empty() ? 1u : 2u);
    for (const std::string& part : c.shown)
      EXPECT_NE(texts()[1].find(part), std::string::npos) << part << " in\n" << texts()[1];
  }
}

TEST_F(Flux2Dialogs, NoIsTheDefaultOfTheRestartQuestion) {
  // A prompter that answers every box with its default button stands for a user pressing Enter.
  CFlux2Dlg dlg(env_);
  dlg.show();
  when_node_dialog_opens([](CNodeDlg& node) {
    node.port_list()->setCurrentIndex(0);
    node.ok_button()->click();
  });
  // No answer is queued here, so the restart question asked by reject() gets its default button.
  dlg.open_node_dialog(0);
  dlg.reject();
  EXPECT_EQ(texts().size(), 1u);
  // Nothing ran, so the default answer was No.
  EXPECT_TRUE(commands_.empty());
}

}  // namespace
}  // namespace flux2
