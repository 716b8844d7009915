// tclient.exe as a whole program with names that the system's legacy ANSI code page lacks:
// its own folder, the local application-data folder and a settings file written by hand in
// UTF-8 or earlier in the legacy code page. This test program is linked with the programs'
// UTF-8 manifest, so its own ANSI calls take and give such names whole, as theirs do.
#include "tests/console/road.h"
#include "tests/console/console_lines.h"
#include "tests/support/long_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace {

const DWORD kStartMs = 30000;  // the program's start of the adb server and its tracking
const DWORD kStepMs = 15000;

using namespace console_lines;

std::string InCodePage(UINT codePage, const std::wstring& text, bool* exact = NULL) {
  BOOL usedDefault = FALSE;
  bool utf8 = codePage == CP_UTF8;
  // Without best fit: "Ł" must not pass for the "L" of code page 1252.
  DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
  int n = WideCharToMultiByte(codePage, flags, text.c_str(), -1, NULL, 0, NULL,
                              utf8 ? NULL : &usedDefault);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) {
    WideCharToMultiByte(codePage, flags, text.c_str(), -1, &out[0], n, NULL,
                        utf8 ? NULL : &usedDefault);
  }
  if (exact != NULL) *exact = usedDefault == FALSE;
  return out;
}

std::string Utf8(const std::wstring& text) { return InCodePage(CP_UTF8, text); }

UINT LegacyCodePage() {
  DWORD codePage = 0;
  GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_IDEFAULTANSICODEPAGE | LOCALE_RETURN_NUMBER,
                 reinterpret_cast<LPWSTR>(&codePage), sizeof codePage / sizeof(WCHAR));
  return codePage;
}

std::string Pid() { return std::to_string(GetCurrentProcessId()); }

std::string TempDir() {
  char temp[MAX_PATH];
  DWORD n = GetTempPathA(sizeof temp, temp);
  return std::string(temp, n < sizeof temp ? n : 0);
}

// Names the legacy code page has no letters for are what the tests are about; under a
// legacy code page of UTF-8 itself they would show nothing.
#define REQUIRE_NAMES_OUTSIDE_LEGACY(name)                                            \
  do {                                                                                \
    ASSERT_EQ(GetACP(), 65001u) << "the test program runs without the UTF-8 manifest"; \
    bool exact = true;                                                                \
    InCodePage(LegacyCodePage(), name, &exact);                                       \
    if (exact) GTEST_SKIP() << "the legacy code page " << LegacyCodePage() << " has these letters"; \
  } while (0)

// A folder of the test's own with copies of programs in it; all of it goes with the object.
class Folder {
 public:
  explicit Folder(const std::string& path) : path_(path) { CreateDirectoryA(path_.c_str(), NULL); }
  ~Folder() {
    for (const std::string& f : files_) DeleteFileA(f.c_str());
    RemoveDirectoryA(path_.c_str());
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  const std::string& path() const { return path_; }
  std::string Put(const std::string& name, const std::string& from) {
    std::string to = path_ + "\\" + name;
    files_.push_back(to);
    return CopyFileA(from.c_str(), to.c_str(), FALSE) ? to : std::string();
  }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

std::string StandIn() { return RoadProgramPath("..\\..\\console\\adb.exe"); }

// One run that starts the adb server through the settings' adb path and tracks devices,
// ended by the tracking error that follows the server's end: so with status 1 and without
// the missing-adb error.
::testing::AssertionResult RunToTheTrackingError(const std::string& program) {
  Road::KillServer();  // a server of its own, without a device some earlier run left attached
  ConsoleProgram tclient;
  if (!tclient.Start("", program)) return ::testing::AssertionFailure() << "cannot run " << program;
  if (!tclient.Next(kDetecting, kStartMs) || !tclient.Next(kIdle, kStepMs)) {
    return ::testing::AssertionFailure() << "no tracking:\n" << tclient.Transcript();
  }
  Road::KillServer();
  DWORD code = 99;
  if (!tclient.Next(kTrackError, kStepMs) || !tclient.WaitExit(kStepMs, &code) || code != 1 ||
      tclient.Count(kNoAdbError) != 0) {
    return ::testing::AssertionFailure() << "exit " << code << ":\n" << tclient.Transcript();
  }
  return ::testing::AssertionSuccess();
}

// Two starts with a settings file that holds a value set by hand: both read it (the value
// stays) and write it (with the mutex name the program adds).
void ExpectReadAndWrittenAtTwoStarts(SettingsFile* settings) {
  ASSERT_TRUE(settings->Write("adb_persists = 0\nlisten_port = 5123\n"));
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    ASSERT_TRUE(RunToTheTrackingError(TclientPath()));
    std::string text;
    ASSERT_TRUE(settings->Read(&text));
    EXPECT_NE(text.find("\nlisten_port = 5123\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nmutex_name = "), std::string::npos) << "not written: " << text;
  }
}

class TclientNames : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = road_.ClaimAdbPort(getenv("TETHER_ADB_TAKE_OVER_5037") != NULL);
    if (!why.empty()) GTEST_SKIP() << why;
  }
  Road road_;
};

