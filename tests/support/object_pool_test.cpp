/*
 * Tests the object pool through make and destroy callbacks that number each object, so the order
 * in which the pool hands out, keeps and destroys objects can be read from the numbers. The
 * callbacks keep their state in globals, which SetUp resets before each fixture test. Each fixture
 * test builds one pool through Make, and TearDown frees it. The cases cover the ring's size,
 * preloading, oldest-first reuse, when Put destroys rather than keeps, wrapping the ring, Free,
 * and the argument checks.
 */
#include "support/object_pool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "tests/common/fatal_capture.h"

namespace {

// Objects are numbered in the order make() created them; destroy() records the numbers.
int g_made = 0;
std::vector<int> g_destroyed;
bool g_makeFails = false;

void* MakeObject() {
  // A failing make returns before numbering, so g_made counts only objects that were really
  // created.
  if (g_makeFails) return NULL;
  int* object = static_cast<int*>(malloc(sizeof(int)));
  *object = ++g_made;
  return object;
}

void DestroyObject(void* object) {
  // A null object is recorded as 0, so destroying null still leaves a trace in g_destroyed.
  g_destroyed.push_back(object != NULL ? *static_cast<int*>(object) : 0);
  free(object);
}

int Number(void* object) { return *static_cast<int*>(object); }

class ObjectPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_made = 0;
    g_destroyed.clear();
    g_makeFails = false;
  }
  void TearDown() override { ObjectPoolFree(pool_); }
  ObjectPool* Make(u32 target, u32 capacity, u8 preload = 0) {
    pool_ = ObjectPoolNew(target, capacity, MakeObject, DestroyObject, preload);
    return pool_;
  }
  ObjectPool* pool_ = nullptr;
};

TEST_F(ObjectPoolTest, RingSizeIsAPowerOfTwo) {
  const struct {
    u32 capacity;
    u32 size;
  } cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {4, 4}, {5, 8}, {1000, 1024}};
  for (const auto& c : cases) {
    ObjectPool* pool = ObjectPoolNew(0, c.capacity, MakeObject, DestroyObject, 1);
    EXPECT_EQ(c.size, pool->ring->size) << c.capacity;
    EXPECT_EQ(c.size - 1, pool->ring->mask) << c.capacity;
    ObjectPoolFree(pool);
  }
  EXPECT_EQ(0, g_made);
}

TEST_F(ObjectPoolTest, PreloadMakesTargetObjects) {
  const struct {
    u32 target;
    u8 preload;
    u32 idle;
  } cases[] = {{3, 1, 3}, {3, 0, 0}, {0, 1, 0}, {4, 1, 4}};
  for (const auto& c : cases) {
    g_made = 0;
    ObjectPool* pool = ObjectPoolNew(c.target, 4, MakeObject, DestroyObject, c.preload);
    EXPECT_EQ(static_cast<int>(c.idle), g_made) << c.target << "/" << int(c.preload);
    EXPECT_EQ(c.idle, ObjectPoolIdleCount(pool));
    EXPECT_EQ(0u, ObjectPoolOutstanding(pool));
    ObjectPoolFree(pool);
  }
}

TEST_F(ObjectPoolTest, GetHandsOutIdleObjectsOldestFirst) {
  Make(3, 4, 1);
  void* first = ObjectPoolGet(pool_);
  void* second = ObjectPoolGet(pool_);
  EXPECT_EQ(1, Number(first));
  EXPECT_EQ(2, Number(second));
  void* third = ObjectPoolGet(pool_);
  EXPECT_EQ(3, Number(third));
  EXPECT_EQ(3, g_made);
  void* fourth = ObjectPoolGet(pool_);  // none idle: made now
  EXPECT_EQ(4, Number(fourth));
  EXPECT_EQ(4u, ObjectPoolOutstanding(pool_));
  EXPECT_EQ(0u, ObjectPoolIdleCount(pool_));
  ObjectPoolPut(pool_, fourth);
  ObjectPoolPut(pool_, third);
  // Fourth was put back before third, and the ring hands them out in that same order.
  fourth = ObjectPoolGet(pool_);
  third = ObjectPoolGet(pool_);
  EXPECT_EQ(4, Number(fourth));
  EXPECT_EQ(3, Number(third));
  for (void* o : {first, second, third, fourth}) ObjectPoolPut(pool_, o);
  EXPECT_EQ(4u, ObjectPoolIdleCount(pool_));
  EXPECT_TRUE(g_destroyed.empty());
}

TEST_F(ObjectPoolTest, GetOnAnEmptyPoolMakesOne) {
  Make(0, 4);
  void* object = ObjectPoolGet(pool_);
  EXPECT_EQ(1, g_made);
  EXPECT_EQ(1u, ObjectPoolOutstanding(pool_));
  ObjectPoolPut(pool_, object);
}

