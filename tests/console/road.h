// The simulated road that the console program runs against, shared by its end-to-end tests
// and the demo: Debian's real adb server on port 5037 (started by the program itself through
// the stand-in adb.exe beside it), the simulated phone (tools/adb_device_sim.py) attached to
// it with "adb connect" and relaying its tcp:4081 to the simulated phone app, and the TAP
// stand-in driver with the adapter's registry entries. Also the program itself as a child
// process with its output captured line by line, the settings file kept aside and put back,
// and the ICMP echo and ARP frames that go through the adapter.
#pragma once

#include "tests/adb/adb_live.h"  // winsock2.h before windows.h

#include <shlobj.h>
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/tap/tap_frames.h"
#include "tests/tap/tap_registry.h"
#include "tests/tap/tapstub_client.h"
#include "tools/phone_app_sim.h"
#include "tunnel/tunnel_crypto.h"

using Frame = std::vector<u8>;

// The adapter's instance id in the tests' registry range (removed after each run).
inline const char kRoadAdapterGuid[] = "{7E57AD01-0000-4000-8000-0000000000E2}";
inline const char kRoadConnectionName[] = "Tovra";
// Addresses on the tether's side: the phone app's gateway (its default) and the PC.
inline const u8 kRoadGateway[4] = {10, 0, 0, 1};
inline const u8 kRoadHost[4] = {10, 0, 0, 2};
inline const u8 kRoadHostMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
inline const u8 kRoadGatewayMac[6] = {0x00, 0x00, 0x02, 0xDE, 0xAD, 0xBE};

inline u64 RoadNowMs() { return GetTickCount64(); }

// The folder of the running program, with a trailing backslash.
inline std::string RoadProgramDir() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(NULL, path, sizeof path);
  std::string dir(path, n < sizeof path ? n : 0);
  size_t slash = dir.find_last_of('\\');
  return slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
}

// A path relative to the running program's folder, made absolute (as it is when that fails).
inline std::string RoadProgramPath(const std::string& relative) {
  std::string path = RoadProgramDir() + relative;
  char full[MAX_PATH];
  DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, NULL);
  return n > 0 && n < sizeof full ? std::string(full, n) : path;
}

// tclient.exe of the same build tree (console/, two folders up from tests/console/).
inline std::string TclientPath() { return RoadProgramPath("..\\..\\console\\tclient.exe"); }

inline bool RoadFileExists(const std::string& path) {
  DWORD a = GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

inline bool RoadReadFile(const std::string& path, std::string* text) {
  HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                         OPEN_EXISTING, 0, NULL);
  if (f == INVALID_HANDLE_VALUE) return false;
  text->clear();
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(f, buffer, sizeof buffer, &got, NULL) && got > 0) text->append(buffer, got);
  CloseHandle(f);
  return true;
}

inline bool RoadWriteFile(const std::string& path, const std::string& text) {
  HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, NULL);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, NULL) &&
            written == text.size();
  CloseHandle(f);
  return ok;
}

// The programs' settings file "tclientgui.ini" in the prefix's local application-data
// folder. What was there is kept and put back when the object goes.
class SettingsFile {
 public:
  SettingsFile() {
    // The wide folder, converted: the ANSI call cuts a folder of more than MAX_PATH bytes.
    WCHAR dir[MAX_PATH];
    char narrow[3 * MAX_PATH];
    if (SHGetFolderPathW(NULL, CSIDL_LOCAL_APPDATA, NULL, 0, dir) == S_OK &&
        WideCharToMultiByte(CP_ACP, 0, dir, -1, narrow, sizeof narrow, NULL, NULL) > 0) {
      path_ = std::string(narrow) + "\\tclientgui.ini";
      had_ = RoadReadFile(path_, &saved_);
    }
  }
  ~SettingsFile() {
    if (path_.empty()) return;
    if (had_) {
      RoadWriteFile(path_, saved_);
    } else {
      DeleteFileA(path_.c_str());
    }
  }
  SettingsFile(const SettingsFile&) = delete;
  SettingsFile& operator=(const SettingsFile&) = delete;