// The programs in a Cyrillic folder: the first start writes the adb.exe beside it as its
// adb path, the second reads that path back and connects through the adb server it starts.
TEST_F(TclientNames, InACyrillicFolderTheAdbBesideTheProgramIsFoundAndConnects) {
  const std::wstring name = L"\u0423\u0442\u0438\u043B\u0438\u0442\u044B";  // Утилиты
  REQUIRE_NAMES_OUTSIDE_LEGACY(name);
  Folder folder(TempDir() + Utf8(name) + "-" + Pid());
  std::string program = folder.Put("tclient.exe", TclientPath());
  std::string adb = folder.Put("adb.exe", StandIn());
  ASSERT_FALSE(program.empty() || adb.empty()) << folder.path();
  SettingsFile settings;
  ASSERT_TRUE(settings.Remove());
  const std::string line = "adb_path = " + adb + "\n";

  ASSERT_TRUE(RunToTheTrackingError(program));
  std::string text;
  ASSERT_TRUE(settings.Read(&text));
  EXPECT_NE(text.find(line), std::string::npos) << text;

  std::string why = road_.AddAdapter();
  if (why.find("not running") != std::string::npos) GTEST_SKIP() << why;
  ASSERT_EQ(why, "");
  ASSERT_EQ(road_.StartPhone(), "");
  ASSERT_EQ(road_.StartDevice(), "");
  u16 port = TestFreePort();
  ASSERT_TRUE(settings.Write(line + RoadSettings(port)));
  ConsoleProgram tclient;
  ASSERT_TRUE(tclient.Start("", program));
  ASSERT_TRUE(tclient.Next(kDetecting, kStartMs)) << tclient.Transcript();
  ASSERT_TRUE(Road::WaitServer(true, kStartMs)) << tclient.Transcript();
  ASSERT_TRUE(road_.ConnectDevice(&why)) << why;
  ASSERT_TRUE(tclient.Next(kActive, kStepMs)) << tclient.Transcript();
  road_.StopPhone();
  DWORD code = 99;
  ASSERT_TRUE(tclient.WaitExit(kStepMs, &code)) << tclient.Transcript();
  EXPECT_EQ(tclient.Count(kNoAdbError), 0u) << tclient.Transcript();
  ASSERT_TRUE(settings.Read(&text));
  EXPECT_NE(text.find(line), std::string::npos) << text;
}

// Users named Юрий and Łukasz: the settings file goes into their own local application-data
// folder, and a value set there by hand survives two starts.
TEST_F(TclientNames, ASettingsFolderOutsideTheLegacyCodePageIsReadAndWritten) {
  const std::wstring users[] = {L"\u042E\u0440\u0438\u0439", L"\u0141ukasz"};
  for (const std::wstring& user : users) {
    SCOPED_TRACE(Utf8(user));
    REQUIRE_NAMES_OUTSIDE_LEGACY(user);
    Folder profile(TempDir() + Utf8(user) + "-" + Pid());
    Folder appData(profile.path() + "\\AppData");
    Folder local(appData.path() + "\\Local");
    LocalAppDataAt redirect(local.path());
    ASSERT_TRUE(redirect.set());
    SettingsFile settings;
    ASSERT_EQ(settings.path(), local.path() + "\\tclientgui.ini");
    ExpectReadAndWrittenAtTwoStarts(&settings);
  }
}

