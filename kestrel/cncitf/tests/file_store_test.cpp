// CCncFileStore on both sides: the card side over a CNC whose boot software serves the simulated
// card in-process (every mailbox call and buffer transfer recorded), the folder side on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdlib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "testsupport/temp_folder.h"
#include "cncsim/card.h"
#include "cncsim/card_functions.h"
#include "kestrel/cncitf/file_store.h"

namespace {

using kestrel::CCncFileStore;
using kestrel::CFileEntry;
namespace fs = std::filesystem;

// A temporary folder removed at the end of the test.
struct TempDir : moxel::test::TempFolder {
  TempDir() : TempFolder("filestore-test") {}
};

// The interface's error as the store sees it thrown.
struct ItfError {
  std::string message;
};

// A CNC node whose boot software serves the card functions at once: a request is taken (and
// carried out on the transfer buffer as it stands) when it is posted, its results are collected by
// Complete. Failures of functions the caller does not handle itself throw, as the interface does.
class FakeCnc : public kestrel::CCardChannel {
 public:
  explicit FakeCnc(cncsim::CardSettings settings = {}, uint32_t buffer_base = 0)
      : card(dir.path, settings), base(buffer_base) {}

  void Call(uint16_t function, uint16_t i1, uint16_t i2, uint32_t i3, uint32_t i4, int wait) override {
    if (posted) ADD_FAILURE() << "function " << std::hex << function << " posted before Complete";
    // Every call that moves data through the transfer buffer runs inside a hold of the lock.
    bool buffer_call = (function >= 0x403 && function <= 0x408 && function != 0x405) ||
                       function == 0x424 || function == 0x425 || function == 0x42B || function == 0x42C;
    // The lock-checked set is functions 0x403 to 0x408 without 0x405, plus 0x424, 0x425, 0x42B and
    // 0x42C; 0x405 is left out here though Complete tolerates its failures.
    if (buffer_call && holds == 0) ADD_FAILURE() << "function " << std::hex << function << " called without a hold";
    char line[80];
    // Logged as "call <function hex> <i1> <i3 hex> <i4>", with " posted" when the call does not
    // wait; i2 is not logged. For example Call(0x407, 1, 0, 0x400, 1024, 0) logs "call 407 1 400
    // 1024 posted".
    std::snprintf(line, sizeof line, "call %x %u %x %u%s", function, i1, i3, i4, wait ? "" : " posted");
    log.push_back(line);
    // The hook runs before the card serves the call, so a test can change the card between the
    // store's steps.
    if (before_call) before_call(function);
    // The card answers now, from the transfer buffer as it stands at posting, and the answer waits
    // in pending until Complete; bytes put afterwards do not change it.
    pending = serve_card_function(card, cncsim::CardCall{function, i1, i2, i3, i4}, memory);
    pending_function = function;
    posted = true;
    // A waited call completes at once, so its "complete" log line follows its "call" line
    // directly.
    if (wait) Complete();
  }
  void Complete() override {
    if (!posted) ADD_FAILURE() << "Complete without a call";
    posted = false;
    log.push_back("complete");
    const cncsim::CardAnswer& a = pending;
    result = {a.status, a.error, a.o1, a.o2, a.o3, a.o4};
    uint16_t f = pending_function;
    // Failures of these functions are left in Result for the store to read, as with a full card or
    // an existing name; any other non-zero status throws, and since the number is printed in
    // decimal a failed 0x301 reads "INTERNAL ERROR! function 769".
    bool tolerated = (f >= 0x403 && f <= 0x408) || f == 0x424 || f == 0x425 || f == 0x42B || f == 0x42C;
    if (result.status != 0 && !tolerated) throw ItfError{"INTERNAL ERROR! function " + std::to_string(f)};
  }
  void Release() override {
    // Drops a posted request without collecting its answer; it is what the store does when the
    // link goes mid-write, and it leaves holds untouched.
    posted = false;
    log.push_back("release");
  }
  void Hold() override { ++holds; }
  void Unhold() override {
    if (holds == 0) ADD_FAILURE() << "Unhold without Hold";
    --holds;
  }
  kestrel::CCardResult Result() const override { return result; }
  void WriteBytes(uint32_t offset, const uint8_t* buffer, int count) override {
    // The put is logged before the lost-link check, so the failing transfer still shows in the
    // log; offsets are logged relative to base, so with base 0x10000 the put at 0x10400 reads "put
    // 1024 1024".
    log.push_back("put " + std::to_string(offset - base) + " " + std::to_string(count));
    // Zero disables this; otherwise the count goes down on each put and the put that brings it to
    // zero throws, so 2 fails the second put.
    if (link_lost_at_put && --link_lost_at_put == 0) throw ItfError{"link lost"};
    // offset is absolute, so base plus the chunk's place must stay within the 0x80000 bytes of
    // shared; ASSERT_LE in a void function returns from it on failure without copying.
    ASSERT_LE(offset + size_t(count), shared.size());
    std::memcpy(shared.data() + offset, buffer, size_t(count));
  }
  void ReadBytes(uint32_t offset, uint8_t* buffer, int count) override {
    ASSERT_LE(offset + size_t(count), shared.size());
    std::memcpy(buffer, shared.data() + offset, size_t(count));
  }
  uint32_t BufferBase() const override { return base; }
  // Throws the interface's message unchanged, so a test can tell the store added no text of its
  // own.
  [[noreturn]] void Fail(const std::string& message) override { throw ItfError{message}; }

