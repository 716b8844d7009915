// The growable array of untyped pointers: it owns its storage, never the pointed-to
// objects, which its filler frees before it frees the vector.
#pragma once

#include "support/basic_types.h"

struct PtrVector {
  u32 count;
  void** items;  // capacity slots
  u32 capacity;
};

// Starts with 8 slots.
PtrVector* PtrVectorNew(void);
// Frees the storage and the record. NULL is allowed.
void PtrVectorFree(PtrVector* vector);
// Doubles the capacity when full.
void PtrVectorPush(PtrVector* vector, void* item);
// An index not below the count is a failed check.
void* PtrVectorAt(const PtrVector* vector, u32 index);
// Empties the vector, keeping its storage; the caller has freed the entries.
void PtrVectorClear(PtrVector* vector);
