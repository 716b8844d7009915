#include "client/settings_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/client/settings_load.h"
#include "tests/common/fatal_capture.h"

namespace fs = std::filesystem;

namespace {

const char kAdbPath[] = "C:\\tether\\adb.exe";
const char kMutexName[] = "Global\\{F58BBF3E-C9Cf-11E0-A8DB-0000001A2B3C}";

const char kDefaultsFile[] =
    "adb_path = C:\\tether\\adb.exe\n"
    "adb_persists = 0\n"
    "adb_poll = 0\n"
    "auto_connect = 0\n"
    "autostart_activity = 1\n"
    "device = \n"
    "htc_enabled = 0\n"
    "listen_port = 4081\n"
    "manual_forward = 0\n"
    "mutex_name = Global\\{F58BBF3E-C9Cf-11E0-A8DB-0000001A2B3C}\n";

std::string Text(StrView view) {
  return view.data == NULL ? std::string() : std::string(view.data, view.length);
}

StrView View(const std::string& text) {
  return StrView{text.data(), static_cast<u32>(text.size())};
}

// Literals get a view of their own bytes, not of a temporary copy.
StrView View(const char* text) { return StrView{text, static_cast<u32>(strlen(text))}; }

// The controller's ten holders with their defaults, bound in its field order.
struct Holders {
  StringSetting* adbPath = StringSettingNew(259, kAdbPath);
  IntSetting* adbPersists = IntSettingNew(0);
  IntSetting* adbPoll = IntSettingNew(0);
  IntSetting* autoConnect = IntSettingNew(0);
  IntSetting* autostart = IntSettingNew(1);
  IntSetting* listenPort = IntSettingNew(4081);
  IntSetting* htc = IntSettingNew(0);
  IntSetting* manualForward = IntSettingNew(0);
  StringSetting* mutexName = StringSettingNew(64, kMutexName);
  StringSetting* device = StringSettingNew(256, "");
  SettingsLegacyDecoder decoder = NULL;  // the store's legacy decoder, none by default

  ~Holders() {
    StringSettingFree(adbPath);
    for (IntSetting* s : {adbPersists, adbPoll, autoConnect, autostart, listenPort, htc, manualForward}) {
      IntSettingFree(s);
    }
    StringSettingFree(mutexName);
    StringSettingFree(device);
  }

  SettingsStore* Store() {
    SettingsStore* store = SettingsStoreNew();
    SettingsStoreBindString(store, "adb_path", adbPath);
    SettingsStoreBindInt(store, "adb_persists", adbPersists);
    SettingsStoreBindInt(store, "adb_poll", adbPoll);
    SettingsStoreBindInt(store, "auto_connect", autoConnect);
    SettingsStoreBindInt(store, "autostart_activity", autostart);
    SettingsStoreBindInt(store, "listen_port", listenPort);
    SettingsStoreBindInt(store, "htc_enabled", htc);
    SettingsStoreBindInt(store, "manual_forward", manualForward);
    SettingsStoreBindString(store, "mutex_name", mutexName);
    SettingsStoreBindString(store, "device", device);
    if (decoder != NULL) SettingsStoreSetLegacyDecoder(store, decoder);
    return store;
  }
};

// Each test works in a folder of its own, named after the test so that a death test's
// child process (a new run of the program on Windows) finds the same files.
class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           (std::string("settings_store_test_") + info->test_suite_name() + "_" + info->name());
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    ASSERT_TRUE(fs::create_directories(dir_));
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string PathOf(const char* name) const { return (dir_ / name).string(); }

  // A file of the test's folder open for writing and reading back.
  FILE* Scratch(const char* name) const { return fopen(PathOf(name).c_str(), "w+"); }

  static void PutBytes(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    ASSERT_EQ(fclose(f), 0);
  }

  // mode "r" gives what the reader sees, "rb" the bytes on disk.
  static std::string GetBytes(const std::string& path, const char* mode) {
    std::string out;
    FILE* f = fopen(path.c_str(), mode);
    if (f == NULL) return "<missing>";
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
    fclose(f);
    return out;
  }

  // Reads the file the way the controller loads it: commit on success, discard on failure.
  static bool LoadFrom(Holders& h, const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    EXPECT_NE(f, nullptr);
    if (f == NULL) return false;
    bool ok = LoadSettingsAsController(h.Store(), f);
    fclose(f);
    return ok;
  }

  bool Load(Holders& h, const std::string& content) {
    std::string path = PathOf("in.ini");
    PutBytes(path, content);
    return LoadFrom(h, path);
  }

