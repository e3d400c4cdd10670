// The kept conversation, note, originals and copy commands through the
// command table, with the test keyring, without a secret store, and with an
// unlock the user cancels.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <thread>

#include "base/sha256.hpp"
#include "desktop/paths.hpp"
#include "private-stores/copies.hpp"
#include "store_commands.hpp"

namespace bv::desktop::testing {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The tests look at this path to show that a refused or impossible save leaves no folder behind.
fs::path kept_root(const TempDir& dir) { return dir / "originals" / "kept-conversations"; }

// Builds a complete set of headers that agree with the body, since the digest and size are
// computed from it. The failure cases start from this set and spoil one or two headers, so the
// error can be traced to the header that was changed.
Headers upload_headers(std::string_view body, std::string document = "doc-1") {
  return {{"x-workspace-id", "ws-1"},
          {"x-document-id", std::move(document)},
          {"x-knowledge-base-id", "kb-1"},
          {"x-file-sha256", sha256_hex(body)},
          {"x-bytes", std::to_string(body.size())}};
}

// Takes the list by value, so the caller's set stays whole and can be reused for the next case. A
// name that isn't in the list changes nothing.
Headers without(Headers headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return h.first == name; });
  return headers;
}

// Replaces the value of a header that is already present; a name that isn't in the list is not
// added. Calling this for a header that without() has just dropped would therefore leave it
// missing.
Headers with(Headers headers, std::string_view name, std::string value) {
  for (auto& h : headers)
    if (h.first == name) h.second = std::move(value);
  return headers;
}

using KeptCommands = KeyringCommands;

TEST_F(KeptCommands, ConversationsRoundTripAndTheListHoldsTheTenNewest) {
  EXPECT_EQ(call("kept_put", R"({"workspaceId":"ws-1","id":"c-1","turns":3,"conversation":"Hello there"})"),
            json("true"));
  EXPECT_EQ(call("kept_get", R"({"workspaceId":"ws-1","id":"c-1"})"), json(R"("Hello there")"));
  // An unknown id answers the empty string rather than an error, so the page sees the same reply
  // for a conversation never kept and for one already removed.
  EXPECT_EQ(call("kept_get", R"({"workspaceId":"ws-1","id":"never"})"), json(R"("")"));
  EXPECT_EQ(call("kept_remove", R"({"workspaceId":"ws-1","id":"c-1"})"), json("null"));
  EXPECT_EQ(call("kept_get", R"({"workspaceId":"ws-1","id":"c-1"})"), json(R"("")"));
  // Removing twice gives the same answer, so a repeated request does no harm.
  EXPECT_EQ(call("kept_remove", R"({"workspaceId":"ws-1","id":"c-1"})"), json("null"));

  for (int i = 1; i <= 12; ++i) {
    // Each conversation gets its own millisecond, so the order by time is fixed and no two entries
    // tie.
    clock.advance(1ms);
    auto args = "{\"workspaceId\":\"ws-1\",\"id\":\"c-" + std::to_string(i) + "\",\"turns\":" + std::to_string(i) +
                ",\"conversation\":\"text " + std::to_string(i) + "\"}";
    ASSERT_EQ(call("kept_put", args), json("true"));
  }
  auto listed = nlohmann::json::parse(call("kept_list", R"({"workspaceId":"ws-1"})").text);
  // Twelve were kept and the list stops at ten, so it runs from c-12 down to c-3, and the two
  // oldest, c-1 and c-2, are left out.
  ASSERT_EQ(listed.size(), 10u);
  EXPECT_EQ(listed[0]["id"], "c-12");
  EXPECT_EQ(listed[0]["turns"], 12);
  EXPECT_EQ(listed[9]["id"], "c-3");
  EXPECT_GT(listed[0]["kept_at_ms"].get<std::int64_t>(), listed[9]["kept_at_ms"].get<std::int64_t>());
}