  const std::string& path() const { return path_; }
  bool Write(const std::string& text) { return !path_.empty() && RoadWriteFile(path_, text); }
  bool Remove() { return !path_.empty() && (DeleteFileA(path_.c_str()) || !Exists()); }
  bool Exists() const { return !path_.empty() && RoadFileExists(path_); }
  // The text with carriage returns dropped; false when there is no file.
  bool Read(std::string* text) const {
    std::string raw;
    if (path_.empty() || !RoadReadFile(path_, &raw)) return false;
    text->clear();
    for (char c : raw) {
      if (c != '\r') *text += c;
    }
    return true;
  }

 private:
  std::string path_;
  bool had_ = false;
  std::string saved_;
};

// The user's local application-data folder pointed at a folder of the test's, for as long as
// the object lives; the earlier entry is put back.
class LocalAppDataAt {
 public:
  explicit LocalAppDataAt(const std::string& folder) {
    RegOpenKeyExA(HKEY_CURRENT_USER, kKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key_);
    if (key_ == NULL) return;
    DWORD size = sizeof saved_;
    had_ = RegQueryValueExA(key_, kValue, NULL, &savedType_, reinterpret_cast<BYTE*>(saved_),
                            &size) == ERROR_SUCCESS;
    savedSize_ = size;
    set_ = RegSetValueExA(key_, kValue, 0, REG_EXPAND_SZ,
                          reinterpret_cast<const BYTE*>(folder.c_str()),
                          static_cast<DWORD>(folder.size() + 1)) == ERROR_SUCCESS;
  }
  ~LocalAppDataAt() {
    if (key_ == NULL) return;
    if (had_) {
      RegSetValueExA(key_, kValue, 0, savedType_, reinterpret_cast<const BYTE*>(saved_), savedSize_);
    } else {
      RegDeleteValueA(key_, kValue);
    }
    RegCloseKey(key_);
  }
  bool set() const { return set_; }

 private:
  static constexpr const char* kKey =
      "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  static constexpr const char* kValue = "Local AppData";
  HKEY key_ = NULL;
  bool had_ = false;
  bool set_ = false;
  DWORD savedType_ = REG_EXPAND_SZ;
  DWORD savedSize_ = 0;
  char saved_[1024] = {};
};

// The console program as a child process. Its standard output and standard error go to
// pipes that a thread of ours drains; every output line is kept with the time it arrived.
class ConsoleProgram {
 public:
  struct Line {
    std::string text;
    u64 atMs;
  };

  ConsoleProgram() = default;
  ConsoleProgram(const ConsoleProgram&) = delete;
  ConsoleProgram& operator=(const ConsoleProgram&) = delete;
  ~ConsoleProgram() {
    Terminate();
    StopReader();
    if (process_ != NULL) CloseHandle(process_);
  }

