#include "keyservice/key_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <thread>

#include "platform/prompter.h"
#include "testsupport/temp_folder.h"
#include "testsupport/wait.h"

namespace vorkey {
namespace {

struct Recorder : WordSink {
  void Send(uint32_t word) override { words.push_back(word); }
  std::vector<uint32_t> take() { return std::exchange(words, {}); }
  std::vector<uint32_t> words;
};

// The CNC's key bitmap as the test sets it.
struct FakeSource : KeySource {
  bool ReadKeys(std::array<uint8_t, 32>& bitmap, int& len) override {
    if (fail) {
      bitmap.fill(0xA5);  // whatever a failed read leaves behind is not looked at
      return false;
    }
    bitmap = keys;
    len = length;
    return true;
  }
  void SetDoubleRequest(bool on) override { double_request = on; }
  std::array<uint8_t, 32> keys{};
  int length = 12;
  bool fail = false;
  bool double_request = false;
};

class KeyServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path.empty());
    dir_ = folder_.path;
    moxel::set_prompter(&prompter_);
    event_ = create_change_event(dir_);
    ASSERT_TRUE(event_);
  }
  void TearDown() override { moxel::set_prompter(nullptr); }
  moxel::test::TempFolder folder_{"vorkey-service"};
  void settings(const std::string& values) {
    std::ofstream(dir_ / "vorkey.conf") << "[VORKEY]\n" << values;
  }
  std::unique_ptr<CKeyService> start(bool watch_layout = false,
                                     std::function<std::string()> desktop = {}) {
    auto service = std::make_unique<CKeyService>(
        source_, out_, event_.get(),
        CKeyService::Options{16, watch_layout, dir_ / "vorkey.conf", std::move(desktop)});
    service->ReloadSettings();
    return service;
  }
  // Ticks until the read the ticks asked for is swapped in (the reading runs on a thread of its
  // own); false when that has not happened within 20 s. Returns the ticks it took in *ticks.
  static bool tick_until_rebuilt(CKeyService& service, int* ticks = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int n = 0;
    do {
      service.OnTimerTick();
      ++n;
      if (!service.rebuild_pending()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < deadline);
    if (ticks) *ticks = n;
    return !service.rebuild_pending();
  }
  void press(int key) { source_.keys[key / 8] |= 1 << (key % 8); }
  void release(int key) { source_.keys[key / 8] &= ~(1 << (key % 8)); }

  std::filesystem::path dir_;
  moxel::ScriptedPrompter prompter_;
  std::unique_ptr<moxel::NamedEvent> event_;
  FakeSource source_;
  Recorder out_;
};

TEST_F(KeyServiceTest, TicksTurnBitmapChangesIntoWords) {
  auto service = start();
  EXPECT_TRUE(source_.double_request) << "keyboard type 0";
  press(0);
  press(22);  // right arrow, in the same tick: byte order, then bit order
  service->OnTimerTick();
  EXPECT_EQ(out_.take(), (std::vector<uint32_t>{0x0B, 0x1000B, 0x2004D, 0x3004D}));
  service->OnTimerTick();
  EXPECT_TRUE(out_.take().empty());
  release(0);
  release(22);
  service->OnTimerTick();
  EXPECT_TRUE(out_.take().empty()) << "the strokes were whole at the key down";
  EXPECT_TRUE(prompter_.shown().empty());
}

TEST_F(KeyServiceTest, ChangeEventRebuildsAtALaterTick) {
  std::ofstream(dir_ / "keys.def") << "[VOR-KEY]\nKEY_14 = 0 , 3B00 , 5400\n";
  auto service = start();
  press(12);  // vacant in table 0
  service->OnTimerTick();
  release(12);
  service->OnTimerTick();
  EXPECT_TRUE(out_.take().empty());

  settings("DefaultTable=2\nOneTouchShift=0\nDefinitionFile=" + (dir_ / "keys.def").string() +
           "\n");
  service->OnTimerTick();
  EXPECT_TRUE(source_.double_request) << "not yet signalled";
  EXPECT_FALSE(service->rebuild_pending());
  ASSERT_TRUE(signal_change_event(dir_));
  ASSERT_TRUE(tick_until_rebuilt(*service));
  EXPECT_FALSE(source_.double_request);
  EXPECT_FALSE(event_->is_set());
  press(12);
  service->OnTimerTick();
  EXPECT_EQ(out_.take(), (std::vector<uint32_t>{0x3B, 0x1003B})) << "F1 from the file";
}