  // The log lines of the calls of `function` only ("call 407 ...").
  std::vector<std::string> calls_of(uint16_t function) const {
    char prefix[16];
    // The space after the function keeps shorter codes from matching longer ones, so 0x42 would
    // not pick up "call 42b".
    std::snprintf(prefix, sizeof prefix, "call %x ", function);
    std::vector<std::string> out;
    for (const std::string& l : log)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  int count_of(uint16_t function) const { return int(calls_of(function).size()); }

  // Declared before card, so the folder exists when the card is built on dir.path.
  TempDir dir;
  cncsim::MemoryCard card;
  uint32_t base;
  // The transfer memory the card reads and writes; its 0x80000 bytes leave room for a buffer based
  // at 0x10000.
  std::vector<uint8_t> shared = std::vector<uint8_t>(0x80000);
  // Declared after shared, so the view is built over the vector once it is sized.
  cncsim::SpanMemory memory{shared};
  std::vector<std::string> log;
  std::function<void(uint16_t)> before_call;
  // Depth of Hold calls not yet matched by Unhold; buffer calls need it above zero, and the
  // prompter test needs it at zero while a box is up.
  int holds = 0;
  int link_lost_at_put = 0;  // the transfer of this number (from 1) fails as a lost link

 private:
  // True from a Call that did not wait until its Complete or Release.
  bool posted = false;
  uint16_t pending_function = 0;
  cncsim::CardAnswer pending;
  kestrel::CCardResult result;
};

// A scripted prompter that lets the test change the world while a box is shown.
class HookedPrompter : public moxel::ScriptedPrompter {
 public:
  std::function<void()> on_ask;
  moxel::Answer ask(const std::string& caption, const std::string& text, moxel::Buttons buttons,
                    moxel::Icon icon, moxel::Answer preset) override {
    // Runs before the scripted answer is taken, so the test can clear the fault between one box
    // and the next Retry.
    if (on_ask) on_ask();
    return ScriptedPrompter::ask(caption, text, buttons, icon, preset);
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& s : shown()) out.push_back(s.text);
    return out;
  }
};

std::vector<uint8_t> pattern_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  // i * 7 alone repeats every 256 bytes; adding i / 251 shifts the pattern, so v[0] is 0 but
  // v[256] is 1, and v[1024] is 4, and a chunk written at the wrong place does not match.
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + i / 251);
  return v;
}

std::vector<uint8_t> file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Reads the whole file in binary; a file that cannot be opened gives an empty vector.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// ---------------------------------------------------------------- card

TEST(CardStore, WritesOfWholeKilobytesArePipelinedOthersGoInOnePiece) {
  // For each length, the 0x407 calls Write makes: 3000, not a whole number of kilobytes, goes in
  // one call of 3000 bytes, while 4096 goes as four 1024-byte calls at buffer offsets 0, 0x400,
  // 0x800 and 0xc00.
  struct Case {
    uint32_t length;
    std::vector<std::string> calls;
  } cases[] = {
      {3000, {"call 407 1 0 3000 posted"}},
      {1024, {"call 407 1 0 1024 posted"}},
      {4096,
       {"call 407 1 0 1024 posted", "call 407 1 400 1024 posted", "call 407 1 800 1024 posted",
        "call 407 1 c00 1024 posted"}},
  };
  for (const Case& c : cases) {
    FakeCnc cnc;
    moxel::ScriptedPrompter prompter;
    CCncFileStore store(cnc, prompter);
    ASSERT_EQ(store.OpenStore(1, ""), 1);
    // Opening with 1 gives the card, with root A:\; the folder tests open with 0 and a path.
    EXPECT_EQ(store.Root(), "A:\\");
    ASSERT_EQ(store.CreateFile("DATA.BIN"), 1);
    std::vector<uint8_t> data = pattern_bytes(c.length);
    // Clearing after CreateFile leaves only Write's calls in the log.
    cnc.log.clear();
    EXPECT_EQ(store.Write(data.data(), c.length), c.length);
    EXPECT_EQ(cnc.calls_of(0x407), c.calls) << c.length;
    EXPECT_EQ(store.CloseFile(), 1);
    // After CloseFile the written bytes sit in the simulated card's folder, where they are
    // compared directly.
    EXPECT_EQ(file_bytes(cnc.card.folder() / "DATA.BIN"), data);
  }
}

TEST(CardStore, EachChunkIsInTheBufferBeforeThePreviousOneIsCollected) {
  FakeCnc cnc({}, 0x10000);  // the transfer buffer of a CNC type 3 node
  moxel::ScriptedPrompter prompter;
  CCncFileStore store(cnc, prompter);
  ASSERT_EQ(store.OpenStore(1, ""), 1);
  ASSERT_EQ(store.CreateFile("P.BIN"), 1);
  std::vector<uint8_t> data = pattern_bytes(3072);
  cnc.log.clear();
  ASSERT_EQ(store.Write(data.data(), 3072), 3072u);
  // Chunk n+1 is put into its own part of the buffer after chunk n is posted and before chunk n is
  // collected; each posted call's i3 is the absolute address 0x10000 + 0x400 * n, while puts are
  // logged relative. The last chunk is collected before Write returns.
  std::vector<std::string> expected = {
      "put 0 1024",    "call 407 1 10000 1024 posted", "put 1024 1024", "complete",
      "call 407 1 10400 1024 posted", "put 2048 1024", "complete",
      "call 407 1 10800 1024 posted", "complete"};
  EXPECT_EQ(cnc.log, expected);
}

