#include "support/fatal.h"

#include <gtest/gtest.h>

TEST(FatalTest, FormatsCodeNames) {
  char buf[64];
  FormatErrorCode(kErrorAddressTypeUnknown, buf, sizeof buf);
  EXPECT_STREQ("error: kErrorAddressTypeUnknown", buf);
}

#include "tests/common/fatal_capture.h"

TEST(FatalDeathTest, CheckAndCodeTextsEndWithStatusOne) {
  EXPECT_FATAL(CHECK(1 == 2), "CHECK() at :" + std::to_string(__LINE__));
  EXPECT_FATAL(FatalErrorCode(kErrorSocket), "error: kErrorSocket");
  EXPECT_CHECK_FAILS(CHECK(false));
}
