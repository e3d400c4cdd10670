#pragma once
// The worker's wire form: little-endian integers and length-prefixed bytes.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace bv::doc_extract::wire {

inline constexpr std::string_view kRequestMagic = "BVX1";
inline constexpr std::uint8_t kReplyOk = 0;
inline constexpr std::uint8_t kReplyError = 1;
// The child's first byte: it is running and reads its request next.
inline constexpr char kChildReady = 'R';

inline void put_u8(std::string& out, std::uint8_t v) { out += static_cast<char>(v); }
inline void put_u64(std::string& out, std::uint64_t v) {
  for (int k = 0; k < 8; ++k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
}
inline void put_bytes(std::string& out, std::string_view bytes) {
  put_u64(out, bytes.size());
  out += bytes;
}
inline std::uint64_t read_u64_at(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int k = 0; k < 8; ++k) v |= static_cast<std::uint64_t>(p[k]) << (8 * k);
  return v;
}

// Reads from a payload; any read past the end leaves it failed.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  std::optional<std::uint8_t> u8() {
    if (data_.size() - pos_ < 1) return std::nullopt;
    return static_cast<std::uint8_t>(data_[pos_++]);
  }
  std::optional<std::uint64_t> u64() {
    if (data_.size() - pos_ < 8) return std::nullopt;
    const std::uint64_t v = read_u64_at(reinterpret_cast<const unsigned char*>(data_.data() + pos_));
    pos_ += 8;
    return v;
  }
  std::optional<std::string_view> bytes() {
    const auto len = u64();
    if (!len || *len > data_.size() - pos_) return std::nullopt;
    const std::string_view v = data_.substr(pos_, *len);
    pos_ += *len;
    return v;
  }
  std::size_t remaining() const { return data_.size() - pos_; }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

}  // namespace bv::doc_extract::wire