TEST(CardStore, FullCardInTheMiddleOfAWriteReportsTheBytesWritten) {
  cncsim::CardSettings settings;
  // 2560 is two whole chunks and half of a third, so Write returns the 2560 bytes the card took
  // rather than 8192.
  settings.capacity = 2560;
  FakeCnc cnc(settings);
  moxel::ScriptedPrompter prompter;
  CCncFileStore store(cnc, prompter);
  ASSERT_EQ(store.OpenStore(1, ""), 1);
  ASSERT_EQ(store.CreateFile("BIG.BIN"), 1);
  std::vector<uint8_t> data = pattern_bytes(8192);
  cnc.log.clear();
  EXPECT_EQ(store.Write(data.data(), 8192), 2560u);
  // The third chunk fills the card (512 of its bytes fit); nothing is posted after that.
  EXPECT_EQ(cnc.count_of(0x407), 3);
  EXPECT_EQ(store.LastCardError(), uint32_t(cncsim::kCardFull));
  EXPECT_NE(store.LastErrorText().find("card full"), std::string::npos);
  EXPECT_EQ(store.CloseFile(), 1);
}

TEST(CardStore, LinkLostWhileAWriteIsPostedGivesTheInterfaceUp) {
  FakeCnc cnc;
  moxel::ScriptedPrompter prompter;
  CCncFileStore store(cnc, prompter);
  ASSERT_EQ(store.OpenStore(1, ""), 1);
  ASSERT_EQ(store.CreateFile("L.BIN"), 1);
  std::vector<uint8_t> data = pattern_bytes(2048);
  cnc.log.clear();
  cnc.link_lost_at_put = 2;  // the second chunk's transfer, while the first is posted
  EXPECT_THROW(store.Write(data.data(), 2048), ItfError);
  // The first chunk is posted, the second one's transfer fails, and the store releases the posted
  // request instead of collecting it; nothing more reaches the CNC.
  std::vector<std::string> expected = {"put 0 1024", "call 407 1 0 1024 posted", "put 1024 1024",
                                       "release"};
  EXPECT_EQ(cnc.log, expected);
}

TEST(CardStore, ReadsFindsAndDeletes) {
  FakeCnc cnc;
  moxel::ScriptedPrompter prompter;
  CCncFileStore store(cnc, prompter);
  ASSERT_EQ(store.OpenStore(1, ""), 1);
  std::vector<uint8_t> data = pattern_bytes(2000);
  for (const char* name : {"b.dat", "A.DAT"}) {
    ASSERT_EQ(store.CreateFile(name), 1);
    ASSERT_EQ(store.Write(data.data(), 2000), 2000u);
    ASSERT_EQ(store.CloseFile(), 1);
  }
  EXPECT_EQ(store.CreateFile("A.DAT"), 0);  // exists
  EXPECT_EQ(store.LastCardError(), uint32_t(cncsim::kCardExists));

  ASSERT_EQ(store.OpenFile("A.DAT", 0), 1);
  std::vector<uint8_t> back(4096);
  // Asking for more than the file holds returns the 2000 bytes there are.
  EXPECT_EQ(store.Read(back.data(), 4096), 2000u);
  back.resize(2000);
  EXPECT_EQ(back, data);
  EXPECT_EQ(store.CloseFile(), 1);
  EXPECT_EQ(store.CloseFile(), 0);  // nothing open

  CFileEntry e;
  std::vector<std::string> names;
  // FindFirst and FindNext return 1 while they fill in an entry and 0 at the end, which ends the
  // loop.
  for (int ok = store.FindFirst("*.*", &e); ok; ok = store.FindNext(&e)) {
    names.push_back(e.name);
    EXPECT_EQ(e.size, 2000u);
    ASSERT_TRUE(e.time.has_value());
    auto age = std::chrono::system_clock::now() - *e.time;
    EXPECT_LT(std::chrono::abs(age), std::chrono::hours(1)) << e.name;
  }
  // The lower-case b.dat comes back as B.DAT, and A.DAT comes first though it was created second.
  EXPECT_EQ(names, (std::vector<std::string>{"A.DAT", "B.DAT"}));
  // The whole listing comes from one waited 0x424 call, with i1 0, i3 0x100 and i4 0; FindNext
  // makes no further 0x424 call.
  EXPECT_EQ(cnc.calls_of(0x424), std::vector<std::string>{"call 424 0 100 0"});

  EXPECT_EQ(store.DeleteFile("A.DAT", 1), 1);
  // The second delete of the same name fails, and the pattern then finds nothing.
  EXPECT_EQ(store.DeleteFile("A.DAT", 1), 0);
  EXPECT_EQ(store.FindFirst("A*.*", &e), 0);
  store.CloseStore();
  // CloseStore ends with a single 0x42D call, the same call the destructor makes.
  EXPECT_EQ(cnc.count_of(0x42D), 1);
  EXPECT_EQ(store.LastCardError(), 0u);
}

