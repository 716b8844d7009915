// Death-test helpers: a fatal end inside the statement writes its text to standard error
// (through the fatal exit's observer) before the box, so tests can match the exact text
// on Windows, where the box itself is not visible to the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/fatal.h"

inline void FatalTextToStderr(const char* text) {
  fprintf(stderr, "[fatal]%s[/fatal]\n", text);
  fflush(stderr);
}

// Escapes a literal text for the regex flavours GoogleTest uses (POSIX on Linux, its own
// simple syntax on Windows): every punctuation byte gets a backslash.
inline std::string FatalTextPattern(const std::string& text) {
  std::string out = "\\[fatal\\]";
  for (char c : text) {
    if (ispunct(static_cast<unsigned char>(c))) out += '\\';
    out += c;
  }
  out += "\\[/fatal\\]";
  return out;
}

// The statement must end the process with status 1 and exactly this fatal text.
#define EXPECT_FATAL(statement, text)                                                      \
  EXPECT_EXIT(                                                                             \
      {                                                                                    \
        g_fatalErrorObserver = FatalTextToStderr;                                          \
        statement;                                                                         \
      },                                                                                   \
      ::testing::ExitedWithCode(1), FatalTextPattern(text))

#ifdef _WIN32
#define TETHER_DIGITS "\\d+"
#else
#define TETHER_DIGITS "[0-9]+"
#endif

// The statement must end in a failed check (any check site).
#define EXPECT_CHECK_FAILS(statement)                                                      \
  EXPECT_EXIT(                                                                             \
      {                                                                                    \
        g_fatalErrorObserver = FatalTextToStderr;                                          \
        statement;                                                                         \
      },                                                                                   \
      ::testing::ExitedWithCode(1), "\\[fatal\\]CHECK\\(\\) at :" TETHER_DIGITS "\\[/fatal\\]")
