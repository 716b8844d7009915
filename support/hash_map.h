// A small chained hash map of opaque key and value pointers with caller-supplied hash and
// equality, and the MurmurHash3 that hashes its string keys. The table never grows.
#pragma once

#include "support/basic_types.h"

// Hash of a key.
typedef u32 (*HashMapHashFn)(const void* key);
// 1 when equal, else 0; the stored key comes first, the key looked for second.
typedef u8 (*HashMapEqualFn)(const void* stored, const void* key);
typedef void (*HashMapValueFn)(void* value);
typedef void (*HashMapValueArgFn)(void* value, void* arg);
typedef void (*HashMapKeyFn)(const void* key);

struct HashMapNode {
  const void* key;  // not owned
  void* value;      // not owned
  HashMapNode* next;
};

// One allocation: the header, then the bucketCount chain heads that `heads` points at.
struct HashMap {
  HashMapHashFn hash;
  HashMapEqualFn equal;
  u32 bucketCount;  // a power of two
  HashMapNode** heads;
};

// bucketCount is the smallest power of two that is at least capacity (1 for 0 and 1).
// A negative capacity, a NULL function or a failed allocation is fatal (kErrorMalloc).
HashMap* HashMapNew(i32 capacity, HashMapHashFn hash, HashMapEqualFn equal);
// As HashMapNew, but NULL in place of the fatal end.
HashMap* HashMapTryNew(i32 capacity, HashMapHashFn hash, HashMapEqualFn equal);
// Frees every node and the map, never the keys or values. NULL is allowed.
void HashMapFree(HashMap* map);

// An equal stored key gets both its key pointer and its value replaced; otherwise a new
// node becomes the head of the key's bucket.
void HashMapPut(HashMap* map, const void* key, void* value);
// As HashMapPut; returns the replaced value, or NULL when a node was added.
void* HashMapPutSwap(HashMap* map, const void* key, void* value);
// NULL when absent (a stored NULL value looks the same).
void* HashMapGet(const HashMap* map, const void* key);
u8 HashMapContains(const HashMap* map, const void* key);
// Unlinks and frees the node of an equal key and returns its value; NULL when absent.
void* HashMapRemove(HashMap* map, const void* key);

// Bucket by bucket, each chain from its head. The next node is read before fn runs, so
// fn may free the value, but it must not insert into or remove from the map.
void HashMapForEachValue(const HashMap* map, HashMapValueFn fn);
void HashMapForEachValueArg(const HashMap* map, HashMapValueArgFn fn, void* arg);
void HashMapForEachKey(const HashMap* map, HashMapKeyFn fn);

// Keys that are NUL-terminated strings (const char*).
u32 StringHash(const void* key);
u8 StringEqual(const void* a, const void* b);
// Keys that point at a StrView; equal views have equal lengths and compare equal with
// strncmp over that length (which stops at a NUL inside the views).
u32 StrViewHash(const void* view);
u8 StrViewEqual(const void* a, const void* b);
// MurmurHash3 over the 4 little-endian bytes of v.
u32 IntHash(i32 v);
u8 IntEqual(i32 a, i32 b);

// MurmurHash3 x86_32 seeded with the byte length of the data.
u32 MurmurHash3(const void* data, u32 len);
u32 MurmurHash3Seeded(const void* data, u32 len, u32 seed);
