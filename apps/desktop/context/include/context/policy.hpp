#pragma once
// The Content-Security-Policy of a page: the configured policy plus the
// script hash sources of the front end and of the page, and one fresh nonce
// per placeholder in the page text.
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "context/config.hpp"
#include "context/front_end.hpp"

namespace bv::context {

// Tokens the build places in the pages; they occur nowhere else.
inline constexpr std::string_view kScriptNoncePlaceholder = "bv-script-nonce-4c1e9a70";
inline constexpr std::string_view kStyleNoncePlaceholder = "bv-style-nonce-4c1e9a70";

struct PagePolicy {
  std::string body;    // the page with its placeholders replaced
  std::string header;  // the value of Content-Security-Policy
};

// Fails with "failed to get random bytes" when the random source does; no
// page goes out with a placeholder or a nonce missing from its header.
bv::Result<PagePolicy> apply_page_policy(const SecuritySettings& security, std::span<const HashSource> sources,
                                         std::string_view page, const RandomSource& random);

}  // namespace bv::context
