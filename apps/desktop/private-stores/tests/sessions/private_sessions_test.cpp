// The private sessions file: its schema and settings, the page rules and
// cursors, the all-or-nothing save, deletes with their attempt clean-up,
// retention and the wipe.
#include <thread>

#include "core-algo/quiz/practice_questions.hpp"
#include "records/writer.hpp"
#include "sessions_fixture.hpp"

namespace bv::private_stores::testing {
namespace {
namespace BV_UNITY_ID {

using records::PrivateSessionItem;

TEST_F(SessionsTest, SchemaHoldsTheThreeTablesTheirIndexesAndBothPragmas) {
  struct Object {
    const char* type;
    const char* name;
    const char* table;
  };
  for (const Object& o : {Object{"table", "private_sessions", "private_sessions"},
                          Object{"index", "private_sessions_by_end", "private_sessions"},
                          Object{"table", "private_session_items", "private_session_items"},
                          Object{"table", "practice_attempts", "practice_attempts"},
                          Object{"index", "practice_attempts_by_question", "practice_attempts"},
                          Object{"index", "practice_attempts_by_source", "practice_attempts"}}) {
    // The table name is part of the match, so an index of the right name on another table would
    // not count.
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM sqlite_schema WHERE type = '") + o.type + "' AND name = '" +
                    o.name + "' AND tbl_name = '" + o.table + "'"),
              1)
        << o.name;
  }
  // SQLite holds this setting per connection, and without it the cascades from a session to its
  // rows would not run.
  EXPECT_EQ(count("PRAGMA foreign_keys"), 1);
  // With this on, SQLite overwrites deleted content with zeros instead of leaving the old text in
  // the file.
  EXPECT_EQ(count("PRAGMA secure_delete"), 1);
  // Reopening an existing file keeps its content.
  save(session(5));
  // The fixture gives up its handle before the same path is opened again, and the new one then
  // takes its place so that count() reads the reopened file.
  db_.reset();
  auto again = open_private_sessions_db(file(), clock_);
  ASSERT_TRUE(again) << again.error();
  db_ = *again;
  EXPECT_EQ(count("SELECT COUNT(*) FROM private_sessions"), 1);
}

TEST_F(SessionsTest, OpeningAFolderFailsWithTheLibrarysText) {
  // A folder cannot be opened as a database file. The test asks just for some text, because the
  // wording comes from the library.
  auto opened = open_private_sessions_db(dir_.path(), clock_);
  ASSERT_FALSE(opened);
  EXPECT_FALSE(opened.error().empty());
}

TEST_F(SessionsTest, PageSizeIsOneToFiftyAndDefaultsToFifty) {
  // These are the values just outside the range at either end; both must be refused, not clamped.
  for (std::uint32_t bad : {0u, 51u}) {
    auto page = list_private_sessions(*db_, std::nullopt, bad);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), "a page is 1 to 50 sessions");
  }
  // The sessions end at 1000 to 1050, one more than a page holds. The first page runs from 1050
  // down to 1001 and leaves 1000 for the next.
  for (int i = 0; i < 51; ++i) save(session(1000 + i));
  auto page = list_private_sessions(*db_, std::nullopt, std::nullopt);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->sessions.size(), 50u);
  EXPECT_EQ(page->total, 51);
  EXPECT_EQ(page->sessions.front().ended_at_ms, 1050);
  const auto& last = page->sessions.back();
  // The cursor is the end time and id of the last row shown, here 1001 and its id, so the next
  // page starts right after it.
  auto next = list_private_sessions(*db_, std::to_string(last.ended_at_ms) + "|" + last.id, std::nullopt);
  ASSERT_TRUE(next) << next.error();
  ASSERT_EQ(next->sessions.size(), 1u);
  EXPECT_EQ(next->sessions[0].ended_at_ms, 1000);
  // The total counts every stored session, not those left after the cursor.
  EXPECT_EQ(next->total, 51);
}

