/*
 * Tests for support/hash_map.h, starting with the MurmurHash3 x86 32-bit hash and the key hash and
 * equality helpers built on it. The chained map tests cover how capacities round to bucket counts,
 * and bad arguments: HashMapTryNew returns NULL, HashMapNew is fatal. They also cover put, get,
 * replace and swap, removal at any place in a chain, and the visit functions. The chain tests use
 * small integers stored in the key pointer, with a hash equal to the key. This lets the contents
 * and order of each bucket be set exactly, and the visitors record what they see in g_visited.
 */
#include "support/hash_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/strview.h"
#include "tests/common/fatal_capture.h"

namespace {

// One hash input: the bytes and their count, the seed, and the expected 32-bit result.
struct MurmurCase {
  const char* data;
  u32 len;
  u32 seed;
  u32 hash;
};

// Published MurmurHash3_x86_32 test vectors.
const MurmurCase kReferenceVectors[] = {
    {"", 0, 0, 0},
    {"", 0, 1, 0x514E28B7},
    {"", 0, 0xffffffff, 0x81F16F39},
    {"\0\0\0\0", 4, 0, 0x2362F9DE},
    {"\xff\xff\xff\xff", 4, 0, 0x76293B50},
    {"\x21\x43\x65\x87", 4, 0, 0xF55B516B},
    {"\x21\x43\x65\x87", 4, 0x5082EDEE, 0x2362F9DE},
    {"\x21\x43\x65", 3, 0, 0x7E4A8634},
    {"\x21\x43", 2, 0, 0xA0F7B07A},
    {"\x21", 1, 0, 0x72661CF4},
    {"\0\0\0", 3, 0, 0x85F0B427},
    {"\0\0", 2, 0, 0x30F4C306},
    {"\0", 1, 0, 0x514E28B7},
    {"aaaa", 4, 0x9747b28c, 0x5A97808A},
    {"aaa", 3, 0x9747b28c, 0x283E0130},
    {"aa", 2, 0x9747b28c, 0x5D211726},
    {"a", 1, 0x9747b28c, 0x7FA09EA6},
    {"abcd", 4, 0x9747b28c, 0xF0478627},
    {"abc", 3, 0x9747b28c, 0xC84A62DD},
    {"ab", 2, 0x9747b28c, 0x74875592},
    {"abc", 3, 0, 0xB3DD93FA},
    {"Hello, world!", 13, 0x9747b28c, 0x24884CBA},
    {"\xcf\x80\xcf\x80\xcf\x80\xcf\x80\xcf\x80\xcf\x80\xcf\x80\xcf\x80", 16, 0x9747b28c, 0xD58063C1},
    {"The quick brown fox jumps over the lazy dog", 43, 0x9747b28c, 0x2FA826CD},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 56, 0, 0xEE925B90},
};

TEST(MurmurHash3Test, MatchesReferenceVectors) {
  for (const MurmurCase& c : kReferenceVectors) {
    EXPECT_EQ(c.hash, MurmurHash3Seeded(c.data, c.len, c.seed)) << '"' << c.data << "\" seed " << c.seed;
  }
}

// Copies the text to offsets 1 to 3 of a buffer, so the 4-byte blocks are read unaligned; the
// result must still equal the aligned reference value.
TEST(MurmurHash3Test, ReadsBlocksAtAnyAlignment) {
  char buffer[64];
  for (int offset = 1; offset < 4; ++offset) {
    memcpy(buffer + offset, "Hello, world!", 13);
    EXPECT_EQ(0x24884CBAu, MurmurHash3Seeded(buffer + offset, 13, 0x9747b28c)) << offset;
  }
}

// Tail bytes from 0x80 up must count as unsigned; the seed is the length. Values from an
// independent MurmurHash3_x86_32 implementation.
const MurmurCase kLengthSeeded[] = {
    {"\xff", 1, 1, 0xD07CCF5C},
    {"\x80\xfe", 2, 2, 0xFC38C85F},
    {"abcd\x81\x92\xa3", 7, 7, 0x0E17ED6A},
};

