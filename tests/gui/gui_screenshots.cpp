// Takes the pictures of the windowed program on the simulated road: the main window Idle,
// Ready, Starting and Active, the Settings, Choose-device and About dialogs, the tray menu
// and a warning box, each as a 24-bit BMP in the folder given as the only argument
// (scripts/screenshots turns them into PNGs). Runs on the Xvfb display with the real adb
// server on port 5037, the simulated phone and phone app and the TAP stand-in driver.
#include "tests/adb/adb_live.h"  // winsock2.h before windows.h

#include <cstdio>
#include <list>

#include "gui/resource_ids.h"
#include "tests/gui/program_driver.h"
#include "tests/support/screen_pixels.h"
#include "tests/tap/tap_registry.h"
#include "tests/tap/tapstub_client.h"
#include "tools/phone_app_sim.h"

namespace {

std::string g_out;
int g_failures = 0;

void Note(const char* what, bool ok) {
  printf("%s: %s\n", ok ? "picture" : "MISSING", what);
  fflush(stdout);
  if (!ok) ++g_failures;
}

// The rectangle of the screen as a 24-bit BMP file.
bool SaveBmp(const std::string& path, HDC source, const RECT& r) {
  int w = r.right - r.left, h = r.bottom - r.top;
  if (w <= 0 || h <= 0) return false;
  std::vector<u32> shown = CapturePixels(source, r.left, r.top, w, h);
  int stride = (w * 3 + 3) & ~3;
  std::vector<u8> pixels(static_cast<size_t>(stride) * h);
  for (int y = 0; y < h; ++y) {
    // Bottom-up, as the file keeps it.
    u8* row = &pixels[static_cast<size_t>(h - 1 - y) * stride];
    for (int x = 0; x < w; ++x) {
      u32 p = shown[static_cast<size_t>(y) * w + x];
      row[3 * x] = static_cast<u8>(p);
      row[3 * x + 1] = static_cast<u8>(p >> 8);
      row[3 * x + 2] = static_cast<u8>(p >> 16);
    }
  }
  BITMAPINFOHEADER bi = {};
  bi.biSize = sizeof bi;
  bi.biWidth = w;
  bi.biHeight = h;
  bi.biPlanes = 1;
  bi.biBitCount = 24;
  bi.biCompression = BI_RGB;
  bi.biSizeImage = static_cast<DWORD>(pixels.size());
  BITMAPFILEHEADER fh = {};
  fh.bfType = 0x4D42;
  fh.bfOffBits = sizeof fh + sizeof bi;
  fh.bfSize = fh.bfOffBits + static_cast<DWORD>(pixels.size());
  FILE* f = fopen(path.c_str(), "wb");
  if (f == NULL) return false;
  bool ok = fwrite(&fh, sizeof fh, 1, f) == 1 && fwrite(&bi, sizeof bi, 1, f) == 1 &&
            fwrite(pixels.data(), pixels.size(), 1, f) == 1;
  fclose(f);
  return ok;
}

// A picture of one top-level window as the screen shows it, raised above the others.
void Shoot(HWND window, const char* name) {
  bool ok = window != NULL;
  if (ok) {
    SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    RedrawWindow(window, NULL, NULL, RDW_INVALIDATE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    Sleep(700);  // let it paint
    RECT r;
    GetWindowRect(window, &r);
    HDC screen = GetDC(NULL);
    ok = SaveBmp(g_out + "\\" + name + ".bmp", screen, r);
    ReleaseDC(NULL, screen);
    SetWindowPos(window, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  }
  Note(name, ok);
}

int Run() {
  LiveAdbServer server;
  std::string why = server.Start();
  if (!why.empty()) {
    printf("cannot run: %s\n", why.c_str());
    return 2;
  }
  TapStub stub;
  TapRegistry registry;
  const char guid[] = "{7E57AD01-0000-4000-8000-0000000000C2}";
  if (stub.Ready()) {
    registry.AddAdapter(0, "taptovra", guid);
    registry.AddConnection(guid, "Tovra");
    stub.Add(guid);
  } else {
    printf("no TAP stand-in driver: the Active picture will be missing\n");
  }
  // The adb program in a folder whose name the legacy code page lacks (this program runs
  // with the programs' UTF-8 manifest, so the name is whole in its ANSI calls too): Settings
  // shows it, and so does the box that refuses a file beside it that is no program.
  std::string names = RoadProgramPath("..\\adb\\") + "J\xC3\xBCrgens \xD0\xA3\xD1\x82\xD0\xB8\xD0\xBB\xD0\xB8\xD1\x82\xD1\x8B";
  CreateDirectoryA(names.c_str(), NULL);
  std::string adb = names + "\\adb.exe";
  std::string notes = names + "\\notes.txt";
  CopyFileA(RoadProgramPath("..\\adb\\adb_stand_in.exe").c_str(), adb.c_str(), FALSE);
  RoadWriteFile(notes, "not a program\n");
  u16 phonePort = TestFreePort(), listenPort = TestFreePort();
  SettingsFile settings;
  settings.Write("adb_path = " + adb + "\nadb_persists = 1\nlisten_port = " +
                 std::to_string(listenPort) + "\nmutex_name = TovraScreenshots\n");

  GuiProgram program;
  if (!program.Start()) return 2;
  HWND main = program.WaitForMain();
  if (main == NULL) return 2;
  SetWindowPos(main, NULL, 40, 60, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  program.WaitForStatusText("Device not detected", 10000);
  Shoot(main, "main-idle");

  DeviceSim device;
  std::string serial;
  if (device.Start(phonePort).empty()) {
    serial = device.serial();
    std::string status, payload;
    TestAdbRequest(kLiveAdbPort, "host:connect:" + serial, &status, &payload, true);
  }
  bool ready = program.WaitForStatusText("Ready to start (via " + serial + ")", 20000);
  Shoot(ready ? main : NULL, "main-ready");

  HWND panel = program.Panel();
  PressButton(panel, kCtlSettings);
  HWND dialog = program.WaitForDialog("Settings");
  Shoot(dialog, "settings");
  if (dialog != NULL) {
    // A listen port that is no port: the warning over Settings.
    std::string port = DlgItemText(dialog, kCtlListenPort);
    SetDlgItemTextRemote(dialog, kCtlListenPort, "0");
    PressButton(dialog, IDOK);
    HWND refused = program.WaitForDialog("Error!", 10000);
    Shoot(refused, "settings-port-refused");
    if (refused != NULL) PressButton(refused, IDOK);
    program.WaitForNoDialog("Error!");
    SetDlgItemTextRemote(dialog, kCtlListenPort, port.c_str());
    // A file that is no program as the adb path: the box names it.
    SetDlgItemTextRemote(dialog, kCtlAdbPath, notes);
    PressButton(dialog, IDOK);
    HWND pathBox = program.WaitForDialog("Error!", 10000);
    Shoot(pathBox, "settings-path-refused");
    if (pathBox != NULL) PressButton(pathBox, IDOK);
    program.WaitForNoDialog("Error!");
    SetDlgItemTextRemote(dialog, kCtlAdbPath, adb);
    PressButton(dialog, kCtlChooseDevice);
    HWND chooser = program.WaitForDialog("Choose device");
    if (chooser != NULL) {
      HWND list = ItemOf(chooser, kCtlDeviceList);
      WaitUntil([&] { return SendTo(list, LVM_GETITEMCOUNT, 0, 0) > 0; }, 5000);
      program.SelectListRow(list, 0);
    }
    Shoot(chooser, "choose-device");
    if (chooser != NULL) PressButton(chooser, IDCANCEL);
    program.WaitForNoDialog("Choose device");
    PressButton(dialog, IDCANCEL);
    program.WaitForNoDialog("Settings");
  }

  PressButton(panel, kCtlAbout);
  dialog = program.WaitForDialog("About");
  Shoot(dialog, "about");
  if (dialog != NULL) PressButton(dialog, IDOK);
  program.WaitForNoDialog("About");

  PostTo(main, WM_USER, 0, WM_RBUTTONDOWN);  // a right click on the tray icon
  HWND menu = NULL;
  WaitUntil([&] { return (menu = FindProcessWindow(program.pid(), "#32768", NULL, true)) != NULL; },
          5000);
  Shoot(menu, "tray-menu");
  PostTo(main, WM_CANCELMODE, 0, 0);
  Sleep(300);

  // Start while the phone app is not running: the program says it is starting, then
  // warns that the negotiation failed.
  PressButton(panel, kCtlStart);
  bool starting = program.WaitForStatusText("Starting connection", 10000);
  Shoot(starting ? main : NULL, "main-starting");
  HWND box = program.WaitForDialog("Error!", 30000);
  Shoot(box, "warning-box");
  if (box != NULL) PressButton(box, IDOK);
  program.WaitForStatusText("Ready to start (via " + serial + ")", 20000);

  PhoneSimScript script;
  PhoneSimScriptDefaults(&script);
  script.relay = kSimRelayPing;
  PhoneSim* phone = PhoneSimNew(&script);
  bool active = false;
  if (phone != NULL && PhoneSimStart(phone, phonePort) && stub.Ready()) {
    PressButton(panel, kCtlStart);
    active = program.WaitForStatusText("Connection active (via " + serial + ")", 30000);
  }
  Shoot(active ? main : NULL, "main-active");

  PostTo(main, WM_COMMAND, kCmdExit, 0);
  DWORD code = 0;
  program.Wait(30000, &code);

  // A settings file with a line that is not taken: the notice once the window is up.
  std::string kept = settings.path() + ".bad";
  std::string older;
  bool hadKept = RoadReadFile(kept, &older);
  settings.Write("adb_path = " + adb + "\nadb_persists = 1\nno equals sign\n");
  GuiProgram again;
  HWND notice = NULL;
  if (again.Start()) {
    // The defaults name an adb.exe beside the program, which is not there: its box first.
    HWND first = again.WaitForDialog("Error!", 20000);
    if (first != NULL) PressButton(first, IDOK);
    HWND shown = again.WaitForMain();
    if (shown != NULL) {
      SetWindowPos(shown, NULL, 40, 60, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    notice = again.WaitForDialog("Error!", 20000);
  }
  Shoot(notice, "settings-notice");
  if (notice != NULL) PressButton(notice, IDOK);
  HWND againMain = again.Main();
  if (againMain != NULL) PostTo(againMain, WM_COMMAND, kCmdExit, 0);
  again.Wait(30000, &code);
  if (hadKept) {
    RoadWriteFile(kept, older);
  } else {
    DeleteFileA(kept.c_str());
  }
  PhoneSimFree(phone);
  device.Stop();
  server.Stop();
  return g_failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: gui_screenshots OUTDIR\n");
    return 2;
  }
  g_out = argv[1];
  CreateDirectoryA(g_out.c_str(), NULL);
  return Run();
}
