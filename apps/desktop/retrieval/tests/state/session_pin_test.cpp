// The live-session pin over a real store: what begin pins and clears, what
// end purges, each in its two steps, and how poisoned locks answer.
#include "state_fixture.hpp"

namespace bv::retrieval::testing {
namespace {
namespace BV_UNITY_ID {

using local_retrieval::RecentFolder;
using local_retrieval::SessionDocs;

class SessionPinTest : public RetrievalStateTest {
 protected:
  void fill_session_parts() {
    (*state_->session_folders.lock())->entries.push_back(RecentFolder{"folder", "docs"});
    **state_->session_files.lock() = std::make_shared<const SessionDocs>();
  }
  bool session_parts_empty() {
    return (*state_->session_folders.lock())->entries.empty() && **state_->session_files.lock() == nullptr;
  }
};

TEST_F(SessionPinTest, BeginPinsEveryLiveSourceAndDropsTheEarlierSessionParts) {
  add_source("folder");
  add_source("base", "full");
  add_source("gone");
  write_file("folder", "a.md", {"a1", "a2"});
  write_file("folder", "a.md", {"a1"});
  write_file("base", "b.md", {"b1"});
  {
    auto index = state_->local_index.lock();
    ASSERT_OK(local_retrieval::store_revoke_folder(**index, "gone"));
  }
  fill_session_parts();
  EXPECT_FALSE(pinned());

  ASSERT_TRUE(state_->begin_live_session().has_value());
  EXPECT_TRUE(pinned());
  EXPECT_EQ(state_->pinned_version("folder"), current_version("folder"));
  EXPECT_EQ(state_->pinned_version("base"), current_version("base"));
  EXPECT_EQ(state_->pinned_version("gone"), std::nullopt);
  EXPECT_TRUE(session_parts_empty());
}

TEST_F(SessionPinTest, ASourceCreatedAfterBeginHasNoPinnedVersion) {
  add_source("folder");
  ASSERT_TRUE(state_->begin_live_session().has_value());
  add_source("later");
  write_file("later", "x.md", {"x1"});
  EXPECT_EQ(state_->pinned_version("later"), std::nullopt);
  EXPECT_TRUE(state_->pinned_version("folder").has_value());
}

TEST_F(SessionPinTest, EndWithoutASessionPurgesNothing) {
  add_source("folder");
  write_file("folder", "a.md", {"a1", "a2"});
  {
    // A write under someone's pin keeps the dropped chunk soft-removed.
    const std::int64_t v = current_version("folder");
    auto index = state_->local_index.lock();
    ASSERT_OK(local_retrieval::store_write_file_chunks(
        **index, "folder", "a.md", {local_retrieval::testing::chunk("folder", "a.md", "a1", "text of a1")}, v));
  }
  const std::int64_t before = current_version("folder");
  ASSERT_EQ(soft_removed(), "1");
  ASSERT_TRUE(state_->end_live_session().has_value());
  EXPECT_EQ(soft_removed(), "1");
  EXPECT_EQ(current_version("folder"), before);
}

TEST_F(SessionPinTest, EndAfterASessionDeletesSoftRemovedChunksAndBumpsThoseSources) {
  add_source("changed");
  add_source("still");
  write_file("changed", "a.md", {"a1", "a2"});
  write_file("still", "s.md", {"s1"});
  ASSERT_TRUE(state_->begin_live_session().has_value());
  write_file("changed", "a.md", {"a1"});  // a2 stays, soft-removed, while the pin holds
  ASSERT_EQ(soft_removed(), "1");
  fill_session_parts();
  const std::int64_t changed = current_version("changed"), still = current_version("still");

  ASSERT_TRUE(state_->end_live_session().has_value());
  EXPECT_FALSE(pinned());
  EXPECT_EQ(soft_removed(), "0");
  EXPECT_EQ(current_version("changed"), changed + 1);
  EXPECT_EQ(current_version("still"), still);
  EXPECT_TRUE(session_parts_empty());
  EXPECT_EQ(scalar(db(), "SELECT group_concat(id) FROM chunks WHERE source_id = 'changed'"), "a1");
}

TEST_F(SessionPinTest, ALeftoverPinIsReplacedByTheNextBegin) {
  add_source("folder");
  ASSERT_TRUE(state_->begin_live_session().has_value());
  const auto first = state_->pinned_version("folder");
  add_source("later");
  write_file("folder", "a.md", {"a1"});
  ASSERT_TRUE(state_->begin_live_session().has_value());
  EXPECT_EQ(state_->pinned_version("later"), current_version("later"));
  EXPECT_EQ(state_->pinned_version("folder"), current_version("folder"));
  EXPECT_NE(state_->pinned_version("folder"), first);
}

// In two steps, the session runs from the first on, its pin holding no
// version until the second reads them; a second step that comes after its
// session ended, or after the next one began, pins nothing of its own.
TEST_F(SessionPinTest, ASessionsVersionsReadAfterItEndedAreNotPinned) {
  add_source("folder");
  auto first = state_->open_live_session();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(pinned());
  EXPECT_EQ(state_->pinned_version("folder"), std::nullopt);
  ASSERT_EQ(state_->close_live_session(), true);
  ASSERT_TRUE(state_->pin_live_versions(*first).has_value());
  EXPECT_FALSE(pinned());

  auto second = state_->open_live_session();
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(state_->pin_live_versions(*first).has_value());
  EXPECT_TRUE(pinned());
  EXPECT_EQ(state_->pinned_version("folder"), std::nullopt);
  ASSERT_TRUE(state_->pin_live_versions(*second).has_value());
  EXPECT_EQ(state_->pinned_version("folder"), current_version("folder"));
}

TEST_F(SessionPinTest, APoisonedPinReadsAsAbsentAndStopsBeginAndEnd) {
  add_source("folder");
  ASSERT_TRUE(state_->begin_live_session().has_value());
  poison(state_->session_pin);
  EXPECT_FALSE(pinned());
  EXPECT_EQ(state_->pinned_version("folder"), std::nullopt);
  EXPECT_EQ(state_->begin_live_session().error(), "session pin lock poisoned");
  EXPECT_EQ(state_->end_live_session().error(), "session pin lock poisoned");
}

TEST_F(SessionPinTest, EachPoisonedPartIsNamedByBegin) {
  struct Case {
    const char* text;
    std::function<void(RetrievalState&)> poison_part;
  };
  const std::vector<Case> cases = {
      {"local index lock poisoned", [](RetrievalState& s) { poison(s.local_index); }},
      {"session folders lock poisoned", [](RetrievalState& s) { poison(s.session_folders); }},
      {"session files lock poisoned", [](RetrievalState& s) { poison(s.session_files); }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto store = local_retrieval::store_open(dir / "local-retrieval.sqlite3");
    ASSERT_TRUE(store.has_value());
    RetrievalState state(std::move(*store));
    c.poison_part(state);
    auto begun = state.begin_live_session();
    ASSERT_FALSE(begun.has_value()) << c.text;
    EXPECT_EQ(begun.error(), c.text);
  }
}

TEST_F(SessionPinTest, SessionFilesAreReplacedWhileReadersKeepTheirDocuments) {
  SessionDocs first;
  first.sections.resize(2);
  ASSERT_TRUE(state_->set_session_files(std::move(first)).has_value());
  const std::shared_ptr<const SessionDocs> reader = **state_->session_files.lock();
  ASSERT_NE(reader, nullptr);
  ASSERT_TRUE(state_->set_session_files(std::nullopt).has_value());
  EXPECT_EQ(**state_->session_files.lock(), nullptr);
  EXPECT_EQ(reader->size(), 2u);
  poison(state_->session_files);
  EXPECT_EQ(state_->set_session_files(SessionDocs{}).error(), "session files lock poisoned");
}

TEST_F(SessionPinTest, EndStoppedByPoisonedSessionFilesSkipsThePurge) {
  add_source("folder");
  write_file("folder", "a.md", {"a1", "a2"});
  ASSERT_TRUE(state_->begin_live_session().has_value());
  write_file("folder", "a.md", {"a1"});
  poison(state_->session_files);
  EXPECT_EQ(state_->end_live_session().error(), "session files lock poisoned");
  EXPECT_FALSE(pinned());
  EXPECT_EQ(soft_removed(), "1");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::retrieval::testing