TEST_F(KeptCommands, NotesArePinnedListedAndRemovedAllWithTheConversations) {
  EXPECT_EQ(call("note_put", R"({"workspaceId":"ws-1","id":"n-1","note":"a note"})"), json("true"));
  // The conversation takes the same id as the note on purpose: the two kinds must not overwrite
  // each other, and the list and the count below would show it if they did.
  EXPECT_EQ(call("kept_put", R"({"workspaceId":"ws-1","id":"n-1","turns":1,"conversation":"same id"})"),
            json("true"));
  EXPECT_EQ(call("note_pin", R"({"workspaceId":"ws-1","id":"n-1","pinned":true})"), json("true"));
  EXPECT_EQ(call("note_pin", R"({"workspaceId":"ws-1","id":"missing","pinned":true})"), json("false"));
  // The whole reply is compared as text, so the names and order of the fields are fixed too. The
  // clock isn't moved in this test, so the note carries the test clock's starting time.
  EXPECT_EQ(call("note_list", R"({"workspaceId":"ws-1"})"),
            json(R"([{"id":"n-1","kept_at_ms":1700000000000,"pinned":true,"note":"a note"}])"));
  EXPECT_EQ(call("note_remove", R"({"workspaceId":"ws-1","id":"missing"})"), json("null"));
  // The count covers both kinds: one note and one conversation make 2. The second call further
  // down finds nothing left and answers 0.
  EXPECT_EQ(call("kept_remove_all", R"({"workspaceId":"ws-1"})"), json("2"));
  EXPECT_EQ(call("note_list", R"({"workspaceId":"ws-1"})"), json("[]"));
  EXPECT_EQ(call("kept_remove_all", R"({"workspaceId":"ws-1"})"), json("0"));
}

struct ManyNotes : KeyringCommands {
  // Every note the list gives, page after page, as the page asks for them.
  std::vector<nlohmann::json> all_notes() {
    // Gathers the pages in the order they are given, so callers can check the order across page
    // borders and not just within one page.
    std::vector<nlohmann::json> notes;
    nlohmann::json args = {{"workspaceId", "ws-1"}};
    for (;;) {
      Reply reply = call("note_list", args.dump());
      if (reply.kind != Reply::Json) {
        ADD_FAILURE() << reply.text;
        return notes;
      }
      auto page = nlohmann::json::parse(reply.text);
      for (auto& note : page) notes.push_back(note);
      // A page shorter than the limit is the last one. When the total is an exact multiple of the
      // limit, one more call gets an empty page and ends here. Stopping here also means that
      // page.back() below is reached with a full page and never with an empty one.
      if (page.size() < private_stores::kNoteListLimit) return notes;
      // If the cursor failed to move on, the same page would come back for ever. The bound is far
      // above the 273 notes the test writes, so it is reached only when paging is broken.
      if (notes.size() > 2000) {
        ADD_FAILURE() << "the pages never end";
        return notes;
      }
      // The cursor names the last note seen by its time and id, as in "1700000000005|note-9". The
      // time alone would not do, because notes can share a millisecond and a page can end between
      // two of them.
      args["after"] = std::to_string(page.back()["kept_at_ms"].get<std::uint64_t>()) + "|" +
                      page.back()["id"].get<std::string>();
    }
  }
};

// The arguments go through the JSON library instead of being joined by hand, so quotes and other
// special characters in a note are escaped.
std::string note_put_args(std::string_view id, std::string_view note) {
  return nlohmann::json{{"workspaceId", "ws-1"}, {"id", id}, {"note", note}}.dump();
}

