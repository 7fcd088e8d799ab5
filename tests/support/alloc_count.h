#pragma once

// Counts heap allocations (operator new) made by the calling thread, for tests that hold a path
// to none. Linking qv_test_alloc_count replaces the global operator new and delete of the test
// binary with malloc-based ones that count.
//
// Clang's ThreadSanitizer runtime defines those operators itself and they cannot be replaced:
// there the count stays zero and the other builds check it.

#include "support/sanitizers.h"

namespace quorvane::test_support {

// Counts allocations from zero until the object goes away: the calling thread's, or those of
// every thread of the process.
class AllocationCount {
 public:
  enum class Scope { kThisThread, kProcess };
  explicit AllocationCount(Scope scope = Scope::kThisThread);
  ~AllocationCount();
  AllocationCount(const AllocationCount&) = delete;
  AllocationCount& operator=(const AllocationCount&) = delete;

  long count() const;  // so far

 private:
  Scope scope_;
};

}  // namespace quorvane::test_support
