// The two file-system steps of replacing a file safely that the C runtime alone lacks on
// Windows: forcing a stream's data to the disk, and moving a file over an existing one.
#pragma once

#include <cstdio>

// Flushes the stream and asks the system to put its data on the disk; false on failure.
bool FileSyncStream(FILE* stream);
// Moves source to target in one step, replacing a file already at target; false on failure
// (source is then left where it was).
bool FileReplace(const char* source, const char* target);
