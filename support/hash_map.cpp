/*
 * A chained hash map whose bucket array sits in the same allocation as its header, with a
 * power-of-two bucket count so that a hash is reduced by masking. Keys and values are the caller's
 * pointers, stored as given; each entry is one malloc'd node pushed at the front of its bucket and
 * freed on removal or by HashMapFree, while values are never freed here. The caller's hash and
 * equality functions drive every lookup; the string, StrView and integer helpers build on
 * MurmurHash3.
 */
#include "support/hash_map.h"

#include <cstdlib>
#include <cstring>

#include "support/fatal.h"
#include "support/strview.h"

namespace {

inline HashMapNode** BucketOf(const HashMap* map, const void* key) {
  // Masking needs bucketCount to be a power of two: hash 0x1234 with 16 buckets picks bucket 4.
  return &map->heads[map->hash(key) & (map->bucketCount - 1)];
}

HashMapNode* FindNode(const HashMap* map, const void* key) {
  for (HashMapNode* node = *BucketOf(map, key); node != NULL; node = node->next) {
    // The equality function must return exactly 1 for a match.
    if (map->equal(node->key, key) == 1) return node;
  }
  return NULL;
}

inline u32 RotateLeft(u32 x, int r) { return (x << r) | (x >> (32 - r)); }

inline u32 FinalMix(u32 h) {
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}

}  // namespace

HashMap* HashMapTryNew(i32 capacity, HashMapHashFn hash, HashMapEqualFn equal) {
  if (capacity < 0 || hash == NULL || equal == NULL) return NULL;
  // Rounds up to a power of two by smearing the top bit downward: capacity 100 gives 99, then 127,
  // then 128 buckets.
  u32 count = static_cast<u32>(capacity) - 1;  // capacity 0 wraps and ends at 0 below
  count |= count >> 1;
  count |= count >> 2;
  count |= count >> 4;
  count |= count >> 8;
  count |= count >> 16;
  count += 1;
  if (count < 1) count = 1;
  u64 size = sizeof(HashMap) + static_cast<u64>(count) * sizeof(HashMapNode*);
  // Matters only where size_t is 32 bits.
  if (size > SIZE_MAX) return NULL;
  HashMap* map = static_cast<HashMap*>(calloc(1, static_cast<size_t>(size)));
  if (map == NULL) return NULL;
  map->hash = hash;
  map->equal = equal;
  map->bucketCount = count;
  // The heads follow the header in the same block, so freeing the map frees them too.
  map->heads = reinterpret_cast<HashMapNode**>(map + 1);
  return map;
}

HashMap* HashMapNew(i32 capacity, HashMapHashFn hash, HashMapEqualFn equal) {
  HashMap* map = HashMapTryNew(capacity, hash, equal);
  if (map == NULL) FatalErrorCode(kErrorMalloc);
  return map;
}

void HashMapFree(HashMap* map) {
  if (map == NULL) return;
  for (u32 i = 0; i < map->bucketCount; ++i) {
    HashMapNode* node = map->heads[i];
    while (node != NULL) {
      HashMapNode* next = node->next;
      free(node);
      node = next;
    }
  }
  free(map);
}

void* HashMapPutSwap(HashMap* map, const void* key, void* value) {
  HashMapNode* node = FindNode(map, key);
  // An existing key gets the new key pointer as well as the new value; the old value is returned.
  if (node != NULL) {
    void* previous = node->value;
    node->key = key;
    node->value = value;
    return previous;
  }
  node = static_cast<HashMapNode*>(malloc(sizeof(HashMapNode)));
  CHECK(node != NULL);
  HashMapNode** head = BucketOf(map, key);
  node->key = key;
  node->value = value;
  node->next = *head;
  *head = node;
  // NULL both for a new key and for an existing key whose old value was NULL.
  return NULL;
}

void HashMapPut(HashMap* map, const void* key, void* value) { HashMapPutSwap(map, key, value); }

void* HashMapGet(const HashMap* map, const void* key) {
  HashMapNode* node = FindNode(map, key);
  return node != NULL ? node->value : NULL;
}

u8 HashMapContains(const HashMap* map, const void* key) { return FindNode(map, key) != NULL ? 1 : 0; }

