#pragma once
// A read of a file's bytes that holds (a HeldCall) whenever it reads one
// file, as a drive whose fetch of that file is stuck does, and counts those
// reads; every other file reads at once. Shared by shared_ptr with the
// threads that read, so a read still held when the test moves on touches
// only these.
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "test-support/held_call.hpp"

namespace bv::testing {

struct HeldFileRead {
  std::shared_ptr<HeldCall> held = std::make_shared<HeldCall>();
  std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);
  std::function<ssize_t(int fd, void* into, std::size_t size)> call;
};

inline HeldFileRead held_read_of(const std::filesystem::path& file) {
  HeldFileRead out;
  out.call = [held = out.held, reads = out.reads, file = file.string()](int fd, void* into, std::size_t size) {
    std::error_code ec;
    if (std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string() == file) {
      ++*reads;
      held->pass();
    }
    return ::read(fd, into, size);
  };
  return out;
}

}  // namespace bv::testing
