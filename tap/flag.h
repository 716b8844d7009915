// One heap byte used as a switch.
#pragma once

#include "support/basic_types.h"

struct Flag {
  u8 value;
};

// Zeroed; allocation failure is fatal.
Flag* FlagNew(void);
// Stores the low byte of value.
void FlagSet(Flag* flag, u32 value);
// NULL is allowed.
void FlagFree(Flag* flag);