  // Runs the program as "tclient <args>", so that its first argument is the plain name.
  bool Start(const std::string& args, const std::string& program = TclientPath()) {
    SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
    HANDLE outWrite = NULL, errWrite = NULL;
    if (!CreatePipe(&out_, &outWrite, &sa, 0) || !CreatePipe(&err_, &errWrite, &sa, 0)) {
      return false;
    }
    SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             OPEN_EXISTING, 0, NULL);
    // Only the three standard handles are inherited: a socket of the road (the phone
    // app's listener, say) held open by the program would outlive its closing here.
    HANDLE inherit[3] = {outWrite, errWrite, nul};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(NULL, 1, 0, &size);
    std::vector<char> attributes(size);
    STARTUPINFOEXA si = {};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdOutput = outWrite;
    si.StartupInfo.hStdError = errWrite;
    si.StartupInfo.hStdInput = nul;
    si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    bool listed = InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size) &&
                  UpdateProcThreadAttribute(si.lpAttributeList, 0,
                                            PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                            sizeof inherit, NULL, NULL);
    std::string cmd = args.empty() ? "tclient" : "tclient " + args;
    PROCESS_INFORMATION pi = {};
    BOOL ok = listed && CreateProcessA(program.c_str(), &cmd[0], NULL, NULL, TRUE,
                                       EXTENDED_STARTUPINFO_PRESENT, NULL, NULL,
                                       &si.StartupInfo, &pi);
    if (listed) DeleteProcThreadAttributeList(si.lpAttributeList);
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
    if (!ok) return false;
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    pid_ = pi.dwProcessId;
    startedMs_ = RoadNowMs();
    reader_ = std::thread([this] { Drain(); });
    return true;
  }

  bool Running() const {
    return process_ != NULL && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
  }

  // Waits for the end of the program; false when it still runs after the time.
  bool WaitExit(DWORD timeoutMs, DWORD* exitCode) {
    if (process_ == NULL || WaitForSingleObject(process_, timeoutMs) != WAIT_OBJECT_0) {
      return false;
    }
    GetExitCodeProcess(process_, exitCode);
    StopReader();
    return true;
  }

  // Ends the program from outside, as Ctrl-C or closing its console does.
  void Terminate() {
    if (Running()) {
      TerminateProcess(process_, 255);
      WaitForSingleObject(process_, 5000);
    }
  }

  // Searches the output from the cursor on for a line equal to text (or, with prefix,
  // beginning with it) and moves the cursor behind it; false after the time-out.
  bool Next(const std::string& text, DWORD timeoutMs, bool prefix = false, Line* found = NULL) {
    u64 deadline = RoadNowMs() + timeoutMs;
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(lock_);
        for (size_t i = cursor_; i < lines_.size(); ++i) {
          const std::string& t = lines_[i].text;
          if (prefix ? t.compare(0, text.size(), text) == 0 : t == text) {
            cursor_ = i + 1;
            if (found != NULL) *found = lines_[i];
            return true;
          }
        }
      }
      if (RoadNowMs() >= deadline) return false;
      if (!Running() && !readerRunning_.load()) {
        // Nothing more can come; one last look at what the reader left.
        deadline = 0;
      }
      Sleep(10);
    }
  }

  // The complete lines so far (a last line without its newline only once the program ended).
  std::vector<Line> Lines() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const Line& l : Lines()) out.push_back(l.text);
    return out;
  }
  size_t LineCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_.size();
  }
  // Lines that begin with the prefix.
  size_t Count(const std::string& prefix) const {
    size_t n = 0;
    for (const Line& l : Lines()) n += l.text.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
  // Everything on standard output so far, for failure messages, with arrival times.
  std::string Transcript() const {
    std::string s;
    char stamp[32];
    for (const Line& l : Lines()) {
      snprintf(stamp, sizeof stamp, "%7.3f  ", static_cast<double>(l.atMs - startedMs_) / 1000);
      s += stamp + l.text + "\n";
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (!partial_.empty()) s += "(unterminated) " + partial_ + "\n";
    if (!errors_.empty()) s += "standard error:\n" + errors_;
    return s;
  }
  std::string ErrorOutput() const {
    std::lock_guard<std::mutex> guard(lock_);
    return errors_;
  }
  // Every byte of standard output so far, as the pipe carried it.
  std::string Output() const {
    std::lock_guard<std::mutex> guard(lock_);
    return output_;
  }

  // User and kernel time of the program's threads that run now, in milliseconds. Under
  // Wine the times of another process are the caller's own, while those of a thread come
  // from the system.
  double CpuMs() const {
    double sum = 0;
    ForEachThread([&](HANDLE thread) {
      FILETIME created, exited, kernel, user;
      if (GetThreadTimes(thread, &created, &exited, &kernel, &user)) {
        sum += FileTimeMs(kernel) + FileTimeMs(user);
      }
    });
    return sum;
  }
  int ThreadCount() const {
    int n = 0;
    ForEachThread([&](HANDLE) { n++; });
    return n;
  }
  // Committed private memory, in bytes (0 when it cannot be read).
  size_t PrivateBytes() const {
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof counters;
    return GetProcessMemoryInfo(process_, &counters, sizeof counters) ? counters.PagefileUsage
                                                                       : 0;
  }
  // Open handles of the program (0 when they cannot be counted). From the system's process
  // list: Wine counts another process's handles only there.
  DWORD HandleCount() const {
    typedef LONG(WINAPI * QueryFn)(int, void*, ULONG, ULONG*);
    QueryFn query = reinterpret_cast<QueryFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
    if (query == NULL) return 0;
    std::vector<char> buffer(1 << 20);
    ULONG size = 0;
    const int kSystemProcessInformation = 5;
    while (query(kSystemProcessInformation, buffer.data(), static_cast<ULONG>(buffer.size()),
                 &size) != 0) {
      if (buffer.size() >= (64u << 20)) return 0;
      buffer.resize(buffer.size() * 2);
    }
    for (size_t at = 0;;) {
      const SYSTEM_PROCESS_INFORMATION* p =
          reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(buffer.data() + at);
      if (reinterpret_cast<ULONG_PTR>(p->UniqueProcessId) == pid_) return p->HandleCount;
      if (p->NextEntryOffset == 0) return 0;
      at += p->NextEntryOffset;
    }
  }
  DWORD pid() const { return pid_; }
  u64 startedMs() const { return startedMs_; }

 private:
  static double FileTimeMs(const FILETIME& t) {
    return static_cast<double>((static_cast<u64>(t.dwHighDateTime) << 32) | t.dwLowDateTime) /
           10000.0;
  }

  template <typename F>
  void ForEachThread(F visit) const {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    for (BOOL ok = Thread32First(snapshot, &entry); ok; ok = Thread32Next(snapshot, &entry)) {
      if (entry.th32OwnerProcessID != pid_) continue;
      HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID);
      if (thread == NULL) continue;
      visit(thread);
      CloseHandle(thread);
    }
    CloseHandle(snapshot);
  }

  void StopReader() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (out_ != NULL) CloseHandle(out_);
    if (err_ != NULL) CloseHandle(err_);
    out_ = err_ = NULL;
  }

  // Reads what waits in a pipe; true when something came.
  static bool PumpPipe(HANDLE pipe, std::string* into) {
    DWORD avail = 0;
    if (!PeekNamedPipe(pipe, NULL, 0, NULL, &avail, NULL) || avail == 0) return false;
    char buffer[4096];
    DWORD got = 0;
    if (!ReadFile(pipe, buffer, avail < sizeof buffer ? avail : sizeof buffer, &got, NULL)) {
      return false;
    }
    into->append(buffer, got);
    return got > 0;
  }

  // Polls rather than blocks: processes the program starts (the adb server among them) may
  // inherit the pipes' write ends and keep them open long after the program ended.
  void Drain() {
    readerRunning_ = true;
    for (;;) {
      // Sampled before the pipes are read: output written just before the end (or before
      // the stop request) is then still taken by this pass.
      bool ended = stop_.load() || WaitForSingleObject(process_, 0) == WAIT_OBJECT_0;
      std::string out, err;
      bool got = PumpPipe(out_, &out);
      got = PumpPipe(err_, &err) || got;
      if (got) Take(out, err);
      if (!got && ended) break;
      if (!got) Sleep(5);
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (!partial_.empty() && !Running()) {
      lines_.push_back({partial_, RoadNowMs()});
      partial_.clear();
    }
    readerRunning_ = false;
  }

  void Take(const std::string& out, const std::string& err) {
    u64 now = RoadNowMs();
    std::lock_guard<std::mutex> guard(lock_);
    errors_ += err;
    output_ += out;
    for (char c : out) {
      if (c == '\r') continue;  // text-mode output ends lines in CR LF
      if (c == '\n') {
        lines_.push_back({partial_, now});
        partial_.clear();
      } else {
        partial_ += c;
      }
    }
  }

  HANDLE process_ = NULL;
  DWORD pid_ = 0;
  HANDLE out_ = NULL;
  HANDLE err_ = NULL;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> readerRunning_{false};
  mutable std::mutex lock_;
  std::vector<Line> lines_;
  std::string partial_;
  std::string errors_;
  std::string output_;
  size_t cursor_ = 0;
  u64 startedMs_ = 0;
};

