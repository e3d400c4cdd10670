// The allocation functions of the helper programs, noting a refused
// allocation. C code does not throw when the data limit refuses it:
// poppler's allocator writes "Out of memory" and aborts, and others answer
// an error of their own, so without this note such a file would end as a
// crash or a misreading, not as one too large to read. Linked into the
// helpers only, never into the program, and not into sanitizer builds,
// whose allocator is their own.
//
// Every call of a reader's allocation passes here, a few million for an
// ordinary PDF: C++'s operator new and delete call glibc directly (the
// standard library's own go through malloc and free, a call more each), so
// only C code's malloc pays for the note.
#include <cstddef>
#include <cstdlib>
#include <new>

#include "refused_allocation.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BV_REFUSED_MALLOC_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BV_REFUSED_MALLOC_SANITIZED 1
#endif
#endif

#if defined(__GLIBC__) && !defined(BV_REFUSED_MALLOC_SANITIZED)

// glibc's own allocator under its internal names; free is glibc's, the same
// heap. None of them throws, so a call that ends a function is a jump.
extern "C" {
void* __libc_malloc(std::size_t size) noexcept;
void* __libc_calloc(std::size_t count, std::size_t size) noexcept;
void* __libc_realloc(void* old, std::size_t size) noexcept;
void __libc_free(void* p) noexcept;

void* malloc(std::size_t size) noexcept {
  void* p = __libc_malloc(size);
  if (__builtin_expect(p == nullptr, 0)) bv::doc_extract::note_allocation_refused();
  return p;
}

void* calloc(std::size_t count, std::size_t size) noexcept {
  void* p = __libc_calloc(count, size);
  if (__builtin_expect(p == nullptr, 0) && count != 0 && size != 0) bv::doc_extract::note_allocation_refused();
  return p;
}

// realloc(p, 0) frees and may answer null.
void* realloc(void* old, std::size_t size) noexcept {
  void* p = __libc_realloc(old, size);
  if (__builtin_expect(p == nullptr, 0) && size != 0) bv::doc_extract::note_allocation_refused();
  return p;
}
}

namespace {

// The standard's operator new past a refusal: the new-handler asked until it
// gives up.
[[gnu::noinline, gnu::cold]] void* allocate_again(std::size_t size) {
  while (true) {
    bv::doc_extract::note_allocation_refused();
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
    if (void* p = __libc_malloc(size)) return p;
  }
}

// Room for at least one byte.
inline void* allocate(std::size_t size) {
  size += size == 0;
  void* p = __libc_malloc(size);
  if (__builtin_expect(p != nullptr, 1)) return p;
  return allocate_again(size);
}

void* allocate_or_null(std::size_t size) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { __libc_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { __libc_free(p); }

#endif
