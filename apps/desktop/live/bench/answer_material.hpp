#pragma once
// The answer tests' material for the live benchmarks: the retrieval service
// on a real store with the generated embedder, reranker and answer check on
// the real engine, set up once per benchmark program.
#include <cstdlib>

#include "../tests/answer/answer_fixture.hpp"

namespace bv::live::bench {

class AnswerMaterial : public live::testing::AnswerTest {
 public:
  void TestBody() override {}
  bool prepare() {
    SetUp();
    put_material();
    retrieval::testing::load_engine();
    auto loaded = load_embedder(retrieval(), *app_);
    if (!loaded) return false;
    embedder = std::move(*loaded);
    return !::testing::Test::HasFailure();
  }
  using AnswerTest::app_;
  using AnswerTest::context;
  using AnswerTest::retrieval;
  retrieval::EmbedderHandle embedder;
};

inline AnswerMaterial& answer_material() {
  static AnswerMaterial* m = [] {
    auto* made = new AnswerMaterial;
    if (!made->prepare()) std::abort();
    return made;
  }();
  return *m;
}

}  // namespace bv::live::bench
