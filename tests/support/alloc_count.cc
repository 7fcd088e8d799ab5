#include "support/alloc_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
thread_local bool t_counting = false;
thread_local long t_allocations = 0;
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
}  // namespace

#if !defined(QV_TEST_CLANG_TSAN)
void* operator new(std::size_t n) {
  if (t_counting) ++t_allocations;
  if (g_counting.load(std::memory_order_relaxed)) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Replaced as a pair, so that a sanitizer's own delete never sees a block from this malloc.
// GCC cannot tell that this new and delete belong together once it inlines them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

namespace quorvane::test_support {

AllocationCount::AllocationCount(Scope scope) : scope_(scope) {
  if (scope_ == Scope::kProcess) {
    g_allocations = 0;
    g_counting = true;
  } else {
    t_allocations = 0;
    t_counting = true;
  }
}

AllocationCount::~AllocationCount() {
  if (scope_ == Scope::kProcess) {
    g_counting = false;
  } else {
    t_counting = false;
  }
}

long AllocationCount::count() const {
  return scope_ == Scope::kProcess ? g_allocations.load() : t_allocations;
}

}  // namespace quorvane::test_support
