/*
 * Tests the error reporting of support/fatal.h inside the test process. Each code must match its
 * entry in kErrorCodeNames and format as "error: " plus that name, and a code past the table
 * formats as "error: ?". Each log call must print exactly one line to standard output. The fatal
 * calls are checked through the EXPECT_FATAL and EXPECT_CHECK_FAILS helpers.
 */
#include "support/fatal.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/common/fatal_capture.h"

TEST(FatalTest, EveryCodeFormatsAsItsOwnName) {
  static const char* const kNames[12] = {
      "kErrorNone",        "kErrorAccept",           "kErrorAddressType", "kErrorAddressTypeUnknown",
      "kErrorBufferEvent", "kErrorBufferEventWrite", "kErrorConnect",     "kErrorEventDns",
      "kErrorRelayData",   "kErrorMalloc",           "kErrorParserRead",  "kErrorSocket",
  };
  for (int code = 0; code < 12; ++code) {
    // The table entry and the formatted text are checked separately, so a table that is right
    // still fails if FormatErrorCode builds the text from some other index.
    EXPECT_STREQ(kNames[code], kErrorCodeNames[code]) << "code " << code;
    char buf[1024];
    FormatErrorCode(static_cast<ErrorCode>(code), buf, sizeof buf);
    EXPECT_EQ(std::string("error: ") + kNames[code], buf) << "code " << code;
  }
}

TEST(FatalTest, CodeOutsideTheTableDoesNotReadPastIt) {
  char buf[64];
  // 12 is one past the last code, the first value outside the twelve-entry table.
  FormatErrorCode(static_cast<ErrorCode>(12), buf, sizeof buf);
  EXPECT_STREQ("error: ?", buf);
}

TEST(FatalTest, LogOperationsPrintOneLineEach) {
  testing::internal::CaptureStdout();
  LogErrorCode(kErrorAddressTypeUnknown);
  // An empty PrintLine still gives a line of its own: the blank line after the first entry in the
  // expected text.
  PrintLine("");
  PrintLine("plain");
  LogText("text");
  LogTextEx(42, "text ex");
  LogErrorCodeEx(42, kErrorSocket);
  LogVerbose("verbose 1");
  LogSetVerbose(0);
  // With verbose logging off, "hidden" must not appear, and turning it back on must show "verbose
  // 2" again.
  LogVerbose("hidden");
  LogSetVerbose(1);
  LogVerbose("verbose 2");
  std::string out = testing::internal::GetCapturedStdout();
  // Carriage returns are dropped, so the expected text can use bare newlines.
  std::string clean;
  for (char c : out) {
    if (c != '\r') clean += c;
  }
  EXPECT_EQ(
      "error: kErrorAddressTypeUnknown\n\nplain\ntext\ntext ex\nerror: kErrorSocket\n"
      "verbose 1\nverbose 2\n",
      clean);
}

TEST(FatalDeathTest, CheckAndCodeTextsEndWithStatusOne) {
  // __LINE__ is taken on the same line as CHECK, so the expected text names this exact check site.
  EXPECT_FATAL(CHECK(1 == 2), "CHECK() at :" + std::to_string(__LINE__));
  EXPECT_FATAL(FatalErrorCode(kErrorSocket), "error: kErrorSocket");
  EXPECT_FATAL(FatalErrorCode(kErrorMalloc), "error: kErrorMalloc");
  EXPECT_FATAL(FatalError("any text"), "any text");
  EXPECT_FATAL(FatalErrorW(L"wide text"), "wide text");
  EXPECT_CHECK_FAILS(CHECK(false));
}

TEST(FatalDeathTest, EachCheckSiteCarriesItsOwnLine) {
  // Two checks on consecutive lines, so a text shared between sites cannot pass.
  const int first = __LINE__ + 1;
  EXPECT_FATAL(CHECK(false), "CHECK() at :" + std::to_string(first));
  EXPECT_FATAL(CHECK(false), "CHECK() at :" + std::to_string(first + 1));
}

TEST(FatalTest, PassingCheckEvaluatesOnceAndContinues) {
  int calls = 0;
  // The increment inside the condition shows the expression is evaluated once: a second evaluation
  // would leave calls at 2.
  CHECK(++calls == 1);
  EXPECT_EQ(calls, 1);
}
