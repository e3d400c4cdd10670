// Synced knowledge bases through the application's bodies over a real store:
// manifests and parts signed apart from the library with a key pair the test
// makes with openssl, handed over through the environment's key setting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "error_text.hpp"
#include "local-retrieval/store/sources.hpp"
#include "local-retrieval/tests/bundle_parts/bundle_builder.hpp"
#include "records/writer.hpp"
#include "retrieval/source_bundles.hpp"
#include "state/state_fixture.hpp"

namespace bv::retrieval::testing {
namespace {
namespace BV_UNITY_ID {

namespace lt = local_retrieval::testing;
using lt::BundleSigner;

const std::string kSignatureRefused =
    "bundle signature verification failed -- rejecting an unsigned or tampered bundle";
const std::string kBadKey = "public key is not valid hex-encoded 32 raw Ed25519 bytes";
const std::string kNotSyncing = "no bundle is being synced for this knowledge base";

class SyncedBases : public RetrievalStateTest {
 protected:
  SyncedBases() { use_test_key(); }
  ~SyncedBases() override { ::unsetenv(kBundleKeyVariable); }

  static void use_test_key() { ::setenv(kBundleKeyVariable, BundleSigner::shared().public_key_hex().c_str(), 1); }

  // Two parts over two files: three chunks, then two.
  static const lt::Base& team_base() {
    static const lt::Base base = lt::plain_base("team-kb", "team", {3, 2});
    return base;
  }

  Result<records::FolderGrantStatus> sync(const std::string& id, const lt::Base& base) {
    auto parts = begin_bundle_sync(*state_, id, base.manifest);
    if (!parts) return fail(parts.error());
    for (std::uint32_t i = 0; i < base.parts.size(); ++i)
      if (auto staged = stage_bundle_part(*state_, id, i, base.parts[i]); !staged) return fail(staged.error());
    return finish_bundle_sync(*state_, id, "Team handbook");
  }

  std::string live_chunks(const std::string& id) {
    return scalar(db(), "SELECT COUNT(*) FROM chunks WHERE source_id = '" + id + "' AND version_removed IS NULL");
  }
  std::vector<std::string> synced() {
    auto ids = state_->synced_bundle_ids();
    EXPECT_TRUE(ids.has_value()) << ids.error();
    return ids.value_or(std::vector<std::string>{});
  }

  fs::path cached_copy(const std::string& id) { return dir_ / "data" / "index-bundles" / (id + ".json"); }
  void write_cached_copy(const std::string& id) { write_bytes(cached_copy(id), bytes_of("{}")); }