  static void SaveTo(Holders& h, const std::string& path) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    SettingsStore* store = h.Store();
    WriteSettingsFile(store, f);
    SettingsStoreFree(store);
    ASSERT_EQ(fclose(f), 0);
  }

  std::string Save(Holders& h) {
    std::string path = PathOf("out.ini");
    SaveTo(h, path);
    return GetBytes(path, "r");
  }

  fs::path dir_;
};

TEST_F(SettingsFileTest, DefaultsAreWrittenAsTenSortedLines) {
  Holders h;
  EXPECT_EQ(Save(h), kDefaultsFile);

  // A text setting made without any value writes an empty value as well.
  StringSetting* none = StringSettingNew(8, NULL);
  SettingsStore* store = SettingsStoreNew();
  SettingsStoreBindString(store, "device", none);
  std::string path = PathOf("none.ini");
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  WriteSettingsFile(store, f);
  fclose(f);
  SettingsStoreFree(store);
  StringSettingFree(none);
  EXPECT_EQ(GetBytes(path, "r"), "device = \n");
}

TEST_F(SettingsFileTest, WrittenLinesEndInCrLfOnWindowsAndReadBack) {
  Holders h;
  std::string path = PathOf("out.ini");
  SaveTo(h, path);
  std::string expected = kDefaultsFile;
#ifdef _WIN32
  std::string crlf;
  for (char c : expected) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  expected = crlf;
#endif
  EXPECT_EQ(GetBytes(path, "rb"), expected);

  Holders back;
  IntSettingSet(back.listenPort, 1);
  IntSettingCommit(back.listenPort);
  EXPECT_TRUE(LoadFrom(back, path));
  EXPECT_EQ(IntSettingGet(back.listenPort), 4081);
}

TEST_F(SettingsFileTest, BindingAKeyAgainReplacesItsHolderNotItsPlace) {
  IntSetting* first = IntSettingNew(1);
  IntSetting* second = IntSettingNew(2);
  StringSetting* text = StringSettingNew(8, "text");
  SettingsStore* store = SettingsStoreNew();
  EXPECT_EQ(store->needsSort, 0);
  SettingsStoreBindInt(store, "zeta", first);
  SettingsStoreBindInt(store, "alpha", first);
  EXPECT_EQ(store->needsSort, 1);
  SettingsStoreBindInt(store, "zeta", second);
  SettingsStoreBindString(store, "alpha", text);
  ASSERT_EQ(store->keys->count, 2u);

  // The entry keeps its own copy of the key.
  char key[] = "zeta";
  SettingsEntry* entry = static_cast<SettingsEntry*>(HashMapGet(store->map, key));
  ASSERT_NE(entry, nullptr);
  EXPECT_NE(entry->key, key);
  EXPECT_EQ(entry->kind, kSettingInt);
  EXPECT_EQ(entry->setting, second);

  FILE* f = Scratch("scratch.ini");
  ASSERT_NE(f, nullptr);
  WriteSettingsFile(store, f);
  EXPECT_EQ(store->needsSort, 0);
  EXPECT_STREQ(static_cast<const char*>(store->keys->items[0]), "alpha");
  rewind(f);
  char line[64];
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "alpha = text\n");
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "zeta = 2\n");
  EXPECT_EQ(fgets(line, sizeof line, f), nullptr);
  fclose(f);

  SettingsStoreFree(store);
  SettingsStoreFree(NULL);
  IntSettingFree(first);
  IntSettingFree(second);
  StringSettingFree(text);
}

TEST_F(SettingsFileTest, EmptyStoreWritesNothing) {
  SettingsStore* store = SettingsStoreNew();
  FILE* f = Scratch("scratch.ini");
  ASSERT_NE(f, nullptr);
  WriteSettingsFile(store, f);
  EXPECT_EQ(ftell(f), 0);
  fclose(f);
  SettingsStoreFree(store);
}

TEST(SettingsStore, CompareKeysOrdersByBytes) {
  const char* keys[] = {"device", "adb_poll", "adb_path", "Z", "adb_persists"};
  qsort(keys, 5, sizeof keys[0], SettingsCompareKeys);
  EXPECT_STREQ(keys[0], "Z");
  EXPECT_STREQ(keys[1], "adb_path");
  EXPECT_STREQ(keys[2], "adb_persists");
  EXPECT_STREQ(keys[3], "adb_poll");
  EXPECT_STREQ(keys[4], "device");
}

