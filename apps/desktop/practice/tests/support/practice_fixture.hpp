#pragma once
// Practice over a real local index and a real private sessions file in a
// temporary folder, with stand-in models whose scores the test chooses: a
// search that answers from a list, a reranker and answer check that score
// by the question's words found in the sentence, and an embedder that maps
// each text to a bag of its coverage tokens (so equal wording gives cosine 1).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/panic.hpp"
#include "core-algo/text/coverage.hpp"
#include "local-retrieval/store/chunks.hpp"
#include "local-retrieval/store/sources.hpp"
#include "practice/feedback.hpp"
#include "private-stores/private_sessions.hpp"
// The retrieval tests' state, models and helpers (temporary folders, standard error).
#include "passages/passages_fixture.hpp"

namespace bv::practice::testing {

namespace fs = std::filesystem;

using retrieval::testing::stderr_of;
using retrieval::testing::TempDir;

// Diagnostics on for one scope.
struct DiagnosticsOn {
  // The variable belongs to the whole process, so it reaches any code that runs while this object
  // lives.
  DiagnosticsOn() { ::setenv("BRISVANDER_DIAGNOSTICS", "1", 1); }
  ~DiagnosticsOn() { ::unsetenv("BRISVANDER_DIAGNOSTICS"); }
};

// The share of the question's coverage tokens found in the text.
inline double word_overlap(std::string_view question, std::string_view text) {
  // Sets count a repeated word once. With four wanted tokens of which three occur in the text, the
  // result is 0.75.
  const core_algo::WordSet wanted = core_algo::coverage_token_set(question);
  // A question without coverage tokens would otherwise divide by zero.
  if (wanted.empty()) return 0.0;
  const core_algo::WordSet got = core_algo::coverage_token_set(text);
  std::size_t found = 0;
  for (const auto& w : wanted) found += got.contains(w);
  return static_cast<double>(found) / static_cast<double>(wanted.size());
}

// A unit vector of 64 buckets counting the text's coverage tokens.
inline std::vector<float> bag_of_tokens(std::string_view text) {
  std::vector<float> v(64, 0.0f);
  // Different tokens can land in the same bucket, so texts without a common word may still have a
  // cosine above 0.
  for (const auto& token : core_algo::coverage_tokens(text)) v[std::hash<std::string>{}(token) % 64] += 1.0f;
  float norm = 0;
  for (float x : v) norm += x * x;
  // norm is still the sum of squares here. Two tokens in separate buckets give 2, and each entry
  // becomes about 0.707. A text without tokens keeps its zero vector, which avoids dividing by
  // zero.
  if (norm > 0)
    for (float& x : v) x /= std::sqrt(norm);
  return v;
}

// The functions from models() capture this object, so it must outlive them. The mutex covers the
// search and embed records, while score and on_embed run outside it.
struct StandInModels {
  std::mutex mutex;
  // Returned as they stand for any query; the requested count k is recorded but does not shorten
  // the list.
  std::vector<records::PassageHit> passages;
  std::optional<std::string> search_failure;
  std::optional<std::string> embed_failure;
  // Drops the last vector of a batch, so the caller gets one fewer than the texts it sent.
  bool short_vectors = false;
  std::vector<std::pair<std::string, std::uint32_t>> searches;
  // One entry per embed call, while embedded below joins the texts of all calls in order.
  std::vector<std::size_t> batches;
  std::vector<std::string> embedded;
  std::function<void()> on_embed;
  // The reranker's and the answer check's score of one sentence.
  std::function<double(std::string_view question, std::string_view text)> score =
      [](std::string_view q, std::string_view t) { return 0.2 + 0.8 * word_overlap(q, t); };

  PracticeModels models() {
    PracticeModels m;
    m.search = [this](std::string_view query, std::uint32_t k) -> Result<std::vector<records::PassageHit>> {
      std::lock_guard l(mutex);
      // Recorded before the failure check, so failed searches are listed too.
      searches.emplace_back(std::string(query), k);
      if (search_failure) return fail(*search_failure);
      return passages;
    };
    auto overlap = [this](std::string_view q, std::span<const std::string> texts) -> Result<std::vector<double>> {
      std::vector<double> scores;
      // With the default score, an overlap of 0.75 gives 0.2 + 0.8 * 0.75 = 0.8, and no overlap
      // still gives 0.2.
      for (const auto& t : texts) scores.push_back(score(q, t));
      return scores;
    };
    m.rerank = overlap;
    m.check = overlap;
    m.embed = [this](std::span<const std::string> texts) -> Result<std::vector<std::vector<float>>> {
      // Runs before the lock is taken, so the hook may lock the mutex itself without a deadlock.
      if (on_embed) on_embed();
      std::lock_guard l(mutex);
      batches.push_back(texts.size());
      embedded.insert(embedded.end(), texts.begin(), texts.end());
      if (embed_failure) return fail(*embed_failure);
      std::vector<std::vector<float>> out;
      for (const auto& t : texts) out.push_back(bag_of_tokens(t));
      if (short_vectors && !out.empty()) out.pop_back();
      return out;
    };
    return m;
  }
};

struct ChunkText {
  std::string text;
  std::string context_header;
  bool code = false;
};

class PracticeTest : public ::testing::Test {
 protected:
  // Fatal gtest assertions cannot be used in a constructor, so a store that fails to open aborts
  // the run.
  PracticeTest() {
    auto store = local_retrieval::store_open(dir_.path() / std::string(local_retrieval::STORE_FILE_NAME));
    if (!store) std::abort();
    state_ = std::make_shared<retrieval::RetrievalState>(std::move(*store), clock_);
    clock_.set_wall(std::chrono::system_clock::time_point(std::chrono::milliseconds(kNow)));
    auto sessions = private_stores::open_private_sessions_db(dir_.path() / "private-sessions.sqlite3", clock_);
    if (!sessions) std::abort();
    sessions_ = *sessions;
  }

