// The console program's own lines as the user reads them on standard output.
#pragma once

namespace console_lines {
inline const char kDetecting[] = "INFO: Detecting devices";
inline const char kShuttingDown[] = "INFO: Shutting down";
inline const char kIdle[] = "INFO: Status: Idle and waiting for device";
inline const char kReady[] = "INFO: Status: Ready for connection";
inline const char kStarting[] = "INFO: Status: Starting connection";
inline const char kActive[] = "INFO: Status: Connection active";
inline const char kNotDetected[] = "INFO: Detected device: Device not detected";
inline const char kTrackError[] = "ERROR: ADB track devices failed";
inline const char kNoAdbError[] = "ERROR: ADB file not executable";
inline const char kAdbStartError[] = "ERROR: ADB start failed";
// The start warning when the local port cannot be forwarded, line by line.
inline const char kForwardError1[] = "ERROR: Local port forwarding failed.";
inline const char kForwardError2[] =
    "ERROR: Windows users should try enabling Old HTC Sync Support";
inline const char kForwardError3[] = "ERROR: within the Settings for Tovra for Windows.";
}  // namespace console_lines