TEST_F(KeyServiceTest, ARebuildLetsGoOfWhatThePcHolds) {
  auto service = start();  // one-touch on
  press(21);               // Shift: latched
  service->OnTimerTick();
  release(21);
  service->OnTimerTick();
  EXPECT_EQ(out_.take(), (std::vector<uint32_t>{0x2A}));
  ASSERT_TRUE(signal_change_event(dir_));
  ASSERT_TRUE(tick_until_rebuilt(*service));
  EXPECT_EQ(out_.take(), (std::vector<uint32_t>{0x1002A}));
  press(1);
  service->OnTimerTick();
  EXPECT_EQ(out_.take(), (std::vector<uint32_t>{0x02, 0x10002})) << "1, not !";
}

// A settings read that the test lets go of: the desktop's layout, asked for on the reading thread,
// waits while the gate is shut.
class Gate {
 public:
  ~Gate() { open(); }  // the reading thread must not wait past the test
  void shut() {
    std::lock_guard lock(mutex_);
    shut_ = true;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      shut_ = false;
    }
    cv_.notify_all();
  }
  // The layout callback.
  std::string pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    cv_.wait(lock, [&] { return !shut_; });
    --waiting_;
    return "us";
  }
  int waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool shut_ = false;
  int waiting_ = 0;
};

// A key pressed after the change event is typed through the new tables, however long their read
// takes: held until they are in, never typed through the old ones nor lost.
TEST_F(KeyServiceTest, KeysPressedWhileNewTablesAreReadWaitForThem) {
  std::ofstream(dir_ / "keys.def") << "[VOR-KEY]\nKEY_00 = 0 , 3B00 , 3B00\n";
  settings("OneTouchShift=0\n");
  Gate gate;
  auto service = start(false, [&] { return gate.pass(); });
  press(0);
  service->OnTimerTick();
  release(0);
  service->OnTimerTick();
  EXPECT_EQ(out_.take(), (std::vector<uint32_t>{0x0B, 0x1000B})) << "0 through table 0";
  press(2);  // held until it repeats (250 ms): the control for "no repeat" below
  for (int t = 0; t < 25; ++t) service->OnTimerTick();
  EXPECT_GE(std::count(out_.words.begin(), out_.words.end(), 0x03u), 2) << "2 and its repeats";
  out_.take();

  gate.shut();
  settings("OneTouchShift=0\nDefinitionFile=" + (dir_ / "keys.def").string() + "\n");
  ASSERT_TRUE(signal_change_event(dir_));
  service->OnTimerTick();  // asks for the read, which waits at the gate
  ASSERT_TRUE(moxel::test::wait_for([&] { return gate.waiting(); }, [](int n) { return n == 1; }));
  release(2);  // let go while its up is held: it repeats no more
  press(0);  // a tap while the new tables are read
  service->OnTimerTick();
  release(0);
  service->OnTimerTick();
  press(1);  // and a key still down when they come in
  service->OnTimerTick();
  for (int t = 0; t < 10; ++t) service->OnTimerTick();
  EXPECT_TRUE(service->holding_keys());
  EXPECT_TRUE(out_.take().empty()) << "typed through the old table, or 2 repeated";

  gate.open();
  ASSERT_TRUE(moxel::test::wait_for([&] { return service->read_ready(); }, [](bool r) { return r; }));
  service->OnTimerTick();
  EXPECT_FALSE(service->holding_keys());
  EXPECT_EQ(out_.take(), (std::vector<uint32_t>{0x3B, 0x1003B, 0x02, 0x10002}))
      << "F1 from the new file, then 1, in the order they were pressed";
  release(1);
  service->OnTimerTick();
  press(0);
  service->OnTimerTick();
  EXPECT_EQ(out_.take(), (std::vector<uint32_t>{0x3B, 0x1003B}));
}

