// Runs the window front end on a thread of its own, over the controller stand-in, so that
// a test can drive its real windows the way a user does: post the messages a click posts,
// read the controls back, and run front-end operations on the UI thread where the
// controller would call them.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gui/window_ui.h"
#include "tests/gui/client_stand_in.h"
#include "tests/support/wait_until.h"
#include "tests/support/window_search.h"
// Last: it poisons the raw calls for the test files.
#include "tests/gui/window_act.h"

// The window's text; it must exist.
std::string GuiTestText(HWND window);

class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs f on the UI thread and returns when it has run; SendMessage reaches the thread
  // inside any modal loop it is in.
  void OnUi(std::function<void()> f);
  // Runs f on the UI thread without waiting (for operations that open modal loops).
  void OnUiAsync(std::function<void()> f);

  // The windows SetUp waited for; each throws MissingWindow once it is gone.
  HWND Main() const { return NeedWindow(ui_->mainWindow, "a use of the main window"); }
  HWND Panel() const { return NeedWindow(ui_->mainPanel, "a use of the main panel"); }
  HWND PanelItem(int id) const { return ItemOf(Panel(), id); }

  // A visible top-level dialog of the UI thread with that caption (NULL after the time, or
  // when the UI thread ended first).
  HWND WaitForDialog(const char* caption, DWORD timeoutMs = 10000);
  // Waits until no visible dialog with that caption is left.
  bool WaitForNoDialog(const char* caption, DWORD timeoutMs = 10000);
  std::vector<HWND> Dialogs(const char* caption);
  // The longest text of the box's static controls.
  static std::string BoxText(HWND box) { return ::BoxText(box); }
  static std::string Text(HWND window) { return GuiTestText(window); }
  static void Press(HWND dialog, int id) { PressButton(dialog, id); }
  // Ends the run through the close box and waits for the UI thread.
  void CloseAndJoin();

  // A settings notice for the stand-in to hand the front end when it asks (set before
  // SetUp, by a fixture's constructor).
  std::string startNotice_;
  WindowUi* ui_ = nullptr;
  DWORD uiThreadId_ = 0;
  std::atomic<int> hookCalls_{0};
  std::atomic<bool> visibleInHook_{false};
  std::atomic<bool> ended_{false};
  int runResult_ = -1;

 private:
  static void Hook(void* ui, void* self);
  std::thread thread_;
  HWND helper_ = NULL;
};
