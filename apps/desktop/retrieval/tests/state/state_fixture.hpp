#pragma once
// The retrieval state over a real "local-retrieval.sqlite3" in a temporary
// folder, on a manual clock, beside the model test application of
// support.hpp. Its catalogue holds tiny models generated here with the
// inference tests' generators (python3-onnx), pinned by their own digests:
// the embedder's BERT shape, the cross-encoder formula model as reranker and
// answer check, and the pair formula model with a generated tokenizer.json.
//
// The engine's ready flag lives for the process, so tests that load models
// run in a forked child of their own (run_in_child); the models and the
// local server are made in the parent first.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/panic.hpp"
#include "inference/engine.hpp"
#include "local-retrieval/store/chunks.hpp"
#include "local-retrieval/store/sources.hpp"
#include "inference/tests/support.hpp"
#include "local-retrieval/tests/store_fixture.hpp"
#include "retrieval/retrieval.hpp"
#include "../support.hpp"

namespace bv::retrieval::testing {

using local_retrieval::testing::column;
using local_retrieval::testing::exec;
using local_retrieval::testing::scalar;
using inference::testing::run_program;

inline const fs::path kInferenceTests = fs::path(BV_INFERENCE_TEST_DIR);
inline const fs::path kFixtureVocab = kInferenceTests / "fixtures" / "vocab.txt";

// The generated model files, once per test process.
struct GeneratedModels {
  fs::path embedder, cross_encoder, pair, tokenizer;
  bool ok = false;
};

inline const GeneratedModels& generated_models() {
  static TempDir dir;
  static const GeneratedModels made = [] {
    GeneratedModels m;
    const fs::path out = dir.path();
    write_bytes(out / "strings.json", bytes_of("[\"What time is it?\", \"How old are you?\"]"));
    if (run_program({BV_PYTHON, (kInferenceTests / "make_models.py").string(), out.string(), "32"}) != 0 ||
        run_program({BV_PYTHON, (kInferenceTests / "make_tokenizers.py").string(), out.string(),
                     (out / "strings.json").string()}) != 0) {
      ADD_FAILURE() << "the model generators failed";
      return m;
    }
    m = {out / "bert384.onnx", out / "cross_formula.onnx", out / "pair_formula.onnx", out / "bpe.json", true};
    return m;
  }();
  return made;
}

// Loads the engine from the build's resource folder (a child's first step).
inline void load_engine() { inference::testing::ensure_engine(); }

// Runs the scenario in a forked child; it passes when the child ends with
// no failed assertion (the child's failures are printed as they happen).
// The child dies with its test program, and ends itself (SIGALRM) when it
// has not finished within kChildLimitSeconds, say on a lock another thread
// held at the fork: the test fails instead of holding the run.
inline constexpr unsigned kChildLimitSeconds = 300;
inline void run_in_child(const std::function<void()>& scenario) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const pid_t parent = ::getpid();
  const bv::testing::ChildTempDir child_tmp;
  EXPECT_EXIT(
      {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) std::_Exit(2);
        child_tmp.enter();
        ::alarm(kChildLimitSeconds);
        scenario();
        std::fflush(stdout);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

class RetrievalStateTest : public ModelsTest {
 protected:
  RetrievalStateTest() {
    auto store = local_retrieval::store_open(dir_ / std::string(local_retrieval::STORE_FILE_NAME));
    if (!store) std::abort();
    state_ = std::make_shared<RetrievalState>(std::move(*store), state_clock_);
    (void)test_server();
  }

  // Whether the live-session pin is held; a poisoned pin lock reads as none.
  bool pinned() {
    auto pin = state_->session_pin.lock();
    return pin && (*pin)->has_value();
  }

  // Gives every model of the catalogue the generated files and their pins.
  void use_generated_models() {
    const GeneratedModels& g = generated_models();
    ASSERT_TRUE(g.ok);
    const std::array<std::array<fs::path, 2>, kModelCount> files = {{
        {g.embedder, kFixtureVocab},
        {g.cross_encoder, kFixtureVocab},
        {g.cross_encoder, kFixtureVocab},
        {g.pair, g.tokenizer},
        {g.pair, g.tokenizer},
    }};
    for (std::size_t i = 0; i < kModelCount; ++i)
      for (std::size_t f = 0; f < 2; ++f) set_model_file(static_cast<ModelId>(i), f, read_bytes(files[i][f]));
  }
  // Pins one file of a model to these bytes.
  void set_model_file(ModelId id, std::size_t file, std::vector<std::uint8_t> bytes) {
    const auto i = static_cast<std::size_t>(id);
    catalogue_[i].files[file].sha256 = sha256_hex(bytes);
    catalogue_[i].files[file].size = bytes.size();
    content_[i][file] = std::move(bytes);
    rebuild();
  }
  // Puts a model's pinned files in its folder, as a finished download leaves them.
  void install(ModelId id) {
    for (int f = 0; f < 2; ++f) {
      const ModelFile& file = spec(id).files[static_cast<std::size_t>(f)];
      write_bytes(model_dir(id) / file.local_name, content(id, f));
    }
  }

  // The index's connection under its lock until the end of the full
  // expression it is used in (scalar(db(), ...)): folder workers and readers
  // run on the same connection meanwhile, and two threads at once on one
  // connection break it (a crash, or "file is not a database" from then on).
  class HeldDb {
   public:
    explicit HeldDb(Guarded<local_retrieval::RetrievalStore>& index) : guard_(index.lock().value()) {}
    operator sqlite3*() const { return guard_->db(); }

   private:
    Guarded<local_retrieval::RetrievalStore>::Guard guard_;
  };
  HeldDb db() { return HeldDb(state_->local_index); }

  void add_source(const std::string& id, const std::string& sync_mode = "local_only") {
    auto index = state_->local_index.lock();
    ASSERT_TRUE(index.has_value());
    ASSERT_OK(local_retrieval::store_upsert_source(**index, id, "/kept/" + id, sync_mode));
  }
  // Writes a file's chunk set as the indexer does, under the running pin.
  void write_file(const std::string& source, const std::string& path, const std::vector<std::string>& ids) {
    std::vector<local_retrieval::ChunkInput> items;
    for (std::size_t k = 0; k < ids.size(); ++k)
      items.push_back(local_retrieval::testing::chunk(source, path, ids[k], "text of " + ids[k],
                                                      static_cast<std::int64_t>(k)));
    const auto pinned = state_->pinned_version(source);
    auto index = state_->local_index.lock();
    ASSERT_TRUE(index.has_value());
    ASSERT_OK(local_retrieval::store_write_file_chunks(**index, source, path, items, pinned));
  }
  std::int64_t current_version(const std::string& source) {
    return std::stoll(scalar(db(), "SELECT current_version FROM sources WHERE id = '" + source + "'"));
  }
  std::string soft_removed() { return scalar(db(), "SELECT COUNT(*) FROM chunks WHERE version_removed IS NOT NULL"); }

  // Poisons a part of the state the way a panic under its lock does.
  template <typename T>
  static void poison(Guarded<T>& part) {
    (void)catch_panic("test", [&] {
      auto held = part.lock();
      panic("a panic under the lock");
    });
    ASSERT_TRUE(part.poisoned());
  }

  ManualClock state_clock_;
  std::shared_ptr<RetrievalState> state_;
};

}  // namespace bv::retrieval::testing
