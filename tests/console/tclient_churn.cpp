// The churn run's driver (scripts/churn): the real tclient.exe with -a -r on the simulated
// road, disturbed once per cycle and required to come back to "Connection active" each
// time. The disturbances go round: the phone app closed (and started again), the adb server
// killed at a random moment 0.1 to 1.0 s after "Starting connection", the phone detached
// and attached again, the same late kill, the adb server killed under a running session,
// the late kill while the phone app is closed. Whenever the program's adb server runs without the phone, the phone is
// attached to it, as a user would plug it in again; the server itself is left to the
// program. Prints each cycle's kind and recovery time and a summary with the program's
// memory, threads and handles; exits 1 when a cycle missed its deadline (2 when the road
// could not be built).
//   tclient_churn [cycles [seed]]
#include "tests/console/road.h"
#include "tests/console/console_lines.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>

namespace {

using namespace console_lines;

const DWORD kRecoverMs = 30000;  // a disturbance to "Connection active" again
const DWORD kStepMs = 10000;     // a line that only leads up to the disturbance
const int kDefaultCycles = 150;
const int kDeviceLifetimeSec = 6 * 3600;
const size_t kLastLines = 25;

// The late kill comes in two forms: with the phone app back before the session starts, it
// meets the handshake or a young session; with the app still closed, the session fails at
// once and the kill meets the program on its way back to tracking the devices.
enum Kind { kAppClosed, kKilledAfterStart, kKilledAfterFailedStart, kDetached, kServerKilled };
const Kind kRotation[] = {kAppClosed, kKilledAfterStart, kDetached,
                          kKilledAfterStart, kServerKilled, kKilledAfterFailedStart};
const char* KindName(Kind k) {
  switch (k) {
    case kAppClosed: return "app closed";
    case kKilledAfterStart: return "server killed after start";
    case kKilledAfterFailedStart: return "server killed, app closed";
    case kDetached: return "phone detached";
    case kServerKilled: return "server killed in session";
  }
  return "?";
}

struct Sample {
  size_t privateBytes;
  int threads;
  DWORD handles;
};

Sample Measure(const ConsoleProgram& p) {
  return Sample{p.PrivateBytes(), p.ThreadCount(), p.HandleCount()};
}

class Churn {
 public:
  Churn(Road* road, u32 seed) : road_(road), random_(seed) {}

  // A fresh program up to its first "Connection active"; empty or why not.
  std::string StartProgram() {
    program_.reset(new ConsoleProgram);
    if (!program_->Start("-a -r")) return "cannot run " + TclientPath();
    if (!AwaitActive(0, RoadNowMs() + 2 * kRecoverMs, NULL)) return "never active";
    start_ = Measure(*program_);
    cyclesOfProgram_ = 0;
    return "";
  }

  // One disturbance and the wait for the way back; the seconds it took, or negative.
  double Cycle(Kind kind, double* delayS) {
    *delayS = 0;
    u64 disturbedMs = RoadNowMs();
    switch (kind) {
      case kAppClosed:
        road_->StopPhone();
        // Started again once the program has seen the session end.
        program_->Next("INFO: Status: ", kStepMs, true);
        road_->StartPhone();
        break;
      case kDetached:
        road_->DisconnectDevice();
        holdPhone_ = true;  // the attacher waits until the program has seen it go
        program_->Next(kIdle, kStepMs);
        holdPhone_ = false;
        break;
      case kServerKilled:
        KillServer();
        break;
      case kKilledAfterStart:
      case kKilledAfterFailedStart: {
        // A session has to be starting: the phone app closes, and auto-connect starts the
        // next session.
        road_->StopPhone();
        program_->Next("INFO: Status: ", kStepMs, true);
        if (kind == kKilledAfterStart) road_->StartPhone();
        ConsoleProgram::Line starting;
        if (!program_->Next(kStarting, kRecoverMs, false, &starting)) {
          lastWhy_ = "no \"Starting connection\" after the phone app came back";
          return -1;
        }
        u32 delayMs = 100 + random_() % 901;
        *delayS = delayMs / 1000.0;
        u64 at = starting.atMs + delayMs;
        u64 now = RoadNowMs();
        if (at > now) Sleep(static_cast<DWORD>(at - now));
        disturbedMs = RoadNowMs();
        KillServer();
        if (kind == kKilledAfterFailedStart) road_->StartPhone();
        break;
      }
    }
    ConsoleProgram::Line active;
    if (!AwaitActive(disturbedMs, disturbedMs + kRecoverMs, &active)) {
      lastWhy_ = "no \"Connection active\" within 30 s";
      return -1;
    }
    cyclesOfProgram_++;
    return static_cast<double>(active.atMs - disturbedMs) / 1000.0;
  }