TEST_F(ManyNotes, EveryOneOf273NotesIsListedEditedAndRemoved) {
  // A paste split into 272 notes, with one written by hand before them.
  ASSERT_EQ(call("note_put", note_put_args("note-hand", "written by hand")), json("true"));
  for (int i = 0; i < 272; ++i) {
    // The clock moves on even numbers only, so the notes share a millisecond in pairs: 0 and 1,
    // then 2 and 3, and so on. The paging has to tell such pairs apart by id, without skipping or
    // repeating one.
    if (i % 2 == 0) clock.advance(1ms);
    ASSERT_EQ(call("note_put", note_put_args("note-" + std::to_string(i), "piece " + std::to_string(i))), json("true"));
  }
  auto listed = all_notes();
  ASSERT_EQ(listed.size(), 273u);
  // The handwritten note was stored before the clock first moved, so it is the oldest and comes
  // last in a list that starts with the newest.
  EXPECT_EQ(listed.back()["id"], "note-hand");

  // The loop walks the copy fetched above, newest first, and gives each edit a later time. That
  // turns the order round: the handwritten note is edited last and ends up newest. Without the
  // clock step the edits would tie.
  for (const auto& note : listed) {
    const std::string id = note["id"];
    clock.advance(1ms);
    ASSERT_EQ(call("note_put", note_put_args(id, "edited " + id)), json("true"));
  }
  listed = all_notes();
  ASSERT_EQ(listed.size(), 273u);
  // The set drops duplicates, so 273 entries in the list and 273 ids in the set together prove
  // that no note appeared twice while another was lost.
  std::set<std::string> ids;
  for (const auto& note : listed) {
    const std::string id = note["id"];
    EXPECT_EQ(note["note"], "edited " + id);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 273u);
  // Edited last, so listed first.
  EXPECT_EQ(listed.front()["id"], "note-hand");

  for (const auto& id : ids)
    ASSERT_EQ(call("note_remove", nlohmann::json{{"workspaceId", "ws-1"}, {"id", id}}.dump()), json("null"));
  EXPECT_TRUE(all_notes().empty());
  // A cursor that can't be read is an error. Treating it as no cursor would send the page back to
  // the start of the list.
  EXPECT_EQ(call("note_list", R"({"workspaceId":"ws-1","after":"soon"})"), error(private_stores::kNoteCursorText));
}

TEST_F(KeptCommands, IdsThatAreNotIdsFailBeforeAnyFolderOrKey) {
  const std::string long_id(65, 'a');
  // The bad ids cover one that is too long at 65 characters, a dot, a slash, a letter outside
  // ASCII and the empty string. Each is tried as a workspace, note, conversation and knowledge
  // base id.
  for (const std::string& bad : {long_id, std::string("a.b"), std::string("a/b"), std::string("caf\u00e9"),
                                 std::string()}) {
    // to_json adds the quotes and escapes, so the value is joined into the arguments below without
    // quotes of its own.
    auto ws = records::to_json(bad);
    EXPECT_EQ(call("kept_put", "{\"workspaceId\":" + ws + ",\"id\":\"c\",\"turns\":1,\"conversation\":\"x\"}"),
              error("not an id"))
        << bad;
    EXPECT_EQ(call("note_put", "{\"workspaceId\":\"ws-1\",\"id\":" + ws + ",\"note\":\"x\"}"), error("not an id"));
    EXPECT_EQ(call("kept_get", "{\"workspaceId\":\"ws-1\",\"id\":" + ws + "}"), error("not an id"));
    EXPECT_EQ(call("originals_pin", "{\"workspaceId\":\"ws-1\",\"knowledgeBaseId\":" + ws + ",\"pinned\":true}"),
              error("not an id"));
  }
  // Neither the folder nor the key item may exist after all these calls, which shows that ids are
  // checked before anything is created.
  EXPECT_FALSE(fs::exists(dir / "originals"));
  EXPECT_TRUE(keyring.item_paths({{"service", std::string(keychain::kOriginalsKeyService)}}).empty());
}

TEST_F(KeptCommands, WrongJsonTypesFailByTheFrameBeforeAnyWork) {
  // Only the kind of reply is checked here, which leaves the wording for a negative count free to
  // change. The cases that compare the whole text fix it as part of what the page receives.
  EXPECT_EQ(call("kept_put", R"({"workspaceId":"ws-1","id":"c","turns":-1,"conversation":"x"})").kind, Reply::Error);
  EXPECT_EQ(call("kept_put", R"({"workspaceId":"ws-1","id":"c","turns":1})"),
            error("invalid args `conversation` for command `kept_put`: command kept_put missing required key "
                  "conversation"));
  EXPECT_EQ(call("note_pin", R"({"workspaceId":"ws-1","id":"n","pinned":"yes"})"),
            error("invalid args `pinned` for command `note_pin`: invalid type: string \"yes\", expected a boolean"));
  EXPECT_EQ(call("originals_cached", R"({"workspaceId":"ws-1","documentIds":"doc-1"})").kind, Reply::Error);
  // A raw body carries no named arguments, so a command that expects JSON fails at its first key,
  // and the text says which payload it got.
  EXPECT_EQ(raw("originals_get", "bytes", {}),
            error("invalid args `workspaceId` for command `originals_get`: command originals_get expected a value "
                  "for key workspaceId but the IPC call used a bytes payload"));
  EXPECT_FALSE(fs::exists(dir / "originals"));
}

