#pragma once
// The SAX handler behind the strict JSON readers: it builds an ordered
// document without recursion and stops at a depth limit, so no hostile text
// can exhaust the stack. Repeated members are kept when asked (a record can
// then refuse them), otherwise the last one wins. Non-negative integers arrive
// as unsigned, so an integer zero reaching number_integer was written "-0": it
// reads as the float -0.0 and keeps its sign. The first failure's text is kept
// for the reader to report or to drop.
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace bv {

// Doc is an ordered nlohmann document (its object is a vector of members).
template <class Doc>
class JsonTreeBuilder {
 public:
  using number_integer_t = typename Doc::number_integer_t;
  using number_unsigned_t = typename Doc::number_unsigned_t;
  using number_float_t = typename Doc::number_float_t;
  using string_t = typename Doc::string_t;
  using binary_t = typename Doc::binary_t;

  JsonTreeBuilder(std::size_t max_depth, bool keep_duplicates)
      : max_depth_(max_depth), keep_duplicates_(keep_duplicates) {}

  bool null() { return put(Doc(nullptr)); }
  bool boolean(bool v) { return put(Doc(v)); }
  bool number_integer(number_integer_t v) { return v == 0 ? put(Doc(-0.0)) : put(Doc(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Doc(v)); }
  bool number_float(number_float_t v, const string_t&) {
    if (!std::isfinite(v)) return fail("number out of range");
    return put(Doc(v));
  }
  bool string(string_t& v) { return put(Doc(std::move(v))); }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Doc::object()); }
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Doc::array()); }
  bool end_array() { return close(); }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (auto at = what.find("] "); at != std::string::npos) what.erase(0, at + 2);
    return fail(std::move(what));
  }

  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }
  Doc take() { return std::move(root_); }

 private:
  // Places a value in the innermost open container (or as the root) and
  // answers where it now lives.
  Doc* place(Doc value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Doc& top = *stack_.back();
    if (top.is_array()) {
      auto& arr = top.template get_ref<typename Doc::array_t&>();
      arr.push_back(std::move(value));
      return &arr.back();
    }
    auto& obj = top.template get_ref<typename Doc::object_t&>();
    if (keep_duplicates_) {
      // The ordered object is a vector of members: appending keeps repeats.
      using Members = std::vector<typename Doc::object_t::value_type>;
      static_cast<Members&>(obj).emplace_back(std::move(key_), std::move(value));
      return &obj.back().second;
    }
    Doc& slot = obj[key_];
    slot = std::move(value);
    return &slot;
  }
  bool put(Doc value) {
    place(std::move(value));
    return true;
  }
  bool open(Doc container) {
    if (stack_.size() >= max_depth_) return fail("recursion limit exceeded");
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  bool fail(std::string text) {
    if (!failed_) error_ = std::move(text);
    failed_ = true;
    return false;
  }

  std::size_t max_depth_;
  bool keep_duplicates_;
  Doc root_;
  std::vector<Doc*> stack_;
  std::string key_;
  std::string error_;
  bool failed_ = false;
};

}  // namespace bv
