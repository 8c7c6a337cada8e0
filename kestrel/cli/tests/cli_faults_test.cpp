// kestrel-cli against lorandd and the simulator with the card and mailbox faults that the console's
// sequences meet: each failure gives its own exit status and a line that names the command, the
// node and what failed, and leaves nothing behind. Also the board selection across select,
// --board and the board commands, a module's board against another program's choice, the
// interface lock held by a stopped process, and a lorandd that stops answering in the middle of a
// command.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "cnccontract/module_header.h"
#include "kestrel/cncitf/cnc_itf.h"
#include "platform/named_lock.h"
#include "testsupport/background_process.h"
#include "testsupport/test_daemon.h"
#include "testsupport/wait.h"

namespace {

namespace fs = std::filesystem;
using moxel::test::ProgramResult;

std::string bytes_of(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(i * 7 + seed + i / 1000);
  return s;
}

class CliFaults : public ::testing::Test {
 protected:
  moxel::test::Daemon daemon{"kestrel-cli-faults"};
  fs::path work;

  void SetUp() override {
    // Node 0 a CNC of type 1 in its boot console; node 1 a type 3 CNC.
    daemon.configure(
        "[Parameters]\nIoPortAddress0=0x300\nCncType0=1\nNodeName0=Mill\n"
        "IoPortAddress1=0x310\nCncType1=3\nNodeName1=Lathe\n"
        "[Host]\nBoard0=sim\nBoard1=sim\nSocketMode=0600\nStateDir=@STATE@\n");
    ASSERT_TRUE(daemon.start()) << daemon.error() << daemon.log();
    work = daemon.root() / "work";
    fs::create_directories(work);
  }
  // kestrel-cli with its standard input at its end (every question takes its default).
  ProgramResult cli(const std::vector<std::string>& args, std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::string line = "exec \"$0\"";
    for (size_t i = 0; i < args.size(); ++i) line += " \"$" + std::to_string(i + 1) + "\"";
    std::vector<std::string> argv = {"/bin/sh", "-c", line + " </dev/null", KESTREL_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    return moxel::test::run_program(argv, moxel::test::Stderr::separate, daemon.environment(), limit);
  }
  std::string sim(const std::string& args) {
    ProgramResult r = daemon.cncsim(args);
    EXPECT_EQ(r.status, 0) << "cncsim " << args << ": " << r.err;
    return r.out;
  }
  fs::path local(const std::string& name, const std::string& content) {
    fs::path p = work / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // A load file of the console's format: header, then `size` bytes.
  fs::path module_file(const std::string& file, const std::string& name, uint32_t size) {
    const auto head = contract::make_module_header({name, size, false, 0, "T1"});
    return local(file, std::string(head.begin(), head.end()) + bytes_of(size, 5));
  }
  std::string card_files() { return sim("card 0 ls"); }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

// Each case: the simulator's fault, the command, its exit status, what its error line says, and
// what must not be there afterwards.
TEST_F(CliFaults, EveryFailureHasItsStatusAndItsLine) {
  ASSERT_EQ(cli({"put", local("keep.bin", "kept").string(), "KEEP.BIN"}).status, 0);
  module_file("ladder.bin", "LADDER", 0x20000);
  ASSERT_EQ(mkfifo((work / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::vector<std::string> faults;  // cncsim commands before, undone with "off" after
    std::vector<std::string> args;
    int status;
    std::vector<std::string> err;  // each a part of standard error
    std::function<void()> after = {};
  };
  const std::string w = work.string();
  const std::vector<Case> cases = {
      {"first-file search refused", {"fault 0 function-fails on 0x424"}, {"files"}, 1,
       {"kestrel-cli: files on node 0: the listing of the memory card failed"}},
      {"volume close refused", {"fault 0 function-fails on 0x42D"}, {"files"}, 1,
       {"kestrel-cli: files on node 0: INTERNAL ERROR!", "Function: 42d"}},
      {"volume open refused", {"fault 0 function-fails on 0x42C"}, {"files"}, 1,
       {"kestrel-cli: files on node 0: the CNC refused 0x42C (open the card volume): status 1, error fd"}},
      {"load file announcement refused", {"fault 0 function-fails on 0x106"},
       {"--yes", "--folder", w, "load", "ladder.bin"}, 1,
       {"kestrel-cli: load on node 0: the CNC refused 0x106 (announce a load file): status 1, error fd"}},
      {"card status refused", {"fault 0 function-fails on 0x301"}, {"card-status"}, 1,
       {"kestrel-cli: card-status on node 0: INTERNAL ERROR!", "Function: 301"}},
      {"card read refused", {"fault 0 function-fails on 0x406"}, {"get", "KEEP.BIN", w + "/got"}, 1,
       {"kestrel-cli: get on node 0: cannot read KEEP.BIN"},
       [&] { EXPECT_FALSE(fs::exists(work / "got")); }},
      {"card delete refused", {"fault 0 function-fails on 0x408"}, {"--yes", "delete", "KEEP.BIN"}, 1,
       {"kestrel-cli: delete on node 0: cannot delete KEEP.BIN"},
       [&] { EXPECT_NE(card_files().find("KEEP.BIN"), std::string::npos); }},
      {"console left refused", {"fault 0 function-fails on 0x001"}, {"leave-console"}, 1,
       {"kestrel-cli: leave-console on node 0: the CNC stays in its console: 0x001 (leave the console) answered status 1"}},
      {"a folder to put", {}, {"put", w, "X.BIN"}, 1, {"kestrel-cli: put on node 0: cannot read " + w + ": a folder, not a file"},
       [&] { EXPECT_EQ(card_files().find("X.BIN"), std::string::npos); }},
      {"a FIFO to put", {}, {"put", w + "/fifo", "X.BIN"}, 1, {"cannot read " + w + "/fifo: a FIFO, not a file"}},
      {"a device to put", {}, {"put", "/dev/zero", "X.BIN"}, 1, {"cannot read /dev/zero: a device, not a file"}},
      {"a folder for an SRAM block", {}, {"sram-write", "0", "0", w}, 1,
       {"kestrel-cli: sram-write on node 0: cannot read " + w + ": a folder, not a file"}},
      {"a folder to get into", {}, {"get", "KEEP.BIN", w}, 1, {"cannot write " + w + ": a folder, not a file"},
       [&] { EXPECT_TRUE(fs::is_directory(work)); }},
      {"a FIFO to get into", {}, {"get", "KEEP.BIN", w + "/fifo"}, 1, {"cannot write " + w + "/fifo: a FIFO, not a file"}},
      {"state check of a type 3 node", {}, {"--node", "1", "state-check"}, 1,
       {"kestrel-cli: state-check on node 1: the interface state check is not made on a node of CNC type 3"}},
      {"state check of a node in its console", {}, {"state-check"}, 1,
       {"kestrel-cli: state-check on node 0: the CNC's system is not running (CNC state word 0x0000, the CNC waits in its boot console)"}},
      {"no such board", {}, {"--board", "9", "modules"}, 1,
       {"kestrel-cli: modules on node 0: the CNC has no board 9 (given with --board)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& f : c.faults) sim(f);
    const ProgramResult r = cli(c.args);
    for (const std::string& f : c.faults) sim(f.substr(0, f.find(" on")) + " off");
    EXPECT_EQ(r.status, c.status) << r.err;
    for (const std::string& part : c.err) EXPECT_NE(r.err.find(part), std::string::npos) << part << "\nin: " << r.err;
    if (c.after) c.after();
    // Nothing the command made stays beside the files of the test (no temporary files).
    for (const auto& entry : fs::directory_iterator(work))
      EXPECT_EQ(entry.path().filename().string().find(".kestrel-cli-"), std::string::npos) << entry.path();
  }
  // The positive control: the same commands with no fault succeed.
  EXPECT_EQ(cli({"files"}).status, 0);
  ASSERT_EQ(cli({"get", "KEEP.BIN", w + "/got"}).status, 0);
  EXPECT_TRUE(fs::exists(work / "got"));
}

// A put that fails half-way leaves no partial file: a full card deletes it, a pulled card is named.
TEST_F(CliFaults, InterruptedPutLeavesNoSilentPartialFile) {
  const fs::path big = local("big.bin", bytes_of(0x100000, 3));
  sim("card 0 remove-after 40");
  ProgramResult r = cli({"put", big.string(), "BIG.BIN"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("kestrel-cli: put on node 0: BIG.BIN: 40960 of 1048576 bytes written"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("BIG.BIN in the memory card is INCOMPLETE and could not be deleted"), std::string::npos)
      << r.err;
  sim("card 0 insert");
  // What the card kept is what the line named.
  EXPECT_NE(card_files().find("BIG.BIN"), std::string::npos);
  ASSERT_EQ(cli({"--yes", "delete", "BIG.BIN"}).status, 0);

  // With the card in place the partial file is deleted.
  sim("card 0 capacity 65536");
  r = cli({"put", big.string(), "BIG.BIN"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("card full"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("INCOMPLETE"), std::string::npos) << r.err;
  EXPECT_EQ(card_files().find("BIG.BIN"), std::string::npos) << card_files();
}

// The board of a command: --board for that command, else the one `select` kept, else the first.
TEST_F(CliFaults, BoardSelectionIsOneValueForEveryBoardCommand) {
  module_file("main.bin", "MAINMOD", 0x20000);
  module_file("sub.bin", "SUBMOD", 0x20000);
  const std::string w = work.string();
  ProgramResult r = cli({"--yes", "--folder", w, "--board", "0", "load", "main.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "loaded main.bin onto board 0 (MAIN)\n");

  r = cli({"select", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "node 0: board 1 (SUB) selected\n");
  r = cli({"--yes", "--folder", w, "load", "sub.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "loaded sub.bin onto board 1 (SUB)\n");
  EXPECT_NE(sim("status 0").find("board 1 SUB"), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"modules"}, "SUBMOD  \t(1)\tfirst 0\n"},
      {{"--board", "0", "modules"}, "MAINMOD \t(1)\tfirst 0\n"},
      {{"modules"}, "SUBMOD  \t(1)\tfirst 0\n"},  // --board did not move the selection
      {{"--board", "2", "modules"}, ""},
      {{"module-header", "0"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    r = cli(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    if (c.args.front() == "module-header")
      EXPECT_NE(r.out.find("SUBMOD"), std::string::npos) << r.out;
    else
      EXPECT_EQ(r.out, c.out);
  }
  // A refused selection keeps the one before.
  r = cli({"select", "7"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(cli({"modules"}).out, "SUBMOD  \t(1)\tfirst 0\n");
  // Save and delete work on the selection too.
  r = cli({"--yes", "--folder", w, "save", "SUBMOD"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("of board 1 (SUB)"), std::string::npos) << r.out;
  ASSERT_EQ(cli({"--yes", "--service", "delete-module", "SUBMOD"}).status, 0);
  EXPECT_EQ(cli({"modules"}).out, "");
  EXPECT_EQ(cli({"--board", "0", "modules"}).out, "MAINMOD \t(1)\tfirst 0\n");
}

// A module goes to the board its command chose, whatever another program chose in the CNC while
// the command asked its question (here the memory card's Retry/Cancel): another kestrel-cli
// chooses board 0 meanwhile, and the load still writes into board 1's part of the node's F-ROM
// (the simulator's from.bin: MAIN from 0, SUB from 0x300000), the save still reads board 1's
// module. The control: the other program's choice did reach the CNC before the blocks moved.
TEST_F(CliFaults, ModuleGoesToTheChosenBoardWhateverWasChosenDuringItsQuestion) {
  constexpr size_t kSubFrom = 0x300000, kFromEnd = 0x400000;
  const std::string w = work.string();
  // Two modules with data of their own; a stretch of each, looked for in from.bin and the file saved.
  auto module = [&](const std::string& file, const std::string& name, int seed) {
    const auto head = contract::make_module_header({name, 0x20000, false, 0, "T1"});
    std::mt19937 random(seed);
    std::string data(0x20000, '\0');
    for (char& c : data) c = char(random());
    local(file, std::string(head.begin(), head.end()) + data);
    return data.substr(0x8000, 0x1000);
  };
  const std::string main_mark = module("main.bin", "MAINMOD", 11), sub_mark = module("sub.bin", "SUBMOD", 12);
  ASSERT_TRUE(main_mark != sub_mark);
  auto board_part = [&](size_t from, size_t to) { return read(daemon.state_dir() / "node0" / "from.bin").substr(from, to - from); };
  ASSERT_EQ(cli({"put", (work / "sub.bin").string(), "SUB.BIN"}).status, 0);
  ASSERT_EQ(cli({"--yes", "--folder", w, "--board", "0", "load", "main.bin"}).status, 0);

  // Runs kestrel-cli with `args` (memory card out), answers its card question with Retry once
  // another kestrel-cli has chosen board 0 and the card is back; its exit status and output.
  auto with_board_0_chosen_during_question = [&](const std::vector<std::string>& args) {
    sim("card 0 remove");
    const fs::path answers = work / "answers";
    fs::remove(answers);
    EXPECT_EQ(mkfifo(answers.c_str(), 0600), 0);
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" <\"" + answers.string() + "\"", KESTREL_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    moxel::test::BackgroundProcess first(argv, daemon.environment(), work, "first");
    // Open without blocking: no reader yet (ENXIO) until the shell has opened its end.
    int answer = -1;
    EXPECT_TRUE(moxel::test::wait_for(
        [&] { return answer >= 0 || (answer = ::open(answers.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
        [](bool open) { return open; }, std::chrono::seconds(120)));
    const bool asked = moxel::test::wait_for([&] { return first.err(); },
                                             [&](const std::string& e) {
                                               return e.find("Memory card is not") != std::string::npos || first.exited();
                                             },
                                             std::chrono::seconds(120)) &&
                       !first.exited();
    EXPECT_TRUE(asked) << first.output();
    const ProgramResult other = cli({"select", "0"});
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_NE(sim("status 0").find("board 0 MAIN"), std::string::npos) << "the other program's choice did not reach the CNC";
    sim("card 0 insert");
    EXPECT_EQ(::write(answer, "r\n", 2), 2);
    ::close(answer);
    EXPECT_TRUE(moxel::test::wait_for([&] { return first.exited(); }, [](bool e) { return e; }, std::chrono::seconds(120)));
    return std::make_pair(first.status(), first.output());
  };

  auto [status, said] = with_board_0_chosen_during_question({"--board", "1", "load", "SUB.BIN"});
  ASSERT_EQ(status, 0) << said;
  EXPECT_NE(said.find("loaded SUB.BIN onto board 1 (SUB)"), std::string::npos) << said;
  EXPECT_NE(board_part(kSubFrom, kFromEnd).find(sub_mark), std::string::npos) << "not in board 1's F-ROM";
  EXPECT_EQ(board_part(0, kSubFrom).find(sub_mark), std::string::npos) << "written into board 0's F-ROM";
  EXPECT_EQ(cli({"--board", "0", "modules"}).out, "MAINMOD \t(1)\tfirst 0\n");

  std::tie(status, said) = with_board_0_chosen_during_question({"--board", "1", "save", "SUBMOD"});
  ASSERT_EQ(status, 0) << said;
  ASSERT_EQ(cli({"get", "SUBMOD.000", (work / "saved.bin").string()}).status, 0);
  const std::string saved = read(work / "saved.bin");
  EXPECT_NE(saved.find(sub_mark), std::string::npos) << "the saved file is not board 1's module";
  EXPECT_EQ(saved.find(main_mark), std::string::npos) << "the saved file holds board 0's module";
}

// Names with control characters are shown escaped, never sent raw to the terminal; dates are ISO.
TEST_F(CliFaults, ListingsEscapeControlCharactersAndShowIsoDates) {
  const fs::path store = daemon.root() / "store";
  fs::create_directories(store);
  std::ofstream(store / "A\x1b[2J.BIN") << "x";
  const ProgramResult r = cli({"--folder", store.string(), "files"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.rfind("A\\x1B[2J.BIN", 0), 0u) << r.out;
  // "YYYY-MM-DD HH:MM" at the end of the line.
  ASSERT_GE(r.out.size(), 17u);
  const std::string date = r.out.substr(r.out.size() - 17, 16);
  EXPECT_TRUE(date[4] == '-' && date[7] == '-' && date[10] == ' ' && date[13] == ':') << r.out;
}


// The interface lock held by a process stopped with Ctrl-Z: a line names it; --lock-timeout gives
// up with its own status; once the holder is gone the command goes through.
TEST_F(CliFaults, LockHeldByAStoppedProcess) {
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    moxel::NamedLock lock(kestrel::CCncItf::kMutexName);
    if (!lock.lock()) _exit(1);
    raise(SIGSTOP);
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(holder, &st, WUNTRACED), holder);
  ASSERT_TRUE(WIFSTOPPED(st)) << "the holder ended: " << st;

  ProgramResult r = cli({"--lock-timeout", "3", "boards"});
  EXPECT_EQ(r.status, 5) << r.err;
  const std::string who = "process " + std::to_string(holder);
  EXPECT_NE(r.err.find("kestrel-cli: boards on node 0: waiting for the CNC interface lock, held by " + who),
            std::string::npos) << r.err;
  EXPECT_NE(r.err.find("which is stopped"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("gave up waiting for the CNC interface lock after 3 s: it is held by " + who),
            std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");

  kill(holder, SIGKILL);
  waitpid(holder, &st, 0);
  r = cli({"--lock-timeout", "3", "boards"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("waiting for the CNC interface lock"), std::string::npos) << r.err;
}

// lorandd stopped (SIGSTOP) while a command waits on a silent CNC: the command says so, and
// does not call it a lost link.
TEST_F(CliFaults, StoppedDaemonIsNotALostLink) {
  sim("fault 0 mailbox-silent on");
  auto run = std::async(std::launch::async, [&] { return cli({"boards"}); });
  // The command is waiting once the CNC's mailbox flag reads 1 (its request is posted).
  ASSERT_TRUE(moxel::test::wait_for([&] { return daemon.cncsim("peek 0 0x20cd0100 2").out; },
                                    [](const std::string& flag) { return flag == "0100\n"; }, std::chrono::seconds(60)));
  ASSERT_EQ(kill(daemon.pid(), SIGSTOP), 0);
  const ProgramResult r = run.get();
  kill(daemon.pid(), SIGCONT);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("kestrel-cli: boards on node 0: lorandd does not answer"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("link"), std::string::npos) << r.err;
  sim("fault 0 mailbox-silent off");
}

}  // namespace
