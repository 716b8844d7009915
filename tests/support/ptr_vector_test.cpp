/*
 * Checks the growable array of untyped pointers: it starts with eight slots, doubles its capacity
 * when a push finds it full, keeps items in push order, keeps its storage across a clear, and
 * fails a check on any read at or past the count.
 */
#include "support/ptr_vector.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "tests/common/fatal_capture.h"

namespace {

void* Item(uintptr_t i) { return reinterpret_cast<void*>(i); }

TEST(PtrVectorTest, StartsWithEightSlots) {
  PtrVector* v = PtrVectorNew();
  EXPECT_EQ(0u, v->count);
  EXPECT_EQ(8u, v->capacity);
  EXPECT_NE(nullptr, v->items);
  PtrVectorFree(v);
  PtrVectorFree(NULL);
}

TEST(PtrVectorTest, DoublesWhenFullAndKeepsOrder) {
  PtrVector* v = PtrVectorNew();
  for (uintptr_t i = 1; i <= 1000; ++i) {
    PtrVectorPush(v, Item(i));
    // Doubling from 8 gives 16 after push 9, 32 after push 17 and 1024 once push 513 passes 512;
    // pushes 33 to 512 are left unchecked.
    u32 expected = i <= 8 ? 8 : i <= 16 ? 16 : i <= 32 ? 32 : 1024;
    if (i <= 32 || i > 512) {
      EXPECT_EQ(expected, v->capacity) << "after push " << i;
    }
  }
  EXPECT_EQ(1000u, v->count);
  for (u32 i = 0; i < 1000; ++i) EXPECT_EQ(Item(i + 1), PtrVectorAt(v, i));
  PtrVectorFree(v);
}

TEST(PtrVectorTest, ClearKeepsStorageAndRefillsFromZero) {
  PtrVector* v = PtrVectorNew();
  for (uintptr_t i = 0; i < 12; ++i) PtrVectorPush(v, Item(i + 100));
  void** storage = v->items;
  PtrVectorClear(v);
  EXPECT_EQ(0u, v->count);
  // Twelve pushes grew the capacity from 8 to 16; clear resets only the count and leaves capacity
  // and storage as they were.
  EXPECT_EQ(16u, v->capacity);
  EXPECT_EQ(storage, v->items);
  PtrVectorPush(v, Item(7));
  EXPECT_EQ(1u, v->count);
  EXPECT_EQ(Item(7), PtrVectorAt(v, 0));
  PtrVectorFree(v);
}

TEST(PtrVectorDeathTest, ReadingAtOrPastTheCountFails) {
  PtrVector* v = PtrVectorNew();
  PtrVectorPush(v, Item(1));
  PtrVectorPush(v, Item(2));
  EXPECT_CHECK_FAILS(PtrVectorAt(v, 2));  // capacity 8 is larger
  EXPECT_CHECK_FAILS(PtrVectorAt(v, 0xFFFFFFFFu));
  PtrVectorClear(v);
  EXPECT_CHECK_FAILS(PtrVectorAt(v, 0));
  PtrVectorFree(v);
}

}  // namespace