// A read that does not come back (a hung medium) holds the keys for at most kHoldMs of ticks; they
// are then typed through the tables in force, and the new tables still come in later.
TEST_F(KeyServiceTest, AHungReadHoldsKeysOnlyBriefly) {
  std::ofstream(dir_ / "keys.def") << "[VOR-KEY]\nKEY_00 = 0 , 3B00 , 3B00\n";
  settings("OneTouchShift=0\n");
  Gate gate;
  auto service = start(false, [&] { return gate.pass(); });
  gate.shut();
  settings("OneTouchShift=0\nDefinitionFile=" + (dir_ / "keys.def").string() + "\n");
  ASSERT_TRUE(signal_change_event(dir_));
  service->OnTimerTick();
  ASSERT_TRUE(moxel::test::wait_for([&] { return gate.waiting(); }, [](int n) { return n == 1; }));
  press(0);
  int ticks = 0;
  while (service->holding_keys() && ticks < 1000) {
    service->OnTimerTick();
    ++ticks;
    if (ticks == 1) release(0);
  }
  EXPECT_EQ(ticks, CKeyService::kHoldMs / 16) << "ticks the keys were held";
  EXPECT_EQ(out_.take(), (std::vector<uint32_t>{0x0B, 0x1000B})) << "0 through table 0, not lost";
  press(0);
  service->OnTimerTick();
  release(0);
  service->OnTimerTick();
  EXPECT_EQ(out_.take(), (std::vector<uint32_t>{0x0B, 0x1000B})) << "no longer held";

  gate.open();
  ASSERT_TRUE(tick_until_rebuilt(*service));
  press(0);
  service->OnTimerTick();
  EXPECT_EQ(out_.take(), (std::vector<uint32_t>{0x3B, 0x1003B})) << "the new tables came in";
}

// Definition files that would hang, spin or stall the reading are refused with a message; the
// keys go on through the built-in table meanwhile and after.
TEST_F(KeyServiceTest, DefinitionFilesThatAreNoKeyTableAreRefused) {
  const std::filesystem::path fifo = dir_ / "keys.fifo", big = dir_ / "big.def";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  {
    std::ofstream out(big);
    out << "[VOR-KEY]\nKEY_00 = 0, 3B00, 3B00\n";
  }
  std::filesystem::resize_file(big, kMaxDefinitionFileSize + 1);
  const std::filesystem::path fits = dir_ / "fits.def";
  {
    std::ofstream out(fits);
    out << "[VOR-KEY]\nKEY_00 = 0, 3B00, 3B00\n";
  }
  std::filesystem::resize_file(fits, kMaxDefinitionFileSize);
  struct {
    std::filesystem::path file;
    const char* why;  // null: read
    std::vector<uint32_t> key00;
  } cases[] = {
      {"/dev/zero", "is not a regular file", {0x0B, 0x1000B}},
      {fifo, "is not a regular file", {0x0B, 0x1000B}},
      {dir_, "is not a regular file", {0x0B, 0x1000B}},
      {big, "is larger than 1 MiB", {0x0B, 0x1000B}},
      {fits, nullptr, {0x3B, 0x1003B}},  // positive control: F1 from a file just at the limit
  };
  auto service = start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    settings("OneTouchShift=0\nDefinitionFile=" + c.file.string() + "\n");
    const size_t shown_before = prompter_.shown().size();
    ASSERT_TRUE(signal_change_event(dir_));
    ASSERT_TRUE(tick_until_rebuilt(*service));
    const auto shown = prompter_.shown();
    if (c.why) {
      ASSERT_EQ(shown.size(), shown_before + 1);
      EXPECT_NE(shown.back().text.find("Key definition file \"" + c.file.string() + "\" " +
                                       c.why + "; the built-in key table is used."),
                std::string::npos)
          << shown.back().text;
    } else {
      EXPECT_EQ(shown.size(), shown_before);
    }
    press(0);
    service->OnTimerTick();
    release(0);
    service->OnTimerTick();
    EXPECT_EQ(out_.take(), c.key00);
  }
}

TEST_F(KeyServiceTest, DesktopLayoutIsFollowedWithoutALayoutValue) {
  std::mutex mutex;
  std::string desktop = "de";
  settings("OneTouchShift=0\n");
  auto service = start(true, [&] {
    std::lock_guard lock(mutex);
    return desktop;
  });
  EXPECT_EQ(service->layout_name(), "de");
  press(62);  // 'Z': the key of scan code 0x15 on a German keyboard
  service->OnTimerTick();
  EXPECT_EQ(out_.take(), (std::vector<uint32_t>{0x2A, 0x15, 0x10015, 0x1002A}));
  release(62);
  {
    std::lock_guard lock(mutex);
    desktop = "us";
  }
  ASSERT_TRUE(moxel::test::wait_for([&] { return service->layout_name(); },
                                    [](const std::string& name) { return name == "us"; },
                                    moxel::test::kWaitLimit, [&] { service->OnTimerTick(); }));
  out_.take();
  press(62);
  service->OnTimerTick();
  EXPECT_EQ(out_.take(), (std::vector<uint32_t>{0x2A, 0x2C, 0x1002C, 0x1002A}));

  // A Layout value wins over the desktop's.
  release(62);
  settings("OneTouchShift=0\nLayout=de\n");
  ASSERT_TRUE(signal_change_event(dir_));
  ASSERT_TRUE(tick_until_rebuilt(*service));
  EXPECT_EQ(service->layout_name(), "de");
}

