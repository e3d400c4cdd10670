#pragma once
// The retrieval state with the generated models, a real store filled through
// the store's own writes, and helpers that read what the models and the
// search give so tests compare against the real components.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "local-retrieval/search/classifiers.hpp"
#include "local-retrieval/search/hybrid.hpp"
#include "local-retrieval/search/shaping.hpp"
#include "retrieval/passages.hpp"
#include "steps/retrieval.hpp"
#include "../state/state_fixture.hpp"

namespace bv::retrieval::testing {

struct ChunkSpec {
  std::string id;
  std::string text;
  bool code = false;
};

class PassagesTest : public RetrievalStateTest {
 protected:
  void SetUp() override {
    use_generated_models();
    install(ModelId::Embedder);
  }

  // Writes one file's chunks in order, code chunks with a code span.
  void put_file(const std::string& source, const std::string& path, const std::vector<ChunkSpec>& chunks,
                const std::string& origin = "local_folder", bool read_with_cloud = false) {
    std::vector<local_retrieval::ChunkInput> items;
    for (std::size_t k = 0; k < chunks.size(); ++k) {
      auto c = local_retrieval::testing::chunk(source, path, chunks[k].id, chunks[k].text, static_cast<std::int64_t>(k));
      if (chunks[k].code) c.code_span = local_retrieval::CodeSpan{"rust", 1, 3};
      c.origin = origin;
      c.read_with_cloud = read_with_cloud;
      items.push_back(std::move(c));
    }
    const auto pinned = state_->pinned_version(source);
    auto index = state_->local_index.lock();
    ASSERT_TRUE(index.has_value());
    ASSERT_OK(local_retrieval::store_write_file_chunks(**index, source, path, items, pinned));
  }

  // A source of code files: parsers beside their tests, each chunk about tokens.
  void put_code_source(const std::string& source = "code") {
    add_source(source);
    for (int f = 0; f < 6; ++f) {
      const std::string name = "parser" + std::to_string(f);
      put_file(source, "src/" + name + ".rs",
               {{name + "-a", "fn parse_token(input: &str) -> Token { lex(input) } // " + name, true},
                {name + "-b", "fn parse_token_list(tokens: Vec<Token>) { tokens.len() } " + name, true}});
      put_file(source, "tests/" + name + "_test.rs",
               {{name + "-t", "#[test] fn parse_token_works() { assert!(parse_token(\"x\")) } " + name, true}});
    }
  }

  std::vector<float> embed(std::string_view text) {
    auto embedder = load_embedder(*state_, *app_);
    EXPECT_TRUE(embedder.has_value());
    return *(*embedder)->embed(text);
  }

  // The index's own answer under the current pin.
  std::vector<local_retrieval::SearchHit> search(std::string_view query, std::size_t k) {
    const auto vector = embed(query);
    local_retrieval::Pins pins = **state_->session_pin.lock();
    auto index = state_->local_index.lock();
    auto hits = local_retrieval::search_passages(**index, &state_->dense_cache, query, vector, k, pins);
    EXPECT_TRUE(hits.has_value());
    return hits ? *hits : std::vector<local_retrieval::SearchHit>{};
  }

  static std::vector<std::string> ids_of(const std::vector<local_retrieval::SearchHit>& hits) {
    std::vector<std::string> ids;
    for (const auto& h : hits) ids.push_back(h.id);
    return ids;
  }
  static std::vector<std::string> ids_of(const std::vector<records::PassageHit>& hits) {
    std::vector<std::string> ids;
    for (const auto& h : hits) ids.push_back(h.chunk_id);
    return ids;
  }
  static std::vector<std::string> texts_of(const std::vector<local_retrieval::SearchHit>& hits) {
    std::vector<std::string> texts;
    for (const auto& h : hits) texts.push_back(h.text);
    return texts;
  }

  std::uint64_t pairs() const { return cross_encoder_pairs_scored.load(); }

  std::vector<records::PassageHit> retrieve(std::string_view query, std::uint32_t k, bool widen = true) {
    auto hits = retrieve_passages(*state_, *app_, query, k, widen);
    EXPECT_TRUE(hits.has_value()) << hits.error();
    return hits ? *hits : std::vector<records::PassageHit>{};
  }
};

// Turns diagnostics on for the rest of a child's life.
inline void diagnostics_on() { ::setenv("BRISVANDER_DIAGNOSTICS", "1", 1); }

// What the call writes to standard error, read back through a file (the
// death-test child already holds gtest's own capture).
inline std::string stderr_of(const std::function<void()>& call) {
  std::fflush(stderr);
  std::FILE* file = std::tmpfile();
  const int saved = ::dup(2);
  ::dup2(::fileno(file), 2);
  call();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::string text;
  std::rewind(file);
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  std::fclose(file);
  return text;
}

}  // namespace bv::retrieval::testing
