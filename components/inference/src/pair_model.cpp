/*
 * Scores how well two texts go together with a model that takes both in one sequence. load opens
 * the session and the tokenizer; score encodes a pair, runs it as a batch of one and turns the
 * first logit into a value between 0 and 1. score_pair normalizes both texts first, then averages
 * the two orders. The session is shared behind a lock, so runs on one model happen one after
 * another.
 */
#include "inference/pair_model.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include "base/guarded.hpp"
#include "inference/runtime.hpp"
#include "logit.hpp"

namespace bv::inference {

namespace {
constexpr const char* kPoisoned = "pair model session mutex poisoned by a prior panic";
constexpr const char* kNoLogit = "pair model produced no logit";
}  // namespace

std::string normalize_pair_text(std::string_view text) {
  // Ill-formed UTF-8 does not fail here: ICU puts U+FFFD in its place.
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  int32_t begin = 0, end = s.length();
  while (begin < end && u_isUWhiteSpace(s.char32At(begin))) begin = s.moveIndex32(begin, 1);
  // Indices count UTF-16 units, so the loop steps back by a whole code point to avoid testing half
  // of a surrogate pair. Text that is all white space leaves begin equal to end, and the result is
  // empty.
  while (end > begin) {
    const int32_t prev = s.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(s.char32At(prev))) break;
    end = prev;
  }
  icu::UnicodeString trimmed(s, begin, end - begin);
  trimmed.toLower(icu::Locale::getRoot());
  if (!trimmed.isEmpty()) {
    // The first code point may take one or two units, and its upper case may be longer than it
    // was: "  HELLO World " becomes "Hello world", while a leading ß becomes SS.
    const int32_t first = U16_LENGTH(trimmed.char32At(0));
    icu::UnicodeString head(trimmed, 0, first);
    head.toUpper(icu::Locale::getRoot());
    trimmed.replace(0, first, head);
  }
  std::string out;
  trimmed.toUTF8String(out);
  return out;
}

// The session is mutable because score is const yet must lock and run it. The tokenizer sits
// outside the lock and is used before it is taken.
struct PairModel::Impl {
  Impl(JsonTokenizer t, Session s) : tokenizer(std::move(t)), session("pair model session", std::move(s)) {}
  JsonTokenizer tokenizer;
  mutable Guarded<Session> session;
};

PairModel::PairModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Impl to
// destroy it. A moved-from model holds a null impl_ and must not be used again.
PairModel::PairModel(PairModel&&) noexcept = default;
PairModel& PairModel::operator=(PairModel&&) noexcept = default;
PairModel::~PairModel() = default;

const JsonTokenizer& PairModel::tokenizer() const { return impl_->tokenizer; }

RerankResult<PairModel> PairModel::load(const std::filesystem::path& model_path,
                                        const std::filesystem::path& tokenizer_path) {
  auto session = Session::open(model_path);
  if (!session) return std::unexpected(RerankError::load(session.error()));
  auto tokenizer = build_json_tokenizer(tokenizer_path);
  if (!tokenizer) return std::unexpected(RerankError::load(tokenizer.error()));
  return PairModel(std::make_unique<Impl>(std::move(*tokenizer), std::move(*session)));
}

RerankResult<double> PairModel::score(std::string_view first, std::string_view second) const {
  auto encoded = impl_->tokenizer.encode_pair(first, second, true);
  if (!encoded) return std::unexpected(RerankError::inference(encoded.error()));
  const std::size_t n = encoded->ids.size();
  std::vector<std::int64_t> ids(encoded->ids.begin(), encoded->ids.end());
  // The encoding's own mask: all ones unless the tokenizer file pads, and
  // padding must not take part in attention.
  std::vector<std::int64_t> mask(encoded->attention_mask.begin(), encoded->attention_mask.end());
  // One row of n ids; both tensors share this shape, so the mask must be as long as the ids.
  const std::vector<std::int64_t> shape{1, static_cast<std::int64_t>(n)};
  auto ids_tensor = Tensor::int64(std::move(ids), shape);
  if (!ids_tensor) return std::unexpected(RerankError::inference(ids_tensor.error()));
  auto mask_tensor = Tensor::int64(std::move(mask), shape);
  if (!mask_tensor) return std::unexpected(RerankError::inference(mask_tensor.error()));

  // The tensors are already built, so the lock covers little beyond the run itself. It is held
  // until the logit has been read.
  auto guard = impl_->session.lock();
  if (!guard) return std::unexpected(RerankError::inference(kPoisoned));
  Session& session = **guard;
  if (session.output_names().empty()) return std::unexpected(RerankError::inference(kNoLogit));
  const Session::Input inputs[] = {{"input_ids", &*ids_tensor}, {"attention_mask", &*mask_tensor}};
  // The first output is requested by whatever name the model gives it, which is why an empty name
  // list is rejected above.
  const char* const outputs[] = {session.output_names().front().c_str()};
  auto ran = session.run(inputs, outputs);
  if (!ran) return std::unexpected(RerankError::inference(ran.error()));
  auto values = ran->front().floats();
  if (!values) return std::unexpected(RerankError::inference(values.error()));
  if (values->empty()) return std::unexpected(RerankError::inference(kNoLogit));
  return logit_score(values->front());
}

RerankResult<double> PairModel::score_pair(std::string_view a, std::string_view b) const {
  const std::string first = normalize_pair_text(a);
  const std::string second = normalize_pair_text(b);
  auto s1 = score(first, second);
  if (!s1) return s1;
  auto s2 = score(second, first);
  if (!s2) return s2;
  return (*s1 + *s2) * 0.5;
}

}  // namespace bv::inference