// A local application-data folder of more bytes than a path had before UTF-8 (folder
// redirection makes such): the settings file there is read and written just the same.
TEST_F(TclientNames, ALocalAppDataFolderOfManyBytesIsReadAndWritten) {
  ASSERT_EQ(GetACP(), 65001u) << "the test program runs without the UTF-8 manifest";
  const struct {
    const wchar_t* letter;
    size_t letters;
  } cases[] = {{L"\u042E", 165}, {L"\u7530", 120}};  // Ю, 田
  for (const auto& c : cases) {
    LongFolder local(WideTempDir() + L"tclient-appdata-" + std::to_wstring(GetCurrentProcessId()),
                     c.letter, c.letters);
    ASSERT_TRUE(local.made());
    const std::string folder = AnsiText(local.path());
    SCOPED_TRACE(std::to_string(folder.size()) + " bytes");
    ASSERT_GT(folder.size(), 259u);
    LocalAppDataAt redirect(folder);
    ASSERT_TRUE(redirect.set());
    SettingsFile settings;
    ASSERT_EQ(settings.path(), folder + "\\tclientgui.ini");
    ExpectReadAndWrittenAtTwoStarts(&settings);
  }
}

// The program in a folder of more bytes than a path had before UTF-8, where a letter takes
// two bytes or three; also one where the old buffer of 259 bytes ends inside a letter of the
// program's own folder name, and the folder above holds another adb.exe. The adb.exe
// beside the program is the adb path that the first start writes and the second reads back.
struct LongProgramFolder {
  const char* what;
  const wchar_t* letter;
  size_t letters;
  bool cutInsideALetter;
};
const LongProgramFolder kLongProgramFolders[] = {
    {"Cyrillic", L"\u0434", 177, false},
    {"CJK", L"\u5DE5", 120, false},
    {"CutInsideALetter", L"\u0436", 160, true},
};

void PrintTo(const LongProgramFolder& c, std::ostream* out) { *out << c.what; }

class TclientLongFolder : public TclientNames,
                          public ::testing::WithParamInterface<LongProgramFolder> {};

