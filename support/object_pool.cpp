/*
 * Lends out objects of one kind and takes them back into a ring of idle slots, so that
 * ObjectPoolGet hands out the oldest idle one before calling make. Reads and writes are
 * free-running counters whose difference is the idle count, while the two indices wrap through the
 * mask. ObjectPoolPut keeps or destroys each returned object by how many are out against how many
 * wait idle, and the ring itself never grows.
 */
#include "support/object_pool.h"

#include <cstdlib>

#include "support/fatal.h"

namespace {

// Does not check for room: callers push only while fewer than size objects are idle, else the
// oldest idle slot would be overwritten.
void RingPush(ObjectPoolRing* ring, void* object) {
  ring->slots[ring->writeIndex] = object;
  ring->writeIndex = (ring->writeIndex + 1) & ring->mask;
  ring->writes += 1;
}

// Unsigned subtraction stays right after the counters wrap: writes 2 and reads 0xFFFFFFFF give 3.
u32 RingIdle(const ObjectPoolRing* ring) { return ring->writes - ring->reads; }

}  // namespace

ObjectPool* ObjectPoolNew(u32 target, u32 capacity, ObjectPoolMakeFn make,
                          ObjectPoolDestroyFn destroy, u8 preload) {
  ObjectPool* pool = static_cast<ObjectPool*>(malloc(sizeof(ObjectPool)));
  if (pool == NULL) FatalErrorCode(kErrorMalloc);
  CHECK(target <= capacity);
  CHECK(make != NULL);
  CHECK(destroy != NULL);
  pool->target = target;
  pool->outstanding = 0;

  ObjectPoolRing* ring = static_cast<ObjectPoolRing*>(malloc(sizeof(ObjectPoolRing)));
  if (ring == NULL) FatalErrorCode(kErrorMalloc);
  // Keeps the doubling below from overflowing a u32: capacity 5 gives size 8 and mask 7, and
  // capacity 0 gives size 1.
  CHECK(capacity < 0x80000000u);
  u32 size = 1;
  while (size < capacity) size <<= 1;
  ring->slots = static_cast<void**>(malloc(static_cast<size_t>(size) * sizeof(void*)));
  if (ring->slots == NULL) FatalErrorCode(kErrorMalloc);
  ring->size = size;
  ring->readIndex = 0;
  ring->writeIndex = 0;
  ring->reads = 0;
  ring->writes = 0;
  ring->mask = size - 1;
  pool->ring = ring;
  pool->make = make;
  pool->destroy = destroy;

  // target <= capacity <= size, so preloading cannot overflow the ring.
  if (preload != 0) {
    for (u32 i = 0; i < target; ++i) RingPush(ring, make());
  }
  return pool;
}

void ObjectPoolFree(ObjectPool* pool) {
  if (pool == NULL) return;
  ObjectPoolRing* ring = pool->ring;
  while (RingIdle(ring) != 0) {
    pool->destroy(ring->slots[ring->readIndex]);
    ring->readIndex = (ring->readIndex + 1) & ring->mask;
    ring->reads += 1;
  }
  free(ring->slots);
  free(ring);
  free(pool);
}

void* ObjectPoolGet(ObjectPool* pool) {
  ObjectPoolRing* ring = pool->ring;
  void* object;
  if (RingIdle(ring) == 0) {
    object = pool->make();
  } else {
    object = ring->slots[ring->readIndex];
    ring->readIndex = (ring->readIndex + 1) & ring->mask;
    ring->reads += 1;
  }
  pool->outstanding += 1;
  return object;
}

void ObjectPoolPut(ObjectPool* pool, void* object) {
  // Not handed out by this pool, or put back twice: never keep it.
  if (pool->outstanding == 0) {
    pool->destroy(object);
    return;
  }
  pool->outstanding -= 1;
  ObjectPoolRing* ring = pool->ring;
  u32 idle = RingIdle(ring);
  // Idle may reach one more than the larger of demand and target: with target 2, nothing still out
  // and 2 idle, the object is kept and 3 wait.
  u32 limit = pool->outstanding > pool->target ? pool->outstanding : pool->target;
  // A full ring would make RingPush overwrite the oldest idle object, so the object is destroyed
  // instead.
  if (idle > limit || idle == ring->size) {
    pool->destroy(object);
    return;
  }
  RingPush(ring, object);
}

u32 ObjectPoolOutstanding(const ObjectPool* pool) { return pool->outstanding; }

u32 ObjectPoolIdleCount(const ObjectPool* pool) { return RingIdle(pool->ring); }
