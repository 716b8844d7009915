// The simulated phone app as a program: serves tunnel sessions on 127.0.0.1 until it is
// ended (or for the given number of seconds), as the command line scripts it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <chrono>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include "support/platform.h"
#else
#include <arpa/inet.h>
#include <csignal>
#endif

#include "tools/phone_app_sim.h"
#include "tunnel/tunnel_crypto.h"

namespace {

// Printed to stderr by main whenever ParseArgs rejects the command line; the process then exits
// with status 2.
const char kUsage[] =
    "usage: phone_app_sim [options]\n"
    "  --port N            listen on 127.0.0.1:N (default 4081; 0: any free port)\n"
    "  --seconds N         end after N seconds (default: run until ended)\n"
    "  --relay MODE        echo (default), ping (answer ICMP echo requests) or sink\n"
    "  --status N          status byte of the data reply (default 0)\n"
    "  --zero-key          answer with a zero data key (the PC's own session key serves)\n"
    "  --session-byte N    session byte of the control reply (default 90)\n"
    "  --gateway A.B.C.D   gateway of the control reply (default 10.0.0.1)\n"
    "  --bad-control-tag   a wrong tag in the control reply\n"
    "  --bad-data-tag      a wrong tag in the data reply\n"
    "  --close-at WHERE    before-control, after-control, before-data or after-data\n"
    "  --close-control N   close the control channel after N frames came in\n"
    "  --split             send replies and frames one byte at a time\n"
    "  --stall MS          pause before each reply (forever: until ended)\n"
    "  --notice KIND:VALUE a status notice behind the control reply (repeatable)\n"
    "  --frame N           a frame of N bytes sent with the data reply (repeatable)\n";

// Base 0 in strtoul takes decimal, 0x-prefixed hex and 0-prefixed octal, so "0x10" and "020" both
// give 16. The whole string must be consumed and the value must fit 32 bits, else the result is
// false and *out is left unchanged.
bool ParseU32(const char* text, u32* out) {
  char* end = nullptr;
  unsigned long v = strtoul(text, &end, 0);
  if (end == text || *end != 0 || v > 0xFFFFFFFFul) return false;
  *out = static_cast<u32>(v);
  return true;
}

bool ParseArgs(int argc, char** argv, PhoneSimScript* script, u32* port, u32* seconds) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // The next argument is peeked at without being consumed. Options that take a value advance i
    // themselves, so an option with no value left falls through to the final else and fails.
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    u32 n = 0;
    // Consumes v only when it parses. A failing option leaves i on the option itself, and the
    // caller then rejects the whole command line.
    auto takeU32 = [&](u32* out) {
      if (v == nullptr || !ParseU32(v, out)) return false;
      ++i;
      return true;
    };
    if (strcmp(a, "--port") == 0) {
      // Port 0 is allowed and asks for any free port; main prints the port actually bound.
      if (!takeU32(port) || *port > 65535) return false;
    } else if (strcmp(a, "--seconds") == 0) {
      if (!takeU32(seconds)) return false;
    } else if (strcmp(a, "--relay") == 0 && v != nullptr) {
      ++i;
      if (strcmp(v, "echo") == 0) {
        script->relay = kSimRelayEcho;
      } else if (strcmp(v, "ping") == 0) {
        script->relay = kSimRelayPing;
      } else if (strcmp(v, "sink") == 0) {
        script->relay = kSimRelaySink;
      } else {
        return false;
      }
    } else if (strcmp(a, "--status") == 0) {
      if (!takeU32(&n) || n > 255) return false;
      script->dataStatus = static_cast<u8>(n);
    } else if (strcmp(a, "--zero-key") == 0) {
      script->zeroDataKey = 1;
    } else if (strcmp(a, "--session-byte") == 0) {
      if (!takeU32(&n) || n > 255) return false;
      script->sessionByte = static_cast<u8>(n);
    } else if (strcmp(a, "--gateway") == 0 && v != nullptr) {
      ++i;
      unsigned b[4];
      char extra;
      if (sscanf(v, "%u.%u.%u.%u%c", &b[0], &b[1], &b[2], &b[3], &extra) != 4 ||
          b[0] > 255 || b[1] > 255 || b[2] > 255 || b[3] > 255) {
        return false;
      }
      script->gatewayBe = htonl((b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3]);
    } else if (strcmp(a, "--bad-control-tag") == 0) {
      script->controlReplyBadTag = 1;
    } else if (strcmp(a, "--bad-data-tag") == 0) {
      script->dataReplyBadTag = 1;
    } else if (strcmp(a, "--close-at") == 0 && v != nullptr) {
      ++i;
      if (strcmp(v, "before-control") == 0) {
        script->closeAt = kSimCloseBeforeControlReply;
      } else if (strcmp(v, "after-control") == 0) {
        script->closeAt = kSimCloseAfterControlReply;
      } else if (strcmp(v, "before-data") == 0) {
        script->closeAt = kSimCloseBeforeDataReply;
      } else if (strcmp(v, "after-data") == 0) {
        script->closeAt = kSimCloseAfterDataReply;
      } else {
        return false;
      }
    } else if (strcmp(a, "--close-control") == 0) {
      if (!takeU32(&script->closeControlAfterFrames)) return false;
    } else if (strcmp(a, "--split") == 0) {
      script->splitBytes = 1;
    } else if (strcmp(a, "--stall") == 0 && v != nullptr) {
      // "forever" is matched as a word before any number is tried; any other value must parse as
      // milliseconds.
      if (strcmp(v, "forever") == 0) {
        ++i;
        script->stallMs = kSimStallForever;
      } else if (!takeU32(&script->stallMs)) {
        return false;
      }
    } else if (strcmp(a, "--notice") == 0 && v != nullptr) {
      ++i;
      unsigned kind = 0;
      unsigned long value = 0;
      char extra;
      // Works like the gateway parse: "%u:%lu%c" yields exactly 2 for "3:1500" (kind 3, value
      // 1500) and 3 when text trails. The count test comes first, so a notice beyond
      // kSimMaxNotices fails before any parsing.
      if (script->noticeCount >= kSimMaxNotices ||
          sscanf(v, "%u:%lu%c", &kind, &value, &extra) != 2 || kind > 255 ||
          value > 0xFFFFFFFFul) {
        return false;
      }
      script->notices[script->noticeCount].kind = static_cast<u8>(kind);
      script->notices[script->noticeCount].value = static_cast<u32>(value);
      script->noticeCount++;
    } else if (strcmp(a, "--frame") == 0) {
      // Each --frame appends one length, so the order of the options is the order of the early
      // frames.
      if (script->earlyFrameCount >= kSimMaxFrames || !takeU32(&n) || n > 65535) return false;
      script->earlyFrames[script->earlyFrameCount++] = static_cast<u16>(n);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  PhoneSimScript script;
  // Options override the defaults set here; port and seconds are kept outside the script.
  PhoneSimScriptDefaults(&script);
  u32 port = 4081;
  u32 seconds = 0;
  if (!ParseArgs(argc, argv, &script, &port, &seconds)) {
    fputs(kUsage, stderr);
    // Exit status 2 marks a usage error and 1 a failure to start.
    return 2;
  }
#ifdef _WIN32
  NetStartup();
#else
  // With SIGPIPE ignored, a write to a peer that has already closed fails with an error instead of
  // ending the process. The scripted closes make such writes likely.
  signal(SIGPIPE, SIG_IGN);
#endif
  // Must come before PhoneSimNew, which imports the simulator key.
  CryptoInit();
  PhoneSim* sim = PhoneSimNew(&script);
  if (sim == nullptr) {
    fputs("phone_app_sim: the simulator key does not import\n", stderr);
    return 1;
  }
  if (!PhoneSimStart(sim, static_cast<u16>(port))) {
    fprintf(stderr, "phone_app_sim: cannot listen on 127.0.0.1:%u\n", port);
    PhoneSimFree(sim);
    return 1;
  }
  // PhoneSimPort gives the bound port, which differs from the requested one when --port 0 was
  // given. The flush lets a script reading the pipe see this line at once, since piped stdout is
  // buffered.
  printf("phone_app_sim: listening on 127.0.0.1:%u\n", PhoneSimPort(sim));
  fflush(stdout);
  // With seconds at 0 the loop never ends, so the process runs until it is killed and the report
  // below is not printed. Otherwise it sleeps N whole seconds.
  for (u32 waited = 0; seconds == 0 || waited < seconds; ++waited) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // The report is copied out before PhoneSimFree releases the simulator.
  PhoneSimReport r = PhoneSimGetReport(sim);
  PhoneSimFree(sim);
  printf("phone_app_sim: %u sessions, %u frames in, %u frames out\n", r.sessionsEnded,
         r.framesReceived, r.framesSent);
  CryptoShutdown();
  return 0;
}