// An Ethernet frame from the PC to the gateway with an ICMP echo request.
inline Frame EchoRequestFrame(u16 id, u16 seq, size_t payloadBytes = 56) {
  Frame f(14 + 20 + 8 + payloadBytes, 0);
  memcpy(&f[0], kRoadGatewayMac, 6);
  memcpy(&f[6], kRoadHostMac, 6);
  f[12] = 0x08;
  f[13] = 0x00;
  u8* ip = &f[14];
  ip[0] = 0x45;
  u16 total = static_cast<u16>(20 + 8 + payloadBytes);
  ip[2] = static_cast<u8>(total >> 8);
  ip[3] = static_cast<u8>(total);
  ip[4] = static_cast<u8>(seq >> 8);
  ip[5] = static_cast<u8>(seq);
  ip[8] = 64;
  ip[9] = 1;  // ICMP
  memcpy(ip + 12, kRoadHost, 4);
  memcpy(ip + 16, kRoadGateway, 4);
  auto checksum = [](const u8* p, size_t n) {
    u32 sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<u32>((p[i] << 8) | p[i + 1]);
    if (n % 2 != 0) sum += static_cast<u32>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<u16>(~sum);
  };
  u16 c = checksum(ip, 20);
  ip[10] = static_cast<u8>(c >> 8);
  ip[11] = static_cast<u8>(c);
  u8* icmp = ip + 20;
  icmp[0] = 8;  // echo request
  icmp[4] = static_cast<u8>(id >> 8);
  icmp[5] = static_cast<u8>(id);
  icmp[6] = static_cast<u8>(seq >> 8);
  icmp[7] = static_cast<u8>(seq);
  for (size_t i = 0; i < payloadBytes; ++i) icmp[8 + i] = static_cast<u8>(i + seq);
  c = checksum(icmp, 8 + payloadBytes);
  icmp[2] = static_cast<u8>(c >> 8);
  icmp[3] = static_cast<u8>(c);
  return f;
}

