// The fatal exit for real: helper processes without any observer, whose box returns at
// once because this prefix has no display.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "tests/support/child_process.h"

namespace {

struct FatalCase {
  const char* args;
  const char* outputPrefix;  // what the child wrote before it failed
};

}  // namespace

TEST(FatalProcessTest, FailedChecksAndFatalCodesExitWithStatusOne) {
  const FatalCase cases[] = {
      {"check", "before\n"},      // "after" must never appear
      {"code 11", ""},            //
      {"code 9", ""},             //
      {"fatalw", ""},             //
      {"worker-check", ""},       // a worker thread's failure ends the whole process
  };
  for (const FatalCase& c : cases) {
    DWORD code = 0;
    std::string out;
    ASSERT_TRUE(RunHelper(c.args, 30000, &code, &out)) << c.args << ": did not end";
    EXPECT_EQ(code, 1u) << c.args;
    EXPECT_EQ(out.compare(0, strlen(c.outputPrefix), c.outputPrefix), 0) << c.args << ": " << out;
    EXPECT_EQ(out.find("after"), std::string::npos) << c.args;
  }
}

TEST(FatalProcessTest, FatalEndPostsQuitThenRunsTheNormalExit) {
  // The exit handler sees WM_QUIT with code 1 on the failing thread, and the text left in
  // the stdout buffer is flushed by exit().
  DWORD code = 0;
  std::string out;
  ASSERT_TRUE(RunHelper("exit-path", 30000, &code, &out));
  EXPECT_EQ(code, 1u);
  EXPECT_EQ("pending\nquit 1\n", out);
}

TEST(FatalProcessTest, LogLinesReachAPipeAtOnce) {
  // The child stays alive until its stdin closes, so every line must have been flushed.
  Child child;
  ASSERT_TRUE(child.Start("log", true));
  const char* expected =
      "error: kErrorAddressTypeUnknown\n"
      "\n"
      "plain line\n"
      "log text\n"
      "log text ex\n"
      "error: kErrorMalloc\n"
      "verbose on\n"
      "wide line\n"
      "verbose again\n";
  EXPECT_TRUE(child.ReadLines(9, 20000)) << child.Output();
  EXPECT_EQ(expected, child.Output());
  child.CloseStdin();
  DWORD code = 99;
  ASSERT_TRUE(child.Wait(20000, &code));
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(expected, child.Output());
}