TEST_F(SessionsTest, CursorsOfTheWrongFormAreRefusedAndSignedTimesAccepted) {
  // One session with a negative end time, for the signed cursor at the end of the test.
  save(session(-5));
  struct Case {
    std::string before;
    bool ok;
  };
  // One character over the longest accepted id; the case with 64 characters below must pass.
  const std::string long_id(65, 'a');
  // The refused forms lack a part, hold a stray letter or a bare or doubled sign, have an id that
  // is too long or has an underscore or a second bar, or a number too large for 64 bits. One
  // leading sign of either kind is accepted. The accepted cursors need not name a stored session.
  for (const Case& c : {Case{"12", false}, Case{"|abc", false}, Case{"x1|abc", false}, Case{"1x|abc", false},
                        Case{"-|abc", false}, Case{"+|abc", false}, Case{"1|", false}, Case{"1|" + long_id, false},
                        Case{"+-5|abc", false}, Case{"-+5|abc", false}, Case{"--5|abc", false},
                        Case{"++5|abc", false}, Case{"1|a_b", false}, Case{"99999999999999999999|a", false}, Case{"1|a|b", false},
                        Case{"+7|abc", true}, Case{"-7|abc", true}, Case{"0|" + std::string(64, 'Z'), true},
                        Case{std::string(10'000, '9') + "|a", false}}) {
    auto page = list_private_sessions(*db_, c.before, 10);
    // The message is cut to 40 characters because one case is ten thousand digits long.
    EXPECT_EQ(page.has_value(), c.ok) << c.before.substr(0, 40);
    if (!c.ok && !page) {
      EXPECT_EQ(page.error(), "before is '<endedAtMs>|<id>'");
    }
  }
  // -5 lies before -4, so the session is found. A cursor read without its sign would compare with
  // 4, so the refusals above could not show that the sign is really used.
  auto negative = list_private_sessions(*db_, "-4|a", 10);
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->sessions.size(), 1u);
}

TEST_F(SessionsTest, EqualEndTimesOrderByTheGreaterIdAndTheCursorSkipsItsOwnRow) {
  std::string a = save(session(777));
  std::string b = save(session(777));
  // The ids are made by the save, so the test cannot know which is greater. The references stay
  // valid because a and b live to the end of the test.
  const std::string& greater = std::max(a, b);
  const std::string& smaller = std::min(a, b);
  auto page = list_private_sessions(*db_, std::nullopt, 1);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->sessions.size(), 1u);
  EXPECT_EQ(page->sessions[0].id, greater);
  // With equal end times the cursor must compare the id as well. Comparing the time alone would
  // either skip the second session or show the first one again.
  auto next = list_private_sessions(*db_, "777|" + greater, 5);
  ASSERT_TRUE(next);
  ASSERT_EQ(next->sessions.size(), 1u);
  EXPECT_EQ(next->sessions[0].id, smaller);
  EXPECT_EQ(next->total, 2);
}

TEST_F(SessionsTest, GetGivesNullForAnUnknownIdAndItemsInPositionOrder) {
  // An unknown id is a successful read without a value, which differs from a read that failed.
  auto none = get_private_session(*db_, "nobody");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // The skipped item comes first and has no answer, so the comparison below covers both the order
  // and an answer that is null.
  std::vector<PrivateSessionItem> items{{"skipped", "first?", std::nullopt},
                                        {"answered", "second?", "yes"},
                                        {"answered", "third?", "no"}};
  auto s = session(42, items);
  std::string id = save(s);
  // The id has the usual UUID form of 36 characters. After eight digits, a dash, four digits and
  // another dash, index 14 is the version digit, and 4 marks a random one.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  auto got = get_private_session(*db_, id);
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->items, items);
  const auto& summary = (*got)->summary;
  EXPECT_EQ(summary.id, id);
  EXPECT_EQ(summary.started_at_ms, s.started_at_ms);
  EXPECT_EQ(summary.ended_at_ms, 42);
  EXPECT_EQ(summary.duration_seconds, s.duration_seconds);
  EXPECT_EQ(summary.questions, 3);
  EXPECT_EQ(summary.answered, 2);
  EXPECT_EQ(summary.skipped, 1);
}