// Whether the frame the program wrote is the echo reply to the request: IPv4 from the
// gateway to the PC, ICMP type 0, the request's id, sequence and payload.
inline bool IsEchoReplyTo(const Frame& reply, const Frame& request) {
  if (reply.size() != request.size() || reply[12] != 0x08 || reply[13] != 0x00) return false;
  const u8* ip = &reply[14];
  const u8* icmp = ip + 20;
  return ip[9] == 1 && memcmp(ip + 12, kRoadGateway, 4) == 0 &&
         memcmp(ip + 16, kRoadHost, 4) == 0 && icmp[0] == 0 &&
         memcmp(icmp + 4, &request[14 + 20 + 4], 4) == 0 &&
         memcmp(icmp + 8, &request[14 + 28], request.size() - 42) == 0;
}

inline Frame GatewayArpRequest() {
  return ArpFrame(kRoadHostMac, IpBytes(kRoadHost[0], kRoadHost[1], kRoadHost[2], kRoadHost[3]),
                  IpBytes(kRoadGateway[0], kRoadGateway[1], kRoadGateway[2], kRoadGateway[3]));
}

// An ARP reply that gives the gateway's fixed hardware address to the PC.
inline bool IsGatewayArpReply(const Frame& f) {
  return f.size() >= 42 && f[12] == 0x08 && f[13] == 0x06 && f[20] == 0x00 && f[21] == 0x02 &&
         memcmp(&f[22], kRoadGatewayMac, 6) == 0 && memcmp(&f[28], kRoadGateway, 4) == 0 &&
         memcmp(&f[32], kRoadHostMac, 6) == 0 && memcmp(&f[38], kRoadHost, 4) == 0;
}