TEST_F(ObjectPoolTest, NullFromMakeIsPassedOn) {
  Make(0, 4);
  g_makeFails = true;
  EXPECT_EQ(nullptr, ObjectPoolGet(pool_));
  EXPECT_EQ(1u, ObjectPoolOutstanding(pool_));
}

TEST_F(ObjectPoolTest, PutWithNothingOutstandingDestroys) {
  Make(2, 4, 1);
  void* stranger = MakeObject();  // number 3, not from the pool
  // With nothing outstanding, a returned object is destroyed rather than kept, so the idle count
  // stays at the two preloaded.
  ObjectPoolPut(pool_, stranger);
  EXPECT_EQ(std::vector<int>{3}, g_destroyed);
  EXPECT_EQ(2u, ObjectPoolIdleCount(pool_));
  EXPECT_EQ(0u, ObjectPoolOutstanding(pool_));
}

TEST_F(ObjectPoolTest, KeepsOneMoreThanTheDemand) {
  Make(0, 4);
  void* object = ObjectPoolGet(pool_);
  ObjectPoolPut(pool_, object);  // idle 0 is not above limit 0
  EXPECT_EQ(1u, ObjectPoolIdleCount(pool_));
  EXPECT_TRUE(g_destroyed.empty());

  void* first = ObjectPoolGet(pool_);
  void* second = ObjectPoolGet(pool_);
  ObjectPoolPut(pool_, first);  // idle 0, limit 1: kept
  ObjectPoolPut(pool_, second);  // idle 1 is above limit 0: destroyed
  EXPECT_EQ(std::vector<int>{2}, g_destroyed);
  EXPECT_EQ(1u, ObjectPoolIdleCount(pool_));
  EXPECT_EQ(0u, ObjectPoolOutstanding(pool_));
}

TEST_F(ObjectPoolTest, AFullRingDestroys) {
  Make(2, 2);
  void* objects[3];
  // Nothing is preloaded, so all three are made here, numbered 1 to 3.
  for (void*& o : objects) o = ObjectPoolGet(pool_);
  // The ring holds two, so the third put finds it full and destroys object 3.
  for (void* o : objects) ObjectPoolPut(pool_, o);
  EXPECT_EQ(std::vector<int>{3}, g_destroyed);
  EXPECT_EQ(2u, ObjectPoolIdleCount(pool_));
}

TEST_F(ObjectPoolTest, ReusesObjectsAcrossManyWraps) {
  Make(1, 2);
  for (int round = 0; round < 50; ++round) {
    void* a = ObjectPoolGet(pool_);
    void* b = ObjectPoolGet(pool_);
    ObjectPoolPut(pool_, b);
    ObjectPoolPut(pool_, a);
  }
  EXPECT_EQ(2, g_made);
  EXPECT_TRUE(g_destroyed.empty());
  EXPECT_EQ(2u, ObjectPoolIdleCount(pool_));
  // Fifty rounds make 100 gets; the first two created new objects, leaving 98 taken from the ring.
  EXPECT_EQ(98u, pool_->ring->reads);  // the first round made both
}

TEST_F(ObjectPoolTest, FreeDestroysOnlyIdleObjectsOldestFirst) {
  Make(3, 4, 1);
  void* taken = ObjectPoolGet(pool_);  // number 1
  void* extra = MakeObject();          // number 4
  ObjectPoolPut(pool_, taken);         // idle now 2, 3, 1
  ObjectPoolFree(pool_);
  pool_ = nullptr;
  // Idle objects are destroyed in ring order: 2 and 3 from the preload, then 1, which was put back
  // last.
  EXPECT_EQ((std::vector<int>{2, 3, 1}), g_destroyed);
  free(extra);
  ObjectPoolFree(NULL);
}

TEST_F(ObjectPoolTest, FreeWithObjectsOutstandingLeavesThem) {
  Make(0, 4);
  void* out = ObjectPoolGet(pool_);
  // The outstanding object is not destroyed by Free; the caller still owns it and frees it itself.
  ObjectPoolFree(pool_);
  pool_ = nullptr;
  EXPECT_TRUE(g_destroyed.empty());
  EXPECT_EQ(1, Number(out));
  free(out);
}

TEST(ObjectPoolDeathTest, BadArgumentsAreFailedChecks) {
  // A target above the capacity is refused, as are null callbacks and a capacity of 0x80000000.
  EXPECT_CHECK_FAILS(ObjectPoolNew(5, 4, MakeObject, DestroyObject, 0));
  EXPECT_CHECK_FAILS(ObjectPoolNew(0, 4, NULL, DestroyObject, 0));
  EXPECT_CHECK_FAILS(ObjectPoolNew(0, 4, MakeObject, NULL, 0));
  EXPECT_CHECK_FAILS(ObjectPoolNew(0, 0x80000000u, MakeObject, DestroyObject, 0));
}

}  // namespace