TEST_F(SessionsTest, ASessionKeepsTheKindChosenAtItsStartAndAFileFromBeforeKeepsItsSessionsWithout) {
  // A file written before sessions kept their kind: its table has no such column.
  ASSERT_NO_FATAL_FAILURE(reopen_made_by(
        "CREATE TABLE private_sessions (id TEXT PRIMARY KEY, started_at_ms INTEGER, ended_at_ms INTEGER NOT NULL, "
        "duration_seconds INTEGER, questions INTEGER NOT NULL CHECK (questions >= 0), answered INTEGER NOT NULL "
        "CHECK (answered >= 0), skipped INTEGER NOT NULL CHECK (skipped >= 0));"
        "INSERT INTO private_sessions VALUES ('old-1', 1000, 2000, 1, 0, 0, 0);"));
  // Opening the older file must add what its table lacks and keep the row, whose kind then reads
  // as missing.
  auto old = get_private_session(*db_, "old-1");
  ASSERT_TRUE(old && old->has_value()) << (old ? "" : old.error());
  EXPECT_EQ((*old)->summary.session_type, std::nullopt);
  // A missing kind leaves the key out of the JSON altogether, not written as null.
  EXPECT_EQ(records::to_json((*old)->summary).find("sessionType"), std::string::npos);

  auto mock = session(3000);
  mock.session_type = "accessibility_supported";
  const std::string id = save(mock);
  auto page = list_private_sessions(*db_, std::nullopt, std::nullopt);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->sessions.size(), 2u);
  // The new session ended at 3000 and the old one at 2000, so the new one is listed first and the
  // two can be told apart by position.
  EXPECT_EQ(page->sessions[0].id, id);
  EXPECT_EQ(page->sessions[0].session_type, "accessibility_supported");
  EXPECT_NE(records::to_json(page->sessions[0]).find(R"("sessionType":"accessibility_supported")"), std::string::npos);
  EXPECT_EQ(page->sessions[1].session_type, std::nullopt);

  auto unknown = session(4000);
  // The save refuses a kind outside the three known ones, and the message lists them.
  unknown.session_type = "job_interview";
  auto refused = save_private_session(*db_, unknown);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "sessionType is 'mock_interview', 'ai_permitted_session' or 'accessibility_supported'");
}

// An answer keeps the line naming the file it came from; a file from before
// that line was kept reads its answers without one and takes new ones with it.
TEST_F(SessionsTest, AnAnswerKeepsItsSourceLineAndAFileFromBeforeKeepsItsAnswersWithout) {
  // The items table made here has no column for the source line, so opening the file has to add it
  // before the save below can store one.
  ASSERT_NO_FATAL_FAILURE(reopen_made_by(
        "CREATE TABLE private_sessions (id TEXT PRIMARY KEY, started_at_ms INTEGER, ended_at_ms INTEGER NOT NULL, "
        "duration_seconds INTEGER, questions INTEGER NOT NULL, answered INTEGER NOT NULL, skipped INTEGER NOT NULL);"
        "CREATE TABLE private_session_items (session_id TEXT NOT NULL REFERENCES private_sessions (id) ON DELETE CASCADE, "
        "position INTEGER NOT NULL, kind TEXT NOT NULL, question TEXT NOT NULL, answer TEXT, PRIMARY KEY (session_id, position));"
        "INSERT INTO private_sessions VALUES ('old-1', 1000, 2000, 1, 1, 1, 0);"
        "INSERT INTO private_session_items VALUES ('old-1', 0, 'answered', 'Where?', 'Cairo.');"));
  auto old = get_private_session(*db_, "old-1");
  ASSERT_TRUE(old && old->has_value()) << (old ? "" : old.error());
  // The expected item leaves its source unset, so equality also shows that none was made up for
  // the old answer.
  EXPECT_EQ((*old)->items, (std::vector<PrivateSessionItem>{{"answered", "Where?", "Cairo."}}));
  // Comparing the whole text proves that there is no source key for an answer without one.
  EXPECT_EQ(records::to_json((*old)->items[0]), R"({"kind":"answered","question":"Where?","answer":"Cairo."})");

  // One item with a source and one without, so the line must stay with its own answer.
  const std::vector<PrivateSessionItem> items{{"answered", "Where?", "Cairo.", "From beaver.txt"},
                                              {"skipped", "Who won?", std::nullopt}};
  const std::string id = save(session(3000, items));
  auto got = get_private_session(*db_, id);
  ASSERT_TRUE(got && got->has_value()) << (got ? "" : got.error());
  EXPECT_EQ((*got)->items, items);
  EXPECT_NE(records::to_json((*got)->items[0]).find(R"("source":"From beaver.txt")"), std::string::npos)
      << records::to_json((*got)->items[0]);
}

