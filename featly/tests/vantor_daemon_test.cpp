// vantor and featly against simulated CNCs served by a real lorandd: the option parameters the
// CNC keeps, the paths, the node records and the faults, seen from the library, the program and
// the CNC's side (`cncsim param`).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "testsupport/test_daemon.h"
#include "testsupport/wait.h"
#include "vantor/vantor.h"

namespace {

using moxel::test::Daemon;
using moxel::test::run_program;
using moxel::test::Stderr;

constexpr const char* kConfig = R"([Parameters]
IoPortAddress0=0x300
CncType0=1
NodeName0=Mill
IoPortAddress1=0x310
CncType1=2
IoPortAddress3=0x330
CncType3=4
[Host]
Board0=sim
Board1=sim
Board3=sim
[Simulator]
BootMode0=running
BootMode1=running
BootMode3=running
Paths0=1,2,5
CurrentPath0=2
)";

class VantorDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon.configure(kConfig);
    ASSERT_TRUE(daemon.start()) << daemon.error() << daemon.log();
  }
  std::string cncsim(const std::string& args) {
    auto r = daemon.cncsim(args);
    EXPECT_EQ(r.status, 0) << args << ": " << r.out << r.err;
    return r.out;
  }
  moxel::test::ProgramResult featly(const std::vector<std::string>& args) {
    std::vector<std::string> argv{FEATLY_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, Stderr::separate, daemon.environment(), std::chrono::seconds(60));
  }
  Daemon daemon{"vantor-test"};
};

TEST_F(VantorDaemon, NodeRecordsFollowTheConfiguration) {
  int32_t count = 0;
  ASSERT_EQ(cnc_rdnodenum(&count), 0);
  EXPECT_EQ(count, 3);
  const struct {
    int32_t node, type, supported;
  } expected[] = {{0, 1, 1}, {1, 2, 0}, {3, 4, 1}};
  for (int i = 0; i < 3; ++i) {
    VANTOR_NODEINFO info{};
    ASSERT_EQ(cnc_rdnodeinfo(i, &info), 0);
    EXPECT_EQ(info.node_no, expected[i].node);
    EXPECT_EQ(info.cnc_type, expected[i].type);
    EXPECT_EQ(info.supported, expected[i].supported);
    EXPECT_EQ(info.present, 1);
  }
  VANTOR_NODEINFO info{};
  EXPECT_EQ(cnc_rdnodeinfo(0, &info), 0);
  EXPECT_STREQ(info.name, "Mill");
  EXPECT_EQ(cnc_rdnodeinfo(3, &info), VANTOR_ST_NUMBER);
}

TEST_F(VantorDaemon, PathsParametersAndWritesReachTheCnc) {
  uint16_t h = 0;
  ASSERT_EQ(cnc_allclibhndl2(0, &h), 0);
  int16_t path = 0, paths = 0;
  ASSERT_EQ(cnc_getpath(h, &path, &paths), 0);
  EXPECT_EQ(path, 2);
  EXPECT_EQ(paths, 3);
  EXPECT_EQ(cnc_setpath(h, 3), VANTOR_ST_PATH);
  EXPECT_EQ(cnc_setpath(h, 5), 0);

  uint8_t info[408] = {};
  ASSERT_EQ(cnc_rdparainfo(h, 9900, 100, info), 0);
  int16_t n = 0, number = 0;
  std::memcpy(&n, info, 2);
  std::memcpy(&number, info + 6, 2);
  EXPECT_EQ(n, 100);
  EXPECT_EQ(number, 9900);

  const uint8_t bit_record[6] = {0xAD, 0x26, 0, 0, 0x05, 0};  // 9901 = 00000101
  ASSERT_EQ(cnc_wrparam(h, 5, bit_record), 0);
  EXPECT_EQ(cncsim("param 0 get 9901"), "9901 bit 00000101\n");
  EXPECT_EQ(cnc_wrparam(h, 6, bit_record), VANTOR_ST_LENGTH);  // a bit parameter takes 5 bytes

  cncsim("param 0 set 9950 -3");
  uint8_t value[36] = {};
  ASSERT_EQ(cnc_rdparam(h, 9950, 0, 8, value), 0);
  int16_t word = 0;
  std::memcpy(&word, value + 4, 2);
  EXPECT_EQ(word, -3);

  // What the CNC keeps survives its power cycle.
  cncsim("power 0 off");
  cncsim("power 0 on");
  EXPECT_EQ(cncsim("param 0 get 9901"), "9901 bit 00000101\n");
  EXPECT_EQ(cncsim("param 0 get 9950"), "9950 word -3\n");
  EXPECT_EQ(cnc_freelibhndl(h), 0);
  EXPECT_EQ(cnc_freelibhndl(h), VANTOR_ST_HANDLE);
  EXPECT_EQ(cnc_getpath(h, &path, &paths), VANTOR_ST_HANDLE);
}

