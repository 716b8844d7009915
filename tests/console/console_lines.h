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
}  // namespace console_lines
