/*
 * Checks the controller's message table. Every slot below kMessageCount must hold a non-empty
 * text, and '%' may appear only in the six format slots, once each. Every slot except the about
 * format must match its expected text byte for byte. The connection error format must print
 * negative and largest int values as signed decimals. The table is indexed by slot number, so
 * these tests pin both its size and the order of its texts.
 */
#include "client/message_table.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

TEST(MessageTable, EverySlotHoldsAText) {
  for (int i = 0; i < kMessageCount; i++) {
    // ASSERT rather than EXPECT, because strlen on a null slot would crash the rest of the run.
    ASSERT_NE(kMessageTable[i], nullptr) << "slot " << i;
    EXPECT_GT(strlen(kMessageTable[i]), 0u) << "slot " << i;
  }
}

// Only these slots are formats; a stray '%' elsewhere would be read as one.
TEST(MessageTable, PlaceholdersOnlyInTheFormatSlots) {
  // Pairs a slot index with the one two-character placeholder that slot may contain.
  struct Format {
    int slot;
    const char* placeholder;
  };
  const Format formats[] = {{kMsgAboutFormat, "%s"},          {kMsgDeviceConnectionError, "%d"},
                            {kMsgAdbFileNotExecutable, "%s"}, {kMsgDefaultFormat, "%d"},
                            {kMsgReadyToStart, "%s"},         {kMsgConnectionActive, "%s"}};
  // For each slot, a matching entry in formats gives the expected placeholder; a slot with no
  // entry must contain no '%' at all.
  for (int i = 0; i < kMessageCount; i++) {
    std::string text = kMessageTable[i];
    const char* expected = nullptr;
    for (const Format& f : formats) {
      if (f.slot == i) expected = f.placeholder;
    }
    // first is npos when the text has no '%'. For a format slot, substr then throws
    // std::out_of_range, which gtest reports as a failure rather than a silent pass.
    size_t first = text.find('%');
    if (expected == nullptr) {
      EXPECT_EQ(first, std::string::npos) << "slot " << i << ": " << text;
    } else {
      // Only the two characters from the first '%' are compared, so "Ready to start (via %s)"
      // yields "%s" and passes although text follows it.
      EXPECT_EQ(text.substr(first, 2), expected) << "slot " << i;
      // A second '%' anywhere after the first fails, which also rules out an escaped "%%" in a
      // format slot.
      EXPECT_EQ(text.find('%', first + 1), std::string::npos) << "slot " << i;
    }
  }
}