TEST_F(KeyServiceTest, FailedReadReleasesHeldAndLatchedKeys) {
  auto service = start();  // one-touch on
  press(30);               // Ctrl: latched
  service->OnTimerTick();
  release(30);
  service->OnTimerTick();
  press(0);
  press(90);  // byte 11
  service->OnTimerTick();
  EXPECT_EQ(out_.take(), (std::vector<uint32_t>{0x1D, 0x0B, 0x1000B}));
  source_.fail = true;
  service->OnTimerTick();
  EXPECT_EQ(out_.take(), (std::vector<uint32_t>{0x1001D}));
  for (int t = 0; t < 50; ++t) service->OnTimerTick();
  EXPECT_TRUE(out_.take().empty()) << "nothing repeats while the link is down";
  source_.fail = false;
  service->OnTimerTick();
  EXPECT_EQ(out_.take(), (std::vector<uint32_t>{0x0B, 0x1000B})) << "the key still held comes back";
}

TEST_F(KeyServiceTest, BytesBeyondAShorterLengthKeepTheirState) {
  std::ofstream(dir_ / "keys.def") << "[VOR-KEY]\nKEY_B0=0,41,41\n";
  settings("OneTouchShift=0\nDefinitionFile=" + (dir_ / "keys.def").string() + "\n");
  auto service = start();
  press(88);  // byte 11: 'A'
  service->OnTimerTick();
  EXPECT_EQ(out_.take(), (std::vector<uint32_t>{0x2A, 0x1E, 0x1001E, 0x1002A}));
  // While the length leaves byte 11 out, it keeps the key down: back in, the key held all along is
  // no new press (a cleared byte would type 'A' again).
  source_.length = 10;
  service->OnTimerTick();
  source_.length = 12;
  service->OnTimerTick();
  EXPECT_TRUE(out_.take().empty());
  // Let go of beyond the length, the key up is seen once the byte is back; the next press types.
  source_.length = 10;
  release(88);
  service->OnTimerTick();
  source_.length = 12;
  service->OnTimerTick();
  press(88);
  service->OnTimerTick();
  EXPECT_EQ(out_.take(), (std::vector<uint32_t>{0x2A, 0x1E, 0x1001E, 0x1002A}));
}

TEST_F(KeyServiceTest, LayoutValueIsWatchedWithinHalfASecond) {
  settings("OneTouchShift=0\n");
  auto service = start(true);
  EXPECT_EQ(service->layout_name(), "us");
  settings("OneTouchShift=0\nLayout=de\n");
  // The watch asks every 31 ticks; the read itself takes its own time on its thread.
  int ticks = 0;
  ASSERT_TRUE(moxel::test::wait_for([&] { return service->layout_name(); },
                                    [](const std::string& name) { return name == "de"; }, moxel::test::kWaitLimit,
                                    [&] {
                                      service->OnTimerTick();
                                      ++ticks;
                                    }))
      << "after " << ticks << " ticks";
  press(62);  // 'Z'
  service->OnTimerTick();
  EXPECT_EQ(out_.take(), (std::vector<uint32_t>{0x2A, 0x15, 0x10015, 0x1002A}));
  EXPECT_TRUE(prompter_.shown().empty());
}

TEST_F(KeyServiceTest, MessagesOfARebuildComeInOneBox) {
  std::ofstream(dir_ / "keys.def") << "[VOR-KEY]\nKEY_B0=0,E9,E9\nKEY_B1=0,00E9,0041\n";
  settings("Layout=qwertz-nowhere\nDefinitionFile=" + (dir_ / "keys.def").string() + "\n");
  auto service = start(true);
  for (int t = 0; t < 40; ++t) service->OnTimerTick();  // the watch finds nothing new
  const std::vector<moxel::ScriptedPrompter::Shown> shown = prompter_.shown();
  ASSERT_EQ(shown.size(), 1u);
  const auto& box = shown[0];
  EXPECT_EQ(box.caption, "VORKEY service");
  EXPECT_EQ(box.icon, moxel::Icon::stop);
  EXPECT_NE(box.text.find("Couldn't load the keyboard layout \"qwertz-nowhere\""),
            std::string::npos);
  // e-acute is not a letter to the message (punctuation rule), so only the layout is reported.
  EXPECT_EQ(box.text.find("Couldn't convert"), std::string::npos);
  press(1);  // '1' through us
  service->OnTimerTick();
  EXPECT_EQ(out_.take(), (std::vector<uint32_t>{0x02, 0x10002}));
}

}  // namespace
}  // namespace vorkey