// MurmurHash3, StringHash and StrViewHash must all hash with the byte count as the seed.
// StringHash finds the count by itself, which works because none of these inputs holds a NUL. The
// view points into a padded copy, so only its c.len bytes may be hashed.
TEST(MurmurHash3Test, SeedsWithTheLength) {
  for (const MurmurCase& c : kLengthSeeded) {
    EXPECT_EQ(c.hash, MurmurHash3(c.data, c.len)) << c.len;
    EXPECT_EQ(c.hash, StringHash(c.data)) << c.len;
    std::string padded = std::string("xx") + c.data + "yy";
    StrView view = {padded.data() + 2, c.len};
    EXPECT_EQ(c.hash, StrViewHash(&view)) << c.len;
  }
  // An empty string and an empty view with a NULL pointer both hash to 0, the value of the seed-0,
  // zero-length vector above.
  EXPECT_EQ(0u, StringHash(""));
  StrView empty = {NULL, 0};
  EXPECT_EQ(0u, StrViewHash(&empty));
}

TEST(MurmurHash3Test, IntHashTakesLittleEndianBytes) {
  // MurmurHash3_x86_32 of the bytes with seed 4, from an independent implementation.
  EXPECT_EQ(0x1BB83DC6u, IntHash(static_cast<i32>(0x87654321u)));
  EXPECT_EQ(0x9D0390EAu, IntHash(-1));
  EXPECT_EQ(0xD7F124C9u, IntHash(1));
}

TEST(HashMapKeyTest, EqualityFunctions) {
  // StringEqual compares contents, not pointers: a separate copy is equal, and the prefix "adb" is
  // not.
  EXPECT_EQ(1, StringEqual("adb_path", std::string("adb_path").c_str()));
  EXPECT_EQ(0, StringEqual("adb_path", "adb_poll"));
  EXPECT_EQ(0, StringEqual("adb", "adb_path"));
  EXPECT_EQ(1, IntEqual(-3, -3));
  EXPECT_EQ(0, IntEqual(3, -3));

  struct ViewCase {
    const char* a;
    u32 aLen;
    const char* b;
    u32 bLen;
    u8 equal;
  };
  const ViewCase cases[] = {
      {"device", 6, "devices", 6, 1},  // only the view's bytes count
      {"device", 6, "devices", 7, 0},
      {"abc", 3, "abd", 3, 0},
      {"a\0b", 3, "a\0c", 3, 1},  // strncmp stops at the NUL
      {NULL, 0, "x", 0, 1},
  };
  for (const ViewCase& c : cases) {
    StrView a = {c.a, c.aLen};
    StrView b = {c.b, c.bLen};
    EXPECT_EQ(c.equal, StrViewEqual(&a, &b)) << (c.a ? c.a : "(null)") << " / " << c.b;
  }
}

// The capacity rounds up to a power of two, with 0 and 1 both giving one bucket, and every head
// starts NULL. HashMapFree(NULL) must just return.
TEST(HashMapTest, BucketCountIsThePowerOfTwoAtLeastTheCapacity) {
  const struct {
    i32 capacity;
    u32 buckets;
  } cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {31, 32}, {32, 32}, {33, 64}, {1000, 1024}};
  for (const auto& c : cases) {
    HashMap* map = HashMapNew(c.capacity, StringHash, StringEqual);
    EXPECT_EQ(c.buckets, map->bucketCount) << c.capacity;
    for (u32 i = 0; i < map->bucketCount; ++i) EXPECT_EQ(nullptr, map->heads[i]);
    HashMapFree(map);
  }
  HashMapFree(NULL);
}

TEST(HashMapTest, TryNewRejectsBadArguments) {
  // A negative capacity or a missing hash or equality function makes HashMapTryNew return NULL
  // rather than end the process.
  EXPECT_EQ(nullptr, HashMapTryNew(-1, StringHash, StringEqual));
  EXPECT_EQ(nullptr, HashMapTryNew(8, NULL, StringEqual));
  EXPECT_EQ(nullptr, HashMapTryNew(8, StringHash, NULL));
  HashMap* map = HashMapTryNew(8, StringHash, StringEqual);
  ASSERT_NE(nullptr, map);
  EXPECT_EQ(8u, map->bucketCount);
  HashMapFree(map);
}

TEST(HashMapDeathTest, BadArgumentsAreFatal) {
  // HashMapNew treats the same bad arguments as a fatal kErrorMalloc.
  EXPECT_FATAL(HashMapNew(-1, StringHash, StringEqual), "error: kErrorMalloc");
  EXPECT_FATAL(HashMapNew(4, NULL, StringEqual), "error: kErrorMalloc");
  EXPECT_FATAL(HashMapNew(4, StringHash, NULL), "error: kErrorMalloc");
}

