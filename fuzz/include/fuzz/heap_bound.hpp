#pragma once
// The heap an extraction harness may hold at its peak for one input: 64 MiB,
// what the extraction helper is held to for a hostile file. Readers of outside
// files size buffers from what a file declares, and a file of a few hundred
// bytes once made one fill hundreds of MiB; the sanitizer's allocator hooks
// count every block, so the peak of each input is known and checked.
#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "fuzz/check.hpp"

namespace bv::fuzz {

inline constexpr std::int64_t kPeakHeapBytes = 64 << 20;

namespace heap_detail {

// The bytes the program holds on the heap, and their peak since the input began.
inline std::atomic<std::int64_t> live{0};
inline std::atomic<std::int64_t> peak{0};

inline void on_malloc(const volatile void*, std::size_t size) {
  const std::int64_t now = live.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed) +
                           static_cast<std::int64_t>(size);
  std::int64_t was = peak.load(std::memory_order_relaxed);
  while (now > was && !peak.compare_exchange_weak(was, now, std::memory_order_relaxed)) {
  }
}

inline void on_free(const volatile void* p) {
  if (p == nullptr) return;
  const auto size = static_cast<std::int64_t>(__sanitizer_get_allocated_size(const_cast<const void*>(p)));
  live.fetch_sub(size, std::memory_order_relaxed);
}

// Blocks allocated before the hooks and freed later only lower the level; the
// peak is taken against the level at the start of each input.
inline const bool hooked = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;

}  // namespace heap_detail

// Runs one input's work and fails when the heap it held at its peak reached the bound.
template <typename Body>
void within_heap_bound(Body&& body) {
  BV_FUZZ_CHECK(heap_detail::hooked);
  const std::int64_t before = heap_detail::live.load(std::memory_order_relaxed);
  heap_detail::peak.store(before, std::memory_order_relaxed);
  body();
  BV_FUZZ_CHECK(heap_detail::peak.load(std::memory_order_relaxed) - before < kPeakHeapBytes);
}

}  // namespace bv::fuzz
