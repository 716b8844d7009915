// The fixed user-facing texts of the controller, the windowed front end and the virtual
// adapter. Every user names its slot; the numbers are fixed, unused slots included.
#pragma once

enum MessageSlot {
  kMsgAdbExe = 0,
  kMsgAboutFormat = 1,
  kMsgAdbConnectFailed = 2,
  kMsgAdbStartFailed = 3,
  kMsgAdbNotExecutable = 4,
  kMsgDeviceConnectionError = 5,
  kMsgDeviceNegotiationError = 6,
  kMsgAdbTrackFailed = 7,
  kMsgColumnName = 8,
  kMsgColumnType = 9,
  kMsgListViewSelectError = 10,
  kMsgNoDeviceSelected = 11,
  kMsgPortForwardFailed = 12,
  kMsgAdbPathTooLong = 13,
  kMsgNoProcessPath = 14,
  kMsgAlreadyRunning = 15,
  kMsgWindowTitle = 16,
  kMsgTrayMinimizeProblem = 17,
  kMsgBalloonActiveText = 18,
  kMsgBalloonActiveTitle = 19,
  kMsgBalloonReadyText = 20,
  kMsgBalloonReadyTitle = 21,
  kMsgBalloonNoDeviceText = 22,
  kMsgBalloonNoDeviceTitle = 23,
  kMsgBalloonOfflineText = 24,
  kMsgBalloonOfflineTitle = 25,
  kMsgBalloonTrayText = 26,
  kMsgBalloonTrayTitle = 27,
  kMsgTipActive = 28,
  kMsgTipReady = 29,
  kMsgTipNoDevice = 30,
  kMsgTipOffline = 31,
  kMsgTipOptions = 32,
  kMsgErrorTitle = 33,
  kMsgSelectFailed = 34,
  kMsgPathTooLong = 35,
  kMsgAdbFileNotExecutable = 36,
  kMsgCannotConvertDeviceName = 37,
  kMsgDeviceNameTooLong = 38,
  kMsgDefaultFormat = 39,
  kMsgDeviceNotDetected = 40,
  kMsgDeviceOffline = 41,
  kMsgReadyToStart = 42,
  kMsgListeningForDevice = 43,
  kMsgConnectionActive = 44,
  kMsgStartingConnection = 45,
  kMsgStoppingConnection = 46,
  kMsgTapOpenProblem = 47,
  kMsgDetectDevicesFailed = 48,
  kMsgNoConnectedDevices = 49,
  kMsgDeviceNotCommunicating = 50,
  kMsgAdbOffline = 51,
  kMessageCount = 52,
};

// %s takes a NUL-terminated text and %d a signed decimal; users format with a bounded
// formatter. Runs of two blanks are part of the texts.
extern const char* const kMessageTable[kMessageCount];

inline const char* MessageText(MessageSlot slot) { return kMessageTable[slot]; }

// Texts beside the table, about the settings file and the listen port.
// The file exists but cannot be opened, or its copy could not be kept: it is not written.
extern const char kSettingsFileNotReadText[];
// The file had a line that was not taken; the old file is kept beside the new one.
extern const char kSettingsFileKeptText[];
// listen_port in the file is no port; its default is used.
extern const char kSettingsPortRangeText[];
// A listen port outside 1 to 65535 given in the Settings dialog.
extern const char kListenPortRangeText[];
