#include "client/file_replace.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

bool FileSyncStream(FILE* stream) {
  if (fflush(stream) != 0) return false;
#ifdef _WIN32
  return _commit(_fileno(stream)) == 0;
#else
  return fsync(fileno(stream)) == 0;
#endif
}

bool FileReplace(const char* source, const char* target) {
#ifdef _WIN32
  // The runtime's rename refuses an existing target; this move replaces it in one step.
  return MoveFileExA(source, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
#else
  return rename(source, target) == 0;
#endif
}
