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

class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs f on the UI thread and returns when it has run; SendMessage reaches the thread
  // inside any modal loop it is in.
  void OnUi(std::function<void()> f);
  // Runs f on the UI thread without waiting (for operations that open modal loops).
  void OnUiAsync(std::function<void()> f);

  HWND Main() const { return ui_->mainWindow; }
  HWND Panel() const { return ui_->mainPanel; }
  HWND PanelItem(int id) const { return GetDlgItem(ui_->mainPanel, id); }

  // A visible top-level dialog of the UI thread with that caption (NULL after the time).
  HWND WaitForDialog(const char* caption, DWORD timeoutMs = 10000);
  // Waits until no visible dialog with that caption is left.
  bool WaitForNoDialog(const char* caption, DWORD timeoutMs = 10000);
  std::vector<HWND> Dialogs(const char* caption);
  // The longest text of the box's static controls.
  static std::string BoxText(HWND box);
  static std::string Text(HWND window);
  static void Press(HWND dialog, int id);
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

std::string GuiTestText(HWND window);