// The settings store's use: string keys in 32 buckets, looked up through other copies.
TEST(HashMapTest, MapsStringKeys) {
  const char* keys[] = {"adb_path",   "adb_persists", "adb_poll",    "auto_connect",
                        "autostart_activity", "device", "htc_enabled", "listen_port",
                        "manual_forward", "mutex_name"};
  HashMap* map = HashMapNew(32, StringHash, StringEqual);
  int values[10];
  // The keys are the pointers of the literals. The lookups below pass a std::string copy, so a
  // match must come from StringEqual, not from pointer identity.
  for (int i = 0; i < 10; ++i) HashMapPut(map, keys[i], &values[i]);
  for (int i = 0; i < 10; ++i) {
    std::string copy = keys[i];
    EXPECT_EQ(&values[i], HashMapGet(map, copy.c_str())) << keys[i];
    EXPECT_EQ(1, HashMapContains(map, copy.c_str()));
  }
  EXPECT_EQ(nullptr, HashMapGet(map, "adb"));
  // A trailing space makes a different key.
  EXPECT_EQ(0, HashMapContains(map, "listen_port "));
  HashMapFree(map);

  HashMap* empty = HashMapNew(32, StringHash, StringEqual);
  EXPECT_EQ(nullptr, HashMapGet(empty, "device"));
  HashMapFree(empty);
}

TEST(HashMapTest, PutOfAnEqualKeyReplacesKeyAndValue) {
  HashMap* map = HashMapNew(4, StringHash, StringEqual);
  char first[] = "device";
  char second[] = "device";
  int a = 1, b = 2;
  HashMapPut(map, first, &a);
  // The second key equals the first but lives in another array, so the checks below can tell which
  // key pointer the node keeps.
  HashMapPut(map, second, &b);
  u32 nodes = 0;
  const HashMapNode* only = NULL;
  // Counts the nodes across all buckets, showing the second put replaced rather than added.
  for (u32 i = 0; i < map->bucketCount; ++i) {
    for (const HashMapNode* n = map->heads[i]; n != NULL; n = n->next, ++nodes) only = n;
  }
  ASSERT_EQ(1u, nodes);
  EXPECT_EQ(static_cast<const void*>(second), only->key);
  EXPECT_EQ(&b, only->value);

  int c = 3;
  // HashMapPutSwap replaces the key and the value like HashMapPut but returns the old value. It
  // returns NULL when the key is new, as with "adb_path".
  EXPECT_EQ(&b, HashMapPutSwap(map, first, &c));
  EXPECT_EQ(static_cast<const void*>(first), only->key);
  char other[] = "adb_path";
  EXPECT_EQ(nullptr, HashMapPutSwap(map, other, &a));
  EXPECT_EQ(&c, HashMapGet(map, "device"));
  EXPECT_EQ(&a, HashMapGet(map, "adb_path"));
  HashMapFree(map);
}

// Keys are small integers carried in the pointer; the hash picks the bucket directly.
u32 BucketHash(const void* key) { return static_cast<u32>(reinterpret_cast<uintptr_t>(key)); }
// Keys are equal only when their pointer values, and so their integers, are equal.
u8 SameKey(const void* a, const void* b) { return a == b ? 1 : 0; }
const void* Key(uintptr_t k) { return reinterpret_cast<const void*>(k); }
void* Value(uintptr_t v) { return reinterpret_cast<void*>(v); }

// Visitors append what they see here; each test clears it before visiting.
std::vector<uintptr_t> g_visited;
void RecordValue(void* value) { g_visited.push_back(reinterpret_cast<uintptr_t>(value)); }
void RecordKey(const void* key) { g_visited.push_back(reinterpret_cast<uintptr_t>(key)); }
// Adds the extra argument to the value, so a visit with argument 1 records each value plus 1.
void RecordValueArg(void* value, void* arg) {
  g_visited.push_back(reinterpret_cast<uintptr_t>(value) + reinterpret_cast<uintptr_t>(arg));
}

class HashMapChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_visited.clear();
    map_ = HashMapNew(4, BucketHash, SameKey);
    // Keys 1, 5 and 9 share bucket 1 and go in that order; 2 is alone in bucket 2.
    HashMapPut(map_, Key(1), Value(10));
    HashMapPut(map_, Key(5), Value(50));
    HashMapPut(map_, Key(2), Value(20));
    HashMapPut(map_, Key(9), Value(90));
  }
  // Frees the map made in SetUp after every test of the fixture.
  void TearDown() override { HashMapFree(map_); }
  HashMap* map_ = nullptr;
};

TEST_F(HashMapChainTest, VisitsBucketsInOrderAndChainsNewestFirst) {
  // Buckets are visited from index 0 up, and each chain from its head. Each new node goes in at
  // the head, so bucket 1 yields 90, 50, 10 before bucket 2 yields 20.
  HashMapForEachValue(map_, RecordValue);
  EXPECT_EQ((std::vector<uintptr_t>{90, 50, 10, 20}), g_visited);
  g_visited.clear();
  HashMapForEachKey(map_, RecordKey);
  EXPECT_EQ((std::vector<uintptr_t>{9, 5, 1, 2}), g_visited);
  g_visited.clear();
  HashMapForEachValueArg(map_, RecordValueArg, Value(1));
  EXPECT_EQ((std::vector<uintptr_t>{91, 51, 11, 21}), g_visited);
}

TEST_F(HashMapChainTest, RemoveUnlinksFromAnyPlaceInTheChain) {
  // HashMapRemove returns the removed value, or NULL when the key is absent. Key 13 falls into the
  // bucket of 1, 5 and 9, so the whole chain is searched.
  EXPECT_EQ(nullptr, HashMapRemove(map_, Key(13)));  // same bucket, absent
  EXPECT_EQ(Value(50), HashMapRemove(map_, Key(5)));  // middle
  EXPECT_EQ(nullptr, HashMapGet(map_, Key(5)));
  EXPECT_EQ(Value(90), HashMapRemove(map_, Key(9)));  // head
  EXPECT_EQ(Value(10), HashMapRemove(map_, Key(1)));  // last
  // Removing the last node of a chain must leave that bucket's head NULL.
  EXPECT_EQ(nullptr, map_->heads[1]);
  EXPECT_EQ(nullptr, HashMapRemove(map_, Key(1)));
  EXPECT_EQ(Value(20), HashMapGet(map_, Key(2)));
  // A put after the removals must link cleanly, so that only 55 and 20 are visited.
  HashMapPut(map_, Key(5), Value(55));
  HashMapForEachValue(map_, RecordValue);
  EXPECT_EQ((std::vector<uintptr_t>{55, 20}), g_visited);
}

TEST(HashMapVisitTest, NothingToVisit) {
  g_visited.clear();
  HashMap* map = HashMapNew(8, BucketHash, SameKey);
  HashMapForEachValue(map, RecordValue);
  HashMapForEachKey(map, RecordKey);
  HashMapPut(map, Key(3), Value(30));
  // A NULL visitor must be skipped even when there is an entry to visit.
  HashMapForEachValue(map, NULL);
  HashMapForEachValueArg(map, NULL, NULL);
  HashMapForEachKey(map, NULL);
  EXPECT_TRUE(g_visited.empty());
  HashMapFree(map);
}

// Like the settings store's entries: the key lives inside the value.
struct Entry {
  // Holds the key text. The map's key pointer points here, so freeing the value also frees its
  // key.
  char key[16];
};
// Counts FreeEntry calls.
int g_freed = 0;
void FreeEntry(void* value) {
  free(value);
  ++g_freed;
}

TEST(HashMapVisitTest, VisitorMayFreeTheValues) {
  // With one bucket all three entries share one chain. Because each key lives in its value, the
  // visit must not read a node's key or value after handing the value to FreeEntry.
  HashMap* map = HashMapNew(1, StringHash, StringEqual);
  const char* names[] = {"adb_poll", "device", "mutex_name"};
  for (const char* name : names) {
    Entry* entry = static_cast<Entry*>(malloc(sizeof(Entry)));
    snprintf(entry->key, sizeof entry->key, "%s", name);
    HashMapPut(map, entry->key, entry);
  }
  g_freed = 0;
  // The sanitizers catch any touch of a key or value after its visit.
  HashMapForEachValue(map, FreeEntry);
  EXPECT_EQ(3, g_freed);
  // HashMapFree runs after the entries are gone, so it too must not read the freed keys or values.
  HashMapFree(map);
}

}  // namespace