// Every fixed text, byte for byte; only the about format (slot 1) is left to the
// placeholder test above, since its wording carries the version and nothing else pins it.
TEST(MessageTable, TextsAsShown) {
  // Pairs a slot index with the exact text expected there.
  struct Case {
    int slot;
    const char* text;
  };
  const Case cases[] = {
      {0, "adb.exe"},
      {2, "ADB connect failed"},
      {3, "ADB start failed"},
      {4, "ADB file not executable"},
      {5, "Device connection error: %d"},
      {6, "Device negotiation error.\nEnsure that Tovra has been started on the device."},
      {7, "ADB track devices failed"},
      {8, "Name"},
      {9, "Type"},
      {10, "List view select error"},
      {11, "No device selected"},
      {12,
       "Local port forwarding failed.\n"
       "\n"
       "Windows users should try enabling Old HTC Sync Support\n"
       "within the Settings for Tovra for Windows."},
      {13, "ADB path too long (should not happen!)"},
      {14, "Could not get process path."},
      {15, "Tovra is already running."},
      {16, "Tovra"},
      {17, "Problem minimizing to tray"},
      {18, "Your computer should be connected in a few seconds."},
      {19, "Negotiating with Tovra"},
      {20, "Choose \"Start\" when ready.\nRight-click to show the command menu."},
      {21, "Device connected!"},
      {22, "Please connect a device via USB.\nRight-click to show the command menu."},
      {23, "Device disconnected!"},
      {24, "Choose \"Start\" for more info.\nRight-click to show the command menu."},
      {25, "Device is offline!"},
      {26, "Right-click to show the command menu."},
      {27, "Minimized to tray."},
      {28, "The connection is active.\nRight-click for menu."},
      {29,
       "A device was found, but the connection is inactive.\n"
       "Right-click for menu.\n"
       "Choose \"Start\" when ready."},
      {30, "No devices were found.  Connect one via USB.\nRight-click for menu."},
      {31,
       "A device was found, but it is offline.\n"
       "Right-click for menu.\n"
       "Choose \"Start\" for more info."},
      {32, "Right-click for options"},
      {33, "Error!"},
      {34, "select() failed"},
      {35, "path too long"},
      {36, "adb file not executable: %s"},
      {37, "cannot convert device name"},
      {38, "device name too long"},
      {39, "(Default: %d)"},
      {40, "Device not detected"},
      {41, "Device is offline.  Click Start for info."},
      {42, "Ready to start (via %s)"},
      {43, "Listening for device"},
      {44, "Connection active (via %s)"},
      {45, "Starting connection"},
      {46, "Stopping connection"},
      {47,
       "Problem opening virtual network device!\n"
       "\n"
       "This can happen when security software disables the device.\n"
       "Please re-install the virtual network driver using the utility\n"
       "in the Windows Start > Programs > Morvale Tovra program group."},
      {48, "Failed to detect connected devices"},
      {49, "no connected devices"},
      {50,
       "Device is not communicating.\n"
       "\n"
       "Please check your USB cable connection, or try another USB port\n"
       "or cable."},
      {51,
       "Adb component on device is offline!\n"
       "\n"
       "On Android 4.2.2+ devices, please allow USB debugging when\n"
       "prompted on your device.\n"
       "\n"
       "Otherwise, if offline for more than a few seconds, this can usually\n"
       "be fixed as follows:\n"
       " - Turn off USB debugging:\n"
       "   * Go to Settings on your Android device.\n"
       "   * (Android 3.0+) Choose Developer options.\n"
       "   * (Android 1.x,2.x) Choose Applications > Development.\n"
       "   * Turn off USB debugging.\n"
       " - Restart your device.\n"
       " - Turn on USB debugging.\n"
       "\n"
       "If the above steps do not help, examine your USB cable connection,\n"
       "or try another USB port or cable."},
  };
  // seen marks the slots that cases cover. A slot listed twice is reported, and the last loop can
  // require every slot but the about format to be covered.
  bool seen[kMessageCount] = {};
  for (const Case& c : cases) {
    // Range checks are ASSERTs because seen and kMessageTable are indexed by slot right after
    // them.
    ASSERT_GE(c.slot, 0);
    ASSERT_LT(c.slot, kMessageCount);
    EXPECT_FALSE(seen[c.slot]) << "slot " << c.slot << " twice";
    seen[c.slot] = true;
    EXPECT_STREQ(kMessageTable[c.slot], c.text) << "slot " << c.slot;
  }
  // There are 51 cases plus the about slot, so the table must hold exactly 52 texts. An added or
  // removed slot fails here even if the cases still line up.
  EXPECT_EQ(kMessageCount, 52);
  // Each slot must be covered except kMsgAboutFormat, which must not be; this ties that name to
  // the one slot the cases leave out.
  for (int i = 0; i < kMessageCount; i++) EXPECT_EQ(seen[i], i != kMsgAboutFormat) << "slot " << i;
}

TEST(MessageTable, ConnectionErrorShowsSignedDecimal) {
  char out[64];
  // -10054 checks that the sign is kept. 2147483647 is the largest i32 and needs ten digits,
  // giving 35 characters with the prefix, well inside the 64-byte buffer.
  snprintf(out, sizeof out, kMessageTable[kMsgDeviceConnectionError], -10054);
  EXPECT_STREQ(out, "Device connection error: -10054");
  snprintf(out, sizeof out, kMessageTable[kMsgDeviceConnectionError], 2147483647);
  EXPECT_STREQ(out, "Device connection error: 2147483647");
}

}  // namespace
