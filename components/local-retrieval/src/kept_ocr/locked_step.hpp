#pragma once
// One store step of the text-recognition queue under the local index lock:
// the lock is taken for the step alone, and a poisoned lock or a store error
// becomes the queue's IndexError.
#include <expected>
#include <type_traits>
#include <utility>

#include "local-retrieval/indexer/index_pass.hpp"

namespace bv::local_retrieval::kept_ocr_detail {

template <typename F>
auto locked_step(StoreMutex& store, F&& step)
    -> std::expected<typename std::invoke_result_t<F&, RetrievalStore&>::value_type, IndexError> {
  auto guard = lock_index_mutex(store);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto result = step(guard->get());
  if (!result) return std::unexpected(IndexError::store(result.error()));
  if constexpr (std::is_void_v<typename std::invoke_result_t<F&, RetrievalStore&>::value_type>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace bv::local_retrieval::kept_ocr_detail
