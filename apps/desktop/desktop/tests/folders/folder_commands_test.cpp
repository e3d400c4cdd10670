// The kept-folder commands through the command table: the pick check, the
// three pages, reading a kept file, cloud-reading consent and the account,
// the session file commands around a live session, and keeping a folder
// from the real chooser to its search, revoke and keeping it again.
#include <unistd.h>

#include <algorithm>
#include <set>

#include "folder_commands.hpp"
#include "local-retrieval/store/file_issues.hpp"
#include "local-retrieval/store/sources.hpp"
#include "records/events.hpp"
#include "retrieval/passages.hpp"
#include "retrieval/session_files.hpp"

namespace bv::desktop::testing {
namespace {
namespace BV_UNITY_ID {

namespace lr = local_retrieval;
using records::Json;
using retrieval::testing::load_engine;
using retrieval::testing::run_in_child;
using retrieval::testing::scalar;

Json parsed(const std::string& answer) {
  auto json = records::parse_call_args(answer);
  EXPECT_TRUE(json.has_value()) << answer;
  return json.value_or(Json());
}
std::string args(const Json& object) { return records::to_json(object); }

TEST_F(FolderCommands, TheEstimateAndKeepingNeedAPickedFolderThatResolves) {
  const std::string missing_text = "could not resolve folder path: " +
                                   std::make_error_code(std::errc::no_such_file_or_directory).message();
  for (const char* command : {"folder_grant_dry_run", "folder_grant_create"}) {
    const Json real = {{"rootPath", root_.string()}, {"displayPath", "Kept"}};
    EXPECT_EQ(call(command, args(real)), error_answer(retrieval::kNotPickedText)) << command;
    const Json gone = {{"rootPath", (dir_ / "no-such-folder").string()}, {"displayPath", "Gone"}};
    EXPECT_EQ(call(command, args(gone)), error_answer(missing_text)) << command;
    // A wrong type fails in the frame before the pick is looked at.
    const std::string typed = call(command, R"({"rootPath":5,"displayPath":"Kept"})");
    EXPECT_EQ(typed.rfind("error \"invalid args `rootPath` for command `" + std::string(command) + "`: ", 0), 0u)
        << typed;
  }
  EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM sources"), "0");
}

// A query is outside input (a phone's question reaches the search): a long
// one is refused before anything is searched, counted in characters.
TEST_F(FolderCommands, TheSearchCommandsRefuseAQueryOverFourThousandCharacters) {
  std::string distinct;  // four MiB of different words, each a term of the keyword search
  for (std::size_t i = 0; distinct.size() < 4u * 1024 * 1024; ++i) distinct += "w" + std::to_string(i) + " ";
  std::string wide;  // 4,000 characters of two bytes each
  for (int i = 0; i < 4000; ++i) wide += "\u00e9";
  const std::string refused = error_answer(std::string(retrieval::kQueryTooLongText));
  for (const char* command : {"local_retrieval_search", "local_best_passage"}) {
    const auto ask = [&](const std::string& query) { return call(command, args({{"query", query}, {"topK", 5}})); };
    EXPECT_EQ(ask(distinct), refused) << command;
    EXPECT_EQ(ask(std::string(4001, 'x')), refused) << command;
    EXPECT_EQ(ask(wide + "x"), refused) << command;
    // At the bound the query is searched (here without an index to search).
    EXPECT_NE(ask(std::string(4000, 'x')), refused) << command;
    EXPECT_NE(ask(wide), refused) << command;
  }
}

TEST_F(FolderCommands, KeepingWaitsOnTheBlockingPoolSoAsyncCommandsStillAnswer) {
  ASSERT_TRUE(retrieval::record_folder_pick(*picks_shared_, kept_).has_value());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> waiting{0};
  services_->embedder_loader = [&](RetrievalState&, const AppHandle&) -> Result<retrieval::EmbedderHandle> {
    ++waiting;
    released.wait();
    return fail("the test stopped keeping");
  };
  // More passes than the runtime has async workers.
  std::vector<std::future<std::string>> keeping;
  for (int i = 0; i < 6; ++i)
    keeping.push_back(dispatch_call("folder_grant_create", args({{"rootPath", root_.string()}, {"displayPath", "K"}})));
  const bool all_waiting = retrieval::testing::eventually([&] { return waiting == 6; });
  EXPECT_TRUE(all_waiting) << "only " << waiting << " passes started";
  if (all_waiting) {
    EXPECT_EQ(call("folder_grant_list"), "[]");
  }
  release.set_value();
  for (auto& answer : keeping) EXPECT_EQ(answer.get(), error_answer("the test stopped keeping"));
}

class FolderPages : public FolderCommands {
 protected:
  FolderPages() { id_ = record_kept(root_); }
  void issue(const std::string& path, const std::string& kind, std::optional<std::string> category) {
    auto index = state_->local_index.lock();
    ASSERT_TRUE(index.has_value());
    ASSERT_OK(lr::store_set_file_issue(**index, id_, lr::FileIssue{path, kind, "why", std::move(category)}));
  }
  std::string page(const std::string& command, Json request) {
    request["sourceId"] = id_;
    return call(command, args(request));
  }
  std::string id_;
};

TEST_F(FolderPages, APageHoldsOneToFiftyRows) {
  for (const char* command : {"folder_file_issues", "folder_masked_files", "folder_hard_files"}) {
    for (std::uint32_t limit : {0u, 51u})
      EXPECT_EQ(page(command, {{"group", "failed"}, {"limit", limit}}), error_answer("a page holds 1 to 50 rows"))
          << command << " " << limit;
    for (std::uint32_t limit : {1u, 50u})
      EXPECT_EQ(page(command, {{"group", "failed"}, {"limit", limit}}), "[]") << command << " " << limit;
    const std::string negative = page(command, {{"group", "failed"}, {"limit", -1}});
    EXPECT_EQ(negative.rfind("error \"invalid args `limit`", 0), 0u) << negative;
  }
}

TEST_F(FolderPages, WalkingAGroupPageByPageRepeatsAndSkipsNothing) {
  std::vector<std::string> failed;
  for (int i = 0; i < 23; ++i) failed.push_back(fmt::format("docs/f{:02}.pdf", i));
  for (std::string odd : {"B.txt", "a b.txt", "a/b.txt", "\xC3\xA4.txt", "a'b.txt", "~last.txt"}) failed.push_back(odd);
  for (const auto& path : failed) issue(path, "failed", std::nullopt);
  issue("scan.pdf", "skipped", "no_text");
  std::sort(failed.begin(), failed.end());  // byte order, as the index orders text

  std::vector<std::string> walked;
  Json request = {{"group", "failed"}, {"limit", 4}};
  for (int pages = 0; pages < 20; ++pages) {
    const Json rows = parsed(page("folder_file_issues", request));
    for (const auto& row : rows) walked.push_back(row.get<std::string>());
    if (rows.size() < 4) break;
    request["after"] = walked.back();
  }
  EXPECT_EQ(walked, failed);
  EXPECT_EQ(page("folder_file_issues", {{"group", "no_text"}, {"limit", 50}, {"after", nullptr}}), R"(["scan.pdf"])");

  // Texts reach the index only as bound values.
  for (std::string group : {"nonsense", "failed' OR '1'='1", ""})
    EXPECT_EQ(page("folder_file_issues", {{"group", group}, {"limit", 50}}), "[]") << group;
  const Json from_quote = parsed(page("folder_file_issues", {{"group", "failed"}, {"limit", 50}, {"after", "a'"}}));
  EXPECT_EQ(from_quote.front(), "a'b.txt");
  for (std::string source : {"unknown", "' OR 1=1 --"})
    EXPECT_EQ(call("folder_file_issues", args({{"sourceId", source}, {"group", "failed"}, {"limit", 50}})), "[]")
        << source;
}

TEST_F(FolderPages, AKeptFileIsReadAsBytesOnlyFromInsideItsFolder) {
  auto indexed = [&](const std::string& path, std::string_view text) {
    write_text(kept_ / path, text);
    write_file(id_, path, {path + "#0"});
  };
  auto read = [&](const std::string& source, const std::string& path) {
    return call("kept_file_read", args({{"sourceId", source}, {"relativePath", path}}));
  };
  indexed("notes/plan.md", "# Plan\nship it\n");
  EXPECT_EQ(read(id_, "notes/plan.md"), "bytes # Plan\nship it\n");

  write_text(dir_ / "outside" / "secret.txt", "not kept");
  ASSERT_EQ(::symlink((dir_ / "outside" / "secret.txt").c_str(), (kept_ / "link.txt").c_str()), 0);
  write_file(id_, "link.txt", {"link#0"});
  write_file(id_, "../outside/secret.txt", {"up#0"});
  write_file(id_, (dir_ / "outside" / "secret.txt").string(), {"abs#0"});
  for (const std::string& path : std::vector<std::string>{"link.txt", "../outside/secret.txt",
                                                          (dir_ / "outside" / "secret.txt").string(),
                                                          "notes/../../outside/secret.txt"})
    EXPECT_EQ(read(id_, path), error_answer("this file isn't in the folder")) << path;

  indexed("big.bin", std::string(52'428'801, 'x'));
  EXPECT_EQ(read(id_, "big.bin"), error_answer("the file is too large to show here"));
  indexed("gone.txt", "soon gone");
  fs::remove(kept_ / "gone.txt");
  EXPECT_EQ(read(id_, "gone.txt"), error_answer("the file was moved or deleted"));
  for (std::string source : {"unknown", "' OR 1=1 --"})
    EXPECT_EQ(read(source, "notes/plan.md"), error_answer("this folder is no longer kept on this computer")) << source;
}

TEST_F(FolderPages, ConsentNeedsAnAccountAndSigningOutKeepsEachConsentsUser) {
  auto consent = [&](Json value) { return call("folder_grant_set_cloud_read", args({{"sourceId", id_}, {"consentId", value}})); };
  auto account = [&](Json value) { return call("retrieval_set_account", args({{"userId", value}})); };
  auto shown_grant = [&] { return parsed(call("folder_grant_list"))[0]["cloud_read_grant_id"]; };

  for (std::string bad : {std::string(65, 'a'), std::string("consent.1"), std::string("caf\xC3\xA9"), std::string()}) {
    EXPECT_EQ(consent(bad), error_answer("not a consent id")) << bad;
    EXPECT_EQ(account(bad), error_answer("not a user id")) << bad;
  }
  const std::string refused = error_answer("Only a folder kept on this computer can allow cloud AI.");
  EXPECT_EQ(consent(std::string(64, 'C')), refused);  // nobody is signed in

  EXPECT_EQ(account("user_1"), "null");
  EXPECT_EQ(consent("consent-1"), "null");
  EXPECT_EQ(shown_grant(), "consent-1");
  EXPECT_EQ(call("folder_grant_set_cloud_read", args({{"sourceId", "unknown"}, {"consentId", "consent-1"}})), refused);
  {
    auto index = state_->local_index.lock();
    ASSERT_TRUE(*lr::store_set_cloud_reading(**index, id_, true));
  }
  EXPECT_EQ(consent(nullptr), "null");
  EXPECT_EQ(shown_grant(), nullptr);
  {
    auto index = state_->local_index.lock();
    EXPECT_FALSE(*lr::store_cloud_reading_enabled(**index, id_));
  }

  // The consent stays the first user's across a sign-out and another account.
  EXPECT_EQ(consent("consent-2"), "null");
  EXPECT_EQ(call("retrieval_set_account"), "null");
  EXPECT_EQ(shown_grant(), nullptr);
  EXPECT_EQ(consent("consent-3"), refused);
  EXPECT_EQ(account("user_2"), "null");
  EXPECT_EQ(shown_grant(), nullptr);
  EXPECT_EQ(account("user_1"), "null");
  EXPECT_EQ(shown_grant(), "consent-2");
}

const std::string kCvFiles = R"({"files":[{"name":"cv.txt","text":)"
                             R"("Education\nBSc in Computer Science, University of Leeds.\n\nSkills\nC++, SQL and compilers.\n"}]})";

TEST_F(FolderCommands, SessionFilesAreIndexedOnlyDuringALiveSession) {
  EXPECT_EQ(call("session_files_index", kCvFiles), error_answer(retrieval::kSessionFilesNoSession));
  EXPECT_EQ(call("session_files_forget"), "null");
  const std::string nameless = call("session_files_index", R"({"files":[{"text":"hello"}]})");
  EXPECT_EQ(nameless.rfind("error \"invalid args `files` for command `session_files_index`: ", 0), 0u) << nameless;

  use_models();
  run_in_child([this] {
    use_own_runtime();
    load_engine();
    ASSERT_TRUE(state_->begin_live_session().has_value());
    const std::string sections = call("session_files_index", kCvFiles);
    ASSERT_GE(std::stoi(sections), 2) << sections;
    auto held = **state_->session_files.lock();
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(std::to_string(held->size()), sections);
    EXPECT_EQ(call("session_files_index", R"({"files":[]})"), "0");
    EXPECT_EQ(call("session_files_forget"), "null");
    EXPECT_EQ(**state_->session_files.lock(), nullptr);

    ASSERT_TRUE(state_->end_live_session().has_value());
    EXPECT_EQ(call("session_files_index", kCvFiles), error_answer(retrieval::kSessionFilesNoSession));
    EXPECT_EQ(**state_->session_files.lock(), nullptr);
  });
}

// A session started while an indexing pass holds the local index (across its
// writes, on a disk that may be slow): the capture's start answers at once,
// and the session's files, which the page gives right after, are taken for
// it, not refused as outside a session; its end refuses them at once again.
TEST_F(FolderCommands, SessionFilesGivenAsASessionStartsAreTakenWhileTheIndexIsBusy) {
  use_models();
  run_in_child([this] {
    use_own_runtime();
    load_engine();
    live::CaptureHooks hooks;
    detail::pin_live_sessions(hooks, state_);
    {
      auto indexing = state_->local_index.lock();
      ASSERT_TRUE(indexing);
      ASSERT_TRUE(hooks.begin_live_session().has_value());
      const std::string sections = call("session_files_index", kCvFiles);
      ASSERT_FALSE(sections.empty());
      EXPECT_TRUE(std::all_of(sections.begin(), sections.end(), [](char c) { return c >= '0' && c <= '9'; })) << sections;
      EXPECT_GE(std::atoi(sections.c_str()), 2) << sections;
      ASSERT_TRUE(hooks.end_live_session().has_value());
      EXPECT_EQ(call("session_files_index", kCvFiles), error_answer(retrieval::kSessionFilesNoSession));
      EXPECT_EQ(**state_->session_files.lock(), nullptr);
    }
  });
}

// Keeping a folder as the front end drives it, from the real chooser on.
class KeepingAFolder : public ChooserCommands {
 protected:
  void SetUp() override {
    use_models();
    ChooserCommands::SetUp();
  }
};

TEST_F(KeepingAFolder, PickEstimateKeepListSearchRevokeAndKeepAgain) {
  write_text(kept_ / "notes" / "deploys.md",
             "# Deploys\n\nDeploys run every night at two in the morning after the tests pass.\n");
  write_text(kept_ / "src" / "lexer.rs",
             "fn parse_token(input: &str) -> Token {\n    let token = lex(input);\n    token\n}\n");
  write_text(kept_ / ".env", "API_KEY=secret\n");
  if (HasFatalFailure()) return;
  ASSERT_EQ(pick(choose(kept_)), json_text(root_.string()));
  const std::string id = retrieval::folder_source_id(root_);

  run_in_child([&] {
    use_own_runtime();
    load_engine();
    const Json root = {{"rootPath", root_.string()}, {"displayPath", "~/kept"}};
    EXPECT_EQ(call("local_best_passage", R"({"query":"When do deploys run every night?"})"), "null");

    const Json estimate = parsed(call("folder_grant_dry_run", args(root)));
    EXPECT_EQ(estimate["file_count"], 2);
    EXPECT_GT(estimate["estimated_chunks"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM sources"), "0");

    const Json created = parsed(call("folder_grant_create", args(root)));
    EXPECT_EQ(created["source_id"], id);
    EXPECT_EQ(created["display_path"], "~/kept");
    EXPECT_EQ(created["file_count"], 2);
    EXPECT_TRUE(created["scan_duration_ms"].is_number_unsigned()) << created;
    EXPECT_GE(count_events(records::event::kFolderIndexProgress, id), 1u);

    const Json listed = parsed(call("folder_grant_list"));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["source_id"], id);
    EXPECT_TRUE(listed[0]["scan_duration_ms"].is_null());
    std::vector<std::string> keys;
    for (const auto& [key, value] : listed[0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "source_id", "display_path", "file_count", "chunk_count", "failed_file_count",
                        "scan_duration_ms", "cloud_read_grant_id", "skipped_files", "failed_files", "last_indexed_at",
                        "waiting", "reading", "hard_pages", "hard_file_count", "cloud_reading", "cloud_read_pages",
                        "masked_files", "masked_file_count", "code_reads_low", "unreachable", "unmounted_dirs",
                        "not_answering", "not_answering_dirs"}));

    // The search is the thorough retrieval, ranked, with "code" only on code.
    const std::string query = "parse_token lexer";
    const std::string searched = call("local_retrieval_search", args({{"query", query}, {"topK", 10}}));
    auto direct = retrieval::retrieve_passages(*state_, handle(), query, 10, true);
    ASSERT_TRUE(direct.has_value()) << direct.error();
    EXPECT_EQ(searched, records::to_json(*direct));
    const Json hits = parsed(searched);
    ASSERT_FALSE(hits.empty());
    bool code_seen = false;
    for (std::size_t i = 0; i < hits.size(); ++i) {
      if (i > 0) {
        EXPECT_GE(hits[i - 1]["score"].get<double>(), hits[i]["score"].get<double>());
      }
      const bool code_file = hits[i]["relative_path"] == "src/lexer.rs";
      EXPECT_EQ(hits[i].contains("code"), code_file) << hits[i];
      code_seen = code_seen || code_file;
    }
    EXPECT_TRUE(code_seen) << searched;
    EXPECT_EQ(call("local_retrieval_search", args({{"query", query}, {"topK", 1}})).find("},{"), std::string::npos);
    const Json best = parsed(call("local_best_passage", args({{"query", "When do deploys run every night?"},
                                                               {"recentQuestion", nullptr}})));
    EXPECT_TRUE(best.is_object() && best.contains("matchBands")) << best;

    EXPECT_EQ(call("folder_grant_revoke", args({{"sourceId", id}})), "null");
    EXPECT_EQ(call("folder_grant_list"), "[]");
    EXPECT_EQ(call("local_retrieval_search", args({{"query", query}, {"topK", 10}})), "[]");
    EXPECT_EQ(call("folder_grant_revoke", args({{"sourceId", "unknown"}})),
              error_answer(retrieval::kRevokeRefusedText));

    // The pick outlives the revoke.
    const Json again = parsed(call("folder_grant_create", args({{"rootPath", root_.string()}, {"displayPath", "Kept"}})));
    EXPECT_EQ(again["source_id"], id);
    const Json relisted = parsed(call("folder_grant_list"));
    ASSERT_EQ(relisted.size(), 1u);
    EXPECT_EQ(relisted[0]["display_path"], "Kept");
    stop_workers();
  });
}

TEST_F(KeepingAFolder, AFolderRemovedFromDiskLeavesSearchesWhileItIsGoneAndComesBackWithIt) {
  const std::string text = "# Deploys\n\nDeploys run every night at two in the morning after the tests pass.\n";
  write_text(kept_ / "deploys.md", text);
  if (HasFatalFailure()) return;
  ASSERT_EQ(pick(choose(kept_)), json_text(root_.string()));
  const std::string id = retrieval::folder_source_id(root_);

  run_in_child([&] {
    use_own_runtime();
    load_engine();
    (void)parsed(call("folder_grant_create", args({{"rootPath", root_.string()}, {"displayPath", "~/kept"}})));
    const auto search = [&] { return call("local_retrieval_search", args({{"query", "when do deploys run"}, {"topK", 5}})); };
    const auto unreachable = [&] {
      const Json listed = parsed(call("folder_grant_list"));
      return listed.size() == 1 && listed[0]["unreachable"] == true;
    };
    ASSERT_NE(search().find("deploys.md"), std::string::npos);
    ASSERT_FALSE(unreachable());

    // Deleted while the program runs: still kept, shown unreachable, and its
    // passage is no longer found.
    fs::remove_all(kept_);
    EXPECT_TRUE(retrieval::testing::eventually(unreachable, 60s));
    EXPECT_EQ(search(), "[]");
    EXPECT_EQ(parsed(call("folder_grant_list"))[0]["file_count"], 1);

    // Made again in its place: found again, without keeping it anew.
    write_text(kept_ / "deploys.md", text);
    EXPECT_TRUE(retrieval::testing::eventually([&] { return !unreachable(); }, 60s));
    EXPECT_NE(search().find("deploys.md"), std::string::npos);
    stop_workers();
  });
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop::testing