// lorandd restarted under an open handle (FLUX2's restart while featly is open): the calls fail
// while it is gone and reach the CNC again once it serves, on the same handle.
TEST_F(VantorDaemon, AHandleReadsAgainAfterLorandRestarts) {
  uint16_t h = 0;
  ASSERT_EQ(cnc_allclibhndl2(0, &h), 0);
  cncsim("param 0 set 9950 -3");
  auto read_9950 = [&] {
    uint8_t value[36] = {};
    if (cnc_rdparam(h, 9950, 0, 8, value) != 0) return -1000;
    int16_t word = 0;
    std::memcpy(&word, value + 4, 2);
    return int(word);
  };
  ASSERT_EQ(read_9950(), -3);
  ASSERT_EQ(daemon.stop(), 0);
  EXPECT_EQ(read_9950(), -1000);
  ASSERT_TRUE(daemon.start()) << daemon.log();
  cncsim("param 0 set 9950 -4");
  EXPECT_TRUE(moxel::test::wait_for(read_9950, [](int v) { return v == -4; }, std::chrono::seconds(10)));
  EXPECT_EQ(cnc_freelibhndl(h), 0);
}

TEST_F(VantorDaemon, FaultsAndABootConsoleRefuse) {
  cncsim("fault 0 param-handle-refused on");
  uint16_t h = 0;
  EXPECT_EQ(cnc_allclibhndl2(0, &h), VANTOR_ST_FUNC);
  cncsim("fault 0 param-handle-refused off");
  ASSERT_EQ(cnc_allclibhndl2(0, &h), 0);

  const uint8_t record[5] = {0xAC, 0x26, 0, 0, 1};
  cncsim("fault 0 param-write-refused on");
  EXPECT_EQ(cnc_wrparam(h, 5, record), VANTOR_ST_PROT);
  EXPECT_EQ(cncsim("param 0 get 9900"), "9900 bit 00000000\n");
  cncsim("fault 0 param-read-error on");
  uint8_t value[36];
  EXPECT_EQ(cnc_rdparam(h, 9900, 0, 8, value), VANTOR_ST_FUNC);

  // While the CNC waits in its boot console, its system and with it the service do not run.
  cncsim("boot 0 console");
  EXPECT_EQ(cnc_setpath(h, 1), VANTOR_ST_FUNC);
  cncsim("link 0 down");
  EXPECT_EQ(cnc_setpath(h, 1), VANTOR_ST_SOCKET);
  cnc_freelibhndl(h);
}