TEST(SettingsStore, CommitAndDiscardReachEveryEntry) {
  Holders h;
  SettingsStore* store = h.Store();
  StrView path = View("D:\\adb.exe");
  IntSettingSet(h.listenPort, 5);
  IntSettingSet(h.manualForward, 1);
  StringSettingSet(h.adbPath, &path);
  StringSettingSet(h.device, &path);
  SettingsStoreCommitAll(store);
  EXPECT_EQ(IntSettingGet(h.listenPort), 5);
  EXPECT_EQ(IntSettingGet(h.manualForward), 1);
  EXPECT_EQ(Text(StringSettingGet(h.adbPath)), "D:\\adb.exe");
  EXPECT_EQ(Text(StringSettingGet(h.device)), "D:\\adb.exe");

  IntSettingSet(h.autostart, 0);
  StringSettingSet(h.mutexName, &path);
  SettingsStoreDiscardAll(store);
  SettingsStoreCommitAll(store);
  EXPECT_EQ(IntSettingGet(h.autostart), 1);
  EXPECT_EQ(Text(StringSettingGet(h.mutexName)), kMutexName);
  SettingsStoreFree(store);
}

// One line between two good ones: either the whole file is taken (and listen_port has the
// expected value), or nothing of it is.
TEST_F(SettingsFileTest, LineCases) {
  struct Case {
    const char* line;
    bool ok;
    i32 port;
  };
  const Case cases[] = {
      {"  listen_port=5000 # the forwarded port", true, 5000},
      {"\tlisten_port\t=\t7\r", true, 7},
      {"listen_port = 42abc", true, 42},
      {"listen_port = abc", true, 0},
      {"listen_port =", true, 0},
      {"listen_port = # nothing", true, 0},
      {"listen_port = -17", true, -17},
      {"listen_port = +8", true, 8},
      {"listen_port = 1 = 2", true, 1},
      {"listen_port = 2147483647", true, 2147483647},
      {"listen_port = -2147483648", true, -2147483647 - 1},
      {"listen_port = 2147483648", false, 4081},
      {"listen_port = -2147483649", false, 4081},
      {"listen_port = 99999999999", false, 4081},
      {"listen_port = 99999999999999999999999", false, 4081},
      {"listen_port", false, 4081},
      {"listen_port 5000", false, 4081},
      {"Listen_Port = 1", true, 4081},
      {"listen_prot = 1", true, 4081},
      {" = 5", true, 4081},
      {"=", true, 4081},
      {"# listen_port = 1", true, 4081},
      {"  \t# listen_port = 1", true, 4081},
      {"#listen_port = 1 # twice", true, 4081},
      {"listen_port = 4081# no blank", true, 4081},
      {"listen_port = 12 # a comment = 3", true, 12},
      {"listen#port = 1", true, 4081},
      {"listen_port # = 1", true, 4081},
      {"   ", true, 4081},
      {"#", true, 4081},
      {"", true, 4081},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Holders h;
    std::string content =
        std::string("adb_poll = 1\ndevice = before\n") + c.line + "\nhtc_enabled = 1\n";
    EXPECT_EQ(Load(h, content), c.ok);
    EXPECT_EQ(IntSettingGet(h.listenPort), c.port);
    EXPECT_EQ(IntSettingGet(h.adbPoll), c.ok ? 1 : 0);
    EXPECT_EQ(IntSettingGet(h.htc), c.ok ? 1 : 0);
    EXPECT_EQ(Text(StringSettingGet(h.device)), c.ok ? "before" : "");
    EXPECT_EQ(h.listenPort->hasPending, 0);
    EXPECT_EQ(h.device->hasPending, 0);
  }
}

TEST_F(SettingsFileTest, RejectedFileIsRewrittenFromTheDefaults) {
  Holders h;
  EXPECT_FALSE(Load(h,
                    "adb_path = D:\\other\\adb.exe\n"
                    "listen_port = 5000\n"
                    "# a comment that is lost\n"
                    "unknown = kept?\n"
                    "listen_port = 99999999999\n"
                    "device = after\n"));
  EXPECT_EQ(Save(h), kDefaultsFile);
}

TEST_F(SettingsFileTest, EmptyAndCommentOnlyFilesChangeNothing) {
  for (const char* content : {"", "\n\n", "# only\n   \n\t# comments\n", "# no newline"}) {
    SCOPED_TRACE(content);
    Holders h;
    EXPECT_TRUE(Load(h, content));
    EXPECT_EQ(Save(h), kDefaultsFile);
  }
}

TEST_F(SettingsFileTest, LaterLineForAKeyWins) {
  Holders h;
  EXPECT_TRUE(Load(h,
                   "listen_port = 1\n"
                   "device = first\n"
                   "listen_port = 2\n"
                   "device = second\n"));
  EXPECT_EQ(IntSettingGet(h.listenPort), 2);
  EXPECT_EQ(Text(StringSettingGet(h.device)), "second");
}

