#pragma once
// Named OS threads whose bodies run inside the panic boundary: a panic in the
// body is recorded and ends only that thread.
#include <functional>
#include <string>
#include <thread>

namespace bv {

// Starts a thread named `name` (the OS keeps the first 15 bytes).
std::thread spawn_named(std::string name, std::function<void()> body);

// Names the calling thread (first 15 bytes).
void set_current_thread_name(const std::string& name);

// Runs body on a new thread with the given stack size and waits for it; used
// where a deep or large start-up step needs more than the default stack.
// A panic in body is recorded and reported as false.
bool run_on_thread_with_stack(const std::string& name, std::size_t stack_bytes, const std::function<void()>& body);

}  // namespace bv