// A session kept from its record at a later start says how it ended: with
// the program or its window, with its page, or as it was ended; a file from
// before the cause was kept reads its marks as the program's end.
TEST_F(SessionsTest, ASessionKeptFromItsRecordSaysWhetherTheProgramOrItsPageEndedWhileItRan) {
  // Each case pairs the cause handed to the save with the two marks the summary must show. The
  // json field is null where neither mark may be written.
  struct Case {
    const char* id;
    UnfinishedEnd end;
    bool unexpectedly;
    bool page;
    const char* json;
  };
  const std::vector<Case> cases = {
      {"u-closed", UnfinishedEnd::Unexpected, true, false, R"("endedUnexpectedly":true)"},
      {"u-page", UnfinishedEnd::PageStopped, false, true, R"("pageStopped":true)"},
      {"u-ended", UnfinishedEnd::AsEnded, false, false, nullptr},
  };
  // The time is raised before each use, so the three sessions end at 2000, 3000 and 4000.
  std::int64_t at = 1000;
  for (const Case& c : cases) {
    auto kept = keep_unfinished_private_session(*db_, c.id, session(at += 1000), c.end);
    // The result holds a flag inside a possible error, so both are tested; the error text is read
    // just when there is one.
    ASSERT_TRUE(kept && *kept) << c.id << (kept ? "" : kept.error());
  }
  // Used twice, on the file as the fixture made it and on the upgraded one, so both must store the
  // causes alike. An ASSERT in here leaves the lambda and not the test.
  const auto read_back = [&] {
    for (const Case& c : cases) {
      auto got = get_private_session(*db_, c.id);
      ASSERT_TRUE(got && got->has_value()) << c.id;
      EXPECT_EQ((*got)->summary.ended_unexpectedly, c.unexpectedly) << c.id;
      EXPECT_EQ((*got)->summary.page_stopped, c.page) << c.id;
      const std::string json = records::to_json((*got)->summary);
      // A mark that is false must leave its key out of the JSON, so the presence of the key is
      // compared with the flag.
      EXPECT_EQ(json.find("endedUnexpectedly") != std::string::npos, c.unexpectedly) << json;
      EXPECT_EQ(json.find("pageStopped") != std::string::npos, c.page) << json;
      if (c.json) {
        EXPECT_NE(json.find(c.json), std::string::npos) << json;
      }
    }
  };
  read_back();
  // A file from before: its marks have no cause, and its table gets the column.
  ASSERT_NO_FATAL_FAILURE(reopen_made_by(
        "CREATE TABLE private_sessions (id TEXT PRIMARY KEY, started_at_ms INTEGER, ended_at_ms INTEGER NOT NULL, "
        "duration_seconds INTEGER, questions INTEGER NOT NULL CHECK (questions >= 0), answered INTEGER NOT NULL "
        "CHECK (answered >= 0), skipped INTEGER NOT NULL CHECK (skipped >= 0), session_type TEXT);"
        "CREATE TABLE private_session_unexpected_ends (session_id TEXT PRIMARY KEY REFERENCES private_sessions (id) "
        "ON DELETE CASCADE);"
        "INSERT INTO private_sessions VALUES ('old-1', 1000, 2000, 1, 0, 0, 0, NULL);"
        "INSERT INTO private_session_unexpected_ends VALUES ('old-1');"));
  auto old = get_private_session(*db_, "old-1");
  ASSERT_TRUE(old && old->has_value()) << (old ? "" : old.error());
  // The old row has a mark without a cause, and this must read as the program's end and not the
  // page's.
  EXPECT_TRUE((*old)->summary.ended_unexpectedly);
  EXPECT_FALSE((*old)->summary.page_stopped);
  at = 10'000;
  // The same three causes are stored again, now in the table that gained its column on opening.
  for (const Case& c : cases) ASSERT_TRUE(keep_unfinished_private_session(*db_, c.id, session(at += 1000), c.end));
  read_back();
}

