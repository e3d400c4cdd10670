#pragma once
// Rows that the removal and wipe tests put into real stores before removing
// them: a source's one chunk in the local index and a practice attempt.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "local-retrieval/store/chunks.hpp"
#include "local-retrieval/store/sources.hpp"
#include "private-stores/private_sessions.hpp"
#include "retrieval/retrieval.hpp"

namespace bv::private_stores::testing {

// A kept folder ("local_only") or a synced base ("full") with one chunk.
inline void index_source(retrieval::RetrievalState& retrieval, const std::string& id, const std::string& mode) {
  namespace lr = local_retrieval;
  auto index = retrieval.local_index.lock();
  ASSERT_TRUE(index.has_value());
  ASSERT_TRUE(lr::store_upsert_source(**index, id, "/kept/" + id, mode).has_value());
  lr::ChunkInput chunk;
  chunk.id = id + "-c1";
  chunk.source_id = id;
  chunk.relative_path = "a.md";
  chunk.text = "text of " + id;
  chunk.context_header = "a.md";
  chunk.embedding = {0.5F, -1.0F};
  if (mode == "full") chunk.origin = "synced_bundle";
  ASSERT_TRUE(lr::store_write_file_chunks(**index, id, "a.md", {chunk}, std::nullopt).has_value());
}

// A practice attempt of this origin; `source` is its source id as SQL
// ("NULL" or a quoted id), written as the test's own literal.
inline void add_attempt(PrivateSessionsDb& sessions, const std::string& origin, const std::string& source) {
  auto guard = lock_private_sessions(sessions);
  ASSERT_TRUE(guard);
  std::string text = "INSERT INTO practice_attempts (question_id, question, origin, source_id, coverage, no_answer, "
                     "practised_at_ms) VALUES ('" + origin + "', 'q', '" + origin + "', " + source + ", 0.5, 0, 1)";
  ASSERT_EQ(sqlite3_exec((*guard)->handle(), text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
}

}  // namespace bv::private_stores::testing
