#include "audio-capture/ring_buffer.hpp"

#include <algorithm>

namespace bv::audio_capture {

RingBuffer::RingBuffer(std::size_t capacity)
    : capacity_(capacity), samples_(capacity > 0 ? std::make_unique<float[]>(capacity) : nullptr) {}

void RingBuffer::write(std::span<const float> block) {
  const std::uint64_t read = read_count_.load(std::memory_order_acquire);
  const std::uint64_t written = write_count_.load(std::memory_order_relaxed);
  const std::uint64_t room = capacity_ - (written - read);
  const std::uint64_t k = std::min<std::uint64_t>(block.size(), room);
  if (k > 0) {
    // At most two runs: up to the end of the storage, then from its start.
    const std::size_t start = static_cast<std::size_t>(written % capacity_);
    const std::size_t first = std::min<std::size_t>(static_cast<std::size_t>(k), capacity_ - start);
    std::copy_n(block.data(), first, samples_.get() + start);
    std::copy_n(block.data() + first, static_cast<std::size_t>(k) - first, samples_.get());
    write_count_.store(written + k, std::memory_order_release);
  }
  if (block.size() > k) overflow_count_.fetch_add(block.size() - k, std::memory_order_relaxed);
}

void RingBuffer::drain_into(std::vector<float>& out) {
  const std::uint64_t end = write_count_.load(std::memory_order_acquire);
  const std::uint64_t start = read_count_.load(std::memory_order_relaxed);
  const auto n = static_cast<std::size_t>(end - start);
  if (n == 0) return;
  if (out.capacity() - out.size() < n) out.reserve(out.size() + n);
  const std::size_t at = static_cast<std::size_t>(start % capacity_);
  const std::size_t first = std::min(n, capacity_ - at);
  out.insert(out.end(), samples_.get() + at, samples_.get() + at + first);
  out.insert(out.end(), samples_.get(), samples_.get() + (n - first));
  read_count_.store(end, std::memory_order_release);
}

std::size_t RingBuffer::available() const {
  const std::uint64_t read = read_count_.load(std::memory_order_acquire);
  const std::uint64_t written = write_count_.load(std::memory_order_acquire);
  return static_cast<std::size_t>(written - read);
}

}  // namespace bv::audio_capture