// The SRAM backup's temporary files ("~KTMP...") are left out of a listing, wherever they fall in
// it, but are found when asked for by name or by a pattern that begins with "~".
TEST(CardStore, BackupTemporaryFilesAreLeftOutOfListingsUnlessAskedFor) {
  FakeCnc cnc;
  moxel::ScriptedPrompter prompter;
  CCncFileStore store(cnc, prompter);
  ASSERT_EQ(store.OpenStore(1, ""), 1);
  const std::vector<uint8_t> data = pattern_bytes(100);
  for (const char* name : {"~KTMP00.MAN", "A.DAT", "~KTMPMF.MAN", "~NOTE.TXT", "~KTMP01.MAN"}) {
    ASSERT_EQ(store.CreateFile(name), 1) << name;
    ASSERT_EQ(store.Write(data.data(), 100), 100u);
    ASSERT_EQ(store.CloseFile(), 1);
  }
  // Collects one listing, checks the search ran to its end, ends it so the next FindFirst starts
  // fresh, and sorts because the order is not under test here.
  auto list = [&](const std::string& pattern) {
    std::vector<std::string> names;
    CFileEntry e;
    for (int ok = store.FindFirst(pattern, &e); ok; ok = store.FindNext(&e)) names.push_back(e.name);
    EXPECT_TRUE(store.FindEnded()) << pattern;
    store.EndFind();
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(list("*.*"), (std::vector<std::string>{"A.DAT", "~NOTE.TXT"}));
  // Every .MAN file here is a backup temporary, so this pattern alone does not bring them back.
  EXPECT_EQ(list("*.MAN"), std::vector<std::string>{});
  EXPECT_EQ(list("~KTMP*.MAN"), (std::vector<std::string>{"~KTMP00.MAN", "~KTMP01.MAN", "~KTMPMF.MAN"}));
  EXPECT_EQ(list("~KTMP00.MAN"), std::vector<std::string>{"~KTMP00.MAN"});
  // The name check ignores case.
  EXPECT_TRUE(kestrel::IsCardTemporaryName("~ktmp00.man"));
  // A leading ~ is not enough: ~NOTE.TXT is an ordinary file and is listed by *.*.
  EXPECT_FALSE(kestrel::IsCardTemporaryName("~NOTE.TXT"));
  store.CloseStore();
}

TEST(CardStore, FlashCardDeleteIsRefusedWithoutACall) {
  cncsim::CardSettings settings;
  settings.flash = true;
  FakeCnc cnc(settings);
  moxel::ScriptedPrompter prompter;
  CCncFileStore store(cnc, prompter);
  ASSERT_EQ(store.OpenStore(1, ""), 1);
  // With the second argument 0 the refusal is silent; with 1 it shows the flash message. Neither
  // reaches function 0x408.
  EXPECT_EQ(store.DeleteFile("A.DAT", 0), 0);
  EXPECT_TRUE(prompter.shown().empty());
  EXPECT_EQ(store.DeleteFile("A.DAT", 1), 0);
  ASSERT_EQ(prompter.shown().size(), 1u);
  EXPECT_EQ(prompter.shown()[0].text, "This is a flash type memory card.\nFormat the memory card.");
  EXPECT_EQ(cnc.count_of(0x408), 0);
}

TEST(CardStore, CheckCardAsksUntilTheFaultClearsOrTheOperatorCancels) {
  struct Case {
    const char* fault;
    std::string text;
  } cases[] = {
      {"removed", "Memory card is not attached to CNC."},
      {"battery", "Memory card is battery alarm state.\nCheck the memory card's battery."},
  };
  for (const Case& c : cases) {
    FakeCnc cnc;
    HookedPrompter prompter;
    // Sets or clears the case's fault on the simulated card: taking the card out or raising its
    // battery alarm.
    auto fault = [&](bool on) {
      if (std::string(c.fault) == "removed") cnc.card.set_inserted(!on);
      else cnc.card.set_battery_alarm(on);
    };
    fault(true);
    // Retry while the fault holds, then the operator mends it and retries once more.
    int asked = 0;
    // The second box clears the fault before its Retry is taken, so the third status call finds
    // the card ready.
    prompter.on_ask = [&] {
      EXPECT_EQ(cnc.holds, 0) << "the lock is held while the operator is asked";
      if (++asked == 2) fault(false);
    };
    prompter.push_answer(moxel::Answer::retry);
    prompter.push_answer(moxel::Answer::retry);
    CCncFileStore store(cnc, prompter);
    EXPECT_EQ(store.OpenStore(1, ""), 1) << c.fault;
    EXPECT_EQ(prompter.texts(), (std::vector<std::string>{c.text, c.text}));
    EXPECT_EQ(prompter.shown()[0].buttons, moxel::Buttons::retry_cancel);
    // Three status calls: the first check and one after each Retry.
    EXPECT_EQ(cnc.count_of(0x301), 3);

    fault(true);
    prompter.clear();
    prompter.on_ask = nullptr;
    CCncFileStore cancelled(cnc, prompter);  // no answer given: the default button, Cancel
    EXPECT_EQ(cancelled.OpenStore(1, ""), 0);
    EXPECT_EQ(cancelled.FormatCard(), 0);
    // One box each: OpenStore and FormatCard both stop at the first Cancel.
    EXPECT_EQ(prompter.shown().size(), 2u);
  }
}

// A channel whose answers to the card status are made up by the test, for states the simulated
// card does not show.
struct StatusRewriting : kestrel::CCardChannel {
  FakeCnc& inner;
  uint16_t o1;
  // The function of the latest call, so only an answer to 0x301 is rewritten; the results of other
  // calls pass through unchanged.
  uint16_t last = 0;
  StatusRewriting(FakeCnc& c, uint16_t v) : inner(c), o1(v) {}
  void Call(uint16_t f, uint16_t a, uint16_t b, uint32_t c, uint32_t d, int w) override {
    last = f;
    inner.Call(f, a, b, c, d, w);
  }
  void Complete() override { inner.Complete(); }
  void Release() override { inner.Release(); }
  void Hold() override { inner.Hold(); }
  void Unhold() override { inner.Unhold(); }
  kestrel::CCardResult Result() const override {
    kestrel::CCardResult r = inner.Result();
    if (last == 0x301) r.o1 = o1;
    return r;
  }
  void WriteBytes(uint32_t o, const uint8_t* p, int n) override { inner.WriteBytes(o, p, n); }
  void ReadBytes(uint32_t o, uint8_t* p, int n) override { inner.ReadBytes(o, p, n); }
  uint32_t BufferBase() const override { return inner.BufferBase(); }
  // Throws itself rather than through inner, with the same type the tests catch.
  [[noreturn]] void Fail(const std::string& m) override { throw ItfError{m}; }
};

TEST(CardStore, StateThreeAsksRetryAndProtectIsSeenOnlyAsFour) {
  FakeCnc cnc;
  moxel::ScriptedPrompter prompter;
  // With O1 forced to 3, CheckCard shows the not-ready box with Retry and Cancel; the queued
  // Cancel makes it return 0.
  StatusRewriting three(cnc, 3);
  CCncFileStore store3(three, prompter);
  prompter.push_answer(moxel::Answer::cancel);
  EXPECT_EQ(store3.CheckCard(), 0);
  ASSERT_EQ(prompter.shown().size(), 1u);
  EXPECT_EQ(prompter.shown()[0].buttons, moxel::Buttons::retry_cancel);
  EXPECT_EQ(prompter.shown()[0].text, "Memory card is not ready.\nCheck the memory card.");

  // Write protection counts only when the card is otherwise ready (O1 = 4 exactly).
  prompter.clear();
  // O1 6 is not 4, so no protection is seen and CheckWritable passes without a box.
  StatusRewriting six(cnc, 6);
  CCncFileStore store6(six, prompter);
  EXPECT_EQ(store6.CheckWritable(), 1);
  CCncFileStore store(cnc, prompter);
  cnc.card.set_protect(true);
  // The simulated card with its protect switch on is refused with one box.
  EXPECT_EQ(store.CheckWritable(), 0);
  ASSERT_EQ(prompter.shown().size(), 1u);
  EXPECT_EQ(prompter.shown()[0].text, "Memory card is protected.\nTurn off the protect switch.");
  // And the protected card refuses the write itself.
  ASSERT_EQ(store.OpenStore(1, ""), 1);
  EXPECT_EQ(store.CreateFile("X.DAT"), 0);
  EXPECT_EQ(store.LastCardError(), uint32_t(cncsim::kCardWriteProtected));
}

TEST(CardStore, NotFormattedThenFormat) {
  FakeCnc cnc;
  moxel::ScriptedPrompter prompter;
  CCncFileStore store(cnc, prompter);
  cnc.card.make_unformatted();
  // An unformatted card fails the open after one box, and the store stays closed.
  EXPECT_EQ(store.OpenStore(1, ""), 0);
  ASSERT_EQ(prompter.shown().size(), 1u);
  EXPECT_EQ(prompter.shown()[0].text, "Memory card is not formatted.\nFormat the memory card.");
  EXPECT_FALSE(store.IsStoreOpen());

  cnc.card.set_unavailable(true);
  // FormatCard shows one text for an unavailable card and another for a format the protected card
  // refuses; each returns 0.
  EXPECT_EQ(store.FormatCard(), 0);
  EXPECT_EQ(prompter.shown().back().text, "Memory card is not available.\nChenge memory card.");
  cnc.card.set_unavailable(false);
  cnc.card.set_protect(true);
  EXPECT_EQ(store.FormatCard(), 0);
  EXPECT_EQ(prompter.shown().back().text, "Couldn't format memory card.\nChange memory card.");
  cnc.card.set_protect(false);

  cnc.log.clear();
  EXPECT_EQ(store.FormatCard(), 1);
  std::vector<std::string> calls;
  for (const std::string& l : cnc.log)
    if (l.rfind("call", 0) == 0) calls.push_back(l.substr(0, 8));
  // A successful format makes exactly these five calls, in this order.
  EXPECT_EQ(calls, (std::vector<std::string>{"call 301", "call 302", "call 401", "call 402", "call 42b"}));
  // The format leaves the transfer buffer starting with a fixed NUL-ended text, read here as a C
  // string.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(cnc.shared.data())), "MOXEL LTD");
  EXPECT_EQ(store.OpenStore(1, ""), 1);
}

TEST(CardStore, OtherVolumeFailureAndPulledCard) {
  FakeCnc cnc;
  moxel::ScriptedPrompter prompter;
  {
    CCncFileStore store(cnc, prompter);
    // The card goes between the status check and the volume open: the interface's error, with no
    // message of the store's own.
    cnc.before_call = [&](uint16_t f) {
      // The card is pulled just before 0x42C is served, so that call's answer is a failure.
      if (f == 0x42C) cnc.card.set_inserted(false);
    };
    try {
      store.OpenStore(1, "");
      // Reached only if OpenStore returned normally.
      ADD_FAILURE() << "no error thrown";
    } catch (const ItfError& e) {
      EXPECT_EQ(e.message, "");
    }
    EXPECT_FALSE(store.IsStoreOpen());
  }
  // The hook is cleared and the card put back before the second store uses the same CNC.
  cnc.before_call = nullptr;
  cnc.card.set_inserted(true);

  CCncFileStore store(cnc, prompter);
  ASSERT_EQ(store.OpenStore(1, ""), 1);
  ASSERT_EQ(store.CreateFile("PULLED.DAT"), 1);
  std::vector<uint8_t> data = pattern_bytes(1024);
  ASSERT_EQ(store.Write(data.data(), 1024), 1024u);
  cnc.card.set_inserted(false);
  // With the card gone the write takes nothing and records the card's not-ready error; closing the
  // file fails as well.
  EXPECT_EQ(store.Write(data.data(), 1024), 0u);
  EXPECT_EQ(store.LastCardError(), uint32_t(cncsim::kCardNotReady));
  EXPECT_EQ(store.CloseFile(), 0);
  cnc.card.set_inserted(true);
  // The volume was closed with the card: its old handle and the open volume are gone.
  EXPECT_EQ(store.OpenFile("PULLED.DAT", 0), 0);
  store.CloseStore();
  ASSERT_EQ(store.OpenStore(1, ""), 1);
  // Only after CloseStore and a new OpenStore does the file open again, holding the 1024 bytes of
  // the first write.
  ASSERT_EQ(store.OpenFile("PULLED.DAT", 0), 1);
  std::vector<uint8_t> back(2048);
  EXPECT_EQ(store.Read(back.data(), 2048), 1024u);
}

TEST(CardStore, DestructorClosesFileAndVolume) {
  FakeCnc cnc;
  moxel::ScriptedPrompter prompter;
  {
    // The store goes out of scope with a file and the volume still open.
    CCncFileStore store(cnc, prompter);
    ASSERT_EQ(store.OpenStore(1, ""), 1);
    ASSERT_EQ(store.CreateFile("X.DAT"), 1);
  }
  // The destructor alone makes one 0x405 and one 0x42D call, and the card then reports no open
  // files.
  EXPECT_EQ(cnc.count_of(0x405), 1);
  EXPECT_EQ(cnc.count_of(0x42D), 1);
  EXPECT_NE(cnc.card.describe().find("open-files 0/"), std::string::npos);
}

TEST(CardStore, EntryDecodingAndDosTime) {
  // TZ is saved here and restored at the end, so the fixed zone below does not carry into other
  // tests.
  const char* saved = getenv("TZ");
  std::string old = saved ? saved : "";
  // Central European time, with summer time from the last Sunday of March to the last Sunday of
  // October, so the expected UTC values do not depend on the machine's zone.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  uint8_t e[kestrel::kCardEntrySize] = {};
  e[21] = 0x20;
  // DOS date and time words: years since 1980 from bit 9 (44 is 2024), month in bits 5 to 8, day
  // in bits 0 to 4; hour from bit 11, minute in bits 5 to 10, seconds halved in bits 0 to 4, so 2
  // is 4 seconds.
  uint16_t date = (44 << 9) | (7 << 5) | 1, time = (16 << 11) | (0 << 5) | 2;  // 2024-07-01 16:00:04
  // The entry holds the time word at bytes 22 and 23 and the date word at 24 and 25, each low byte
  // first.
  e[22] = uint8_t(time), e[23] = uint8_t(time >> 8), e[24] = uint8_t(date), e[25] = uint8_t(date >> 8);
  e[26] = 0x10, e[27] = 0x27, e[28] = 0, e[29] = 0;  // 10000
  // Ten characters and their NUL, into the name field that starts at byte 30.
  std::memcpy(e + 30, "SRAM0A.BAK", 11);
  CFileEntry entry = kestrel::DecodeCardEntry(e);
  EXPECT_EQ(entry.name, "SRAM0A.BAK");
  EXPECT_EQ(entry.size, 10000u);
  ASSERT_TRUE(entry.time);
  // On 1 July summer time is in force, UTC plus two hours, so 16:00:04 local is 14:00:04 UTC.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*entry.time), 1719842404);  // 14:00:04 UTC
  // Winter time is one hour off UTC on its own date.
  auto winter = kestrel::DosTimeToUtc((44 << 9) | (1 << 5) | 15, 12 << 11);
  ASSERT_TRUE(winter);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*winter), 1705316400);  // 2024-01-15 11:00 UTC
  // A name that fills all 13 bytes without its NUL stays inside them.
  std::memset(e + 30, 'N', 13);
  // Bytes 30 to 42 are all N; the decoded name stops at 13 characters rather than running on past
  // the field.
  EXPECT_EQ(kestrel::DecodeCardEntry(e).name, std::string(13, 'N'));
  // Words that are no date give no time.
  EXPECT_FALSE(kestrel::DosTimeToUtc(0, 0));                       // month 0
  EXPECT_FALSE(kestrel::DosTimeToUtc((44 << 9) | (4 << 5) | 31, 0));  // 31 April
  // Hour 24 in the time word is out of range, so there is no time here either.
  EXPECT_FALSE(kestrel::DosTimeToUtc((44 << 9) | (4 << 5) | 1, 24 << 11));
  if (saved) setenv("TZ", old.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(CardStore, SizeTexts) {
  // Sizes are rounded up to whole kilobytes: 1 byte is 1KB, 1025 bytes are 2KB, and only 0 gives
  // 0KB.
  EXPECT_EQ(kestrel::FileSizeText(0), "0KB");
  EXPECT_EQ(kestrel::FileSizeText(1), "1KB");
  EXPECT_EQ(kestrel::FileSizeText(1024), "1KB");
  EXPECT_EQ(kestrel::FileSizeText(1025), "2KB");
}

// ---------------------------------------------------------------- folder

struct FolderBench {
  // Members are destroyed in reverse order, so the store is closed before the CNC and the
  // temporary folder go.
  TempDir dir;
  FakeCnc cnc;
  moxel::ScriptedPrompter prompter;
  CCncFileStore store{cnc, prompter};
};

TEST(FolderStore, RootGetsOneSeparatorAndCreateFailsOnExistingFiles) {
  // The root gets exactly one trailing "/" whether or not the path already ends in one.
  for (std::string suffix : {"", "/"}) {
    FolderBench b;
    ASSERT_EQ(b.store.OpenStore(0, b.dir.path.string() + suffix), 1);
    EXPECT_EQ(b.store.Root(), b.dir.path.string() + "/");
    ASSERT_EQ(b.store.CreateFile("F.BIN"), 1);
    EXPECT_EQ(b.store.CreateFile("G.BIN"), 0);  // one file at a time
    std::vector<uint8_t> data = pattern_bytes(100000);
    EXPECT_EQ(b.store.Write(data.data(), 100000), 100000u);
    EXPECT_EQ(b.store.CloseFile(), 1);
    EXPECT_EQ(file_bytes(b.dir.path / "F.BIN"), data);
    // Creating over an existing file fails with an "exists" text and leaves the old bytes as they
    // were.
    EXPECT_EQ(b.store.CreateFile("F.BIN"), 0);
    EXPECT_NE(b.store.LastErrorText().find("exists"), std::string::npos);
    EXPECT_EQ(file_bytes(b.dir.path / "F.BIN"), data);

    ASSERT_EQ(b.store.OpenFile("F.BIN", 0), 1);
    std::vector<uint8_t> back(200000);
    EXPECT_EQ(b.store.Read(back.data(), 200000), 100000u);
    // A read at the end of the file returns 0, not an error.
    EXPECT_EQ(b.store.Read(back.data(), 10), 0u);  // at the end
    EXPECT_EQ(b.store.CloseFile(), 1);
    EXPECT_EQ(b.cnc.log.size(), 0u);  // no CNC call for a folder
  }
  FolderBench b;
  ASSERT_EQ(b.store.OpenStore(0, b.dir.path.string()), 1);
  // A failed open of another folder closes the one opened before, so no file can be created in it
  // afterwards.
  EXPECT_EQ(b.store.OpenStore(0, (b.dir.path / "missing").string()), 0);
  EXPECT_FALSE(b.store.IsStoreOpen());
  EXPECT_EQ(b.store.CreateFile("X.BIN"), 0);  // not in the folder opened before
  EXPECT_FALSE(fs::exists(b.dir.path / "X.BIN"));
  // An empty path opens no folder.
  EXPECT_EQ(b.store.OpenStore(0, ""), 0);
}

// Files closed without their sync are synced together later; a file that is not there fails the
// sync, named.
TEST(FolderStore, FilesClosedUnsyncedAreSyncedTogetherLater) {
  FolderBench b;
  ASSERT_EQ(b.store.OpenStore(0, b.dir.path.string()), 1);
  b.store.SetSyncOnClose(false);
  const std::vector<uint8_t> data = pattern_bytes(70000);
  for (const char* name : {"A.BIN", "B.BIN"}) {
    ASSERT_EQ(b.store.CreateFile(name), 1);
    EXPECT_EQ(b.store.Write(data.data(), uint32_t(data.size())), data.size());
    EXPECT_EQ(b.store.CloseFile(), 1);
    EXPECT_EQ(file_bytes(b.dir.path / name), data);
  }
  std::string why;
  // SyncFiles takes full paths and returns true when all of them sync; on false the reason, left
  // in why, starts with the failing path and ": ".
  EXPECT_TRUE(kestrel::SyncFiles({(b.dir.path / "A.BIN").string(), (b.dir.path / "B.BIN").string()}, &why)) << why;
  const std::string missing = (b.dir.path / "C.BIN").string();
  EXPECT_FALSE(kestrel::SyncFiles({(b.dir.path / "A.BIN").string(), missing}, &why));
  EXPECT_EQ(why.rfind(missing + ": ", 0), 0u) << why;
}

TEST(FolderStore, NamesThatLeaveTheFolderAreRefused) {
  FolderBench b;
  fs::create_directory(b.dir.path / "store");
  std::ofstream(b.dir.path / "secret") << "keep";
  ASSERT_EQ(b.store.OpenStore(0, (b.dir.path / "store").string()), 1);
  CFileEntry e;
  // Parent references, the folder itself, an empty name, names with a "/" or "\" separator and an
  // absolute path are each refused by every operation, with the same text.
  for (std::string name : {"../secret", "..", ".", "", "a/b", "sub\\x", "/etc/passwd"}) {
    EXPECT_EQ(b.store.CreateFile(name), 0) << name;
    EXPECT_EQ(b.store.OpenFile(name, 0), 0) << name;
    EXPECT_EQ(b.store.DeleteFile(name, 1), 0) << name;
    EXPECT_EQ(b.store.CreateReplacement(name), 0) << name;
    EXPECT_EQ(b.store.FindFirst(name, &e), 0) << name;
    EXPECT_NE(b.store.LastErrorText().find("is not a file name in the folder"), std::string::npos)
        << name;
  }
  // The file beside the store folder is untouched.
  EXPECT_EQ(file_bytes(b.dir.path / "secret"), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
}

// A restore set or load file that is a FIFO or a device is refused at once, for reading and for
// writing, instead of hanging the transfer; a regular file beside it opens.
TEST(FolderStore, FilesThatAreNotRegularFilesAreRefusedAtOnce) {
  FolderBench b;
  const fs::path store = b.dir.path / "store";
  fs::create_directory(store);
  // A FIFO, and a symbolic link to /dev/zero; both must give "not a regular file" in either mode.
  ASSERT_EQ(::mkfifo((store / "SRAM1.FIF").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (store / "SRAM2.DEV").c_str()), 0);
  std::ofstream(store / "SRAM3.BIN") << "data";
  ASSERT_EQ(b.store.OpenStore(0, store.string()), 1);
  // SIGALRM's default action ends the process, so an open that blocks on the FIFO ends the run
  // after 60 seconds instead of hanging it; alarm(0) cancels it once the opens are done.
  alarm(60);  // a blocking open would hang the test instead of failing it
  for (const char* name : {"SRAM1.FIF", "SRAM2.DEV"})
    for (int write : {0, 1}) {
      EXPECT_EQ(b.store.OpenFile(name, write), 0) << name << " " << write;
      EXPECT_NE(b.store.LastErrorText().find("not a regular file"), std::string::npos)
          << name << ": " << b.store.LastErrorText();
    }
  EXPECT_EQ(b.store.OpenFile("SRAM3.BIN", 0), 1) << b.store.LastErrorText();
  alarm(0);
}

TEST(FolderStore, FindSkipsFoldersAndListsFilesInOrder) {
  FolderBench b;
  fs::create_directory(b.dir.path / "AAA");  // sorts first
  std::ofstream(b.dir.path / "BBB.BAK") << "12345";
  std::ofstream(b.dir.path / "CCC.TXT") << "";
  fs::create_directory(b.dir.path / "DDD");
  ASSERT_EQ(b.store.OpenStore(0, b.dir.path.string()), 1);
  CFileEntry e;
  // The folders AAA and DDD are skipped though AAA sorts first, and the empty CCC.TXT is still
  // listed; entries come in name order.
  ASSERT_EQ(b.store.FindFirst("*.*", &e), 1);
  EXPECT_EQ(e.name, "BBB.BAK");
  EXPECT_EQ(e.size, 5u);
  ASSERT_TRUE(e.time);
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *e.time), std::chrono::hours(1));
  ASSERT_EQ(b.store.FindNext(&e), 1);
  EXPECT_EQ(e.name, "CCC.TXT");
  EXPECT_EQ(b.store.FindNext(&e), 0);
  // A second FindFirst starts a new search with its own pattern.
  ASSERT_EQ(b.store.FindFirst("*.BAK", &e), 1);
  EXPECT_EQ(e.name, "BBB.BAK");
  EXPECT_EQ(b.store.FindNext(&e), 0);
  EXPECT_EQ(b.store.FindFirst("*.XYZ", &e), 0);
  EXPECT_EQ(b.store.DeleteFile("BBB.BAK", 1), 1);
  EXPECT_FALSE(fs::exists(b.dir.path / "BBB.BAK"));
  EXPECT_EQ(b.store.DeleteFile("BBB.BAK", 1), 0);
}