  // What a failed cycle leaves for the reader: the program's last lines and the road.
  void ShowMiss() {
    std::vector<ConsoleProgram::Line> lines = program_->Lines();
    size_t from = lines.size() > kLastLines ? lines.size() - kLastLines : 0;
    printf("  %s; the program's last lines:\n", lastWhy_.c_str());
    for (size_t i = from; i < lines.size(); ++i) {
      printf("    %8.3f  %s\n", static_cast<double>(lines[i].atMs - program_->startedMs()) / 1000,
             lines[i].text.c_str());
    }
    printf("  now: program %s (pid %lu), adb server %s, phone \"%s\"\n",
           program_->Running() ? "running" : "ended", program_->pid(),
           Road::ServerRunning() ? "running" : "not running", road_->DeviceState().c_str());
    fflush(stdout);
    if (program_->Running()) Backtrace(program_->pid());
  }

  // Ends the program and the server, for a fresh program after a miss.
  void EndProgram() {
    program_->Terminate();
    Road::KillServer();
  }

  ConsoleProgram& program() { return *program_; }
  const Sample& start() const { return start_; }
  int cyclesOfProgram() const { return cyclesOfProgram_; }

 private:
  // Where the silent program's threads are: Wine's debugger attaches and prints the stacks
  // of every process's threads; those of the program are shown.
  static void Backtrace(DWORD pid) {
    char dir[MAX_PATH];
    UINT n = GetSystemDirectoryA(dir, sizeof dir);
    if (n == 0 || n >= sizeof dir) return;
    std::string program = std::string(dir) + "\\winedbg.exe";
    std::string cmd = "winedbg --command \"bt all\" " + std::to_string(pid);
    // Into a file: the debugger's output is read once it has ended (or was ended).
    char temp[MAX_PATH], path[MAX_PATH];
    if (GetTempPathA(sizeof temp, temp) == 0 || GetTempFileNameA(temp, "bt", 0, path) == 0) return;
    SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
    HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return;
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = file;
    si.hStdError = file;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi = {};
    BOOL ran = CreateProcessA(program.c_str(), &cmd[0], NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi);
    CloseHandle(file);
    if (!ran) {
      DeleteFileA(path);
      printf("  (winedbg cannot run)\n");
      return;
    }
    if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    std::string text;
    RoadReadFile(path, &text);
    DeleteFileA(path);
    char tag[32];
    snprintf(tag, sizeof tag, "in process %04lx", pid);
    printf("  the program's threads (winedbg):\n");
    bool ours = false;
    size_t at = 0;
    while (at < text.size()) {
      size_t eol = text.find('\n', at);
      std::string line = text.substr(at, eol == std::string::npos ? eol : eol - at);
      at = eol == std::string::npos ? text.size() : eol + 1;
      if (line.compare(0, 13, "Backtracing f") == 0) ours = line.find(tag) != std::string::npos;
      if (ours && line.find("DbgUiRemoteBreakin") == std::string::npos) {
        printf("    %s\n", line.c_str());
      }
    }
    fflush(stdout);
  }

  // host:kill, as "adb kill-server" sends it; the server may already be gone.
  static void KillServer() {
    std::string status;
    TestAdbRequest(kLiveAdbPort, "host:kill", &status, NULL, false, 5000);
  }

  // Waits for a "Connection active" that came after the disturbance while attaching the
  // phone to any server that runs without it. (A late kill may hit a session that became
  // active already: its line does not count.)
  bool AwaitActive(u64 sinceMs, u64 deadlineMs, ConsoleProgram::Line* found) {
    ConsoleProgram::Line line;
    for (;;) {
      if (program_->Next(kActive, 100, false, &line) && line.atMs >= sinceMs) {
        if (found != NULL) *found = line;
        return true;
      }
      if (RoadNowMs() >= deadlineMs || !program_->Running()) return false;
      if (!holdPhone_ && Road::ServerRunning() && road_->DeviceState().empty()) {
        std::string why;
        road_->ConnectDevice(&why);
      }
    }
  }

