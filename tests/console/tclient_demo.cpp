// The demo's driver (scripts/demo): builds the simulated road, runs the real tclient.exe with
// no flags and shows its lines as they come; once the connection is active, sends five
// ICMP echo requests through the virtual adapter and prints each round trip as its reply
// returns; then closes the phone app, which ends the program's run, and stops the rest.
// Exit status 0 only when all of that happened.
#include "tests/console/road.h"

#include <cstdio>

namespace {

const DWORD kStepMs = 30000;
const int kPings = 5;

// Prints the program's lines that came since the last call.
class Echo {
 public:
  explicit Echo(const ConsoleProgram& program) : program_(program) {}
  void Flush() {
    std::vector<ConsoleProgram::Line> lines = program_.Lines();
    for (; shown_ < lines.size(); ++shown_) printf("  %s\n", lines[shown_].text.c_str());
    fflush(stdout);
  }

 private:
  const ConsoleProgram& program_;
  size_t shown_ = 0;
};

// Waits for the line while showing what the program prints.
bool Await(ConsoleProgram* program, Echo* echo, const char* line, DWORD timeoutMs) {
  u64 deadline = RoadNowMs() + timeoutMs;
  while (!program->Next(line, 100)) {
    echo->Flush();
    if (RoadNowMs() >= deadline || !program->Running()) {
      echo->Flush();
      return program->Next(line, 0);
    }
  }
  echo->Flush();
  return true;
}

int Fail(const std::string& why) {
  fflush(stdout);
  fprintf(stderr, "demo: %s\n", why.c_str());
  return 1;
}

int RunDemo() {
  printf("The phone: a simulated phone app behind a simulated adb device, attached to Debian's "
         "real adb server.\n");
  printf("The adapter: a stand-in TAP-Windows driver under Wine; its control device injects and "
         "collects frames.\n");
  fflush(stdout);

  Road road;
  std::string why = road.ClaimAdbPort(false);
  if (!why.empty()) return Fail(why + "; stop it (adb kill-server) and run the demo again");
  SettingsFile settings;  // the program writes it at exit; it is put back afterwards
  u16 listenPort = TestPortAccepts(4081) ? TestFreePort() : 4081;
  if (!settings.Write("listen_port = " + std::to_string(listenPort) + "\n")) {
    return Fail("cannot write the settings file " + settings.path());
  }
  if (!(why = road.AddAdapter()).empty()) return Fail(why);
  if (!(why = road.StartPhone()).empty()) return Fail(why);
  if (!(why = road.StartDevice()).empty()) return Fail("simulated phone: " + why);

  printf("\n$ tclient\n");
  fflush(stdout);
  ConsoleProgram tclient;
  if (!tclient.Start("")) return Fail("cannot run " + TclientPath());
  Echo echo(tclient);
  if (!Await(&tclient, &echo, "INFO: Detecting devices", kStepMs)) {
    return Fail("the program did not start detecting devices");
  }
  if (!Road::WaitServer(true, kStepMs)) return Fail("the program started no adb server");
  printf("(the simulated phone is plugged in: adb connect %s)\n", road.Serial().c_str());
  if (!road.ConnectDevice(&why)) return Fail(why);
  if (!Await(&tclient, &echo, "INFO: Status: Connection active", kStepMs)) {
    return Fail("the connection did not become active");
  }

  printf("\nPING 10.0.0.1 (the tunnel's gateway) through the virtual adapter\n");
  fflush(stdout);
  int answered = 0;
  for (int seq = 1; seq <= kPings; ++seq) {
    if (seq > 1) Sleep(1000);
    double ms = road.Ping(static_cast<u16>(seq));
    if (ms < 0) {
      printf("  icmp_seq=%d: no reply within 5 s\n", seq);
    } else {
      printf("  64 bytes from 10.0.0.1: icmp_seq=%d time=%.2f ms\n", seq, ms);
      answered++;
    }
    fflush(stdout);
    echo.Flush();
  }
  PhoneSimReport phone = road.PhoneReport();
  printf("%d packets sent, %d answered; the phone app saw %u packets in its session\n", kPings,
         answered, phone.framesReceived);

  printf("\n(the phone app closes)\n");
  fflush(stdout);
  road.StopPhone();
  bool shutDown = Await(&tclient, &echo, "INFO: Shutting down", kStepMs);
  DWORD code = 99;
  bool ended = tclient.WaitExit(kStepMs, &code);
  echo.Flush();
  if (!shutDown || !ended) return Fail("the program did not end its run");
  if (code != 0) return Fail("the program ended with status " + std::to_string(code));
  if (!Road::WaitServer(false, 10000)) return Fail("the program left the adb server running");
  if (answered != kPings) return Fail("not every ping was answered");
  printf("\ndemo: five pings answered through the connected session; the program stopped the adb "
         "server and ended with status 0\n");
  return 0;
}

}  // namespace

int main() {
  int rc = RunDemo();
  fflush(stdout);
  return rc;
}