TEST_F(KeptCommands, AnUploadIsKeptReadBackCountedPinnedAndForgotten) {
  const std::string body = "the original document";
  EXPECT_EQ(raw("originals_put", body, upload_headers(body)), json(R"({"kept":"kept","evicted":0})"));
  EXPECT_EQ(call("originals_get", R"({"workspaceId":"ws-1","documentId":"doc-1"})"), bytes(body));
  // A document that isn't kept answers empty bytes, not an error.
  EXPECT_EQ(call("originals_get", R"({"workspaceId":"ws-1","documentId":"doc-9"})"), bytes(""));
  // The digest in capitals matches; "+" before the size is read without it.
  auto upper = sha256_hex(body);
  // The parameter is unsigned char because std::toupper is undefined for negative values other
  // than EOF, which a plain char can hold.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  auto second = with(with(upload_headers(body, "doc-2"), "x-file-sha256", upper), "x-bytes",
                     "+" + std::to_string(body.size()));
  EXPECT_EQ(raw("originals_put", body, second), json(R"({"kept":"kept","evicted":0})"));

  // The answer follows the order of the question and keeps its repeats, so doc-2 appears twice. An
  // id that isn't valid (x.y) and a document that isn't kept (doc-9) are both left out without
  // failing the call.
  EXPECT_EQ(call("originals_cached", R"({"workspaceId":"ws-1","documentIds":["doc-2","x.y","doc-9","doc-1","doc-2"]})"),
            json(R"(["doc-2","doc-1","doc-2"])"));
  auto cached = nlohmann::json::parse(call("originals_cached_bytes", R"({"workspaceId":"ws-1"})").text);
  // Both documents are counted although their content is the same, and what is counted is larger
  // than the plain text: the body has 21 bytes, so the total must be above 42.
  EXPECT_GT(cached.get<std::uint64_t>(), 2 * body.size());
  EXPECT_EQ(call("originals_cached_bytes", R"({"workspaceId":"ws-new"})"), json("0"));

  // kb-2 is pinned first and holds no documents, yet the pin is accepted. The list below gives
  // kb-1 before kb-2, so it doesn't follow the order of pinning.
  EXPECT_EQ(call("originals_pin", R"({"workspaceId":"ws-1","knowledgeBaseId":"kb-2","pinned":true})"), json("true"));
  EXPECT_EQ(call("originals_pin", R"({"workspaceId":"ws-1","knowledgeBaseId":"kb-1","pinned":true})"), json("true"));
  EXPECT_EQ(call("originals_pinned", R"({"workspaceId":"ws-1"})"), json(R"(["kb-1","kb-2"])"));
  // Both uploads used the helper's default base, kb-1, so two documents go. Being pinned doesn't
  // protect the base here, and its pin goes with it, while the pin of kb-2 stays.
  EXPECT_EQ(call("originals_forget_base", R"({"workspaceId":"ws-1","knowledgeBaseId":"kb-1"})"), json("2"));
  EXPECT_EQ(call("originals_pinned", R"({"workspaceId":"ws-1"})"), json(R"(["kb-2"])"));
  EXPECT_EQ(call("originals_cached", R"({"workspaceId":"ws-1","documentIds":["doc-1"]})"), json("[]"));
}