TEST(FolderStore, ReplacementTakesThePlaceOfTheOldFileOnlyWhenComplete) {
  FolderBench b;
  std::ofstream(b.dir.path / "SRAM.BAK") << "good old backup";
  ASSERT_EQ(b.store.OpenStore(0, b.dir.path.string()), 1);
  std::vector<uint8_t> data = pattern_bytes(5000);
  auto old_bytes = file_bytes(b.dir.path / "SRAM.BAK");

  // Until Close file the old file stands; only the temporary one is new.
  ASSERT_EQ(b.store.CreateReplacement("SRAM.BAK"), 1);
  EXPECT_EQ(b.store.Write(data.data(), 5000), 5000u);
  EXPECT_EQ(file_bytes(b.dir.path / "SRAM.BAK"), old_bytes);
  EXPECT_EQ(b.store.CloseFile(), 1);
  EXPECT_EQ(file_bytes(b.dir.path / "SRAM.BAK"), data);
  // Only SRAM.BAK is left: the temporary file took its place.
  EXPECT_EQ(std::distance(fs::directory_iterator(b.dir.path), fs::directory_iterator()), 1);

  // A store destroyed with the replacement unfinished leaves the last good file.
  {
    // A second store with its own CNC, sharing the bench's prompter, is destroyed while its
    // replacement is still open.
    FakeCnc cnc;
    CCncFileStore store(cnc, b.prompter);
    ASSERT_EQ(store.OpenStore(0, b.dir.path.string()), 1);
    ASSERT_EQ(store.CreateReplacement("SRAM.BAK"), 1);
    EXPECT_EQ(store.Write(data.data(), 100), 100u);
  }
  EXPECT_EQ(file_bytes(b.dir.path / "SRAM.BAK"), data);
  // The folder again holds one entry, so the destructor removed the unfinished temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(b.dir.path), fs::directory_iterator()), 1);
}

