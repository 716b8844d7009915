#include "support/fatal.h"

#include <gtest/gtest.h>

TEST(FatalTest, FormatsCodeNames) {
  char buf[64];
  FormatErrorCode(kErrorAddressTypeUnknown, buf, sizeof buf);
  EXPECT_STREQ("error: kErrorAddressTypeUnknown", buf);
}