TEST_F(SessionsTest, SaveChecksKindsAndCountsAndStoresAllOrNothing) {
  // Counts without items are a valid session: 2 + 1 equals 3, and the counts are not compared with
  // the number of items.
  records::NewPrivateSession counts_only;
  counts_only.ended_at_ms = 1;
  counts_only.questions = 3;
  counts_only.answered = 2;
  counts_only.skipped = 1;
  std::string kept = save(counts_only);
  auto stored = get_private_session(*db_, kept);
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_FALSE((*stored)->summary.started_at_ms.has_value());

  struct Case {
    std::int64_t questions, answered, skipped;
    const char* kind;
    std::string error;
  };
  // The first case fails on the sum, 1 + 1 against 3. The second has a good sum and a kind in the
  // wrong case. The third breaks both rules and reports the kind, so kinds are checked before the
  // sum. In the last, -1 + 4 gives 3 and the kinds are right, so it gets as far as the table's own
  // check.
  for (const Case& c : {Case{3, 1, 1, "answered", "questions must equal answered + skipped"},
                        Case{1, 1, 0, "Answered", "each item is 'answered' or 'skipped'"},
                        Case{9, 1, 0, "ANSWERED", "each item is 'answered' or 'skipped'"},
                        Case{3, -1, 4, "answered", "CHECK constraint failed: answered >= 0"}}) {
    records::NewPrivateSession s;
    s.ended_at_ms = 2;
    s.questions = c.questions;
    s.answered = c.answered;
    s.skipped = c.skipped;
    // The first item is valid in every case, so a bad kind is met at the second one.
    s.items = {{"answered", "one", "x"}, {c.kind, "two", std::nullopt}};
    auto id = save_private_session(*db_, s);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), c.error);
  }
  // The refused rows left nothing behind, and the connection is usable again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM private_sessions"), 1);
  // The session kept above has no items, so any row here would come from a refused save.
  EXPECT_EQ(count("SELECT COUNT(*) FROM private_session_items"), 0);
  // A save that works now shows that the failed one did not leave its transaction open.
  save(session(3, {{"answered", "q", "a"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM private_session_items"), 1);
}

TEST_F(SessionsTest, DeleteRemovesItemsAndTheAskedAttemptsNoOtherSessionHolds) {
  auto only = session(10, {{"answered", "What is a lease?", "x"}});
  auto shared1 = session(11, {{"answered", "Who pays?", "y"}});
  std::string gone = save(only);
  std::string first = save(shared1);
  // The spaces around the text are there on purpose: the question must still count as the same one
  // as "Who pays?" in the session that is deleted later.
  save(session(12, {{"skipped", "  Who pays?  ", std::nullopt}}));
  const std::string lease = core_algo::asked_question_id("What is a lease?");
  const std::string pays = core_algo::asked_question_id("Who pays?");
  attempt(lease, "asked", 0.5, 1);
  attempt(pays, "asked", 0.5, 1);
  // This attempt has the id of the asked question but another origin, so a clean-up that went by
  // the id alone would wrongly take it.
  attempt(lease, "heading", 0.5, 1);

  // Deleting an unknown id is no error; the result just says that nothing was deleted.
  auto unknown = delete_private_session(*db_, "no-such-session");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  auto deleted = delete_private_session(*db_, gone);
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_TRUE(*deleted);
  EXPECT_EQ(count("SELECT COUNT(*) FROM private_session_items WHERE session_id = '" + gone + "'"), 0);
  // No other session holds this question, so its asked attempt goes together with the session.
  EXPECT_EQ(count("SELECT COUNT(*) FROM practice_attempts WHERE origin = 'asked' AND question_id = '" + lease + "'"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM practice_attempts WHERE origin = 'heading'"), 1);
  // A question that another session still holds (after trimming) keeps its attempts.
  ASSERT_TRUE(delete_private_session(*db_, first));
  // The session at 12 still holds the question, so the attempt must stay.
  EXPECT_EQ(count("SELECT COUNT(*) FROM practice_attempts WHERE question_id = '" + pays + "'"), 1);
}

TEST_F(SessionsTest, DeleteAllCountsSessionsAndKeepsAttemptsOfOtherOrigins) {
  save(session(1, {{"answered", "a?", "x"}}));
  save(session(2));
  attempt(core_algo::asked_question_id("a?"), "asked", 0.5, 1);
  // The origin serves as the question id too, which gives three separate attempts that have
  // nothing to do with a session.
  for (const char* origin : {"heading", "symbol", "definition"}) attempt(origin, origin, 0.5, 1);
  auto deleted = delete_all_private_sessions(*db_);
  ASSERT_TRUE(deleted) << deleted.error();
  // The result counts the two sessions, not the items or attempts removed with them.
  EXPECT_EQ(*deleted, 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM private_session_items"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM practice_attempts WHERE origin = 'asked'"), 0);
  // The three left are the heading, symbol and definition attempts.
  EXPECT_EQ(count("SELECT COUNT(*) FROM practice_attempts"), 3);
}

TEST_F(SessionsTest, RetentionDeletesWhatEndedBeforeTheCutoffAndSaturatesHugeSpans) {
  struct Case {
    std::int64_t days;
    std::int64_t deleted;
  };
  save(session(kNow - 6 * 86'400'000));  // older than five days
  save(session(kNow - 4 * 86'400'000));  // younger
  // An attempt that belongs to no session, so it can go only by its own age.
  attempt("old", "heading", 0.5, kNow - 6 * 86'400'000);
  // A day is 86,400,000 ms, so 106,751,991,167 days still fit in 64 bits and one more does not. A
  // product that wrapped would turn negative and put the cutoff after now, deleting what should
  // stay. Five days take the session from six days ago and leave the one from four. The cases run
  // in this order on the same rows, so each one depends on those before it.
  for (const Case& c : {Case{std::numeric_limits<std::int64_t>::max(), 0}, Case{106'751'991'168, 0},
                        Case{5, 1}, Case{0, 1}, Case{-3, 0}, Case{std::numeric_limits<std::int64_t>::min(), 0}}) {
    SCOPED_TRACE(c.days);
    auto deleted = apply_private_session_retention(*db_, c.days);
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_EQ(*deleted, c.deleted);
  }
  // Zero days took the younger one (it ended before now); -3 days then found nothing left.
  EXPECT_EQ(count("SELECT COUNT(*) FROM private_sessions"), 0);
  // The six-day-old attempt was deleted by its age, yet the results above count sessions alone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM practice_attempts"), 0);
  // One session ends exactly now and one a millisecond earlier. Minus three days takes just the
  // earlier one, so a negative span acts like zero and does not move the cutoff into the future,
  // and a session that ended at the cutoff itself stays.
  save(session(kNow));
  save(session(kNow - 1));
  auto minus = apply_private_session_retention(*db_, -3);
  ASSERT_TRUE(minus);
  EXPECT_EQ(*minus, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM private_sessions WHERE ended_at_ms = " + std::to_string(kNow)), 1);
}

TEST_F(SessionsTest, WipeEmptiesTheTablesAndShrinksTheFile) {
  // Each of the 60 sessions stores this text twice, about 480,000 bytes in all, so the file is
  // large enough for the shrinking to show.
  const std::string filler(4000, 'w');
  // The number at the end makes each question different.
  for (int i = 0; i < 60; ++i) save(session(i, {{"answered", filler + std::to_string(i), filler}}));
  for (int i = 0; i < 60; ++i) attempt("h" + std::to_string(i), "heading", std::nullopt, i);
  auto before = std::filesystem::file_size(file());
  ASSERT_TRUE(wipe_private_sessions(*db_));
  for (const char* table : {"private_sessions", "private_session_items", "practice_attempts"})
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  // Deleting rows alone would leave SQLite's free pages inside the file at its old size, so the
  // wipe must also give the space back.
  EXPECT_LT(std::filesystem::file_size(file()), before / 10);
  // The same connection serves the empty file afterwards.
  save(session(1));
  EXPECT_EQ(count("SELECT COUNT(*) FROM private_sessions"), 1);
}

TEST_F(SessionsTest, AStoredValueOfAnotherClassFailsTheReadWithTheTypeError) {
  save(session(1));
  // The column keeps 2.5 as a real because it is no whole number. Its end is later than the valid
  // session's, so the bad row is in the page that is read.
  raw("INSERT INTO private_sessions (id, started_at_ms, ended_at_ms, duration_seconds, questions, answered, skipped) "
      "VALUES ('real-end', NULL, 2.5, NULL, 0, 0, 0)");
  // One bad row fails the whole page; it is neither skipped nor rounded.
  auto page = list_private_sessions(*db_, std::nullopt, std::nullopt);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), "Invalid column type Real at index: 2, name: ended_at_ms");
  auto got = get_private_session(*db_, "real-end");
  ASSERT_FALSE(got);
  // Both reads give the same text, so the end time must stay at index 2 in the columns of either
  // one.
  EXPECT_EQ(got.error(), page.error());
}

TEST_F(SessionsTest, APoisonedLockStopsEveryOperation) {
  // The exception is thrown while the guard is held, so unwinding releases the lock and marks it
  // as poisoned. It is caught inside the thread because one that escaped would end the whole
  // program.
  std::thread([&] {
    try {
      auto guard = lock_private_sessions(*db_);
      throw std::runtime_error("holder ended abnormally");
    } catch (const std::runtime_error&) {
    }
  }).join();
  // The lock is free again after the join, but reads, saves, the wipe and retention must each
  // report the mark instead of going on.
  EXPECT_EQ(list_private_sessions(*db_, std::nullopt, 1).error(), "private sessions lock poisoned");
  EXPECT_EQ(save_private_session(*db_, session(1)).error(), "private sessions lock poisoned");
  EXPECT_EQ(wipe_private_sessions(*db_).error(), "private sessions lock poisoned");
  EXPECT_EQ(apply_private_session_retention(*db_, 1).error(), "private sessions lock poisoned");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::private_stores::testing
