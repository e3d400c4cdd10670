#pragma once
// The retrieval service over a real store with the generated models (the
// retrieval tests' fixture), registered for the live answer, and a small
// indexed material: a kept folder with a cloud-read grant, one without, a
// synced knowledge base and, inside a session, session files.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "live/best_passage.hpp"
#include "live/live_answer.hpp"
#include "local-retrieval/session_docs/sections.hpp"
#include "passages/passages_fixture.hpp"

namespace bv::live::testing {

using namespace retrieval::testing;
using records::PassageHit;
using retrieval::ModelId;

class AnswerTest : public PassagesTest {
 protected:
  void SetUp() override {
    PassagesTest::SetUp();
    install(ModelId::Reranker);
    install(ModelId::AnswerCheck);
    // The live answer reaches the retrieval service through the application.
    ASSERT_TRUE(ModelsTest::state_->manage(RetrievalStateTest::state_));
  }

  RetrievalState& retrieval() { return *RetrievalStateTest::state_; }

  void put_material() {
    add_source("kept");
    add_source("private");
    add_source("base", "full");
    {
      auto index = retrieval().local_index.lock();
      ASSERT_TRUE(index.has_value());
      ASSERT_OK(local_retrieval::store_set_account(**index, std::string("user-1")));
      ASSERT_OK(local_retrieval::store_set_cloud_read_consent(**index, "kept", std::string("consent-1")));
    }
    put_file("kept", "deploys.md",
             {{"d0", "Deploys run every night at two. The release team owns the deploy pipeline."},
              {"d1", "Rollbacks take five minutes after a failed deploy."}});
    put_file("private", "review.md", {{"p0", "The salary review is in March. Deploys are frozen during the review."}});
    put_file("base", "handbook.md",
             {{"h0", "The release team is led by Dana Smith. Deploy approvals go to the release team."}},
             "synced_bundle");
  }

  // Session files of a running session, embedded with the loaded embedder
  // (inside a child, after the engine is loaded).
  void put_session_files(const std::string& text) {
    ASSERT_TRUE(retrieval().begin_live_session().has_value());
    const local_retrieval::SessionDocument documents[] = {{"cv.txt", text}};
    auto embedder = load_embedder(retrieval(), *app_);
    ASSERT_TRUE(embedder.has_value()) << embedder.error();
    auto docs = local_retrieval::session_docs_index(std::span(documents),
                                                    [&](std::string_view t) { return (*embedder)->embed(t); });
    ASSERT_TRUE(docs.has_value());
    ASSERT_TRUE(retrieval().set_session_files(std::move(*docs)).has_value());
  }

  LiveAnswerContext context(MultilingualModelGetter multilingual = {}) { return {*app_, std::move(multilingual)}; }
  PassageSearch search() { return retrieval_search(retrieval(), *app_); }
  SentenceScorers scorers(MultilingualModelGetter multilingual = {}) {
    return local_scorers(retrieval(), *app_, std::move(multilingual));
  }
};

// A search that answers from fixed lists, one per call in order, and
// records what it was asked; calls past the lists fail with `failure`.
struct ScriptedSearch {
  explicit ScriptedSearch(std::vector<std::vector<PassageHit>> lists = {}) : answers(std::move(lists)) {}

  std::vector<std::vector<PassageHit>> answers;
  std::string failure = "the store is busy";
  std::vector<std::pair<std::string, std::uint32_t>> asked;

  PassageSearch as_search() {
    return [this](std::string_view query, std::uint32_t k) -> Result<std::vector<PassageHit>> {
      asked.emplace_back(std::string(query), k);
      if (asked.size() > answers.size()) return fail(failure);
      return answers[asked.size() - 1];
    };
  }
};

inline PassageHit passage(std::string id, std::string origin, std::string text) {
  PassageHit p;
  p.chunk_id = id;
  p.source_id = "src";
  p.relative_path = id + ".md";
  p.text = std::move(text);
  p.origin = std::move(origin);
  p.score = 0.5;
  return p;
}

}  // namespace bv::live::testing
