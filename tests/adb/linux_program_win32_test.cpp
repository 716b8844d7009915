// Starting a Linux program under Wine leaves every handle of the caller open.
#include "tests/adb/linux_program.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

const char kLinuxTrue[] = "Z:\\bin\\true";

// Fills the stack below the caller with the caller's own handle values, where the start's
// frames come next: what Wine's CreateProcessA never sets is then one of them.
__attribute__((noinline)) void LeaveOnTheStack(const std::vector<HANDLE>& handles) {
  volatile HANDLE below[16 * 1024];
  for (size_t i = 0; i < sizeof below / sizeof below[0]; ++i) {
    below[i] = handles[i % handles.size()];
  }
}

// Each event is seen through a copy of its handle that never is on the stack: a handle that
// was closed, and perhaps given to a new object, no longer sets the event of its copy.
TEST(LinuxProgramTest, StartingOneLeavesTheCallersHandlesOpen) {
  if (GetFileAttributesA(kLinuxTrue) == INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "no " << kLinuxTrue;
  }
  std::vector<HANDLE> events, copies;
  for (int i = 0; i < 32; ++i) {
    HANDLE event = CreateEventA(NULL, TRUE, FALSE, NULL);
    ASSERT_NE(event, nullptr);
    events.push_back(event);
    HANDLE copy = NULL;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &copy, 0,
                                FALSE, DUPLICATE_SAME_ACCESS));
    copies.push_back(copy);
  }
  LeaveOnTheStack(events);
  char commandLine[] = "true";
  ASSERT_TRUE(StartLinuxProgram(kLinuxTrue, commandLine));
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(events[i]);
    EXPECT_TRUE(SetEvent(events[i])) << GetLastError();
    EXPECT_EQ(WaitForSingleObject(copies[i], 0), static_cast<DWORD>(WAIT_OBJECT_0));
  }
  for (size_t i = 0; i < events.size(); ++i) {
    CloseHandle(events[i]);
    CloseHandle(copies[i]);
  }
}

}  // namespace
