/*
 * Defines the fixed texts as one array indexed by the MessageSlot values, plus four separate
 * arrays for the settings messages. Callers reach the array through MessageText, and nothing here
 * changes at run time. Some entries are printf-style formats: slots 1, 36, 42 and 44 take one %s,
 * and slots 5 and 39 take one %d. Passing another argument type or count to any of them is
 * undefined behavior under the printf rules.
 */
#include "client/message_table.h"

// The entry order must follow the enum, which the slot number before each entry mirrors, so
// inserting an entry shifts every later slot onto the wrong text. Sizing the array by
// kMessageCount makes the compiler reject too many initializers, while too few would leave the
// last slots as null pointers. Slot 0 is the adb program's file name rather than a sentence.
const char* const kMessageTable[kMessageCount] = {
    /*  0 */ "adb.exe",
    /*  1 */ "Tovra for Windows, version %s\n"
             "\n"
             "Gives this computer network access through an Android phone that is "
             "attached by USB with USB debugging switched on. Start the Tovra app on "
             "the phone, then choose Start.\n"
             "\n"
             "Copyright (C) Morvale. All rights reserved.",
    /*  2 */ "ADB connect failed",
    /*  3 */ "ADB start failed",
    /*  4 */ "ADB file not executable",
    /*  5 */ "Device connection error: %d",
    /*  6 */ "Device negotiation error.\n"
             "Ensure that Tovra has been started on the device.",
    /*  7 */ "ADB track devices failed",
    /*  8 */ "Name",
    /*  9 */ "Type",
    /* 10 */ "List view select error",
    /* 11 */ "No device selected",
    /* 12 */ "Local port forwarding failed.\n"
             "\n"
             "Windows users should try enabling Old HTC Sync Support\n"
             "within the Settings for Tovra for Windows.",
    /* 13 */ "ADB path too long (should not happen!)",
    /* 14 */ "Could not get process path.",
    /* 15 */ "Tovra is already running.",
    /* 16 */ "Tovra",
    /* 17 */ "Problem minimizing to tray",
    /* 18 */ "Your computer should be connected in a few seconds.",
    /* 19 */ "Negotiating with Tovra",
    /* 20 */ "Choose \"Start\" when ready.\n"
             "Right-click to show the command menu.",
    /* 21 */ "Device connected!",
    /* 22 */ "Please connect a device via USB.\n"
             "Right-click to show the command menu.",
    /* 23 */ "Device disconnected!",
    /* 24 */ "Choose \"Start\" for more info.\n"
             "Right-click to show the command menu.",
    /* 25 */ "Device is offline!",
    /* 26 */ "Right-click to show the command menu.",
    /* 27 */ "Minimized to tray.",
    /* 28 */ "The connection is active.\n"
             "Right-click for menu.",
    /* 29 */ "A device was found, but the connection is inactive.\n"
             "Right-click for menu.\n"
             "Choose \"Start\" when ready.",
    /* 30 */ "No devices were found.  Connect one via USB.\n"
             "Right-click for menu.",
    /* 31 */ "A device was found, but it is offline.\n"
             "Right-click for menu.\n"
             "Choose \"Start\" for more info.",
    /* 32 */ "Right-click for options",
    /* 33 */ "Error!",
    /* 34 */ "select() failed",
    /* 35 */ "path too long",
    /* 36 */ "adb file not executable: %s",
    /* 37 */ "cannot convert device name",
    /* 38 */ "device name too long",
    /* 39 */ "(Default: %d)",
    /* 40 */ "Device not detected",
    /* 41 */ "Device is offline.  Click Start for info.",
    /* 42 */ "Ready to start (via %s)",
    /* 43 */ "Listening for device",
    /* 44 */ "Connection active (via %s)",
    /* 45 */ "Starting connection",
    /* 46 */ "Stopping connection",
    /* 47 */ "Problem opening virtual network device!\n"
             "\n"
             "This can happen when security software disables the device.\n"
             "Please re-install the virtual network driver using the utility\n"
             "in the Windows Start > Programs > Morvale Tovra program group.",
    /* 48 */ "Failed to detect connected devices",
    /* 49 */ "no connected devices",
    /* 50 */ "Device is not communicating.\n"
             "\n"
             "Please check your USB cable connection, or try another USB port\n"
             "or cable.",
    /* 51 */ "Adb component on device is offline!\n"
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
             "or try another USB port or cable.",
};

// These stay outside the slot enum, so adding or changing them never shifts a slot number. Each is
// a NUL-terminated array whose sizeof counts the terminator.
const char kSettingsFileNotReadText[] =
    "Settings file could not be read.\n"
    "\n"
    "The defaults are used, and the file is left as it is.";
// The kept file's name is written into the text itself, so it must be changed along with the name
// the code actually uses.
const char kSettingsFileKeptText[] =
    "Settings file could not be read.\n"
    "\n"
    "The defaults are used, and the old file is kept as tclientgui.ini.bad.";
// The range and the port 4081 are spelled out in the text rather than taken from a constant, so
// changing either value means changing this text too.
const char kSettingsPortRangeText[] =
    "Settings file: listen port out of range (1 to 65535).\n"
    "\n"
    "The default port 4081 is used.";
// Unlike the settings-file texts above, this one has no trailing period and no second line.
const char kListenPortRangeText[] = "listen port out of range (1 to 65535)";
