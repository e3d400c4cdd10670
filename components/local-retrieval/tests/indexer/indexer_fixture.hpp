/*
 * Gives each test a fresh folder and store, while the costly parts, the engine with its model and
 * the PDF files, are made on first use and shared by the whole process. A test writes files with
 * write_file, sends their relative paths through pass or pass_ok, and then reads the outcome
 * straight from the store's tables with the small query helpers. The two embedders at the end
 * replace the real model where a test needs something to happen in the middle of a pass or needs
 * embedding to fail.
 */
#pragma once
// Shared set-up of the index pass tests: a real store in a private folder
// behind the local index lock, a kept folder beside it, the real extraction
// helper and the real inference engine with a generated BERT-shaped model.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "doc-extract/worker.hpp"
#include "inference/embedder.hpp"
#include "inference/engine.hpp"
#include "local-retrieval/indexer/index_pass.hpp"
#include "local-retrieval/store/sources.hpp"
#include "../store_fixture.hpp"
#include "inference/tests/support.hpp"

namespace bv::local_retrieval::testing {

namespace fs = std::filesystem;

// The engine and the generated models, once per test process.
struct Models {
  TempDir dir;
  std::optional<inference::Embedder> embedder;
  std::string error;
};

// Builds the shared models on the first call. A failure is kept as text with embedder left empty
// and is not tried again, so every later SetUp fails with the same message.
inline Models& models() {
  static Models m = [] {
    Models out;
    inference::testing::ensure_engine();
    if (!inference::local_ai_engine_ready()) {
      out.error = "the inference engine did not load";
      return out;
    }
    if (inference::testing::run_program({BV_PYTHON, std::string(BV_INFERENCE_TEST_DIR) + "/make_models.py",
                                         out.dir.path().string(), "32"}) != 0) {
      out.error = "make_models.py failed";
      return out;
    }
    auto e = inference::Embedder::load(out.dir.path() / "bert384.onnx",
                                       fs::path(BV_INFERENCE_TEST_DIR) / "fixtures" / "vocab.txt");
    if (!e) {
      out.error = e.error().text();
      return out;
    }
    out.embedder.emplace(std::move(*e));
    return out;
  }();
  return m;
}

inline void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The PDF files that make_pdfs.py writes, made once for the test program.
inline const fs::path& generated_pdfs() {
  static TempDir dir;
  static const bool made = inference::testing::run_program({BV_PYTHON,
                                                            std::string(BV_TEST_SOURCE_DIR) + "/indexer/make_pdfs.py",
                                                            BV_PDF_WRITER_DIR, dir.path().string()}) == 0;
  // The script runs once, but this check runs on every call, so each test that uses the files
  // fails if they could not be made.
  EXPECT_TRUE(made);
  return dir.path();
}

inline const std::string kEnglish =
    "The quarterly report shows that revenue grew by twelve percent while costs fell, and the team shipped "
    "three releases on time with fewer open issues than the year before.";
inline const std::string kGerman =
    "Der Bericht zeigt, dass die Einnahmen im letzten Quartal um zwölf Prozent gestiegen sind, während die "
    "Kosten gesunken sind und das Team drei neue Versionen pünktlich ausgeliefert hat, obwohl es nicht "
    "einfach war und die Arbeit für alle Beteiligten sehr anstrengend gewesen ist.";

class IndexerTest : public ::testing::Test {
 protected:
  static constexpr const char* kSource = "src1";

  // The order matters: the store needs its folder, and the source row is written before its root
  // path is set. If an assertion fails here, GoogleTest does not run the test body.
  void SetUp() override {
    doc_extract::set_worker_settings({BV_EXTRACT_WORKER, false});
    ASSERT_TRUE(models().embedder.has_value()) << models().error;
    root_ = dir_.path() / "folder";
    fs::create_directories(root_);
    store_.emplace("local index", open_or_die(dir_.path() / "store.sqlite3"));
    ASSERT_OK(store_upsert_source(db(), kSource, root_.string(), "local_only"));
    ASSERT_OK(store_set_root_path(db(), kSource, root_.string()));
  }

  // The connection, for checks between passes (no pass runs then).
  RetrievalStore& db() { return store_->lock()->get(); }
  sqlite3* raw() { return db().db(); }

  // Without an embedder the shared model is used. Changes a test makes to limits_ take effect from
  // the next call.
  std::expected<IndexStats, IndexError> pass(const std::vector<std::string>& batch,
                                             const ChunkEmbedder* embedder = nullptr, PurgeBound bound = {}) {
    const ModelChunkEmbedder model(*models().embedder);
    return index_pass(*store_, embedder ? *embedder : model, kSource, root_, batch, bound, limits_);
  }

  IndexStats pass_ok(const std::vector<std::string>& batch) {
    auto r = pass(batch);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r ? *r : IndexStats{};
  }

  std::string q(const std::string& sql) { return scalar(raw(), sql); }
  // A removed chunk keeps its row and gets a version_removed, so only rows where that is NULL
  // count as live.
  int live_chunks(const std::string& path) {
    return std::stoi(q("SELECT COUNT(*) FROM chunks WHERE relative_path = '" + path +
                       "' AND version_removed IS NULL"));
  }
  std::string hash_of(const std::string& path) {
    return q("SELECT content_hash FROM file_hashes WHERE relative_path = '" + path + "'");
  }
  // Gives kind, reason and category in one text, such as "failed|old|" when there is no category.
  // IFNULL is needed because joining a NULL in SQL makes the whole result NULL.
  std::string issue_of(const std::string& path) {
    return q("SELECT kind || '|' || reason || '|' || IFNULL(category, '') FROM file_issues WHERE relative_path = '" +
             path + "'");
  }
  std::string ocr_of(const std::string& path) {
    return q("SELECT state || '|' || content_hash FROM ocr_files WHERE relative_path = '" + path + "'");
  }

  // Members are destroyed in reverse order, so store_ closes the database before dir_ goes.
  TempDir dir_;
  fs::path root_;
  std::optional<StoreMutex> store_;
  IndexLimits limits_;
};

// Runs a step on the first embedding, then embeds with the model.
class HookedEmbedder final : public ChunkEmbedder {
 public:
  HookedEmbedder(const ChunkEmbedder& inner, std::function<void()> hook) : inner_(inner), hook_(std::move(hook)) {}
  std::expected<inference::Embedding, inference::EmbedError> embed(std::string_view text) const override {
    // The hook is taken out before it runs, so it fires once even if it leads to another embed
    // call on this object.
    if (auto hook = std::exchange(hook_, nullptr)) hook();
    return inner_.embed(text);
  }

 private:
  // Held by reference, so the inner embedder must outlive this one.
  const ChunkEmbedder& inner_;
  mutable std::function<void()> hook_;
};

class FailingEmbedder final : public ChunkEmbedder {
 public:
  std::expected<inference::Embedding, inference::EmbedError> embed(std::string_view) const override {
    return std::unexpected(inference::EmbedError::inference("the session ran out of memory"));
  }
};

}  // namespace bv::local_retrieval::testing
