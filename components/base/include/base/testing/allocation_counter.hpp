// Test support: counts heap allocations made by this thread while counting is
// on, by replacing the global operator new. Include it in exactly one source
// file of a test program: the replacement operators are defined here.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

// The replaced operators pair malloc with free; GCC cannot see that through
// the inlined standard allocators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bv::testing {
inline thread_local bool counting_allocations = false;
inline thread_local std::size_t counted_allocations = 0;

// Runs f and returns how many allocations this thread made meanwhile.
template <typename F>
std::size_t count_allocations(F&& f) {
  counted_allocations = 0;
  counting_allocations = true;
  f();
  counting_allocations = false;
  return counted_allocations;
}

// Counts from construction until stop() (or the end of the scope).
class AllocationCount {
 public:
  AllocationCount() {
    counted_allocations = 0;
    counting_allocations = true;
  }
  ~AllocationCount() { counting_allocations = false; }
  std::size_t stop() {
    counting_allocations = false;
    return counted_allocations;
  }
};
}  // namespace bv::testing

void* operator new(std::size_t n) {
  if (bv::testing::counting_allocations) ++bv::testing::counted_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
