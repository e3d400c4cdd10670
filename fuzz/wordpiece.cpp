// The WordPiece tokenizer: a vocabulary text and a text to encode, split at the
// first NUL byte; an odd first byte puts the special tokens first so most
// inputs build a tokenizer. Ids stay inside the vocabulary, special tokens
// frame the ids, batches agree with single encodes, and the words of the
// pre-tokeniser are non-empty and valid UTF-8.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "fuzz/check.hpp"
#include "inference/wordpiece.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bv::inference;
  if (size == 0) return 0;
  bv::fuzz::Fields fields(bv::fuzz::as_text(data + 1, size - 1), '\0');
  std::string vocab(fields.next());
  if (data[0] & 1) vocab = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n" + vocab;
  const std::string_view text = fields.rest();

  const std::string normalized = bert_normalize(text);
  BV_FUZZ_CHECK(bv::is_valid_utf8(normalized));

  auto tokenizer = WordPieceTokenizer::from_vocab_text(vocab);
  if (!tokenizer) return 0;
  for (const std::string& word : tokenizer->pre_tokenize(text)) {
    BV_FUZZ_CHECK(!word.empty() && bv::is_valid_utf8(word));
    BV_FUZZ_CHECK(word.find(' ') == std::string::npos);
  }
  auto ids = tokenizer->encode(text);
  if (!ids) return 0;
  BV_FUZZ_CHECK(ids->size() >= 2 && ids->front() == tokenizer->cls_id() && ids->back() == tokenizer->sep_id());
  for (std::uint32_t id : *ids) BV_FUZZ_CHECK(id < tokenizer->vocab_size());
  auto bare = tokenizer->encode(text, false);
  BV_FUZZ_CHECK(bare && bare->size() + 2 == ids->size() && std::equal(bare->begin(), bare->end(), ids->begin() + 1));
  const std::string_view texts[] = {text, text};
  auto batch = tokenizer->encode_batch(texts);
  BV_FUZZ_CHECK(batch && batch->size() == 2 && (*batch)[0] == *ids && (*batch)[1] == *ids);
  return 0;
}