TEST_P(TclientLongFolder, TheAdbBesideTheProgramIsFoundAndTheSettingsAreReadBack) {
  ASSERT_EQ(GetACP(), 65001u) << "the test program runs without the UTF-8 manifest";
  const LongProgramFolder& c = GetParam();
  std::wstring base = WideTempDir() + L"tclient-long-" + std::to_wstring(GetCurrentProcessId());
  // Whether the program's path cut to the old buffer's 259 bytes ends inside a letter.
  auto cutFallsInsideALetter = [&](const std::wstring& b) {
    std::string program = AnsiText(LongFolder::PathsFor(b, c.letter, c.letters).back() +
                                   L"\\tclient.exe");
    return program.size() > 259 && (program[259] & 0xC0) == 0x80;
  };
  if (c.cutInsideALetter && !cutFallsInsideALetter(base)) base += L"x";  // letters of two bytes
  LongFolder folder(base, c.letter, c.letters);
  ASSERT_TRUE(folder.made());
  std::string program = AnsiText(folder.Put(L"tclient.exe", WideText(TclientPath())));
  std::string adb = AnsiText(folder.Put(L"adb.exe", WideText(StandIn())));
  ASSERT_FALSE(program.empty() || adb.empty());
  ASSERT_GT(AnsiText(folder.path()).size(), 258u);
  if (c.cutInsideALetter) {
    ASSERT_TRUE(cutFallsInsideALetter(base));
    ASSERT_LT(AnsiText(folder.parent()).size(), 259u) << "the cut falls in the folder's name";
    ASSERT_FALSE(folder.Put(L"adb.exe", WideText(StandIn()), folder.parent()).empty());
  }
  const std::string line = "adb_path = " + adb + "\n";
  SettingsFile settings;
  ASSERT_TRUE(settings.Remove());
  ASSERT_TRUE(RunToTheTrackingError(program));
  std::string text;
  ASSERT_TRUE(settings.Read(&text));
  EXPECT_EQ(text.find(line), 0u) << text;

  // Read back: a value set by hand beside it stays.
  ASSERT_TRUE(settings.Write(line + "listen_port = 5125\n"));
  ASSERT_TRUE(RunToTheTrackingError(program));
  ASSERT_TRUE(settings.Read(&text));
  EXPECT_EQ(text.find(line), 0u) << text;
  EXPECT_NE(text.find("\nlisten_port = 5125\n"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Folders, TclientLongFolder, ::testing::ValuesIn(kLongProgramFolders),
                         [](const ::testing::TestParamInfo<LongProgramFolder>& info) {
                           return std::string(info.param.what);
                         });

// The Unix path of a file, through Wine's own export; empty when there is none.
std::string UnixPath(const std::wstring& path) {
  typedef char*(CDECL * ToUnix)(const WCHAR*);
  FARPROC proc = GetProcAddress(GetModuleHandleA("kernel32"), "wine_get_unix_file_name");
  if (proc == NULL) return std::string();
  ToUnix toUnix = reinterpret_cast<ToUnix>(reinterpret_cast<void (*)()>(proc));
  char* unix = toUnix(path.c_str());
  if (unix == NULL) return std::string();
  std::string out = unix;
  HeapFree(GetProcessHeap(), 0, unix);
  return out;
}

// A run of a program started by Wine's loader from a Unix shell, as "wine64 program" from
// a terminal: Wine's CreateProcess takes no program path past MAX_PATH, its loader does.
// The shell puts the program's output and exit status into files, waited for until the
// deadline.
struct LoaderRun {
  bool ended = false;
  DWORD status = 99;
  std::string output;
};

LoaderRun RunThroughTheLoader(const std::wstring& program, DWORD timeoutMs) {
  LoaderRun run;
  char loader[MAX_PATH] = {};
  DWORD n = GetEnvironmentVariableA("WINELOADER", loader, sizeof loader);
  const std::wstring base = WideTempDir() + L"tclient-loader-" +
                            std::to_wstring(GetCurrentProcessId());
  const std::string outFile = AnsiText(base + L".out"), statusFile = AnsiText(base + L".rc");
  DeleteFileA(outFile.c_str());
  DeleteFileA(statusFile.c_str());
  const std::string unixProgram = UnixPath(program), unixOut = UnixPath(base + L".out"),
                    unixStatus = UnixPath(base + L".rc");
  if (n == 0 || n >= sizeof loader || unixProgram.empty() || unixOut.empty()) return run;
  auto quoted = [](const std::string& text) { return "'" + text + "'"; };
  std::wstring cmd = WideText(
      "/bin/sh -c \"" + quoted(loader) + " " + quoted(unixProgram) + " >" + quoted(unixOut) +
      " 2>&1; echo $? >" + quoted(unixStatus + ".tmp") + "; mv " + quoted(unixStatus + ".tmp") +
      " " + quoted(unixStatus) + "\"");
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  // A Unix program gets no process handle; the status file tells its end.
  if (!CreateProcessW(L"Z:\\bin\\sh", &cmd[0], NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) {
    return run;
  }
  if (pi.hThread != NULL) CloseHandle(pi.hThread);
  if (pi.hProcess != NULL) CloseHandle(pi.hProcess);
  std::string status;
  u64 deadline = RoadNowMs() + timeoutMs;
  while (!RoadReadFile(statusFile, &status) && RoadNowMs() < deadline) Sleep(50);
  run.ended = RoadReadFile(statusFile, &status);
  if (run.ended) run.status = static_cast<DWORD>(strtoul(status.c_str(), NULL, 10));
  RoadReadFile(outFile, &run.output);
  DeleteFileA(outFile.c_str());
  DeleteFileA(statusFile.c_str());
  return run;
}

size_t CountLines(const std::string& output, const std::string& prefix) {
  size_t n = 0;
  for (size_t at = 0; at < output.size();) {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    n += output.compare(at, prefix.size(), prefix) == 0;
    at = end + 1;
  }
  return n;
}

// The longest line of a text, in bytes without its line end.
size_t LongestLine(const std::string& text) {
  size_t longest = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    longest = std::max(longest, end - at);
    at = end + 1;
  }
  return longest;
}

// The program in a folder so deep that the default adb path beside it passes what a line
// of the settings file may hold (1022 bytes). Each run ends by itself: an adb program past
// the system's path limit is not run, and that error ends the run. The file the first run
// writes reads back at the second, so the values set between the two are kept, and the
// default adb path is made anew (the same error again).
TEST_F(TclientNames, FromAFolderPastTheSettingsLineLimitAValueSetBetweenTwoRunsIsKept) {
  ASSERT_EQ(GetACP(), 65001u) << "the test program runs without the UTF-8 manifest";
  LongFolder folder(WideTempDir() + L"tclient-deep-" + std::to_wstring(GetCurrentProcessId()),
                    L"\U0001F600", 560);
  ASSERT_TRUE(folder.made());
  std::wstring program = folder.Put(L"tclient.exe", WideText(TclientPath()));
  std::string adb = AnsiText(folder.Put(L"adb.exe", WideText(StandIn())));
  ASSERT_FALSE(program.empty() || adb.empty());
  ASSERT_GT(("adb_path=" + adb).size(), 1022u);
  SettingsFile settings;
  ASSERT_TRUE(settings.Remove());
  const std::string kept = settings.path() + ".bad";
  DeleteFileA(kept.c_str());
  Road::KillServer();

  LoaderRun first = RunThroughTheLoader(program, kStartMs);
  ASSERT_TRUE(first.ended) << first.output;
  EXPECT_EQ(first.status, 1u) << first.output;
  EXPECT_EQ(CountLines(first.output, kNoAdbError), 1u) << first.output;
  std::string text;
  ASSERT_TRUE(settings.Read(&text));
  EXPECT_LE(LongestLine(text), 1022u) << text;
  size_t port = text.find("\nlisten_port = 4081\n");
  ASSERT_NE(port, std::string::npos) << text;
  text.replace(port, 20, "\nlisten_port = 5127\n");
  text += "# set between the runs\ndevice = kept-serial\n";
  ASSERT_TRUE(settings.Write(text));
  size_t mutex = text.find("\nmutex_name = ");
  ASSERT_NE(mutex, std::string::npos) << text;
  const std::string mutexLine = text.substr(mutex, text.find('\n', mutex + 1) - mutex + 1);

  LoaderRun second = RunThroughTheLoader(program, kStartMs);
  ASSERT_TRUE(second.ended) << second.output;
  EXPECT_EQ(CountLines(second.output, "ERROR: Settings file could not be read."), 0u)
      << second.output;
  EXPECT_EQ(CountLines(second.output, kNoAdbError), 1u) << second.output;
  ASSERT_TRUE(settings.Read(&text));
  EXPECT_NE(text.find("\nlisten_port = 5127\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\ndevice = kept-serial\n"), std::string::npos) << text;
  EXPECT_NE(text.find(mutexLine), std::string::npos) << text;
  EXPECT_LE(LongestLine(text), 1022u) << text;
  EXPECT_FALSE(RoadFileExists(kept));
  DeleteFileA(kept.c_str());
}

// adb_path in a folder "Jürgens Werkzeug", saved by hand in UTF-8 (Notepad's default) and as
// the program wrote it before, in the legacy code page: both are found, and the legacy
// bytes go back to the file as UTF-8.
TEST_F(TclientNames, AnAdbPathWithAnUmlautIsFoundInUtf8AndInTheLegacyCodePage) {
  const std::wstring name = L"J\u00FCrgens Werkzeug";
  bool exact = false;
  InCodePage(LegacyCodePage(), name, &exact);
  if (!exact || LegacyCodePage() == CP_UTF8) {
    GTEST_SKIP() << "the legacy code page " << LegacyCodePage() << " has no single u-umlaut";
  }
  Folder folder(TempDir() + Utf8(name) + "-" + Pid());
  std::string adb = folder.Put("adb.exe", StandIn());
  ASSERT_FALSE(adb.empty()) << folder.path();
  std::wstring wide(adb.size(), L'\0');
  wide.resize(MultiByteToWideChar(CP_UTF8, 0, adb.c_str(), -1, &wide[0],
                                  static_cast<int>(wide.size())) - 1);
  const std::string utf8Line = "adb_path = " + adb + "\n";
  struct Case {
    const char* what;
    std::string file;
  } cases[] = {
      {"UTF-8", utf8Line},
      {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF" + utf8Line},
      {"legacy code page", "adb_path = " + InCodePage(LegacyCodePage(), wide) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SettingsFile settings;
    ASSERT_TRUE(settings.Write(c.file + "listen_port = 5124\n"));
    ASSERT_TRUE(RunToTheTrackingError(TclientPath()));
    std::string text;
    ASSERT_TRUE(settings.Read(&text));
    EXPECT_EQ(text.find(utf8Line), 0u) << text;
  }
}

// Runs "<program> -h" with its full path as the first argument; the usage line names it.
// Its standard output is the given handle, or else a console of this process's own, made
// for the run and read back (the first ten rows).
bool RunHelp(const std::string& program, HANDLE output, std::wstring* screen, UINT* consoleCp) {
  std::string cmd = "\"" + program + "\" -h";
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  if (output != NULL) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = output;
    si.hStdError = output;
  } else {
    FreeConsole();
    if (!AllocConsole()) return false;
    *consoleCp = GetConsoleOutputCP();
  }
  PROCESS_INFORMATION pi = {};
  bool ended = false;
  if (CreateProcessA(program.c_str(), &cmd[0], NULL, NULL, output != NULL, 0, NULL, NULL, &si,
                     &pi)) {
    ended = WaitForSingleObject(pi.hProcess, kStepMs) == WAIT_OBJECT_0;
    if (!ended) TerminateProcess(pi.hProcess, 255);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  if (output == NULL) {
    HANDLE con = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (con != INVALID_HANDLE_VALUE && GetConsoleScreenBufferInfo(con, &info)) {
      DWORD cells = static_cast<DWORD>(info.dwSize.X) * 10;
      screen->assign(cells, L' ');
      DWORD read = 0;
      ReadConsoleOutputCharacterW(con, &(*screen)[0], cells, COORD{0, 0}, &read);
      screen->resize(read);
    }
    if (GetConsoleOutputCP() != *consoleCp) *consoleCp = 0;  // changed by the program
    if (con != INVALID_HANDLE_VALUE) CloseHandle(con);
    FreeConsole();
  }
  return ended;
}

// The usage line with the program's path: UTF-8 bytes in a file, as in a pipe.
TEST(TclientNamesOutput, APathOutsideTheLegacyCodePageGoesToAFileAsUtf8) {
  const std::wstring name = L"\u0423\u0442\u0438\u043B\u0438\u0442\u044B";
  REQUIRE_NAMES_OUTSIDE_LEGACY(name);
  Folder folder(TempDir() + Utf8(name) + "-out-" + Pid());
  std::string program = folder.Put("tclient.exe", TclientPath());
  ASSERT_FALSE(program.empty());
  const std::string usage = "INFO: " + program + " [-h] [-a] [-r] [-p] [-v]\r\n";

  std::string outPath = folder.path() + "\\out.txt";
  SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
  HANDLE out = CreateFileA(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  std::wstring unused;
  UINT cp = 0;
  bool ran = RunHelp(program, out, &unused, &cp);
  std::string text;
  bool read = RoadReadFile(outPath, &text);
  CloseHandle(out);
  DeleteFileA(outPath.c_str());
  ASSERT_TRUE(ran);
  ASSERT_TRUE(read);
  EXPECT_EQ(text.find(usage), 0u) << text;
}

// The same line in a console window shows the letters themselves, and the console's code
// page stays as it was. Wine makes a console only for a process with a display.
TEST(TclientNamesOutput, APathOutsideTheLegacyCodePageShowsWholeInAConsole) {
  const std::wstring name = L"\u0423\u0442\u0438\u043B\u0438\u0442\u044B";
  REQUIRE_NAMES_OUTSIDE_LEGACY(name);
  Folder folder(TempDir() + Utf8(name) + "-con-" + Pid());
  std::string program = folder.Put("tclient.exe", TclientPath());
  ASSERT_FALSE(program.empty());
  UINT cp = 0;
  std::wstring screen;
  ASSERT_TRUE(RunHelp(program, NULL, &screen, &cp)) << "no console for the program";
  std::wstring widePath(program.size(), L'\0');
  widePath.resize(MultiByteToWideChar(CP_UTF8, 0, program.c_str(), -1, &widePath[0],
                                      static_cast<int>(widePath.size())) - 1);
  EXPECT_NE(screen.find(L"INFO: " + widePath + L" [-h]"), std::wstring::npos)
      << Utf8(screen);
  EXPECT_NE(cp, 0u) << "the console's code page was changed";
  EXPECT_NE(cp, 65001u);
}

}  // namespace
