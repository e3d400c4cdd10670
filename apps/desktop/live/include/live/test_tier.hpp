#pragma once
// The on-device tier of a test program. No package here ships a streaming
// speech model, so a program test cannot hear real speech through the
// product's tier; a test-build object (linked only into test programs, never
// into a release) may put a tier of its own in its place while the program
// loads, before any session starts.
#include "live/live_start.hpp"

namespace bv::live {

// Every later `product_local_provider` call builds this tier instead.
void replace_product_local_tier(LocalProviderFactory factory);

}  // namespace bv::live