// The simulated road. Each piece is started by the caller when its step comes; everything
// is stopped when the object goes: the phone app, the simulated phone, the adapter's
// device and registry entries, and an adb server left on port 5037.
class Road {
 public:
  Road() {
    TestNetStartup();
    CryptoInit();
    // The stand-in adb.exe must drive the real server, whatever the caller's environment.
    SetEnvironmentVariableA("TETHER_ADB_STAND_IN", NULL);
    phonePort_ = TestFreePort();
  }
  ~Road() {
    StopPhone();
    device_.Stop();
    if (slot_ >= 0) stub_.Remove(static_cast<unsigned>(slot_));
    slot_ = -1;
    if (claimed_) KillServer();
  }
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;

  // Empty when port 5037 is free (a server left there is stopped when takeOver is set);
  // otherwise why the road cannot run. Only a road that claimed the port stops the server
  // on it when it goes.
  std::string ClaimAdbPort(bool takeOver) {
    if (TestPortAccepts(kLiveAdbPort) && takeOver) KillServer();
    if (TestPortAccepts(kLiveAdbPort)) return "an adb server already listens on 5037";
    claimed_ = true;
    return "";
  }

  // The adapter's registry entries (component id "taptovra" and its connection) and its
  // device in the stand-in driver; without inRegistry the device is made and the registry
  // keys are there, but without the adapter's entries.
  std::string AddAdapter(bool inRegistry = true) {
    if (!stub_.Ready()) return "the TAP stand-in driver is not running (tapstub_install install)";
    registry_.CreateKeys();
    if (inRegistry) {
      registry_.AddAdapter(0, "taptovra", kRoadAdapterGuid);
      registry_.AddConnection(kRoadAdapterGuid, kRoadConnectionName);
    }
    slot_ = stub_.Add(kRoadAdapterGuid);
    return slot_ < 0 ? "the stand-in driver refused a device" : "";
  }

  // The simulated phone app on its port; the defaults answer ICMP echo requests.
  std::string StartPhone(const PhoneSimScript* script = NULL) {
    StopPhone();
    PhoneSimScript s;
    PhoneSimScriptDefaults(&s);
    s.relay = kSimRelayPing;
    phone_ = PhoneSimNew(script != NULL ? script : &s);
    if (phone_ == NULL) return "the simulated phone app's key does not import";
    if (!PhoneSimStart(phone_, phonePort_)) return "the phone app cannot listen";
    return "";
  }
  // The phone app closes: its sessions end, its port refuses.
  void StopPhone() {
    PhoneSimFree(phone_);
    phone_ = NULL;
  }
  PhoneSimReport PhoneReport() {
    PhoneSimReport r = {};
    if (phone_ != NULL) r = PhoneSimGetReport(phone_);
    return r;
  }

  // The simulated phone, relaying its tcp:4081 to the phone app's port (app running or not).
  std::string StartDevice(int lifetimeSec = 120) { return device_.Start(phonePort_, lifetimeSec); }
  DeviceSim& device() { return device_; }
  std::string Serial() const { return device_.serial(); }

  // "adb connect": the server opens the transport; true once the phone is listed as
  // "device".
  bool ConnectDevice(std::string* why) {
    std::string status, payload;
    if (!TestAdbRequest(kLiveAdbPort, "host:connect:" + Serial(), &status, &payload, true)) {
      *why = "no answer to host:connect";
      return false;
    }
    if (status != "OKAY" || payload.find("connected to") != 0) {
      *why = "host:connect: " + status + " " + payload;
      return false;
    }
    if (WaitUntil([&] { return DeviceState() == "device"; }, 20000, 50)) return true;
    *why = "the phone did not reach the device state (" + DeviceState() + ")";
    return false;
  }

  // "adb disconnect": the phone is unplugged.
  bool DisconnectDevice() {
    std::string status, payload;
    return TestAdbRequest(kLiveAdbPort, "host:disconnect:" + Serial(), &status, &payload, true) &&
           status == "OKAY";
  }

  // The phone's state in the server's list, or "" when it is not listed.
  std::string DeviceState() {
    std::string status, payload;
    if (!TestAdbRequest(kLiveAdbPort, "host:devices", &status, &payload, true)) return "";
    std::string serial = Serial() + "\t";
    size_t at = payload.find(serial);
    if (at == std::string::npos) return "";
    size_t end = payload.find('\n', at);
    return payload.substr(at + serial.size(), end == std::string::npos ? end : end - at -
                                                                                    serial.size());
  }

