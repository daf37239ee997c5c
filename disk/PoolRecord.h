// Records carved from a TamberBlockPool: directory entries of a listing and
// entries of an operation report live in their owner's pool, so a listing of
// thousands of files costs a few block allocations instead of one per entry.
//
// The pool packs its allocations byte by byte; a record with 64-bit fields
// and pointers needs its natural alignment, which these helpers add.
// One thread at a time per pool (the pool has no lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "foundation/containers/TamberBlockPool.h"

// size bytes aligned to align (a power of two) from pool. Throws
// std::bad_alloc when the pool has no memory.
inline void* AllocAlignedFromPool(TamberBlockPool& pool, size_t size, size_t align) {
  void* raw = pool.Alloc(size + align - 1);
  if (raw == nullptr) throw std::bad_alloc();
  const uintptr_t p = reinterpret_cast<uintptr_t>(raw);
  return reinterpret_cast<void*>((p + align - 1) & ~static_cast<uintptr_t>(align - 1));
}

// A copy of text (null gives "") in pool. Throws std::bad_alloc when the pool
// has no memory.
inline char* DupTextInPool(TamberBlockPool& pool, const char* text) {
  char* copy = pool.StrDup(text != nullptr ? text : "");
  if (copy == nullptr) throw std::bad_alloc();
  return copy;
}