TEST(FolderStore, ShortWriteIsReportedAndNeverReplacesTheGoodFile) {
  // A file size limit makes the disk "full" part way through, as a full medium would.
  FolderBench b;
  std::ofstream(b.dir.path / "SRAM.BAK") << "good old backup";
  ASSERT_EQ(b.store.OpenStore(0, b.dir.path.string()), 1);
  std::vector<uint8_t> data = pattern_bytes(8192);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // In a child, so the limit and the ignored signal end with it.
    signal(SIGXFSZ, SIG_IGN);
    // 4096 bytes is half the data, so each write stops half way.
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    // Each failed step sets its own bit, so the exit status names the steps: 6 would mean the
    // replacement's Write and CloseFile both gave the wrong result.
    int code = 0;
    if (b.store.CreateReplacement("SRAM.BAK") != 1) code |= 1;
    if (b.store.Write(data.data(), 8192) != 4096) code |= 2;
    // The short replacement is not moved into place, and CloseFile reports 0.
    if (b.store.CloseFile() != 0) code |= 4;
    // A new file can be created afterwards, so the failed replacement did not stay open.
    if (b.store.CreateFile("NEW.BAK") != 1) code |= 8;
    if (b.store.Write(data.data(), 8192) != 4096) code |= 16;
    // _exit ends the child without running the bench's destructors, so the child neither closes
    // the store nor removes the temporary folder the parent still reads.
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Exit status 0 means every step in the child gave the expected result.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string old = "good old backup";
  EXPECT_EQ(file_bytes(b.dir.path / "SRAM.BAK"), std::vector<uint8_t>(old.begin(), old.end()));
  // NEW.BAK keeps the 4096 bytes that fit, since a plain create has no old file to protect.
  EXPECT_EQ(fs::file_size(b.dir.path / "NEW.BAK"), 4096u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(b.dir.path), fs::directory_iterator()), 2);
}

}  // namespace