  static bool ServerRunning() { return TestPortAccepts(kLiveAdbPort); }
  static bool WaitServer(bool running, int timeoutMs) {
    return WaitForPort(kLiveAdbPort, running, timeoutMs);
  }
  // Stops (SIGSTOP) or resumes (SIGCONT) Debian's adb server on 5037: stopped, it still
  // accepts connections and answers nothing. Waits until the server is in that state.
  static bool WedgeServer(bool wedged) {
    char command[256];
    snprintf(command, sizeof command,
             "sh -c \"kill -%s $(ss -Hltnp 'sport = :5037' | grep -o 'pid=[0-9]*' | "
             "cut -d= -f2)\"",
             wedged ? "STOP" : "CONT");
    if (!StartLinuxProgram("Z:\\bin\\sh", command)) return false;
    u64 deadline = RoadNowMs() + 10000;
    while (RoadNowMs() < deadline) {
      std::string status;
      bool answered = TestAdbRequest(kLiveAdbPort, "host:version", &status, NULL, false, 500) &&
                      status == "OKAY";
      if (answered != wedged && TestPortAccepts(kLiveAdbPort)) return true;
      Sleep(100);
    }
    return false;
  }
  // "host:kill", as "adb kill-server" sends it; waits until the port refuses.
  static void KillServer() {
    if (!TestPortAccepts(kLiveAdbPort)) return;
    std::string status;
    TestAdbRequest(kLiveAdbPort, "host:kill", &status, NULL, false, 5000);
    WaitForPort(kLiveAdbPort, false, 10000);
  }

  // Frames through the adapter's device: what the adapter "receives", and what the
  // program wrote to it.
  bool Inject(const Frame& frame) { return slot_ >= 0 && stub_.Inject(slot_, frame); }
  bool Collect(Frame* frame) { return slot_ >= 0 && stub_.Collect(slot_, frame); }
  bool HasAdapter() const { return slot_ >= 0; }
  TapStubStatus AdapterStatus() { return stub_.Status(static_cast<unsigned>(slot_)); }

  // Waits for a written frame that the predicate accepts; the others are dropped.
  template <typename Predicate>
  bool CollectMatching(Predicate match, DWORD timeoutMs, Frame* out = NULL) {
    u64 deadline = RoadNowMs() + timeoutMs;
    Frame f;
    for (;;) {
      while (Collect(&f)) {
        if (match(f)) {
          if (out != NULL) *out = f;
          return true;
        }
      }
      if (RoadNowMs() >= deadline) return false;
      Sleep(1);
    }
  }

  // One echo request to the gateway through the adapter; the round trip in milliseconds,
  // or a negative value when no reply came in the time.
  double Ping(u16 seq, DWORD timeoutMs = 5000) {
    Frame request = EchoRequestFrame(0x7E57, seq);
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    if (!Inject(request)) return -1;
    if (!CollectMatching([&](const Frame& f) { return IsEchoReplyTo(f, request); }, timeoutMs)) {
      return -1;
    }
    QueryPerformanceCounter(&end);
    return static_cast<double>(end.QuadPart - start.QuadPart) * 1000.0 /
           static_cast<double>(frequency.QuadPart);
  }

  u16 phonePort() const { return phonePort_; }

 private:
  TapRegistry registry_;
  TapStub stub_;
  int slot_ = -1;
  PhoneSim* phone_ = NULL;
  u16 phonePort_ = 0;
  bool claimed_ = false;
  DeviceSim device_;
};

// Settings that keep the road's runs apart from anything else on the machine: the forward
// goes to a free local port rather than 4081. The three flag settings start set, so that a
// run shows that the flags, not the file, decide them.
inline std::string RoadSettings(u16 listenPort) {
  return "adb_poll = 1\nauto_connect = 1\nautostart_activity = 1\nlisten_port = " +
         std::to_string(listenPort) + "\n";
}
