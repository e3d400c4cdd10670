#pragma once
// Early returns for the kept-folder bodies, whose steps each end the whole
// operation with their error text.
#include <expected>
#include <utility>

#define BV_FG_CAT2(a, b) a##b
#define BV_FG_CAT(a, b) BV_FG_CAT2(a, b)

#define BV_TRY(expr)                                                  \
  do {                                                                \
    if (auto bv_try_ = (expr); !bv_try_)                              \
      return std::unexpected(std::move(bv_try_.error()));             \
  } while (false)

#define BV_TRY_ASSIGN(target, expr)                                                   \
  auto BV_FG_CAT(bv_try_, __LINE__) = (expr);                                          \
  if (!BV_FG_CAT(bv_try_, __LINE__)) return std::unexpected(std::move(BV_FG_CAT(bv_try_, __LINE__).error())); \
  target = std::move(*BV_FG_CAT(bv_try_, __LINE__))
