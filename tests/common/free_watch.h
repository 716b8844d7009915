// Sees chosen heap blocks go back to the heap, in every build, sanitizers or not. The test
// program is linked with -Wl,--wrap=free, so every free of the code linked into it passes
// __wrap_free below (the event library's too, through its memory hooks); a test names the
// blocks it expects to be freed and asks afterwards how often each one was. Include this
// header in exactly one source file of the program.
#pragma once

#include <cstddef>

#include "support/basic_types.h"

extern "C" void __real_free(void* p);

namespace free_watch {

const u32 kMaxWatched = 32;

struct State {
  const void* blocks[kMaxWatched];
  u32 frees[kMaxWatched];
  u32 count;
};

inline State& Watched() {
  static State state;
  return state;
}

// Forgets every block watched so far.
inline void Reset() {
  State& s = Watched();
  s.count = 0;
}

// From now on the frees of this block are counted.
inline void Watch(const void* block) {
  State& s = Watched();
  if (s.count == kMaxWatched) return;
  s.blocks[s.count] = block;
  s.frees[s.count] = 0;
  s.count++;
}

// How often the block was freed since it was watched; -1 when it is not watched.
inline int Frees(const void* block) {
  State& s = Watched();
  for (u32 i = 0; i < s.count; ++i) {
    if (s.blocks[i] == block) return static_cast<int>(s.frees[i]);
  }
  return -1;
}

}  // namespace free_watch

extern "C" void __wrap_free(void* p) {
  free_watch::State& s = free_watch::Watched();
  if (p != nullptr) {
    for (u32 i = 0; i < s.count; ++i) {
      if (s.blocks[i] == p) s.frees[i]++;
    }
  }
  __real_free(p);
}