TEST_F(SettingsFileTest, TextValuesAreTrimmedAndKeepEveryHash) {
  Holders h;
  EXPECT_TRUE(Load(h,
                   "device =  \t serial 1 \t \n"
                   "mutex_name = a=b=c\n"
                   "adb_path = C:\\a#b\\adb.exe # not a comment\n"));
  EXPECT_EQ(Text(StringSettingGet(h.device)), "serial 1");
  EXPECT_EQ(Text(StringSettingGet(h.mutexName)), "a=b=c");
  EXPECT_EQ(Text(StringSettingGet(h.adbPath)), "C:\\a#b\\adb.exe # not a comment");
}

// Whatever the program writes comes back unchanged, "#" and blanks before it included.
TEST_F(SettingsFileTest, ValuesWithHashSurviveWriteAndRead) {
  const char* values[] = {"C:\\app#1\\adb.exe", "C:\\app #1\\adb.exe", "my#phone", "#first",
                          "last#", "a # b ## c", "#"};
  for (const char* value : values) {
    SCOPED_TRACE(value);
    Holders h;
    for (StringSetting* s : {h.adbPath, h.device, h.mutexName}) {
      StrView v = View(value);
      StringSettingSet(s, &v);
      StringSettingCommit(s);
    }
    Save(h);
    Holders back;
    EXPECT_TRUE(LoadFrom(back, PathOf("out.ini")));
    EXPECT_EQ(Text(StringSettingGet(back.adbPath)), value);
    EXPECT_EQ(Text(StringSettingGet(back.device)), value);
    EXPECT_EQ(Text(StringSettingGet(back.mutexName)), value);
  }
}

// Some editors start the file with a UTF-8 byte-order mark; only there is it passed over.
TEST_F(SettingsFileTest, AByteOrderMarkBeforeTheFirstLineIsSkipped) {
  struct Case {
    const char* content;
    i32 port;
  } cases[] = {
      {"\xEF\xBB\xBFlisten_port = 5000\nadb_poll = 1\n", 5000},
      {"\xEF\xBB\xBF# mine\nlisten_port = 7\nadb_poll = 1\n", 7},
      {"\xEF\xBB\xBF\nlisten_port = 8\nadb_poll = 1\n", 8},
      {"adb_poll = 1\n\xEF\xBB\xBFlisten_port = 9\n", 4081},  // an unknown key there
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    Holders h;
    EXPECT_TRUE(Load(h, c.content));
    EXPECT_EQ(IntSettingGet(h.listenPort), c.port);
    EXPECT_EQ(IntSettingGet(h.adbPoll), 1);
  }
}

TEST_F(SettingsFileTest, LongerTextValueEnlargesItsSetting) {
  Holders h;
  std::string path = "C:\\" + std::string(297, 'p');
  EXPECT_TRUE(Load(h, "adb_path = " + path + "\n"));
  EXPECT_EQ(Text(StringSettingGet(h.adbPath)), path);
  EXPECT_EQ(StringSettingCapacity(h.adbPath), 300u);
  EXPECT_EQ(StringSettingCapacity(h.device), 256u);
}

// Lines are counted without their newline; 1022 bytes is the longest that is read.
TEST_F(SettingsFileTest, LineLengthLimit) {
  struct Case {
    u32 length;
    bool newline;
    bool ok;
  };
  const Case cases[] = {
      {1022, true, true}, {1023, true, false}, {1022, false, true},
      {1023, false, false}, {2000, true, false}, {40, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << (c.newline ? " with" : " without") << " newline");
    std::string prefix = "device = ";
    std::string value(c.length - prefix.size() - 1, 'd');
    std::string line = prefix + value + "e";  // a non-blank last byte, so nothing is trimmed
    ASSERT_EQ(line.size(), c.length);
    Holders h;
    EXPECT_EQ(Load(h, "listen_port = 9\n" + line + (c.newline ? "\n" : "")), c.ok);
    EXPECT_EQ(IntSettingGet(h.listenPort), c.ok ? 9 : 4081);
    EXPECT_EQ(Text(StringSettingGet(h.device)), c.ok ? value + "e" : "");
  }
}

#ifdef _WIN32
// On Windows the limit counts the text-mode line: CR LF on disk is one newline.
TEST_F(SettingsFileTest, CrLfLineOfTheLongestLengthIsRead) {
  std::string line = "device = " + std::string(1022 - 9, 'w');
  Holders h;
  EXPECT_TRUE(Load(h, "listen_port = 9\r\n" + line + "\r\nhtc_enabled = 1\r\n"));
  EXPECT_EQ(Text(StringSettingGet(h.device)), line.substr(9));
  EXPECT_EQ(IntSettingGet(h.htc), 1);
}
#endif

