// The built-in catalogue of the five on-device models and the setting that
// may replace it. Digests are the published files' SHA-256 values; each
// download's purpose names its model as the pages name it.
#include <mutex>

#include "retrieval/models.hpp"

namespace bv::retrieval {

namespace {

constexpr std::string_view kVocabPin = "07eced375cec144d27c900241f3e339478dec958f92fddbc551f295c992038a3";

ModelFile file(std::string remote, std::string local, std::string_view sha, std::uint64_t size) {
  return ModelFile{std::move(remote), std::move(local), std::string(sha), size};
}

std::string hub_origin(const egress::EgressHosts& hosts, std::string_view path) {
  return "https://" + hosts.model_hub + std::string(path);
}

struct CatalogueSetting {
  std::mutex mutex;
  std::optional<ModelCatalogue> catalogue;
};

CatalogueSetting& setting() {
  static CatalogueSetting s;
  return s;
}

}  // namespace

bool ModelSpec::pinned() const { return !files[0].sha256.empty() && !files[1].sha256.empty(); }

std::uint64_t ModelSpec::size_bytes() const { return files[0].size + files[1].size; }

std::string_view model_variant_name(ModelId id) {
  switch (id) {
    case ModelId::Embedder: return "Embedder";
    case ModelId::Reranker: return "Reranker";
    case ModelId::AnswerCheck: return "AnswerCheck";
    case ModelId::RepeatCheck: return "RepeatCheck";
    case ModelId::MultilingualRerank: return "MultilingualRerank";
  }
  return "Unknown";
}

ModelCatalogue default_model_catalogue(const egress::EgressHosts& hosts) {
  const std::string model(kModelFileName);
  const std::string reranking = "../../../packages/adapters-reranking/models/";
  return ModelCatalogue{{
      {"../../../packages/adapters-embeddings/models/all-MiniLM-L6-v2",
       "all-MiniLM-L6-v2",
       "On-device AI: search model",
       hub_origin(hosts, "/Xenova/all-MiniLM-L6-v2/resolve/main"),
       {file("onnx/model_int8.onnx", model, "afdb6f1a0e45b715d0bb9b11772f032c399babd23bfc31fed1c170afc848bdb1",
             22'972'370),
        file("vocab.txt", "vocab.txt", kVocabPin, 231'508)},
       ModelId::Embedder},
      {reranking + "ms-marco-MiniLM-L-6-v2",
       "ms-marco-MiniLM-L-6-v2",
       "On-device AI: ranking model",
       hub_origin(hosts, "/Xenova/ms-marco-MiniLM-L-6-v2/resolve/a09144355adeed5f58c8ed011d209bf8ee5a1fec"),
       {file("onnx/model_int8.onnx", model, "a13ec391ca99f49886694e12d3e800521f36d4267d7d448c34421c541a2baf50",
             23'012'404),
        file("vocab.txt", "vocab.txt", kVocabPin, 231'508)},
       ModelId::Reranker},
      // Served only by the maker's mirrors. Its vocabulary is the one the two
      // models above use; no digest of its network is published.
      {reranking + "qnli-electra-base",
       "qnli-electra-base",
       "On-device AI: answer check model",
       "",
       {file("qnli-electra-base-f16w.onnx", model, "", 219'427'753), file("vocab.txt", "vocab.txt", kVocabPin, 231'508)},
       ModelId::AnswerCheck},
      // No digests of its files are published.
      {reranking + "quora-distilroberta-base",
       "quora-distilroberta-base",
       "On-device AI: repeated question model",
       hub_origin(hosts, "/cross-encoder/quora-distilroberta-base/resolve/main"),
       {file("onnx/model_quint8_avx2.onnx", model, "", 82'821'509),
        file("tokenizer.json", "tokenizer.json", "", 3'558'642)},
       ModelId::RepeatCheck},
      {reranking + "mmarco-mMiniLMv2-L12-H384-v1",
       "mmarco-mMiniLMv2-L12-H384-v1",
       "On-device AI: ranking model for other languages",
       hub_origin(hosts, "/cross-encoder/mmarco-mMiniLMv2-L12-H384-v1/resolve/1427fd652930e4ba29e8149678df786c240d8825"),
       {file("onnx/model_quint8_avx2.onnx", model, "6c2513767fb63d008a4377bef7a7a3555433d9436342bb53e35a3a72ffc52d4b",
             118'620'016),
        file("tokenizer.json", "tokenizer.json", "62c24cdc13d4c9952d63718d6c9fa4c287974249e16b7ade6d5a85e7bbb75626",
             17'082'660)},
       ModelId::MultilingualRerank},
  }};
}

ModelCatalogue model_catalogue() {
  {
    std::lock_guard lock(setting().mutex);
    if (setting().catalogue) return *setting().catalogue;
  }
  return default_model_catalogue(egress::egress_hosts());
}

void set_model_catalogue(std::optional<ModelCatalogue> catalogue) {
  std::lock_guard lock(setting().mutex);
  setting().catalogue = std::move(catalogue);
}

}  // namespace bv::retrieval
