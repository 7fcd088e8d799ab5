// Counts the heap allocations of a benchmark binary, so a benchmark can report allocations per
// operation next to its time. The global operators are replaced here: include this header in
// exactly one file of each benchmark executable.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace quorvane::bench {
inline std::atomic<long> g_allocs{0};
}  // namespace quorvane::bench

// The replacements pair malloc with free; GCC cannot see that they replace the global operators
// and warns about a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  quorvane::bench::g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
