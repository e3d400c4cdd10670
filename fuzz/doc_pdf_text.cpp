// The extractor of the text layer of PDF files, on any bytes: an error with a text, or a
// result that keeps every extraction property (fuzz/extracted.hpp). The heap it holds at its
// peak stays under 64 MiB: the page text renderer sizes its tables from what a file declares,
// and a file of a few hundred bytes once made it fill hundreds of MiB.
#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "doc-extract/pdf_guard.hpp"
#include "fuzz/extracted.hpp"

namespace {

constexpr std::int64_t kPeakHeapBytes = 64 << 20;

// The bytes the program holds on the heap, and their peak since the input began.
std::atomic<std::int64_t> live{0};
std::atomic<std::int64_t> peak{0};

void on_malloc(const volatile void*, std::size_t size) {
  const std::int64_t now = live.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed) +
                           static_cast<std::int64_t>(size);
  std::int64_t was = peak.load(std::memory_order_relaxed);
  while (now > was && !peak.compare_exchange_weak(was, now, std::memory_order_relaxed)) {
  }
}

void on_free(const volatile void* p) {
  if (p == nullptr) return;
  const auto size = static_cast<std::int64_t>(__sanitizer_get_allocated_size(const_cast<const void*>(p)));
  live.fetch_sub(size, std::memory_order_relaxed);
}

// Blocks allocated before the hooks and freed later only lower the level; the
// peak is taken against the level at the start of each input.
const bool hooked = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  BV_FUZZ_CHECK(hooked);
  const std::int64_t before = live.load(std::memory_order_relaxed);
  peak.store(before, std::memory_order_relaxed);
  bv::fuzz::check_extract_result(bv::doc_extract::pdf_extract_text(std::span<const std::uint8_t>(data, size)));
  BV_FUZZ_CHECK(peak.load(std::memory_order_relaxed) - before < kPeakHeapBytes);
  return 0;
}
