// Installs the TAP stand-in driver into the Wine prefix the tests run in, as the kernel
// driver service "tethertapstub", and removes it again:
//   tapstub_install install   copies tethertapstub.sys (next to this program) into the
//                             drivers folder, (re)creates and starts the service, and
//                             waits until its control device answers
//   tapstub_install remove    stops and deletes the service and the driver file
// A running service is stopped first, so that a rebuilt driver is the one loaded.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/wait_until.h"
#include "tests/tap/driver/tapstub_ioctl.h"

namespace {

const char kGroup[] = "TetherTapStub";

std::string ProgramDir() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(NULL, path, sizeof path);
  std::string dir(path, n);
  size_t slash = dir.find_last_of('\\');
  return slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
}

std::string DriverFile() {
  char dir[MAX_PATH];
  UINT n = GetSystemDirectoryA(dir, sizeof dir);
  return std::string(dir, n) + "\\drivers\\" TAPSTUB_SERVICE ".sys";
}

bool ControlDeviceAnswers() {
  HANDLE h = CreateFileA(TAPSTUB_CONTROL_PATH, GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

// Two service managers in one prefix (a known trap of booting a prefix with an explicit
// "wineboot -i") answer in turn and cannot start a driver.
int CountServiceManagers() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  PROCESSENTRY32 entry;
  entry.dwSize = sizeof entry;
  int count = 0;
  for (BOOL ok = Process32First(snap, &entry); ok; ok = Process32Next(snap, &entry)) {
    if (_stricmp(entry.szExeFile, "services.exe") == 0) count++;
  }
  CloseHandle(snap);
  return count;
}

bool WaitForState(SC_HANDLE service, DWORD state, DWORD timeoutMs) {
  bool queried = true;
  bool reached = WaitUntil([&] {
    SERVICE_STATUS status;
    queried = QueryServiceStatus(service, &status) != FALSE;
    return !queried || status.dwCurrentState == state;
  }, timeoutMs, 50);
  return reached && queried;
}

void StopService(SC_HANDLE service) {
  SERVICE_STATUS status;
  if (!QueryServiceStatus(service, &status) || status.dwCurrentState == SERVICE_STOPPED) return;
  ControlService(service, SERVICE_CONTROL_STOP, &status);
  if (!WaitForState(service, SERVICE_STOPPED, 10000)) {
    fprintf(stderr, "tapstub_install: the running driver does not stop\n");
  }
  // The driver's devices go with its process; wait until the control device is gone.
  WaitUntil([] { return !ControlDeviceAnswers(); }, 10000, 50);
}

// The image may still be mapped by a host process that is ending.
bool CopyDriver(const std::string& from, const std::string& to) {
  if (WaitUntil([&] { return CopyFileA(from.c_str(), to.c_str(), FALSE) != FALSE; }, 20000, 50)) {
    return true;
  }
  fprintf(stderr, "tapstub_install: cannot copy %s to %s (error %lu)\n", from.c_str(), to.c_str(),
          GetLastError());
  return false;
}

int Install() {
  SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
  if (manager == NULL) {
    fprintf(stderr, "tapstub_install: no service manager (error %lu)\n", GetLastError());
    return 1;
  }
  SC_HANDLE service = OpenServiceA(manager, TAPSTUB_SERVICE, SERVICE_ALL_ACCESS);
  if (service != NULL) StopService(service);
  if (!CopyDriver(ProgramDir() + TAPSTUB_SERVICE ".sys", DriverFile())) return 1;
  std::string binary = "C:\\windows\\system32\\drivers\\" TAPSTUB_SERVICE ".sys";
  // A load-order group of its own gives the driver a host process of its own, apart from
  // the one that hosts Wine's own drivers.
  if (service != NULL) {
    ChangeServiceConfigA(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, NULL,
                         kGroup, NULL, NULL, NULL, NULL, NULL);
  } else {
    service = CreateServiceA(manager, TAPSTUB_SERVICE, TAPSTUB_SERVICE, SERVICE_ALL_ACCESS,
                             SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                             binary.c_str(), kGroup, NULL, NULL, NULL, NULL);
    if (service == NULL) {
      fprintf(stderr, "tapstub_install: cannot create the service (error %lu)\n", GetLastError());
      return 1;
    }
  }
  if (!StartServiceA(service, 0, NULL) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
    DWORD error = GetLastError();
    int managers = CountServiceManagers();
    fprintf(stderr, "tapstub_install: cannot start the driver (error %lu)\n", error);
    if (managers > 1) {
      fprintf(stderr,
              "tapstub_install: %d services.exe run in this prefix; restart the Wine session "
              "so that only one does\n",
              managers);
    }
    return 1;
  }
  if (WaitUntil(ControlDeviceAnswers, 20000, 50)) {
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return 0;
  }
  fprintf(stderr, "tapstub_install: the driver runs but its control device does not answer\n");
  return 1;
}

int Remove() {
  SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
  if (manager == NULL) return 1;
  SC_HANDLE service = OpenServiceA(manager, TAPSTUB_SERVICE, SERVICE_ALL_ACCESS);
  if (service != NULL) {
    StopService(service);
    DeleteService(service);
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  WaitUntil([] {
    return DeleteFileA(DriverFile().c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND;
  }, 20000, 50);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "install") == 0) return Install();
  if (argc == 2 && strcmp(argv[1], "remove") == 0) return Remove();
  fprintf(stderr, "usage: tapstub_install install|remove\n");
  return 2;
}