void* HashMapRemove(HashMap* map, const void* key) {
  // Walking the link pointers lets the head node and an inner node be unlinked the same way.
  for (HashMapNode** link = BucketOf(map, key); *link != NULL; link = &(*link)->next) {
    HashMapNode* node = *link;
    if (map->equal(node->key, key) == 1) {
      void* value = node->value;
      *link = node->next;
      free(node);
      return value;
    }
  }
  return NULL;
}

void HashMapForEachValue(const HashMap* map, HashMapValueFn fn) {
  if (fn == NULL) return;
  // Visits in bucket order, not insertion order; next is read before fn runs.
  for (u32 i = 0; i < map->bucketCount; ++i) {
    HashMapNode* node = map->heads[i];
    while (node != NULL) {
      HashMapNode* next = node->next;
      fn(node->value);
      node = next;
    }
  }
}

void HashMapForEachValueArg(const HashMap* map, HashMapValueArgFn fn, void* arg) {
  if (fn == NULL) return;
  for (u32 i = 0; i < map->bucketCount; ++i) {
    HashMapNode* node = map->heads[i];
    while (node != NULL) {
      HashMapNode* next = node->next;
      fn(node->value, arg);
      node = next;
    }
  }
}

void HashMapForEachKey(const HashMap* map, HashMapKeyFn fn) {
  if (fn == NULL) return;
  for (u32 i = 0; i < map->bucketCount; ++i) {
    for (HashMapNode* node = map->heads[i]; node != NULL; node = node->next) fn(node->key);
  }
}

u32 StringHash(const void* key) {
  const char* text = static_cast<const char*>(key);
  // Hashes the bytes before the terminator, not the terminator itself.
  return MurmurHash3(text, static_cast<u32>(strlen(text)));
}

u8 StringEqual(const void* a, const void* b) {
  return strcmp(static_cast<const char*>(a), static_cast<const char*>(b)) == 0 ? 1 : 0;
}

u32 StrViewHash(const void* view) {
  const StrView* v = static_cast<const StrView*>(view);
  return MurmurHash3(v->data, v->length);
}

u8 StrViewEqual(const void* a, const void* b) {
  const StrView* x = static_cast<const StrView*>(a);
  const StrView* y = static_cast<const StrView*>(b);
  if (x->length != y->length) return 0;
  // Two empty views match without reading their data.
  if (x->length == 0) return 1;
  return strncmp(x->data, y->data, x->length) == 0 ? 1 : 0;
}

u32 IntHash(i32 v) {
  u32 bits = static_cast<u32>(v);
  // Little-endian bytes make the hash the same on any host.
  u8 bytes[4] = {static_cast<u8>(bits), static_cast<u8>(bits >> 8), static_cast<u8>(bits >> 16),
                 static_cast<u8>(bits >> 24)};
  return MurmurHash3(bytes, 4);
}

u8 IntEqual(i32 a, i32 b) { return a == b ? 1 : 0; }

// The length doubles as the seed.
u32 MurmurHash3(const void* data, u32 len) { return MurmurHash3Seeded(data, len, len); }

u32 MurmurHash3Seeded(const void* data, u32 len, u32 seed) {
  const u8* bytes = static_cast<const u8*>(data);
  const u32 c1 = 0xcc9e2d51;
  const u32 c2 = 0x1b873593;
  u32 h = seed;
  u32 blocks = len / 4;
  for (u32 i = 0; i < blocks; ++i) {
    const u8* p = bytes + i * 4;
    // Blocks are little-endian words whatever the host's byte order or alignment.
    u32 k = static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
            static_cast<u32>(p[3]) << 24;
    k *= c1;
    k = RotateLeft(k, 15);
    k *= c2;
    h ^= k;
    h = RotateLeft(h, 13);
    h = h * 5 + 0xe6546b64;
  }
  const u8* tail = bytes + blocks * 4;
  u32 k = 0;
  // The last len mod 4 bytes form one partial word: len 7 gives one block and a three-byte tail.
  switch (len & 3) {
    case 3:
      k ^= static_cast<u32>(tail[2]) << 16;
      [[fallthrough]];
    case 2:
      k ^= static_cast<u32>(tail[1]) << 8;
      [[fallthrough]];
    case 1:
      k ^= tail[0];
      k *= c1;
      k = RotateLeft(k, 15);
      k *= c2;
      h ^= k;
  }
  h ^= len;
  return FinalMix(h);
}
