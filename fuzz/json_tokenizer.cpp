// The tokenizer.json reader: a tokenizer file, then a text and a second text
// (fields split at NUL bytes). A file that loads encodes both, alone and as a
// pair, into ids, type ids and an attention mask of one length.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.hpp"
#include "inference/json_tokenizer.hpp"

namespace {

void check_encoding(const bv::Result<bv::inference::Encoding>& e) {
  if (!e) return;
  BV_FUZZ_CHECK(e->type_ids.size() == e->ids.size());
  BV_FUZZ_CHECK(e->attention_mask.size() == e->ids.size());
  for (std::uint8_t m : e->attention_mask) BV_FUZZ_CHECK(m <= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bv::inference;
  bv::fuzz::Fields fields(bv::fuzz::as_text(data, size), '\0');
  const std::string_view file = fields.next();
  const std::string_view first = fields.next();
  const std::string_view second = fields.rest();
  auto tokenizer = JsonTokenizer::from_json_text(file);
  if (!tokenizer) return 0;
  check_encoding(tokenizer->encode(first));
  check_encoding(tokenizer->encode(first, false));
  check_encoding(tokenizer->encode_pair(first, second));
  (void)tokenizer->token_to_id(first);
  return 0;
}