TEST_F(KeptCommands, UploadHeadersFailInTheirOrderAndBeforeTheIds) {
  const std::string body = "abc";
  const auto good = upload_headers(body);
  struct Case {
    Headers headers;
    std::string text;
  };
  // Cases with two faults fix the order: a missing header is reported before a bad id, and so is a
  // size that can't be read. A value with a control character or a byte outside ASCII counts as
  // missing. 18446744073709551616 is 2^64, one more than a 64-bit size can hold. The body has 3
  // bytes, so a declared 4 parses well and fails only when compared.
  const std::vector<Case> cases = {
      {{}, "missing x-workspace-id"},
      {without(without(good, "x-document-id"), "x-bytes"), "missing x-document-id"},
      {without(good, "x-knowledge-base-id"), "missing x-knowledge-base-id"},
      {with(good, "x-knowledge-base-id", "kb\x7f"), "missing x-knowledge-base-id"},
      {with(good, "x-document-id", "doc\xc3\xa9"), "missing x-document-id"},
      {with(without(good, "x-bytes"), "x-workspace-id", "not/an/id"), "missing x-bytes"},
      {with(with(good, "x-bytes", "-3"), "x-workspace-id", "a.b"), "x-bytes is not a size"},
      {with(good, "x-bytes", ""), "x-bytes is not a size"},
      {with(good, "x-bytes", "+"), "x-bytes is not a size"},
      {with(good, "x-bytes", "18446744073709551616"), "x-bytes is not a size"},
      {with(good, "x-workspace-id", "a.b"), "not an id"},
      {with(good, "x-bytes", "4"), "the file is 3 bytes, not the 4 uploaded"},
      {with(good, "x-file-sha256", ""), "the file does not match the one uploaded"},
  };
  for (const auto& c : cases) EXPECT_EQ(raw("originals_put", body, c.headers), error(c.text)) << c.text;
  EXPECT_EQ(call("originals_put", R"({"body":"abc"})"), error("expected the file's bytes"));
  // The cases were sent for doc-1 or with its id spoiled, so an empty answer shows that none of
  // the refused uploads was kept.
  EXPECT_EQ(call("originals_cached", R"({"workspaceId":"ws-1","documentIds":["doc-1"]})"), json("[]"));
}

TEST_F(KeptCommands, TheWindowsAnswerWhileALargeUploadSeals) {
  // 256 MiB is large so that sealing is still under way when the test looks. A small body could be
  // finished by then, and the timeout check below would fail.
  const std::string body(256u << 20, 'o');
  auto put_done = dispatch_call(raw_call("originals_put", body, upload_headers(body, "big")));
  auto pinned_done = dispatch_call(json_call("originals_pinned", R"({"workspaceId":"ws-1"})"));
  // Both were handed to the pool: the event loop is free for the next call,
  // which is answered while the upload is still being sealed.
  EXPECT_EQ(call("device_hostname").kind, Reply::Json);
  // Waiting for zero seconds only asks for the state: a timeout means the upload has not finished
  // yet.
  EXPECT_EQ(put_done.wait_for(0s), std::future_status::timeout);

  // The two minutes leave room for a slow machine. The ASSERT stops the test before get(), which
  // would otherwise block for as long as the call hangs.
  ASSERT_EQ(put_done.wait_for(2min), std::future_status::ready);
  EXPECT_EQ(put_done.get(), json(R"({"kept":"kept","evicted":0})"));
  ASSERT_EQ(pinned_done.wait_for(2min), std::future_status::ready);
  EXPECT_EQ(pinned_done.get(), json("[]"));
}

TEST_F(KeptCommands, ACancelledSaveWritesNothingAndAChosenPathGetsTheBytes) {
  const fs::path target = dir / "chosen" / "saved.txt";
  fs::create_directories(target.parent_path());
  // The page's name is cleaned before the dialog proposes it: the folders in front are dropped and
  // so are the colon and question mark, which leaves "Report final.txt".
  EXPECT_EQ(copy("originals_save_copy", "copy bytes", "../a/Report: final?.txt"), json("null"));
  ASSERT_EQ(dialog->proposed, std::vector<std::string>{"Report final.txt"});
  EXPECT_FALSE(fs::exists(target));

  dialog->answer = std::optional<std::string>(target.string());
  EXPECT_EQ(copy("originals_save_copy", "copy bytes", "saved.txt"), json(records::to_json(target.string())));
  EXPECT_EQ(read_text(target), "copy bytes");

  dialog->answer = fail(std::string(webview_shell::kNotALocalFileText));
  EXPECT_EQ(copy("originals_save_copy", "x", "saved.txt"), error(webview_shell::kNotALocalFileText));
  // The chosen folder doesn't exist, so the write fails after the dialog has answered. Only the
  // start of the text is compared. It begins with a quote because the error text is itself a JSON
  // string.
  dialog->answer = std::optional<std::string>((dir / "missing" / "saved.txt").string());
  EXPECT_EQ(copy("originals_save_copy", "x", "saved.txt").text.rfind("\"could not save the copy: ", 0), 0u);
  // All four requests reached the dialog: the cancelled one, the saved one and the two that failed
  // afterwards.
  EXPECT_EQ(dialog->proposed.size(), 4u);
}