TEST_F(SettingsFileTest, NulBytes) {
  struct Case {
    std::string content;
    bool ok;
    i32 port;
  };
  const Case cases[] = {
      // A line that starts with NUL holds no text.
      {std::string("\0listen_port = 1\nlisten_port = 5\n", 32), true, 5},
      // A NUL inside a line hides its newline.
      {std::string("listen_port = 5\0x\nhtc_enabled = 1\n", 34), false, 4081},
      // In the last line the end of the file stands in for the newline.
      {std::string("listen_port = 6\0zz", 18), true, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    Holders h;
    EXPECT_EQ(Load(h, c.content), c.ok);
    EXPECT_EQ(IntSettingGet(h.listenPort), c.port);
  }
}

TEST_F(SettingsFileTest, EverySettingSurvivesWriteAndRead) {
  Holders h;
  StrView adb = View("E:\\tools\\platform-tools\\adb.exe");
  StrView mutex = View("Global\\{mine}");
  StrView device = View("emulator-5554");
  StringSettingSet(h.adbPath, &adb);
  StringSettingSet(h.mutexName, &mutex);
  StringSettingSet(h.device, &device);
  IntSettingSet(h.adbPersists, 1);
  IntSettingSet(h.adbPoll, 1);
  IntSettingSet(h.autoConnect, 1);
  IntSettingSet(h.autostart, 0);
  IntSettingSet(h.listenPort, -2147483647 - 1);
  IntSettingSet(h.htc, 2147483647);
  IntSettingSet(h.manualForward, -1);
  SettingsStore* store = h.Store();
  SettingsStoreCommitAll(store);
  SettingsStoreFree(store);
  Save(h);

  Holders back;
  StrView empty = View("");
  StringSettingSet(back.device, &empty);
  EXPECT_TRUE(LoadFrom(back, PathOf("out.ini")));
  EXPECT_EQ(Text(StringSettingGet(back.adbPath)), Text(adb));
  EXPECT_EQ(Text(StringSettingGet(back.mutexName)), Text(mutex));
  EXPECT_EQ(Text(StringSettingGet(back.device)), Text(device));
  EXPECT_EQ(IntSettingGet(back.adbPersists), 1);
  EXPECT_EQ(IntSettingGet(back.adbPoll), 1);
  EXPECT_EQ(IntSettingGet(back.autoConnect), 1);
  EXPECT_EQ(IntSettingGet(back.autostart), 0);
  EXPECT_EQ(IntSettingGet(back.listenPort), -2147483647 - 1);
  EXPECT_EQ(IntSettingGet(back.htc), 2147483647);
  EXPECT_EQ(IntSettingGet(back.manualForward), -1);
}

// A value as long as the reader allows, read from "key=value", still fits when written.
TEST_F(SettingsFileTest, LongestValueReadIsWrittenReadably) {
  std::string value(1022 - 7, 'v');
  Holders h;
  EXPECT_TRUE(Load(h, "device=" + value + "\n"));
  EXPECT_EQ(Text(StringSettingGet(h.device)), value);
  std::string written = Save(h);
  EXPECT_NE(written.find("\ndevice=" + value + "\n"), std::string::npos);
  EXPECT_NE(written.find("\nlisten_port = 4081\n"), std::string::npos);

  Holders back;
  EXPECT_TRUE(LoadFrom(back, PathOf("out.ini")));
  EXPECT_EQ(Text(StringSettingGet(back.device)), value);
}

// The program's own value can pass what the reader takes (the default adb path of a program
// in a deep folder): its line is left out rather than get the whole file refused at the next
// start, where the holder's default stands for it; every other value reads back.
TEST_F(SettingsFileTest, ALineTheReaderWouldRefuseIsNotWritten) {
  struct Case {
    size_t length;
    const char* separator;  // NULL: no line
  } cases[] = {{1011, " = "}, {1012, "="}, {1013, "="}, {1014, NULL}, {1140, NULL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string value(c.length, 'p');
    Holders h;
    StringSettingGrow(h.adbPath, static_cast<u32>(c.length));
    StrView view = View(value);
    StringSettingSet(h.adbPath, &view);
    StringSettingCommit(h.adbPath);
    IntSettingSet(h.listenPort, 5125);
    IntSettingCommit(h.listenPort);
    std::string written = Save(h);
    if (c.separator != NULL) {
      EXPECT_EQ(written.find(std::string("adb_path") + c.separator + value + "\n"), 0u);
    } else {
      EXPECT_EQ(written.find("adb_path"), std::string::npos);
      EXPECT_EQ(written.find("adb_persists = 0\n"), 0u) << written;
    }
    EXPECT_NE(written.find("\nlisten_port = 5125\n"), std::string::npos) << written;

    Holders back;
    EXPECT_TRUE(LoadFrom(back, PathOf("out.ini")));
    EXPECT_EQ(Text(StringSettingGet(back.adbPath)), c.separator != NULL ? value : kAdbPath);
    EXPECT_EQ(IntSettingGet(back.listenPort), 5125);
  }
}

// A byte that would end the line (or, on Windows, the text-mode read) ends the written
// value, so it cannot smuggle in another key or cut off the lines after it.
TEST_F(SettingsFileTest, WrittenValueEndsBeforeLineBreakingBytes) {
#ifdef _WIN32
  const char* const stops[] = {"\n", "\x1A"};
#else
  const char* const stops[] = {"\n"};
#endif
  for (const char* stop : stops) {
    SCOPED_TRACE(static_cast<int>(stop[0]));
    Holders h;
    std::string device = std::string("serial") + stop + "manual_forward = 1";
    StrView view = View(device);
    StringSettingSet(h.device, &view);
    StringSettingCommit(h.device);
    IntSettingSet(h.listenPort, 1234);
    IntSettingCommit(h.listenPort);
    Save(h);

    Holders back;
    EXPECT_TRUE(LoadFrom(back, PathOf("out.ini")));
    EXPECT_EQ(Text(StringSettingGet(back.device)), "serial");
    EXPECT_EQ(IntSettingGet(back.manualForward), 0);
    EXPECT_EQ(IntSettingGet(back.listenPort), 1234);
  }
}

TEST_F(SettingsFileTest, FailedWriteIsAFailedCheck) {
  std::string path = PathOf("ro.ini");
  PutBytes(path, "");
  Holders h;
  // A stream opened for reading refuses every write.
  EXPECT_CHECK_FAILS({
    FILE* f = fopen(path.c_str(), "r");
    setvbuf(f, NULL, _IONBF, 0);
    WriteSettingsFile(h.Store(), f);
  });
}

TEST_F(SettingsFileTest, KeyWithoutEntryIsAFailedCheck) {
  Holders h;
  EXPECT_CHECK_FAILS({
    SettingsStore* store = h.Store();
    static char ghost[] = "ghost";
    PtrVectorPush(store->keys, ghost);
    WriteSettingsFile(store, Scratch("scratch.ini"));
  });
}

#ifndef _WIN32
// A read error ends the read like the end of the file.
TEST_F(SettingsFileTest, ReadErrorEndsTheRead) {
  Holders h;
  FILE* f = fopen(dir_.string().c_str(), "r");  // a folder: every read fails
  ASSERT_NE(f, nullptr);
  SettingsStore* store = h.Store();
  EXPECT_TRUE(ReadSettingsFile(store, f));
  fclose(f);
  SettingsStoreFree(store);
}
#endif

#ifdef __GLIBC__
struct FailingSource {
  std::string data;
  size_t pos;
};

ssize_t FailingRead(void* cookie, char* buffer, size_t size) {
  FailingSource* source = static_cast<FailingSource*>(cookie);
  if (source->pos == source->data.size()) {
    errno = EIO;
    return -1;
  }
  size_t n = std::min(size, source->data.size() - source->pos);
  memcpy(buffer, source->data.data() + source->pos, n);
  source->pos += n;
  return static_cast<ssize_t>(n);
}

// A line cut short by a read error is not taken; the lines before it are.
TEST(SettingsStore, ReadErrorInsideALineDropsOnlyThatLine) {
  FailingSource source = {"listen_port = 5\nadb_poll = 12", 0};
  cookie_io_functions_t io = {FailingRead, NULL, NULL, NULL};
  FILE* f = fopencookie(&source, "r", io);
  ASSERT_NE(f, nullptr);
  IntSetting* port = IntSettingNew(4081);
  IntSetting* poll = IntSettingNew(0);
  SettingsStore* store = SettingsStoreNew();
  SettingsStoreBindInt(store, "listen_port", port);
  SettingsStoreBindInt(store, "adb_poll", poll);
  EXPECT_TRUE(ReadSettingsFile(store, f));
  EXPECT_TRUE(ferror(f));
  SettingsStoreCommitAll(store);
  EXPECT_EQ(IntSettingGet(port), 5);
  EXPECT_EQ(IntSettingGet(poll), 0);
  fclose(f);
  SettingsStoreFree(store);
  IntSettingFree(port);
  IntSettingFree(poll);
}
#endif

// The rejected file is copied byte for byte beside itself, replacing an older copy; no
// copy, and no temporary file, is left when it cannot be made.
TEST_F(SettingsFileTest, ARejectedFileIsKeptAsABadCopy) {
  std::string path = PathOf("tclientgui.ini");
  std::string kept = path + ".bad";
  const char raw[] = "# mine\r\nlisten_port = 5000\r\nno equals\0sign\n\xEF\xBB\xBF";
  const std::string bytes(raw, sizeof raw - 1);
  PutBytes(path, bytes);
  PutBytes(kept, "an older copy\n");
  EXPECT_TRUE(KeepRejectedSettingsFile(path.c_str()));
  EXPECT_EQ(GetBytes(kept, "rb"), bytes);
  EXPECT_EQ(GetBytes(path, "rb"), bytes);
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(dir_)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"tclientgui.ini", "tclientgui.ini.bad"}));

  // No file to copy.
  std::string missing = PathOf("missing.ini");
  EXPECT_FALSE(KeepRejectedSettingsFile(missing.c_str()));
  EXPECT_FALSE(fs::exists(missing + ".bad"));
  EXPECT_FALSE(fs::exists(missing + ".bad.tmp"));

  // A folder where the copy goes stays, and the temporary copy goes away.
  ASSERT_TRUE(fs::remove(kept));
  ASSERT_TRUE(fs::create_directory(kept));
  EXPECT_FALSE(KeepRejectedSettingsFile(path.c_str()));
  EXPECT_TRUE(fs::is_directory(kept));
  EXPECT_FALSE(fs::exists(kept + ".tmp"));
}

