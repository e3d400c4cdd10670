#pragma once
// The helper threads of a split dense scan.
#include <functional>
#include <thread>

namespace bv::local_retrieval::scan_threads {

// Starts a thread running body; throws (std::system_error) when it cannot.
using Start = std::function<std::thread(std::function<void()>)>;

// Runs part(0) on the caller and part(1) ... part(parts - 1) on helpers
// started with start, and waits for them. A helper that cannot start ends
// the starting: the parts take their work from a shared counter, so the
// parts that run do it all. Returns how many parts ran.
unsigned run_parts(unsigned parts, const std::function<void(unsigned)>& part, const Start& start);

// How dense_scan starts its helpers (std::thread unless replaced); for tests.
void set_start(Start start);

}  // namespace bv::local_retrieval::scan_threads
