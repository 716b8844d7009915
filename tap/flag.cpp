/*
 * Heap allocation, setting and release of the one-byte Flag; FlagSet keeps only the low byte.
 */
#include "tap/flag.h"

#include <cstdlib>

#include "support/fatal.h"

Flag* FlagNew(void) {
  Flag* flag = static_cast<Flag*>(calloc(1, sizeof(Flag)));
  if (flag == NULL) FatalErrorCode(kErrorMalloc);
  return flag;
}

void FlagSet(Flag* flag, u32 value) { flag->value = static_cast<u8>(value & 0xFF); }

void FlagFree(Flag* flag) { free(flag); }