TEST_F(SettingsFileTest, ReplacingWriteCreatesAndReplacesTheFile) {
  std::string path = PathOf("tclientgui.ini");
  Holders h;
  SettingsStore* store = h.Store();
  EXPECT_TRUE(WriteSettingsFileReplacing(store, path.c_str()));
  EXPECT_EQ(GetBytes(path, "r"), kDefaultsFile);

  PutBytes(path, "old contents that are longer than the new ones ........................."
                 "..................................................................\n"
                 "...................................................................\n"
                 "...................................................................\n"
                 "...................................................................\n"
                 "...................................................................\n"
                 "...................................................................\n"
                 "...................................................................\n");
  EXPECT_TRUE(WriteSettingsFileReplacing(store, path.c_str()));
  EXPECT_EQ(GetBytes(path, "r"), kDefaultsFile);
  SettingsStoreFree(store);

  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(dir_)) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"tclientgui.ini"});
}

TEST_F(SettingsFileTest, ReplacingWriteThatCannotFinishLeavesEverythingAsItWas) {
  Holders h;
  SettingsStore* store = h.Store();
  // No folder for the temporary file.
  std::string missing = (dir_ / "missing" / "tclientgui.ini").string();
  EXPECT_FALSE(WriteSettingsFileReplacing(store, missing.c_str()));
  EXPECT_FALSE(fs::exists(dir_ / "missing"));

  // A folder in the file's place cannot be replaced; the temporary file goes away.
  std::string folder = PathOf("tclientgui.ini");
  ASSERT_TRUE(fs::create_directory(folder));
  EXPECT_FALSE(WriteSettingsFileReplacing(store, folder.c_str()));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_FALSE(fs::exists(folder + ".tmp"));
  SettingsStoreFree(store);
}