TEST_F(KeptCommands, TheExportIsSavedFromATitledDialogInDocumentsAndAnswersWhereItWent) {
  const fs::path target = dir / "Documents" / "brisvander-export.json";
  fs::create_directories(target.parent_path());
  struct Case {
    const char* what;
    webview_shell::SaveDialogOutcome answer;
    Reply reply;
  };
  const Case cases[] = {
      {"cancelled", std::optional<std::string>(), json("null")},
      {"saved", std::optional<std::string>(target.string()), json(records::to_json(target.string()))},
      {"not local", fail(std::string(webview_shell::kNotALocalFileText)), error(webview_shell::kNotALocalFileText)},
  };
  for (const auto& c : cases) {
    dialog->answer = c.answer;
    EXPECT_EQ(copy("export_save", "{\"sessions\":[]}", "brisvander-export.json"), c.reply) << c.what;
    // Must stay an ASSERT: back() on an empty vector is undefined, so the test can't go on without
    // a request.
    ASSERT_FALSE(dialog->requests.empty());
    EXPECT_EQ(dialog->requests.back().title, std::string(private_stores::kExportDialogTitle)) << c.what;
    EXPECT_TRUE(dialog->requests.back().start_in_documents) << c.what;
  }
  EXPECT_EQ(read_text(target), "{\"sessions\":[]}");
  dialog->answer = std::optional<std::string>((dir / "missing" / "x.json").string());
  EXPECT_EQ(copy("export_save", "x", "x.json").text.rfind("\"could not save the export: ", 0), 0u);
  // A copy of an original is asked for in a dialog titled for its file (its
  // safe name), opening in Documents as the export's, and answers where it went.
  dialog->answer = std::optional<std::string>(target.string());
  EXPECT_EQ(copy("originals_save_copy", "copy bytes", "../a/Report: final?.txt"), json(records::to_json(target.string())));
  EXPECT_EQ(dialog->requests.back().title, std::optional<std::string>("Save a copy of Report final.txt"));
  EXPECT_TRUE(dialog->requests.back().start_in_documents);
}

