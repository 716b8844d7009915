// The connect wrap and the adapter's warning recorder of connection_fixture.h: defined here
// once for each test program that includes it.
#include "tests/client/connection_fixture.h"

std::atomic<u16> g_failConnectPort{0};

extern "C" {
extern int(WSAAPI* __real___imp_connect)(SOCKET, const sockaddr*, int);
int WSAAPI FailingConnect(SOCKET s, const sockaddr* address, int length) {
  const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(address);
  if (g_failConnectPort != 0 && in->sin_family == AF_INET &&
      ntohs(in->sin_port) == g_failConnectPort) {
    WSASetLastError(WSAENETUNREACH);
    return SOCKET_ERROR;
  }
  return __real___imp_connect(s, address, length);
}
int(WSAAPI* __wrap___imp_connect)(SOCKET, const sockaddr*, int) = FailingConnect;
}

std::mutex g_tapMutex;
std::vector<std::string> g_tapWarnings;
std::function<void()> g_onTapWarning;

void RecordTapWarning(const char* text) {
  {
    std::lock_guard<std::mutex> lock(g_tapMutex);
    g_tapWarnings.push_back(text);
  }
  if (g_onTapWarning) g_onTapWarning();
}