  // Records the sources whose practice attempts the forget removes.
  PracticeAttemptsRemover recording_remover() {
    return [this](std::string_view id) -> Result<void> {
      practiced_.emplace_back(id);
      return {};
    };
  }
  std::vector<std::string> practiced_;
};

TEST_F(SyncedBases, AnIdIsOneTo64AsciiLettersDigitsDashesOrUnderscores) {
  struct Case {
    std::string id;
    bool plain;
  };
  const Case cases[] = {
      {std::string(64, 'a'), true}, {"Team_kb-2", true},          {std::string(65, 'a'), false},
      {"", false},                   {"team.kb", false},            {"caf\xC3\xA9", false},
      {"a/b", false},                {std::string("a\nb"), false}, {std::string("a\0b", 3), false},
      {"a b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_plain_id(c.id), c.plain) << c.id;
}

TEST_F(SyncedBases, BeginForgetAndFilesRefuseAnIdThatIsNotPlainBeforeTheLockWhilePartAndFinishPassItOn) {
  poison(state_->local_index);  // a call that reached the lock would name it
  for (const std::string& id : {std::string(65, 'k'), std::string(), std::string("team.kb"),
                               std::string("\xC3\xA9quipe"), std::string("../kb"), std::string("kb\x01")}) {
    EXPECT_EQ(begin_bundle_sync(*state_, id, team_base().manifest) | or_error(""), kNotAKnowledgeBaseIdText) << id;
    EXPECT_EQ(forget_bundle(*app_, *state_, recording_remover(), id) | or_error(""), kNotAKnowledgeBaseIdText) << id;
    EXPECT_EQ(list_synced_bundle_files(*state_, id) | or_error(""), kNotAKnowledgeBaseIdText) << id;
    EXPECT_EQ(stage_bundle_part(*state_, id, 0, "{}") | or_error(""), "local index lock poisoned") << id;
    EXPECT_EQ(finish_bundle_sync(*state_, id, "x") | or_error(""), "local index lock poisoned") << id;
  }
  EXPECT_TRUE(practiced_.empty());
}

TEST_F(SyncedBases, PartAndFinishGiveTheStoreTextForAnIdNeverBegun) {
  const std::string long_id(65, 'k');
  EXPECT_EQ(stage_bundle_part(*state_, long_id, 0, team_base().parts[0]) | or_error(""), kNotSyncing);
  EXPECT_EQ(finish_bundle_sync(*state_, "team.kb", "x") | or_error(""), kNotSyncing);
}

TEST_F(SyncedBases, ABaseSyncsPartByPartAndIsListedWithItsFiles) {
  const std::string id = "team-kb";
  EXPECT_EQ(begin_bundle_sync(*state_, id, team_base().manifest), 2u);
  EXPECT_EQ(stage_bundle_part(*state_, id, 0, team_base().parts[0]), 3u);
  EXPECT_EQ(stage_bundle_part(*state_, id, 1, team_base().parts[1]), 2u);
  auto status = finish_bundle_sync(*state_, id, "Team handbook");
  ASSERT_TRUE(status.has_value()) << status.error();

  EXPECT_EQ(status->source_id, id);
  EXPECT_EQ(status->display_path, "Team handbook");
  EXPECT_EQ(status->file_count, 2u);
  EXPECT_EQ(status->chunk_count, 5u);
  ASSERT_TRUE(status->last_indexed_at.has_value());
  EXPECT_TRUE(std::regex_match(*status->last_indexed_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << *status->last_indexed_at;
  // Everything a kept folder's status adds stays empty.
  records::FolderGrantStatus rest = *status;
  rest.source_id.clear();
  rest.display_path.clear();
  rest.file_count = rest.chunk_count = 0;
  rest.last_indexed_at.reset();
  EXPECT_EQ(records::to_json(rest), records::to_json(records::FolderGrantStatus{}));

  EXPECT_EQ(synced(), std::vector<std::string>{id});
  EXPECT_EQ(list_synced_bundle_files(*state_, id), (std::vector<std::string>{"team/a.md", "team/b.md"}));
  EXPECT_EQ(list_synced_bundle_files(*state_, "other"), std::vector<std::string>{});
  EXPECT_EQ(live_chunks(id), "5");
}

TEST_F(SyncedBases, TheKeyComesFromTheEnvironmentAtEveryBeginElseTheBuiltInKey) {
  for (const char* bad : {"abc", "", "zz00000000000000000000000000000000000000000000000000000000000000"}) {
    ::setenv(kBundleKeyVariable, bad, 1);
    EXPECT_EQ(begin_bundle_sync(*state_, "team-kb", team_base().manifest) | or_error(""), kBadKey) << bad;
  }
  ::setenv(kBundleKeyVariable, "\xFF\xFE", 1);  // not text: the built-in key
  EXPECT_EQ(bundle_verification_key_hex(), built_in_bundle_key_hex());
  EXPECT_EQ(begin_bundle_sync(*state_, "team-kb", team_base().manifest) | or_error(""), kSignatureRefused);

  ::unsetenv(kBundleKeyVariable);
  EXPECT_EQ(bundle_verification_key_hex(), built_in_bundle_key_hex());
  EXPECT_EQ(built_in_bundle_key_hex().size(), 64u);
  EXPECT_EQ(begin_bundle_sync(*state_, "team-kb", team_base().manifest) | or_error(""), kSignatureRefused);

  use_test_key();
  EXPECT_EQ(begin_bundle_sync(*state_, "team-kb", team_base().manifest), 2u);
}

TEST_F(SyncedBases, PartsOnlyInOrderAndFinishOnlyWhenAllAreStaged) {
  const std::string id = "team-kb";
  const auto& base = team_base();
  ASSERT_EQ(begin_bundle_sync(*state_, id, base.manifest), 2u);
  EXPECT_EQ(stage_bundle_part(*state_, id, 1, base.parts[1]) | or_error(""),
            "bundle part 1 is not the part expected next (0)");
  EXPECT_EQ(stage_bundle_part(*state_, id, 4'294'967'295u, base.parts[1]) | or_error(""),
            "bundle part 4294967295 is not the part expected next (0)");
  EXPECT_EQ(stage_bundle_part(*state_, id, 0, base.parts[0]), 3u);  // the staging stayed at part 0
  EXPECT_EQ(finish_bundle_sync(*state_, id, "Team handbook") | or_error(""), "bundle is missing parts: 1 of 2 staged");
  EXPECT_EQ(synced(), std::vector<std::string>{});
  EXPECT_EQ(live_chunks(id), "0");

  // A new begin starts over from part 0.
  ASSERT_EQ(begin_bundle_sync(*state_, id, base.manifest), 2u);
  EXPECT_EQ(stage_bundle_part(*state_, id, 1, base.parts[1]) | or_error(""),
            "bundle part 1 is not the part expected next (0)");
  EXPECT_EQ(stage_bundle_part(*state_, id, 0, base.parts[0]), 3u);
  EXPECT_EQ(stage_bundle_part(*state_, id, 1, base.parts[1]), 2u);
  EXPECT_TRUE(finish_bundle_sync(*state_, id, "Team handbook").has_value());
}

TEST_F(SyncedBases, BadManifestsAndPartsAnswerTheStoreTextsAndLeaveNoPartialBase) {
  const std::string id = "team-kb";
  const std::string not_json = "bundle manifest is not valid JSON: ";
  const auto& base = team_base();
  for (const std::string& manifest : {std::string("not json"), base.manifest.substr(0, base.manifest.size() / 2)}) {
    const std::string answer = begin_bundle_sync(*state_, id, manifest) | or_error("");
    EXPECT_EQ(answer.rfind(not_json, 0), 0u) << answer;
  }
  EXPECT_EQ(begin_bundle_sync(*state_, "other-kb", base.manifest) | or_error(""),
            not_json + "the manifest is for another knowledge base");
  EXPECT_EQ(stage_bundle_part(*state_, id, 0, base.parts[0]) | or_error(""), kNotSyncing);

  // A signed part that is not JSON, and one cut short of its signed text.
  const lt::Base garbled = lt::make_base(id, {"not json at all"}, {1});
  ASSERT_EQ(begin_bundle_sync(*state_, id, garbled.manifest), 1u);
  const std::string answer = stage_bundle_part(*state_, id, 0, garbled.parts[0]) | or_error("");
  EXPECT_EQ(answer.rfind(not_json, 0), 0u) << answer;
  ASSERT_EQ(begin_bundle_sync(*state_, id, base.manifest), 2u);
  EXPECT_EQ(stage_bundle_part(*state_, id, 0, base.parts[0].substr(0, 20)) | or_error(""),
            "bundle part 0 does not match its signed hash -- corrupt or tampered download");
  EXPECT_EQ(finish_bundle_sync(*state_, id, "x") | or_error(""), "bundle is missing parts: 0 of 2 staged");
  EXPECT_EQ(synced(), std::vector<std::string>{});
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM chunks"), "0");
}

TEST_F(SyncedBases, AFinishDuringALiveSessionKeepsThePinnedVersionReadable) {
  ASSERT_TRUE(sync("team-kb", team_base()).has_value());
  ASSERT_TRUE(state_->begin_live_session().has_value());
  ASSERT_TRUE(sync("team-kb", lt::plain_base("team-kb", "next", {1}, 2)).has_value());
  EXPECT_EQ(live_chunks("team-kb"), "1");
  EXPECT_EQ(soft_removed(), "5");  // the conversation's version stays until the purge
  ASSERT_TRUE(state_->end_live_session().has_value());
  EXPECT_EQ(soft_removed(), "0");
}

TEST_F(SyncedBases, ForgetRemovesTheBaseItsPracticeAttemptsAndItsCachedCopy) {
  ASSERT_TRUE(sync("team-kb", team_base()).has_value());
  write_cached_copy("team-kb");
  EXPECT_EQ(forget_bundle(*app_, *state_, recording_remover(), "team-kb"), true);
  EXPECT_EQ(practiced_, std::vector<std::string>{"team-kb"});
  EXPECT_FALSE(fs::exists(cached_copy("team-kb")));
  EXPECT_EQ(synced(), std::vector<std::string>{});
  EXPECT_EQ(live_chunks("team-kb"), "0");
  EXPECT_EQ(list_synced_bundle_files(*state_, "team-kb"), std::vector<std::string>{});

  // Again: nothing to remove, no copy, no error.
  EXPECT_EQ(forget_bundle(*app_, *state_, recording_remover(), "team-kb"), false);
  EXPECT_EQ(practiced_.size(), 1u);
}

TEST_F(SyncedBases, ForgetOfAnIdThatIsNoSyncedBaseKeepsPracticeAttemptsButTriesTheCachedCopy) {
  add_source("kept-folder");
  write_file("kept-folder", "notes.md", {"n1"});
  for (const std::string id : {"kept-folder", "never-synced"}) {
    write_cached_copy(id);
    EXPECT_EQ(forget_bundle(*app_, *state_, recording_remover(), id), false) << id;
    EXPECT_FALSE(fs::exists(cached_copy(id))) << id;
  }
  EXPECT_TRUE(practiced_.empty());
  EXPECT_EQ(live_chunks("kept-folder"), "1");

  // A staging of an unfinished sync goes all the same.
  ASSERT_EQ(begin_bundle_sync(*state_, "team-kb", team_base().manifest), 2u);
  EXPECT_EQ(forget_bundle(*app_, *state_, recording_remover(), "team-kb"), false);
  EXPECT_EQ(stage_bundle_part(*state_, "team-kb", 0, team_base().parts[0]) | or_error(""), kNotSyncing);
}

TEST_F(SyncedBases, AFailedLaterStepLeavesTheBaseForgottenAndASecondForgetCompletes) {
  ASSERT_TRUE(sync("team-kb", team_base()).has_value());
  // A folder in the copy's place with something in it cannot be removed.
  write_bytes(cached_copy("team-kb") / "inside", bytes_of("x"));
  const std::string answer = forget_bundle(*app_, *state_, recording_remover(), "team-kb") | or_error("");
  EXPECT_EQ(answer.rfind(kCachedBundleRemoveFailure, 0), 0u) << answer;
  EXPECT_GT(answer.size(), kCachedBundleRemoveFailure.size());
  EXPECT_EQ(synced(), std::vector<std::string>{});
  fs::remove(cached_copy("team-kb") / "inside");
  EXPECT_EQ(forget_bundle(*app_, *state_, recording_remover(), "team-kb"), false);
  EXPECT_FALSE(fs::exists(cached_copy("team-kb")));

  ASSERT_TRUE(sync("team-kb", team_base()).has_value());
  const PracticeAttemptsRemover failing = [](std::string_view) -> Result<void> {
    return fail(std::string("private sessions lock poisoned"));
  };
  EXPECT_EQ(forget_bundle(*app_, *state_, failing, "team-kb") | or_error(""), "private sessions lock poisoned");
  EXPECT_EQ(synced(), std::vector<std::string>{});
}

TEST_F(SyncedBases, WithoutADataFolderNoCopyIsRemovedAndTheForgetStillAnswers) {
  ASSERT_TRUE(sync("team-kb", team_base()).has_value());
  webview_shell::StateRegistry bare;
  AppHandle no_environment(bare, runtime_);
  EXPECT_EQ(forget_bundle(no_environment, *state_, nullptr, "team-kb"), true);
  EXPECT_EQ(synced(), std::vector<std::string>{});
}

TEST_F(SyncedBases, EveryStepNamesAPoisonedIndex) {
  poison(state_->local_index);
  const std::string poisoned = "local index lock poisoned";
  EXPECT_EQ(begin_bundle_sync(*state_, "team-kb", team_base().manifest) | or_error(""), poisoned);
  EXPECT_EQ(forget_bundle(*app_, *state_, recording_remover(), "team-kb") | or_error(""), poisoned);
  EXPECT_EQ(list_synced_bundle_files(*state_, "team-kb") | or_error(""), poisoned);
  EXPECT_TRUE(practiced_.empty());
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::retrieval::testing