TEST_F(VantorDaemon, FeatlyListsAndSetsWithoutAWindow) {
  auto list = featly({"--list", "--node", "3"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("9900 bit 00000000\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("9990 word 0\n"), std::string::npos);
  EXPECT_EQ(list.out.find("9991"), std::string::npos);  // above the option range

  auto set = featly({"--set", "9900", "101", "--node", "3"});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "9900 00000101\n");
  EXPECT_NE(set.err.find("CNC option setting has been changed."), std::string::npos);
  EXPECT_EQ(cncsim("param 3 get 9900"), "9900 bit 00000101\n");

  auto invalid = featly({"--set", "9950", "40000", "--node", "3"});
  EXPECT_EQ(invalid.status, 1);
  EXPECT_NE(invalid.err.find("This is an invalid data."), std::string::npos);
  EXPECT_EQ(cncsim("param 3 get 9950"), "9950 word 0\n");

  EXPECT_EQ(featly({"--set", "9900"}).status, 2);
}

TEST_F(VantorDaemon, WithoutADisplayTheDialogSaysSo) {
  auto env = daemon.environment();
  env.insert(env.end(), {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="});
  auto r = run_program({FEATLY_PROGRAM}, Stderr::separate, env, std::chrono::seconds(60));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no display found"), std::string::npos) << r.err;
}

TEST_F(VantorDaemon, ANodeThatRefusesItsHandleIsDropped) {
  cncsim("fault 0 param-handle-refused on");
  auto list = featly({"--list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.err.find("Function        : cnc_allclibhndl2\nReturn Status : 1"),
            std::string::npos)
      << list.err;
  EXPECT_NE(list.out.find("9900 bit"), std::string::npos);  // node 3 came up instead

  auto gone = featly({"--list", "--node", "0"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.err.find("node 0 cannot be used"), std::string::npos) << gone.err;
}

// The access library is loaded at run time: without it the program says which library is missing
// and ends with 1 instead of the loader's own line and 127.
TEST_F(VantorDaemon, WithoutItsLibraryFeatlySaysWhichIsMissing) {
  const auto folder = daemon.root() / "elsewhere" / "bin";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(FEATLY_PROGRAM, folder / "featly");
  std::filesystem::permissions(folder / "featly", std::filesystem::perms::owner_all);
  auto r = run_program({(folder / "featly").string(), "--list"}, Stderr::separate, daemon.environment(),
                       std::chrono::seconds(60));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("The CNC access library (libvantor.so.1) could not be loaded."), std::string::npos)
      << r.err;
  // The program in its own folder finds the library: the positive control.
  EXPECT_EQ(featly({"--list"}).status, 0);
}

// The whole parameter space of a running CNC through lorandd: range reads, every kind, paths with
// their own axes, protection and a link that goes down under a call.
constexpr const char* kSpaceConfig = R"([Parameters]
IoPortAddress0=0x300
CncType0=1
[Host]
Board0=sim
[Simulator]
BootMode0=running
UnitTime0=0
Paths0=1,2
Axes0=3,2
)";

class VantorParamSpace : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon.configure(kSpaceConfig);
    ASSERT_TRUE(daemon.start()) << daemon.error() << daemon.log();
    ASSERT_EQ(cnc_allclibhndl2(0, &h), 0);
  }
  void TearDown() override { cnc_freelibhndl(h); }
  moxel::test::ProgramResult cncsim(const std::string& args) { return daemon.cncsim(args); }

  // Every number and type the CNC lists, through the information call, 1000 at a time.
  std::vector<VANTOR_PARAINFO_ENTRY> information() {
    std::vector<VANTOR_PARAINFO_ENTRY> all;
    std::vector<uint8_t> buffer(6 + 4 * 1000);
    for (int16_t first = 0;;) {
      const int16_t status = cnc_rdparainfo(h, first, 1000, buffer.data());
      EXPECT_EQ(status, 0);
      if (status != 0) return all;
      int16_t count = 0;
      std::memcpy(&count, buffer.data(), 2);
      for (int i = 0; i < count; ++i) {
        VANTOR_PARAINFO_ENTRY e;
        std::memcpy(&e, buffer.data() + 6 + 4 * i, 4);
        all.push_back(e);
      }
      if (count < 1000) return all;
      first = int16_t(all.back().number + 1);
    }
  }
  // The first listed parameter of `type` that the PC may write (numbers divisible by 250 are
  // protected).
  int16_t first_of(const std::vector<VANTOR_PARAINFO_ENTRY>& info, int16_t type) {
    for (const auto& e : info)
      if (e.type == type && e.number % 250 != 0) return e.number;
    ADD_FAILURE() << "no parameter of type " << type;
    return -1;
  }
  std::vector<VANTOR_PARAM_VALUE> range(int16_t first, int16_t last, int16_t* status) {
    std::vector<VANTOR_PARAM_VALUE> out(20000);
    int32_t count = int32_t(out.size()), next = 0;
    *status = cnc_rdparamrange(h, first, last, out.data(), &count, &next);
    out.resize(size_t(count));
    if (*status == 0) EXPECT_EQ(next, last + 1);
    return out;
  }

  Daemon daemon{"vantor-space-test"};
  uint16_t h = 0;
};

TEST_F(VantorParamSpace, ARangeReadEqualsTheSingleReadsOnEachPath) {
  const auto info = information();
  ASSERT_GE(info.size(), 5000u);
  for (int16_t path : {1, 2}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(cnc_setpath(h, path), 0);
    int16_t axes = 0;
    ASSERT_EQ(cnc_rdaxisnum(h, &axes), 0);
    EXPECT_EQ(axes, path == 1 ? 3 : 2);
    int16_t status = 0;
    const auto all = range(0, 32767, &status);
    ASSERT_EQ(status, 0);
    // The range holds every listed parameter, with one record per axis of an axis parameter.
    size_t expected = 0;
    for (const auto& e : info) expected += VANTOR_AXIS_TYPE(e.type) ? size_t(axes) : 1;
    ASSERT_EQ(all.size(), expected);
    // Single reads of the first 1,500 numbers and of the option parameters give the same values.
    for (const auto& v : all) {
      if (v.number >= 1500 && v.number < 9900) continue;
      VANTOR_PARAM single{};
      ASSERT_EQ(cnc_rdparam(h, v.number, v.axis, 8, &single), 0) << v.number << "." << v.axis;
      EXPECT_EQ(single.axis, v.type) << v.number;  // the read answers the type in word 1
      const int32_t value = VANTOR_TYPE_KIND(v.type) == VANTOR_KIND_BIT    ? single.value.bit
                            : VANTOR_TYPE_KIND(v.type) == VANTOR_KIND_BYTE ? single.value.byte
                            : VANTOR_TYPE_KIND(v.type) == VANTOR_KIND_WORD ? single.value.word
                                                                           : single.value.dword;
      EXPECT_EQ(value, v.value) << v.number << "." << v.axis;
    }
  }
  // A part of the range, and a buffer that ends inside an axis parameter: the call stops before
  // it and says where to go on.
  const int16_t axis_param = first_of(info, VANTOR_KIND_WORD | VANTOR_TYPE_AXIS | VANTOR_TYPE_PATH);
  int16_t status = 0;
  const auto before = range(0, int16_t(axis_param - 1), &status);
  ASSERT_EQ(status, 0);
  std::vector<VANTOR_PARAM_VALUE> out(before.size() + 1);
  for (size_t room : {before.size(), before.size() + 1}) {  // filled exactly, or a value short
    int32_t count = int32_t(room), next = 0;
    ASSERT_EQ(cnc_rdparamrange(h, 0, 9999, out.data(), &count, &next), 0) << room;
    EXPECT_EQ(count, int32_t(before.size()));
    EXPECT_EQ(next, axis_param);
    EXPECT_EQ(out[before.size() - 1].number, before.back().number);
  }
  int32_t count = 1, next = 0;
  EXPECT_EQ(cnc_rdparamrange(h, axis_param, 9999, out.data(), &count, &next), VANTOR_ST_LENGTH);
  count = 10;
  EXPECT_EQ(cnc_rdparamrange(h, 100, 99, out.data(), &count, &next), VANTOR_ST_LENGTH);
}

// Each kind, with and without axes and paths: a write goes in with the kind's length and comes
// back the same through a single read, a range read and the CNC's own screen.
TEST_F(VantorParamSpace, WrittenValuesOfEachKindReadBack) {
  const auto info = information();
  ASSERT_EQ(cnc_setpath(h, 2), 0);
  const struct {
    int16_t type;
    int32_t value;
    const char* shown;  // as `cncsim param 0 get NUMBER[.AXIS] --path 2` ends
  } cases[] = {
      {VANTOR_KIND_BIT, 0x81, "bit 10000001"},
      {VANTOR_KIND_BYTE | VANTOR_TYPE_PATH, -100, "byte -100"},
      {VANTOR_KIND_WORD | VANTOR_TYPE_AXIS | VANTOR_TYPE_PATH, -32768, "word -32768"},
      {VANTOR_KIND_DWORD | VANTOR_TYPE_PATH, 2000000000, "dword 2000000000"},
      {VANTOR_KIND_DWORD | VANTOR_TYPE_AXIS | VANTOR_TYPE_PATH, -123456789, "dword -123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const int16_t number = first_of(info, c.type);
    const int16_t axis = VANTOR_AXIS_TYPE(c.type) ? 2 : 0;
    VANTOR_PARAM record{number, axis, {}};
    record.value.dword = c.value;  // little-endian: the low bytes serve the shorter kinds
    const int16_t length = VANTOR_WRITE_LENGTH(VANTOR_TYPE_KIND(c.type));
    EXPECT_EQ(cnc_wrparam(h, int16_t(length == 5 ? 6 : 5), &record), VANTOR_ST_LENGTH);
    ASSERT_EQ(cnc_wrparam(h, length, &record), 0);

    VANTOR_PARAM back{};
    ASSERT_EQ(cnc_rdparam(h, number, axis, 8, &back), 0);
    EXPECT_EQ(std::memcmp(&back.value, &record.value, size_t(length - 4)), 0);
    // A room one byte short of the value is refused, never filled with half of it.
    VANTOR_PARAM short_room{};
    EXPECT_EQ(cnc_rdparam(h, number, axis, int16_t(length - 1), &short_room), VANTOR_ST_LENGTH);
    EXPECT_EQ(short_room.number, 0);
    int16_t status = 0;
    const auto one = range(number, number, &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(one.size(), VANTOR_AXIS_TYPE(c.type) ? 2u : 1u);
    EXPECT_EQ(one[size_t(axis ? axis - 1 : 0)].value, c.value);
    const std::string place = std::to_string(number) + (axis ? "." + std::to_string(axis) : "");
    const auto shown = cncsim("param 0 get " + place + " --path 2");
    EXPECT_EQ(shown.out, place + " " + c.shown + "\n") << shown.err;
  }
}

TEST_F(VantorParamSpace, AProtectedParameterIsRefusedAndKeepsItsValue) {
  const auto info = information();
  int16_t number = -1, type = 0;
  for (const auto& e : info)
    if (e.number % 250 == 0 && !VANTOR_AXIS_TYPE(e.type)) {
      number = e.number;
      type = e.type;
      break;
    }
  ASSERT_GE(number, 0);
  const std::string get = "param 0 get " + std::to_string(number);
  const auto before = cncsim(get);
  ASSERT_EQ(before.status, 0) << before.err;
  ASSERT_NE(before.out.find(" protected\n"), std::string::npos) << before.out;
  VANTOR_PARAM read{};
  ASSERT_EQ(cnc_rdparam(h, number, 0, 8, &read), 0);
  const int16_t length = VANTOR_WRITE_LENGTH(VANTOR_TYPE_KIND(type));
  VANTOR_PARAM record{number, 0, {}};
  record.value.raw[0] = uint8_t(read.value.raw[0] ^ 1);
  EXPECT_EQ(cnc_wrparam(h, length, &record), VANTOR_ST_PROT);
  EXPECT_EQ(cncsim(get).out, before.out);
  // Positive control: a parameter of the same kind that is not protected takes the same write.
  record.number = first_of(info, type);
  EXPECT_EQ(cnc_wrparam(h, length, &record), 0);
}

// A link that goes down under a range read ends it with the link's status, the values read before
// kept; the call does not wait out its bound, and after the link's reset the same handle reads.
TEST_F(VantorParamSpace, ALinkLostUnderARangeReadIsToldAndHealed) {
  int16_t status = 0;
  const auto full = range(0, 9999, &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(cncsim("fault 0 link-drop-after on 4000").status, 0);
  const auto part = range(0, 9999, &status);
  EXPECT_EQ(status, VANTOR_ST_SOCKET);
  EXPECT_LT(part.size(), full.size());
  for (size_t i = 0; i < part.size(); ++i) EXPECT_EQ(part[i].value, full[i].value) << i;

  EXPECT_EQ(cncsim("fault 0 link-drop-after off").status, 0);
  ASSERT_EQ(cncsim("link 0 reset").status, 0);
  ASSERT_EQ(cncsim("link 0 up").status, 0);
  EXPECT_TRUE(moxel::test::wait_for([&] { return range(0, 9999, &status).size(); },
                                    [&](size_t n) { return status == 0 && n == full.size(); },
                                    std::chrono::seconds(10)));
  ASSERT_EQ(cncsim("link 0 down").status, 0);
  int16_t axes = 0;
  EXPECT_EQ(cnc_rdaxisnum(h, &axes), VANTOR_ST_SOCKET);
  EXPECT_EQ(range(0, 9999, &status).size(), 0u);
  EXPECT_EQ(status, VANTOR_ST_SOCKET);
  ASSERT_EQ(cncsim("link 0 up").status, 0);
  // The service stops with the system: the CNC refuses, told apart from the link.
  ASSERT_EQ(cncsim("boot 0 console").status, 0);
  range(0, 9999, &status);
  EXPECT_EQ(status, VANTOR_ST_FUNC);
}

TEST_F(VantorParamSpace, TheParamCommandNamesWhatItRefuses) {
  const auto info = information();
  const int16_t axis_param = first_of(info, VANTOR_KIND_WORD | VANTOR_TYPE_AXIS | VANTOR_TYPE_PATH);
  const std::string a = std::to_string(axis_param);
  const auto set = cncsim("param 0 set " + a + ".2 -7 --path 2");
  ASSERT_EQ(set.status, 0) << set.err << set.out;
  EXPECT_EQ(set.out, a + ".2 word -7\n");
  const auto both = cncsim("param 0 get " + a + " --path 2");
  EXPECT_EQ(both.out.substr(0, both.out.find('\n') + 1).rfind(a + ".1 word ", 0), 0u) << both.out;
  EXPECT_NE(both.out.find("\n" + a + ".2 word -7\n"), std::string::npos) << both.out;
  EXPECT_EQ(both.out.find(a + ".3"), std::string::npos);  // path 2 has two axes
  ASSERT_EQ(cnc_setpath(h, 2), 0);
  VANTOR_PARAM back{};
  ASSERT_EQ(cnc_rdparam(h, axis_param, 2, 8, &back), 0);
  EXPECT_EQ(back.value.word, -7);
  // Kept with the node's state: a new lorandd (a new simulated CNC) reads it back.
  ASSERT_EQ(daemon.stop(), 0);
  ASSERT_TRUE(daemon.start()) << daemon.log();
  EXPECT_EQ(cncsim("param 0 get " + a + ".2 --path 2").out, a + ".2 word -7\n");

  const struct {
    std::string args, says;
  } refusals[] = {
      {"param 0 set " + a + ".3 1 --path 2", "no parameter " + a + ".3"},
      {"param 0 set " + a + " 1", "NUMBER.AXIS"},
      {"param 0 get 9", "no parameter 9"},
      {"param 0 get 100 --path 3", "no path 3"},
      {"param 0 get 100 --path", "--path needs a path number"},
      {"param 0 set " + a + ".1 40000", "does not fit a word parameter"},
      {"param 0 set " + a + ".1 x", "not a 32-bit number"},
      {"param 0 get 1.9", "bad parameter"},
      {"param 0 set 100", "say get NUMBER"},
  };
  for (const auto& r : refusals) {
    const auto result = cncsim(r.args);
    EXPECT_NE(result.status, 0) << r.args;
    EXPECT_NE((result.out + result.err).find(r.says), std::string::npos) << r.args << ": " << result.out << result.err;
  }
}

}  // namespace
