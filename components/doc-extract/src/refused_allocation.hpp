#pragma once
// The helper's note of an allocation its data limit refused: once one was
// refused, whatever the job answers, or however it ends, is not the file's.

namespace bv::doc_extract {

// Safe from inside the allocator and from a signal handler.
void note_allocation_refused() noexcept;
bool allocation_was_refused() noexcept;

}  // namespace bv::doc_extract