TEST_F(KeptCommands, CopyRequestsWithBadNamesFailWithTheirTextsAndShowNoDialog) {
  struct Case {
    Headers headers;
    std::string text;
  };
  // The million valid characters with a "*" at the end show that a long name is checked to its
  // end. The last name is proper base64, but its bytes are not valid UTF-8, so it passes decoding
  // and fails as text.
  const std::vector<Case> cases = {
      {{}, "missing x-file-name"},
      {{{"x-file-name", "bm90\xc3\xa9"}}, "missing x-file-name"},
      {{{"x-file-name", std::string(1'000'000, 'A') + "*"}}, "x-file-name is not base64"},
      {{{"x-file-name", "not base64!"}}, "x-file-name is not base64"},
      {{{"x-file-name", base64_encode(std::string_view("\xff\xfe.txt"))}}, "x-file-name is not text"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(raw("originals_save_copy", "x", c.headers), error(c.text)) << c.text;
    EXPECT_EQ(raw("originals_open_in_app", "x", c.headers), error(c.text)) << c.text;
  }
  EXPECT_EQ(call("originals_save_copy", R"({"name":"a.txt"})"), error("expected the file's bytes"));
  EXPECT_EQ(call("originals_open_in_app", R"({"name":"a.txt"})"), error("expected the file's bytes"));
  // The name is checked before the user is asked, so a bad request never puts a dialog on the
  // screen.
  EXPECT_TRUE(dialog->proposed.empty());
}

// The viewer asks before it offers to open a file elsewhere; a kind it is
// told no is one the open command refuses.
TEST_F(KeptCommands, TheViewerLearnsWhichFilesOpenInAnotherApp) {
  // The last extension decides, whatever its case: Plan.MD opens, while archive.docx.zip counts as
  // a zip and doesn't. A name without an extension doesn't open either.
  const std::pair<const char*, bool> cases[] = {
      {"report.docx", true}, {"notes/Plan.MD", true}, {"sheet.xlsx", true}, {"deck.ppt", true},
      {"guide.pdf", false},  {"photo.png", false},    {"README", false},    {"archive.docx.zip", false},
  };
  for (const auto& [name, opens] : cases) {
    EXPECT_EQ(call("originals_opens_in_app", nlohmann::json{{"fileName", name}}.dump()), json(opens ? "true" : "false"))
        << name;
    // Only the refused kinds are sent to the open command, because an accepted one would be handed
    // to a real application of the machine running the test.
    if (!opens) {
      EXPECT_EQ(copy("originals_open_in_app", "x", name), error("this type of file doesn't open in another app")) << name;
    }
  }
}

// The real opener, in a plain environment whose only handler for Markdown is
// a desktop entry of the test that writes down the path it was given.
TEST_F(KeptCommands, AnOpenedCopyReachesTheDesktopsHandlerInAPrivateFolder) {
  if (::access("/usr/bin/xdg-open", X_OK) != 0) GTEST_SKIP() << "xdg-open (xdg-utils) is not installed";
  // Set before the refused PDF, so that the check below looks where a copy would have been
  // written. The refusal has to come before any folder is made.
  ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").c_str());
  EXPECT_EQ(copy("originals_open_in_app", "%PDF-1.7", "report.PDF"),
            error("this type of file doesn't open in another app"));
  EXPECT_FALSE(fs::exists(dir / "cache"));

  fs::path record = dir / "opened-with";
  fs::path handler = dir / "handler.sh";
  // The script writes to a partial file and then renames it. The test waits for the record to
  // exist and reads it at once, so it must never appear half written.
  write_text(handler, "#!/bin/sh\nprintf '%s' \"$1\" > '" + record.string() + ".partial'\nmv '" + record.string() +
                          ".partial' '" + record.string() + "'\n");
  fs::permissions(handler, fs::perms(0700));
  // %f is replaced with the path of one file, which the script receives as $1. Plain text is
  // claimed along with Markdown, in case the copy is recognised as that type.
  write_text(dir / "data" / "applications" / "bv-test-recorder.desktop",
             "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + handler.string() +
                 " %f\nMimeType=text/markdown;text/plain;\nNoDisplay=true\n");
  write_text(dir / "config" / "mimeapps.list",
             "[Default Applications]\ntext/markdown=bv-test-recorder.desktop\ntext/plain=bv-test-recorder.desktop\n");
  ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").c_str());
  // Points the system-wide search at a folder that doesn't exist, so handlers installed on the
  // machine are not found in place of the recorder.
  ScopedEnv dirs("XDG_DATA_DIRS", (dir / "none").c_str());
  // With the desktop's variables cleared, xdg-open takes its generic route, which reads the
  // entries written above, instead of calling a particular desktop's own opener.
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", nullptr);
  ScopedEnv session("DESKTOP_SESSION", nullptr);
  ScopedEnv kde("KDE_FULL_SESSION", nullptr);
  // The generic route looks up desktop entries only when a display is set. An existing value is
  // kept; otherwise any value will do, since the handler is a shell script that opens no window.
  ScopedEnv display("DISPLAY", std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ":97");
  ScopedEnv browser("BROWSER", nullptr);

  EXPECT_EQ(copy("originals_open_in_app", "# Notes\n", "notes.MD"), json("null"));
  // The command may answer before the handler has run, so the test polls for the record.
  auto deadline = std::chrono::steady_clock::now() + 20s;  // a guard against a hang only
  while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(record)) << "the handler never ran";
  fs::path opened = read_text(record);
  EXPECT_EQ(opened.filename(), "notes.MD");
  // Among the copies of the data folder's own.
  EXPECT_EQ(opened.parent_path().parent_path(),
            dir / "cache" / std::string(kAppIdentifier) / "open-copies" /
                private_stores::open_copies_key(dir / "data" / std::string(kAppIdentifier)));
  EXPECT_EQ(read_text(opened), "# Notes\n");
  // The copy is a readable document outside the sealed store, so its file and the two folders
  // above it must be open to the owner alone.
  EXPECT_EQ(file_mode(opened), 0600u);
  EXPECT_EQ(file_mode(opened.parent_path()), 0700u);
  EXPECT_EQ(file_mode(opened.parent_path().parent_path()), 0700u);
}

