// The C allocator of the helper programs, noting a refused allocation. C code
// does not throw when the data limit refuses it: poppler's allocator writes
// "Out of memory" and aborts, so without this note such a file would end as a
// crash, not as one too large to read. Linked into the helpers only, never
// into the program, and not into sanitizer builds, whose allocator is their own.
#include <cstddef>
#include <cstdlib>

#include "refused_allocation.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BV_REFUSED_MALLOC_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BV_REFUSED_MALLOC_SANITIZED 1
#endif
#endif

#if defined(__GLIBC__) && !defined(BV_REFUSED_MALLOC_SANITIZED)

// glibc's own allocator under its internal names; free stays glibc's, which
// is the same heap.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* old, std::size_t size);

void* malloc(std::size_t size) noexcept {
  void* p = __libc_malloc(size);
  if (p == nullptr) bv::doc_extract::note_allocation_refused();
  return p;
}

void* calloc(std::size_t count, std::size_t size) noexcept {
  void* p = __libc_calloc(count, size);
  if (p == nullptr && count != 0 && size != 0) bv::doc_extract::note_allocation_refused();
  return p;
}

// realloc(p, 0) frees and may answer null.
void* realloc(void* old, std::size_t size) noexcept {
  void* p = __libc_realloc(old, size);
  if (p == nullptr && size != 0) bv::doc_extract::note_allocation_refused();
  return p;
}
}

#endif
