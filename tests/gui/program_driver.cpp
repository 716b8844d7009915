/*
 * Drives the windowed program from the test process. GuiProgram starts it with CreateProcessA and
 * keeps its process handle and id. Windows are then found by that process id and by window class,
 * and the main window counts as made only once its status bar and a "#32770" child panel exist.
 * Each wait polls through WaitUntil and stops early when the process has ended, so a read aimed at
 * an ended program fails at once. List-view cells are read and selected through a buffer allocated
 * inside the program, and SampleAnswers times the main window's WM_NULL replies.
 */
#define WINDOW_ACT_RAW
#include "tests/gui/program_driver.h"

#include <functional>

#include "gui/resource_ids.h"
#include "gui/tray.h"

namespace {

// How long a press or a read waits for the main window it is aimed at to be made.
const DWORD kMadeMs = 20000;

// EnumChildWindows callback: it stores the first window of the dialog class into the HWND that
// param points at and returns FALSE to end the enumeration; TRUE lets it go on.
BOOL CALLBACK FindPanel(HWND window, LPARAM param) {
  if (WindowClassIs(window, "#32770")) {
    *reinterpret_cast<HWND*>(param) = window;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

std::string TclientguiPath() { return RoadProgramPath("..\\..\\gui\\tclientgui.exe"); }

// A line matches only when it begins with the key and then exactly " = ". With key "adb_path" and
// the line "adb_path = C:\a.exe", the value starts at 8 + 3 = 11 and is "C:\a.exe". The first
// matching line wins, and a '\r' before the '\n' stays in the value.
std::string SettingValue(const std::string& text, const std::string& key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (line.rfind(key + " = ", 0) == 0) return line.substr(key.size() + 3);
    pos = end + 1;
  }
  return "";
}

// Samples are due at start, start + everyMs, and so on while they fall before start + forMs: 12000
// over 250 gives at most 48.
AnswerSamples SampleAnswers(HWND window, DWORD forMs, DWORD everyMs, DWORD limitMs) {
  // A window gone during the samples is a miss; one missing at the start is no sample.
  NeedWindow(window, "the sampling of answers");
  AnswerSamples a;
  ULONGLONG start = GetTickCount64();
  // Zero means no miss is open; an answer resets it, so a run of misses is measured from its first
  // ask.
  ULONGLONG unanswered = 0;  // when the first sample still without an answer was asked
  for (ULONGLONG next = start; next < start + forMs; next += everyMs) {
    ULONGLONG now = GetTickCount64();
    if (now < next) Sleep(static_cast<DWORD>(next - now));
    ULONGLONG asked = GetTickCount64();
    DWORD_PTR result = 0;
    bool answered = IsWindow(window) &&
                    SendMessageTimeoutA(window, WM_NULL, 0, 0, SMTO_NORMAL, limitMs, &result) != 0;
    DWORD took = static_cast<DWORD>(GetTickCount64() - asked);
    ++a.samples;
    if (!answered && unanswered == 0) unanswered = asked;
    ULONGLONG since = unanswered != 0 ? unanswered : asked;
    // A miss asked at 1000 ms followed by an answer returning at 2300 ms records a freeze of 1300
    // ms.
    DWORD freeze = static_cast<DWORD>(GetTickCount64() - since);
    if (freeze > a.longestFreezeMs) a.longestFreezeMs = freeze;
    if (answered) unanswered = 0;
    if (!answered) {
      if (a.missed == 0) a.firstMissMs = static_cast<DWORD>(asked - start);
      ++a.missed;
      // A window already gone fails at once, yet it is counted as the whole limit.
      if (took < limitMs) took = limitMs;
    }
    if (took > a.worstMs) a.worstMs = took;
    // A slow answer moves the next sample on rather than sampling twice at once.
    if (GetTickCount64() > next + everyMs) next = GetTickCount64() - everyMs;
  }
  return a;
}

std::ostream& operator<<(std::ostream& out, const AnswerSamples& a) {
  out << a.samples << " samples, " << a.missed << " missed";
  if (a.missed > 0) out << " (the first at " << a.firstMissMs << " ms)";
  return out << ", the worst answer " << a.worstMs << " ms, the longest freeze "
             << a.longestFreezeMs << " ms";
}

std::string DlgItemText(HWND dialog, int id) { return ItemText(dialog, id); }

void SetDlgItemTextRemote(HWND dialog, int id, const std::string& text) {
  SendTo(ItemOf(dialog, id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

// The program is killed before its handle is closed, so a test that stops early leaves no program
// running.
GuiProgram::~GuiProgram() {
  Kill();
  if (process_ != NULL) CloseHandle(process_);
}

bool GuiProgram::Start(const std::string& program) {
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  std::string cmd = "\"" + program + "\"";
  PROCESS_INFORMATION pi = {};
  // The path is quoted so that folders with spaces stay one argument, and the command line is
  // passed as a writable buffer.
  if (!CreateProcessA(NULL, &cmd[0], NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) return false;
  // Only the process handle is kept: it serves the waits, the kill and the remote memory of
  // ListRows and SelectListRow.
  CloseHandle(pi.hThread);
  process_ = pi.hProcess;
  pid_ = pi.dwProcessId;
  return true;
}

bool GuiProgram::Running() const {
  return process_ != NULL && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
}

bool GuiProgram::Wait(DWORD timeoutMs, DWORD* exitCode) {
  if (WaitForSingleObject(process_, timeoutMs) != WAIT_OBJECT_0) {
    // A program that outlives the wait is killed, so it cannot hold the mutex or the port for
    // later tests.
    Kill();
    return false;
  }
  GetExitCodeProcess(process_, exitCode);
  return true;
}

void GuiProgram::Kill() {
  if (Running()) {
    // After the kill it waits at most 5 s for the process to end.
    TerminateProcess(process_, 255);
    WaitForSingleObject(process_, 5000);
  }
}

HWND GuiProgram::Main() const {
  return NameWindow(FindProcessWindow(pid_, "CLIENT_MAIN", NULL, false), "the main window");
}

HWND GuiProgram::MadeMain(HWND* panel) const {
  HWND main = Main();
  *panel = NULL;
  // The status bar is made last, after the panel and its controls.
  if (main == NULL || GetDlgItem(main, kCtlStatusBar) == NULL) return NULL;
  // The panel is searched among all descendants; the first dialog-class child found is taken.
  EnumChildWindows(main, FindPanel, reinterpret_cast<LPARAM>(panel));
  if (*panel == NULL) return NULL;
  NameWindow(*panel, "the main window's panel");
  return main;
}

HWND GuiProgram::WaitForMain(DWORD timeoutMs, bool visible) const {
  HWND found = NULL, panel = NULL;
  auto ready = [&] {
    found = MadeMain(&panel);
    return found != NULL && (!visible || IsWindowVisible(found));
  };
  // A program that ended shows no window later.
  WaitUntil([&] { return ready() || !Running(); }, timeoutMs);
  // One more look after the wait: the window may have come just as the time ran out or the program
  // ended.
  if (ready()) return found;
  NoteMissing(std::string(visible ? "the shown" : "the") + " main window, made" +
              (Running() ? "" : " (the program had ended)"));
  return NULL;
}

HWND GuiProgram::Panel() const {
  HWND panel = NULL;
  // WaitForMain returns only the main window, so MadeMain is asked again for the panel handle.
  if (WaitForMain(kMadeMs, false) == NULL || MadeMain(&panel) == NULL) {
    throw MissingWindow(std::string("the main window's panel did not come") +
                        (Running() ? " within " + std::to_string(kMadeMs / 1000) + " s"
                                   : ": the program ended"));
  }
  return panel;
}

HWND GuiProgram::FindDialog(const char* caption) const {
  return NameWindow(FindProcessWindow(pid_, "#32770", caption, true),
                    std::string("the \"") + caption + "\" dialog");
}

HWND GuiProgram::WaitForDialog(const char* caption, DWORD timeoutMs) const {
  HWND found = NULL;
  WaitUntil([&] { return (found = FindDialog(caption)) != NULL || !Running(); }, timeoutMs);
  // A look after the wait catches a dialog that appeared just as the wait gave up.
  if (found == NULL) found = FindDialog(caption);
  if (found == NULL) {
    NoteMissing(std::string("the \"") + caption + "\" dialog" +
                (Running() ? "" : " (the program had ended)"));
  }
  return found;
}

bool GuiProgram::WaitForNoDialog(const char* caption, DWORD timeoutMs) const {
  return WaitUntil([&] { return FindDialog(caption) == NULL; }, timeoutMs);
}

bool GuiProgram::ChooseTrayExit(DWORD timeoutMs) const {
  // lParam WM_RBUTTONDOWN is what the shell sends for a right click on the icon; the menu that
  // opens is then sought by the popup-menu class "#32768".
  PostTo(WaitForMain(kMadeMs, false), kTrayCallbackMessage, 0, WM_RBUTTONDOWN);
  HWND menu = NULL;
  if (!WaitUntil([&] { return (menu = FindProcessWindow(pid_, "#32768", NULL, true)) != NULL; },
                 timeoutMs)) {
    return false;
  }
  PostTo(NameWindow(menu, "the tray menu"), WM_CHAR, 'x', 0);  // E&xit
  return true;
}

std::string GuiProgram::StatusText() const {
  HWND main = WaitForMain(kMadeMs, false);
  if (main == NULL) {
    throw MissingWindow(std::string("the status bar did not come") +
                        (Running() ? " within " + std::to_string(kMadeMs / 1000) + " s"
                                   : ": the program ended"));
  }
  return ItemText(main, kCtlStatusBar);
}

bool GuiProgram::WaitForStatusText(const std::string& text, DWORD timeoutMs) const {
  return WaitUntil([&] { return StatusText() == text; }, timeoutMs);
}

std::vector<std::vector<std::string>> GuiProgram::ListRows(HWND list, int columns) const {
  std::vector<std::vector<std::string>> rows;
  NeedWindow(list, "a read of list rows");
  const SIZE_T textSize = 256;
  // One block in the program's memory: the LVITEMA and, right after it, a 256-byte text buffer.
  // The list control writes the cell text there, so it can be read across processes.
  char* remote = static_cast<char*>(VirtualAllocEx(process_, NULL, sizeof(LVITEMA) + textSize,
                                                   MEM_COMMIT, PAGE_READWRITE));
  if (remote == NULL) return rows;
  // The row count is read once; rows added during the read are not listed. A failed allocation
  // returns no rows.
  int count = static_cast<int>(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0));
  for (int row = 0; row < count; ++row) {
    std::vector<std::string> cells;
    for (int column = 0; column < columns; ++column) {
      LVITEMA item = {};
      item.iSubItem = column;
      item.pszText = remote + sizeof(LVITEMA);
      item.cchTextMax = textSize;
      WriteProcessMemory(process_, remote, &item, sizeof item, NULL);
      SendMessageA(list, LVM_GETITEMTEXTA, row, reinterpret_cast<LPARAM>(remote));
      char text[textSize] = "";
      // Only 255 bytes are read, so the local array keeps its final zero even when a cell fills
      // the buffer.
      ReadProcessMemory(process_, remote + sizeof(LVITEMA), text, textSize - 1, NULL);
      cells.push_back(text);
    }
    rows.push_back(cells);
  }
  VirtualFreeEx(process_, remote, 0, MEM_RELEASE);
  return rows;
}

bool GuiProgram::SelectListRow(HWND list, int row) const {
  NeedWindow(list, "a selection of list row " + std::to_string(row));
  char* remote = static_cast<char*>(
      VirtualAllocEx(process_, NULL, sizeof(LVITEMA), MEM_COMMIT, PAGE_READWRITE));
  if (remote == NULL) return false;
  LVITEMA item = {};
  // Selection and focus are both set, so the row is the one the dialog's OK takes.
  item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
  item.state = LVIS_SELECTED | LVIS_FOCUSED;
  WriteProcessMemory(process_, remote, &item, sizeof item, NULL);
  bool ok = SendMessageA(list, LVM_SETITEMSTATE, row, reinterpret_cast<LPARAM>(remote)) != 0;
  VirtualFreeEx(process_, remote, 0, MEM_RELEASE);
  return ok;
}
