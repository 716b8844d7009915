/*
 * Keeps untyped pointers in one heap array that starts at 8 slots and doubles when full. Clearing
 * keeps the storage, so the pointers must already be dealt with before it.
 */
#include "support/ptr_vector.h"

#include <cstdlib>

#include "support/fatal.h"

namespace {
const u32 kPtrVectorInitialCapacity = 8;
}

PtrVector* PtrVectorNew(void) {
  PtrVector* vector = static_cast<PtrVector*>(malloc(sizeof(PtrVector)));
  if (vector == NULL) FatalErrorCode(kErrorMalloc);
  vector->items = static_cast<void**>(malloc(kPtrVectorInitialCapacity * sizeof(void*)));
  if (vector->items == NULL) FatalErrorCode(kErrorMalloc);
  vector->count = 0;
  vector->capacity = kPtrVectorInitialCapacity;
  return vector;
}

void PtrVectorFree(PtrVector* vector) {
  if (vector == NULL) return;
  free(vector->items);
  free(vector);
}

void PtrVectorPush(PtrVector* vector, void* item) {
  if (vector->count == vector->capacity) {
    // Capacity starts at 8 and only doubles, so the largest allowed, 0x7FFFFFFF, doubles to
    // 0xFFFFFFFE.
    CHECK(vector->capacity <= 0x7FFFFFFFu);  // doubling must stay within a u32
    u32 capacity = vector->capacity * 2;
    void** items = static_cast<void**>(realloc(vector->items, static_cast<size_t>(capacity) * sizeof(void*)));
    // A failed realloc leaves the old storage in place, but the end is fatal anyway.
    if (items == NULL) FatalErrorCode(kErrorMalloc);
    vector->items = items;
    vector->capacity = capacity;
  }
  vector->items[vector->count++] = item;
}

void* PtrVectorAt(const PtrVector* vector, u32 index) {
  CHECK(index < vector->count);
  return vector->items[index];
}

void PtrVectorClear(PtrVector* vector) { vector->count = 0; }