// The program ends in the middle of writing; the earlier file must still be whole.
TEST_F(SettingsFileTest, ReplacingWriteEndedHalfWayKeepsTheEarlierFile) {
  std::string path = PathOf("tclientgui.ini");
  const char earlier[] = "listen_port = 5000\ndevice = mine\n";
  PutBytes(path, earlier);
  Holders h;
  EXPECT_CHECK_FAILS({
    SettingsStore* store = h.Store();
    static char ghost[] = "ghost";  // sorts between written keys
    PtrVectorPush(store->keys, ghost);
    WriteSettingsFileReplacing(store, path.c_str());
  });
  EXPECT_EQ(GetBytes(path, "rb"), earlier);
  Holders back;
  EXPECT_TRUE(LoadFrom(back, path));
  EXPECT_EQ(IntSettingGet(back.listenPort), 5000);
}

// Text values that are UTF-8 are taken as they are; any other goes as a whole through the
// legacy decoder, whose text is taken, or the bytes as they are when it refuses.
TEST_F(SettingsFileTest, TextValuesThatAreNotUtf8GoThroughTheLegacyDecoder) {
  struct Case {
    const char* what;
    std::string value;
    std::string taken;
    bool decoded;
  };
  const Case cases[] = {
      {"ASCII", "C:\\tools\\adb.exe", "C:\\tools\\adb.exe", false},
      {"UTF-8", "C:\\J\xC3\xBCrgens Werkzeug\\adb.exe", "C:\\J\xC3\xBCrgens Werkzeug\\adb.exe",
       false},
      {"UTF-8 Cyrillic", "C:\\\xD0\xA3\xD1\x82\\adb.exe", "C:\\\xD0\xA3\xD1\x82\\adb.exe", false},
      {"legacy u-umlaut", "C:\\J\xFCrgens Werkzeug\\adb.exe",
       "C:\\J\xC3\xBCrgens Werkzeug\\adb.exe", true},
      // One invalid byte makes the whole value legacy text, its UTF-8-looking pairs too.
      {"mixed", "\xC3\xBC and \xFC", "\xC3\x83\xC2\xBC and \xC3\xBC", true},
      {"cut sequence at the end", "abc\xC3", "abc\xC3\x83", true},
      {"overlong slash", "a\xC0\xAF", "a\xC3\x80\xC2\xAF", true},
      {"surrogate", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80", true},
      {"refused by the decoder", "!\xFC", "!\xFC", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Holders h;
    h.decoder = Latin1Decoder;
    g_latin1Decoded = 0;
    EXPECT_TRUE(Load(h, "adb_path = " + c.value + "\ndevice = " + c.value + "\n"));
    EXPECT_EQ(Text(StringSettingGet(h.adbPath)), c.taken);
    EXPECT_EQ(Text(StringSettingGet(h.device)), c.taken);
    EXPECT_EQ(g_latin1Decoded, c.decoded ? 2 : 0);
  }
  // Without a decoder every value is its bytes, as before.
  Holders plain;
  EXPECT_TRUE(Load(plain, "adb_path = C:\\J\xFCrgens\n"));
  EXPECT_EQ(Text(StringSettingGet(plain.adbPath)), "C:\\J\xFCrgens");
}

// A legacy file (with a byte-order mark an editor added) is written back as UTF-8, which
// reads back unchanged and without the decoder.
TEST_F(SettingsFileTest, ALegacyValueIsWrittenBackAsUtf8) {
  Holders h;
  h.decoder = Latin1Decoder;
  EXPECT_TRUE(Load(h, "\xEF\xBB\xBF" "adb_path = C:\\J\xFCrgens\\adb.exe\nlisten_port = 5000\n"));
  std::string written = Save(h);
  EXPECT_NE(written.find("adb_path = C:\\J\xC3\xBCrgens\\adb.exe\n"), std::string::npos) << written;
  EXPECT_NE(written.find("listen_port = 5000\n"), std::string::npos) << written;
  Holders back;
  back.decoder = Latin1Decoder;
  g_latin1Decoded = 0;
  EXPECT_TRUE(LoadFrom(back, PathOf("out.ini")));
  EXPECT_EQ(g_latin1Decoded, 0);
  EXPECT_EQ(Text(StringSettingGet(back.adbPath)), "C:\\J\xC3\xBCrgens\\adb.exe");
}

// A conversion that would not fit the value's line in the file is not taken: the bytes stay
// as they were, so what the writer puts back is read back the same.
TEST_F(SettingsFileTest, ALegacyValueWhoseConversionOutgrowsItsLineKeepsItsBytes) {
  struct Case {
    u32 legacyBytes;  // each becomes two bytes of UTF-8
    bool converted;
  };
  // "device=" and the value: 7 + 1015 bytes is the longest line; the ASCII part is 500, so
  // 257 legacy bytes convert into 1014 bytes, 258 into 1016, and 515 make the longest line.
  const Case cases[] = {{257, true}, {258, false}, {515, false}, {10, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legacyBytes);
    std::string value = std::string(500, 'd') + std::string(c.legacyBytes, '\xE9');
    Holders h;
    h.decoder = Latin1Decoder;
    ASSERT_TRUE(Load(h, "device=" + value + "\n"));
    std::string taken = Text(StringSettingGet(h.device));
    std::string utf8 = std::string(500, 'd');
    for (u32 i = 0; i < c.legacyBytes; ++i) utf8 += "\xC3\xA9";
    EXPECT_EQ(taken, c.converted ? utf8 : value);
    Save(h);
    Holders back;
    back.decoder = Latin1Decoder;
    EXPECT_TRUE(LoadFrom(back, PathOf("out.ini")));
    EXPECT_EQ(Text(StringSettingGet(back.device)), taken);
  }
}

}  // namespace