  void add_source(const std::string& id, const std::string& sync_mode = "local_only") {
    auto index = state_->local_index.lock();
    ASSERT_TRUE(index.has_value());
    ASSERT_TRUE(local_retrieval::store_upsert_source(**index, id, "/kept/" + id, sync_mode).has_value());
  }

  void put_file(const std::string& source, const std::string& path, const std::vector<ChunkText>& chunks,
                const std::string& origin = "local_folder") {
    std::vector<local_retrieval::ChunkInput> items;
    for (std::size_t k = 0; k < chunks.size(); ++k) {
      local_retrieval::ChunkInput c;
      // For example "kept/deploys.md#0"; the position keeps ids distinct within a file.
      c.id = source + "/" + path + "#" + std::to_string(k);
      c.source_id = source;
      c.relative_path = path;
      c.text = chunks[k].text;
      c.context_header = chunks[k].context_header;
      c.origin = origin;
      // The same vector for each chunk, so a test cannot tell chunks apart by their embedding.
      c.embedding = {0.5f, -1.0f};
      c.ordinal = static_cast<std::int64_t>(k);
      if (chunks[k].code) c.code_span = local_retrieval::CodeSpan{"rust", 1, 3};
      items.push_back(std::move(c));
    }
    // Locked after the items are built and held until the write returns. A caller that already
    // holds this lock must not call in here.
    auto index = state_->local_index.lock();
    ASSERT_TRUE(index.has_value());
    ASSERT_TRUE(local_retrieval::store_write_file_chunks(**index, source, path, items, std::nullopt).has_value());
  }

  Result<records::PracticeFeedback> feedback(const records::PracticeFeedbackArgs& args) {
    return record_practice_feedback(*state_, stand_in_.models(), *sessions_, args);
  }

  // A value of one row of the attempts table (or of another query).
  std::string scalar(const std::string& query) {
    // Returns the first column of the first row as text, so counts compare with strings such as
    // "0". "<no row>" and "NULL" keep a missing row and a null value apart.
    auto guard = private_stores::lock_private_sessions(*sessions_);
    EXPECT_TRUE(guard);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2((*guard)->handle(), query.c_str(), -1, &st, nullptr), SQLITE_OK);
    std::string value = "<no row>";
    if (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(st, 0);
      // Copied into value before the finalize below, which ends the life of SQLite's text pointer.
      value = text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
    }
    sqlite3_finalize(st);
    return value;
  }
  std::string attempts() { return scalar("SELECT COUNT(*) FROM practice_attempts"); }

  // Poisons a lock the way a panic under it does.
  template <typename T>
  static void poison(Guarded<T>& part) {
    (void)catch_panic("test", [&] {
      // The guard must still be held when the panic unwinds, as that is what poisons the lock;
      // catch_panic then lets the test go on.
      auto held = part.lock();
      panic("a panic under the lock");
    });
    ASSERT_TRUE(part.poisoned());
  }

  void poison_sessions() {
    (void)catch_panic("test", [&] {
      auto held = private_stores::lock_private_sessions(*sessions_);
      panic("a panic under the lock");
    });
  }

  static constexpr std::int64_t kNow = 1'700'000'000'000;
  // Members are destroyed in reverse order, so sessions_ and state_ let go of their stores before
  // the clock and the folder go.
  TempDir dir_;
  ManualClock clock_;
  std::shared_ptr<retrieval::RetrievalState> state_;
  std::shared_ptr<private_stores::PrivateSessionsDb> sessions_;
  StandInModels stand_in_;
};

inline records::PassageHit passage(std::string source, std::string path, std::string text,
                                   std::string origin = "local_folder", std::string header = "") {
  records::PassageHit p;
  // Built before source and path are moved from below. Unlike put_file's ids it has no "#" and
  // position, so it does not equal the id of a stored chunk.
  p.chunk_id = source + "/" + path;
  p.source_id = std::move(source);
  p.relative_path = std::move(path);
  p.text = std::move(text);
  p.context_header = std::move(header);
  p.origin = std::move(origin);
  p.score = 0.5;
  return p;
}

}  // namespace bv::practice::testing
