#pragma once
// Bytes of a secret (a key, a scalar, a saved sign-in). The buffer is
// overwritten with zeros whenever it is released: on destruction, on
// assignment and in the object a move leaves behind.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace bv::keychain {

// Overwrites the bytes with zeros in a way the compiler cannot drop.
void wipe(void* data, std::size_t size) noexcept;

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view bytes) : bytes_(bytes) {}
  explicit Secret(std::span<const std::uint8_t> bytes)
      : bytes_(reinterpret_cast<const char*>(bytes.data()), bytes.size()) {}
  // A buffer of `size` zero bytes to be filled in place.
  static Secret zeros(std::size_t size) {
    Secret s;
    s.bytes_.assign(size, '\0');
    return s;
  }
  Secret(const Secret& other) : bytes_(other.bytes_) {}
  Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) { other.clear(); }
  Secret& operator=(const Secret& other) {
    if (this != &other) {
      clear();
      bytes_ = other.bytes_;
    }
    return *this;
  }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      clear();
      bytes_.swap(other.bytes_);
      other.clear();
    }
    return *this;
  }
  ~Secret() { clear(); }

  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::string_view text() const { return bytes_; }
  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(bytes_.data()), bytes_.size()};
  }
  std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(bytes_.data()); }
  // Zeroes the whole buffer (its spare capacity too) and empties it.
  void clear() noexcept {
    wipe(bytes_.data(), bytes_.capacity());
    bytes_.clear();
  }
  friend bool operator==(const Secret& a, const Secret& b) { return a.bytes_ == b.bytes_; }

 private:
  std::string bytes_;
};

}  // namespace bv::keychain