// No provider on the bus: nothing can be sealed, so every command answers its empty result.
using NoSecretStore = StoreCommands;

TEST_F(NoSecretStore, TheStoresAnswerTheirEmptyResults) {
  // A save that can't be sealed answers false, not an error, so the page can carry on without the
  // store.
  EXPECT_EQ(call("kept_put", R"({"workspaceId":"ws-1","id":"c","turns":1,"conversation":"x"})"), json("false"));
  EXPECT_EQ(call("note_put", R"({"workspaceId":"ws-1","id":"n","note":"x"})"), json("false"));
  EXPECT_EQ(call("kept_list", R"({"workspaceId":"ws-1"})"), json("[]"));
  EXPECT_EQ(call("note_list", R"({"workspaceId":"ws-1"})"), json("[]"));
  EXPECT_EQ(call("kept_get", R"({"workspaceId":"ws-1","id":"c"})"), json(R"("")"));
  EXPECT_EQ(call("kept_remove_all", R"({"workspaceId":"ws-1"})"), json("0"));
  EXPECT_EQ(call("originals_forget_base", R"({"workspaceId":"ws-1","knowledgeBaseId":"kb-1"})"), json("0"));
  const std::string body = "document";
  EXPECT_EQ(raw("originals_put", body, upload_headers(body)), json(R"({"kept":"no_secure_store","evicted":0})"));
  // The upload is still checked against its headers when there is no store: "document" has 8
  // bytes, not 9, and this is reported ahead of no_secure_store. The text is the one a wrong
  // digest gets, not the one that names both sizes.
  EXPECT_EQ(raw("originals_put", body, with(upload_headers(body), "x-bytes", "9")),
            error("the file does not match the one uploaded"));
  EXPECT_EQ(call("originals_get", R"({"workspaceId":"ws-1","documentId":"doc-1"})"), bytes(""));
  EXPECT_FALSE(fs::exists(kept_root(dir)));
  // The device commands have no empty result that could stand for a key or a signature, so they
  // fail with the reason instead.
  for (const char* device : {"device_ensure_key_pair", "device_reset_key"})
    EXPECT_EQ(call(device), error("no_secure_store: no OS secure store is available on this platform")) << device;
  EXPECT_EQ(call("device_sign", R"({"message":"hello"})"),
            error("no_secure_store: no OS secure store is available on this platform"));
}

// One Cancel answers the keyring for every command after it, the device
// key's included, until the page's "Try again" asks once more.
TEST_F(KeptCommands, ACancelledUnlockIsKeyDeniedUntilTheUserTriesAgain) {
  using keychain::testing::TestKeyring;
  keyring.lock_all();
  // Sets up the answer before the command runs: false is the user's Cancel.
  TestKeyring::expect_unlock(false);
  auto kept = call("kept_put", R"({"workspaceId":"ws-1","id":"c","turns":1,"conversation":"x"})");
  ASSERT_EQ(kept.kind, Reply::Error);
  EXPECT_EQ(kept.text.rfind("\"key_denied: ", 0), 0u) << kept.text;
  EXPECT_TRUE(TestKeyring::prompts_done());
  EXPECT_FALSE(fs::exists(kept_root(dir) / "ws-1"));

  // Were the keyring asked again, this prompt would unlock it.
  TestKeyring::expect_unlock(true);
  auto key = call("device_ensure_key_pair");
  ASSERT_EQ(key.kind, Reply::Error);
  EXPECT_EQ(key.text.rfind("\"key_denied: the keyring was not unlocked for this app (", 0), 0u) << key.text;
  // The prompt set up above is still waiting, which shows that the refusal came from the
  // remembered answer and not from asking again.
  EXPECT_FALSE(TestKeyring::prompts_done());

  // Forgets the refusal but opens no prompt that the test has to see here. The next command that
  // needs the key uses up the waiting prompt, and the save after it works without another.
  EXPECT_EQ(call("keychain_try_again"), json("null"));
  EXPECT_EQ(call("device_ensure_key_pair").kind, Reply::Json);
  EXPECT_TRUE(TestKeyring::prompts_done());
  EXPECT_EQ(call("kept_put", R"({"workspaceId":"ws-1","id":"c","turns":1,"conversation":"x"})"), json("true"));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop::testing
