// A pool of reusable objects of one kind: objects put back wait in a fixed ring of idle
// slots and are handed out again, oldest first, before new ones are made.
#pragma once

#include "support/basic_types.h"

typedef void* (*ObjectPoolMakeFn)(void);
typedef void (*ObjectPoolDestroyFn)(void* object);

struct ObjectPoolRing {
  void** slots;    // size slots; owned
  u32 size;        // a power of two
  u32 readIndex;   // slot of the oldest idle object
  u32 writeIndex;  // slot the next put object fills
  u32 reads;       // objects taken so far, modulo 2^32
  u32 writes;      // objects put so far, modulo 2^32
  u32 mask;        // size - 1
};

struct ObjectPool {
  u32 target;       // idle objects kept ready at least; made at creation when preloading
  u32 outstanding;  // handed out and not yet put back
  ObjectPoolRing* ring;
  ObjectPoolMakeFn make;
  ObjectPoolDestroyFn destroy;
};

// target above capacity, a NULL function or a capacity of 2^31 or more is a failed
// check; the ring has capacity slots rounded up to a power of two (at least 1). With
// preload, target objects are made at once and wait idle.
ObjectPool* ObjectPoolNew(u32 target, u32 capacity, ObjectPoolMakeFn make,
                          ObjectPoolDestroyFn destroy, u8 preload);
// Destroys the idle objects, oldest first, and frees the pool; objects still handed out
// are left alone. NULL is allowed.
void ObjectPoolFree(ObjectPool* pool);
// The oldest idle object, or a new one from make() (whose NULL is passed on).
void* ObjectPoolGet(ObjectPool* pool);
// Keeps the object idle, or destroys it when it was not handed out, when more than the
// larger of the demand and target are idle already, or when the ring is full.
void ObjectPoolPut(ObjectPool* pool, void* object);
u32 ObjectPoolOutstanding(const ObjectPool* pool);
u32 ObjectPoolIdleCount(const ObjectPool* pool);
