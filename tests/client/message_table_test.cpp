#include "client/message_table.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

TEST(MessageTable, EverySlotHoldsAText) {
  for (int i = 0; i < kMessageCount; i++) {
    ASSERT_NE(kMessageTable[i], nullptr) << "slot " << i;
    EXPECT_GT(strlen(kMessageTable[i]), 0u) << "slot " << i;
  }
}

// Only these slots are formats; a stray '%' elsewhere would be read as one.
TEST(MessageTable, PlaceholdersOnlyInTheFormatSlots) {
  struct Format {
    int slot;
    const char* placeholder;
  };
  const Format formats[] = {{kMsgAboutFormat, "%s"},          {kMsgDeviceConnectionError, "%d"},
                            {kMsgAdbFileNotExecutable, "%s"}, {kMsgDefaultFormat, "%d"},
                            {kMsgReadyToStart, "%s"},         {kMsgConnectionActive, "%s"}};
  for (int i = 0; i < kMessageCount; i++) {
    std::string text = kMessageTable[i];
    const char* expected = nullptr;
    for (const Format& f : formats) {
      if (f.slot == i) expected = f.placeholder;
    }
    size_t first = text.find('%');
    if (expected == nullptr) {
      EXPECT_EQ(first, std::string::npos) << "slot " << i << ": " << text;
    } else {
      EXPECT_EQ(text.substr(first, 2), expected) << "slot " << i;
      EXPECT_EQ(text.find('%', first + 1), std::string::npos) << "slot " << i;
    }
  }
}

TEST(MessageTable, TextsAsShown) {
  struct Case {
    int slot;
    const char* text;
  };
  const Case cases[] = {
      {0, "adb.exe"},
      {16, "Tovra"},
      {20, "Choose \"Start\" when ready.\nRight-click to show the command menu."},
      {30, "No devices were found.  Connect one via USB.\nRight-click for menu."},
      {33, "Error!"},
      {41, "Device is offline.  Click Start for info."},
      {47,
       "Problem opening virtual network device!\n\nThis can happen when security software "
       "disables the device.\nPlease re-install the virtual network driver using the "
       "utility\nin the Windows Start > Programs > Morvale Tovra program group."},
      {50,
       "Device is not communicating.\n\nPlease check your USB cable connection, or try "
       "another USB port\nor cable."},
      {51,
       "Adb component on device is offline!\n\nOn Android 4.2.2+ devices, please allow USB "
       "debugging when\nprompted on your device.\n\nOtherwise, if offline for more than a few "
       "seconds, this can usually\nbe fixed as follows:\n - Turn off USB debugging:\n   * Go "
       "to Settings on your Android device.\n   * (Android 3.0+) Choose Developer options.\n"
       "   * (Android 1.x,2.x) Choose Applications > Development.\n   * Turn off USB "
       "debugging.\n - Restart your device.\n - Turn on USB debugging.\n\nIf the above steps "
       "do not help, examine your USB cable connection,\nor try another USB port or cable."},
  };
  for (const Case& c : cases) EXPECT_STREQ(kMessageTable[c.slot], c.text) << "slot " << c.slot;
}

TEST(MessageTable, ConnectionErrorShowsSignedDecimal) {
  char out[64];
  snprintf(out, sizeof out, kMessageTable[kMsgDeviceConnectionError], -10054);
  EXPECT_STREQ(out, "Device connection error: -10054");
  snprintf(out, sizeof out, kMessageTable[kMsgDeviceConnectionError], 2147483647);
  EXPECT_STREQ(out, "Device connection error: 2147483647");
}

}  // namespace
