#pragma once
// Sample ring between one writer (the stream's data callback) and one reader
// (the owner). Running counts are never wrapped, so the sample numbered n is at
// index n % capacity and any capacity works. When full, new samples are
// dropped and counted; unread samples are never overwritten.
//
// write(): real-time safe (no lock, no allocation). drain_into(): reader only.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace bv::audio_capture {

class RingBuffer {
 public:
  explicit RingBuffer(std::size_t capacity);
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  // Writer side. Stores as many leading samples as fit, counts the rest.
  void write(std::span<const float> block);
  // Reader side. Appends every unread sample, oldest first.
  void drain_into(std::vector<float>& out);
  // Unread samples; any thread.
  std::size_t available() const;

  std::size_t capacity() const { return capacity_; }
  std::uint64_t overflow_count() const { return overflow_count_.load(std::memory_order_relaxed); }
  std::uint64_t write_count() const { return write_count_.load(std::memory_order_acquire); }
  std::uint64_t read_count() const { return read_count_.load(std::memory_order_acquire); }

 private:
  std::size_t capacity_;
  std::unique_ptr<float[]> samples_;
  std::atomic<std::uint64_t> write_count_{0};
  std::atomic<std::uint64_t> read_count_{0};
  std::atomic<std::uint64_t> overflow_count_{0};
};

}  // namespace bv::audio_capture