  Road* road_;
  std::mt19937 random_;
  std::unique_ptr<ConsoleProgram> program_;
  Sample start_ = {0, 0, 0};
  int cyclesOfProgram_ = 0;
  bool holdPhone_ = false;
  std::string lastWhy_;
};

int Fail(const std::string& why) {
  fflush(stdout);
  fprintf(stderr, "churn: %s\n", why.c_str());
  return 2;
}

int RunChurn(int cycles, u32 seed) {
  Road road;
  std::string why = road.ClaimAdbPort(getenv("TETHER_ADB_TAKE_OVER_5037") != NULL);
  if (!why.empty()) return Fail(why);
  SettingsFile settings;  // put back afterwards
  if (!settings.Write("listen_port = " + std::to_string(TestFreePort()) + "\n")) {
    return Fail("cannot write the settings file " + settings.path());
  }
  if (!(why = road.AddAdapter()).empty()) return Fail(why);
  if (!(why = road.StartPhone()).empty()) return Fail(why);
  if (!(why = road.StartDevice(kDeviceLifetimeSec)).empty()) return Fail("simulated phone: " + why);

  printf("churn: %d cycles of tclient -a -r, seed %u\n", cycles, seed);
  fflush(stdout);
  Churn churn(&road, seed);
  if (!(why = churn.StartProgram()).empty()) return Fail("tclient: " + why);

  int failures = 0, programs = 1;
  double slowest = 0;
  int slowestCycle = 0;
  u64 startedMs = RoadNowMs();
  for (int n = 1; n <= cycles; ++n) {
    Kind kind = kRotation[(n - 1) % (sizeof kRotation / sizeof kRotation[0])];
    double delayS = 0;
    double s = churn.Cycle(kind, &delayS);
    char delay[32] = "";
    if (kind == kKilledAfterStart || kind == kKilledAfterFailedStart) {
      snprintf(delay, sizeof delay, " (+%.2f s)", delayS);
    }
    if (s >= 0) {
      printf("cycle %3d  %-26s%-12s active again after %.2f s\n", n, KindName(kind), delay, s);
      if (s > slowest) {
        slowest = s;
        slowestCycle = n;
      }
      fflush(stdout);
      continue;
    }
    failures++;
    printf("cycle %3d  %-26s%-12s MISSED\n", n, KindName(kind), delay);
    churn.ShowMiss();
    if (getenv("TETHER_CHURN_HOLD") != NULL) {
      // Leaves the silent program for a look from outside (winedbg, say).
      printf("  holding the program (pid %lu) for 120 s\n", churn.program().pid());
      fflush(stdout);
      Sleep(120000);
    }
    if (n == cycles) break;
    churn.EndProgram();
    if (!(why = churn.StartProgram()).empty()) return Fail("tclient after a miss: " + why);
    programs++;
  }
  Sample end = Measure(churn.program());
  const Sample& start = churn.start();
  bool flat = end.threads == start.threads && end.handles <= start.handles + 8 &&
              end.privateBytes <= start.privateBytes + 1024 * 1024;
  printf("\nchurn: %d cycles in %.0f s, %d failed; slowest recovery %.2f s (cycle %d)\n", cycles,
         static_cast<double>(RoadNowMs() - startedMs) / 1000, failures, slowest, slowestCycle);
  printf("churn: over the last program's %d cycles%s: private bytes %zu -> %zu, threads %d -> "
         "%d, handles %lu -> %lu: %s\n",
         churn.cyclesOfProgram(), programs > 1 ? " (a fresh one after each miss)" : "",
         start.privateBytes, end.privateBytes, start.threads, end.threads, start.handles,
         end.handles, flat ? "flat" : "NOT flat");
  fflush(stdout);
  churn.program().Terminate();
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int cycles = argc > 1 ? atoi(argv[1]) : kDefaultCycles;
  if (cycles <= 0) cycles = kDefaultCycles;
  u32 seed = argc > 2 ? static_cast<u32>(strtoul(argv[2], NULL, 10))
                      : static_cast<u32>(GetTickCount64());
  int rc = RunChurn(cycles, seed);
  fflush(stdout);
  return rc;
}
