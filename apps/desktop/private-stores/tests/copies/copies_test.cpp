// Copies of originals: the file name from the front end, the kinds that open
// elsewhere, the private open copies, the real opener and the save flow with
// a dialog the test answers.
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "../support/private_stores_fixture.hpp"
#include "base/base64.hpp"
#include "base/testing/scoped_env.hpp"
#include "private-stores/copies.hpp"

namespace bv::private_stores {
namespace {
namespace BV_UNITY_ID {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using bv::testing::ScopedEnv;
using testing::byte_vector;
using testing::file_mode;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The name travels in a header as base64, so a test can send names holding line ends, separators
// or bytes that are not text.
dispatch::RawRequest copy_request(std::string_view body, std::string_view name) {
  dispatch::RawRequest request{byte_vector(body), {}};
  request.headers.add("x-file-name", base64_encode(name));
  return request;
}

// Each row is a name as the front end might send it and what is left of it. Both slashes and
// backslashes end a folder part, and a name with nothing left, such as "folder/" or "...", becomes
// "file".
TEST(CopyNames, NamesAreCleanedInOrder) {
  // 125 letters and ".docx" make 130 characters, ten over the limit of 120. The stem gives way and
  // the ending stays: 115 + 5 = 120.
  const std::string long_stem(130 - 5, 'a');
  // Nine characters after the dot are too many to be kept as an ending, so the name is simply cut
  // at 120, which here leaves only the b's.
  const std::string nine_after_dot = std::string(120, 'b') + "." + std::string(9, 'c');
  const std::pair<std::string, std::string> rows[] = {
      {"../../etc/passwd.txt", "passwd.txt"},
      {"C:\\Users\\me\\report.docx", "report.docx"},
      {"a|b:c?.txt", "abc.txt"},
      {"\"<x*y>\".md", "xy.md"},
      {"  .hidden.md ", "hidden.md"},
      {"...", "file"},
      {"folder/", "file"},
      {"", "file"},
      {"\t\xc2\xa0note.txt\xe3\x80\x80", "note.txt"},            // Unicode white space trimmed
      {"a\x01\x1f\x7f\xc2\x80\xc2\x9f" "b.txt", "ab.txt"},          // control characters removed
      {"r\xc3\xa9sum\xc3\xa9.docx", "r\xc3\xa9sum\xc3\xa9.docx"},  // other letters kept
      {long_stem + ".docx", std::string(115, 'a') + ".docx"},
      {nine_after_dot, nine_after_dot.substr(0, 120)},
      {std::string(119, 'e') + "\xc3\xa9\xc3\xa9.txt", std::string(116, 'e') + ".txt"},
  };
  for (const auto& [given, want] : rows) {
    SCOPED_TRACE(given);
    std::string got = clean_file_name(given);
    EXPECT_EQ(got, want);
  }
  // A name of many multi-byte characters is cut on a character boundary.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xe2\x82\xac";  // the euro sign
  // The limit counts characters, not bytes: 200 signs of three bytes are cut to 120, which is 360
  // bytes. A cut at 120 bytes would have given a third of that.
  std::string cut = clean_file_name(wide);
  EXPECT_EQ(cut.size(), 360u);
}

// Only the last ending decides, in either letter case: "a.TXT" opens, while "a.txt.sh" is refused
// as a script. A name without an ending is refused too.
TEST(CopyNames, OnlyTextOfficeAndSheetKindsOpenElsewhere) {
  for (const char* name : {"a.md", "a.TXT", "a.csv", "a.rtf", "a.doc", "a.docx", "a.ppt", "a.pptx", "a.xls", "a.XLSX"})
    EXPECT_TRUE(opens_in_another_app(name)) << name;
  for (const char* name : {"a.pdf", "a.png", "a.sh", "file", "a.txt.sh", "a.desktop", "a."})
    EXPECT_FALSE(opens_in_another_app(name)) << name;
}

TEST(CopyRequests, HeaderTextsAndTheirErrors) {
  dispatch::RawRequest none{byte_vector("x"), {}};
  EXPECT_EQ(read_copy_request(none).error(), "missing x-file-name");
  dispatch::RawRequest not_text{byte_vector("x"), {}};
  // The last byte is outside ASCII, so the header's value does not count as text and is reported
  // just like an absent header.
  not_text.headers.add("x-file-name", "YS50eHQ\x80");
  EXPECT_EQ(read_copy_request(not_text).error(), "missing x-file-name");
  // Decoding is strict: missing padding, surplus padding, the URL alphabet's dash, a space inside
  // and a trailing tab are each an error rather than being skipped over.
  for (const char* value : {"YS50eHQ", "YS50eHQ==", "YS5-eHQ=", "YS50 eHQ=", "YS50eHQ=\t"}) {
    dispatch::RawRequest bad{byte_vector("x"), {}};
    bad.headers.add("x-file-name", value);
    EXPECT_EQ(read_copy_request(bad).error(), "x-file-name is not base64") << value;
  }
  // This is well-formed base64, but what it decodes to is not UTF-8, which has an error text of
  // its own.
  EXPECT_EQ(read_copy_request(copy_request("x", "\xff\xfe.txt")).error(), "x-file-name is not text");
  // Reading the request also cleans the name, so callers get "a.txt" and never the path; the body
  // passes through unchanged.
  auto good = read_copy_request(copy_request("body", "../a.txt")).value();
  EXPECT_EQ(good.name, "a.txt");
  EXPECT_EQ(std::string(good.bytes.begin(), good.bytes.end()), "body");

  // A 1 MB name is cleaned like any other; control and direction characters are not path separators.
  auto huge = read_copy_request(copy_request("x", std::string(1 << 20, 'n') + ".txt")).value();
  EXPECT_EQ(huge.name, std::string(116, 'n') + ".txt");
  // U+202E turns the display direction round, so this name can be shown as if it ended in "txt".
  // The character stays and only the line end goes.
  auto bidi = read_copy_request(copy_request("x", "cv\xe2\x80\xae" "txt.sh\n")).value();
  EXPECT_EQ(bidi.name, "cv\xe2\x80\xae" "txt.sh");
  // The kind is judged by the stored order of the characters, where the ending is "sh", whatever
  // the name looks like on screen.
  EXPECT_FALSE(opens_in_another_app(bidi.name));
}

// Copies lie at cache/open-copies/key/uuid/name. The fixture only names these folders and creates
// none, so a test can tell whether the code under test made them.
struct OpenCopies : ::testing::Test {
  TempDir dir;
  // Initialized from `dir`, which therefore has to be declared before it. The data folder does not
  // exist yet at this point, and a key can be made all the same.
  const std::string key = open_copies_key(dir / "data" / "app.brisvander.desktop");
  fs::path cache() const { return dir / "cache"; }
  fs::path copies() const { return dir / "cache" / "open-copies"; }
  // The data folder's own.
  fs::path own() const { return copies() / key; }
  // The opener takes a lookup instead of a path, so finding the cache folder can fail, and can be
  // left undone for a refused request. It captures the fixture and must not outlive it.
  CacheDirLookup lookup() const {
    return [this]() -> Result<fs::path> { return cache(); };
  }
};

// Two copies of the same name must not meet, so each gets a folder with a random name. The modes
// matter because the copies hold private documents in a cache folder.
TEST_F(OpenCopies, TwoOpensMakeTwoPrivateFoldersAndAreRemovedWhole) {
  auto first = write_open_copy(cache(), key, "cv.txt", testing::bytes_of("one"));
  auto second = write_open_copy(cache(), key, "cv.txt", testing::bytes_of("two"));
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(first->parent_path(), second->parent_path());
  EXPECT_EQ(file_mode(copies()), 0700u);
  EXPECT_EQ(file_mode(own()), 0700u);
  for (const auto& copy : {*first, *second}) {
    EXPECT_EQ(copy.parent_path().parent_path(), own());
    std::string uuid = copy.parent_path().filename().string();
    ASSERT_EQ(uuid.size(), 36u);
    // In the 8-4-4-4-12 form, index 14 starts the third group and holds the version, 4 for random
    // ids. Index 19 starts the fourth group, whose first digit is 8, 9, a or b in the standard
    // variant.
    EXPECT_EQ(uuid[14], '4');
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos);
    EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef-"), std::string::npos);
    EXPECT_EQ(file_mode(copy.parent_path()), 0700u);
    EXPECT_EQ(file_mode(copy), 0600u);
  }
  // Read only after both writes, so a second copy that replaced the first would show here.
  EXPECT_EQ(read_text(*first), "one");
  EXPECT_EQ(read_text(*second), "two");

  remove_open_copies(cache(), key);
  // With the last key's folder gone, the shared "open-copies" folder goes too, but the cache
  // folder itself is not this code's to remove.
  EXPECT_FALSE(fs::exists(copies()));
  EXPECT_TRUE(fs::exists(cache()));
  remove_open_copies(cache(), key);  // nothing there: no error to give
}

TEST_F(OpenCopies, LinksAndForeignFilesInPlaceOfTheFolderAreRefusedAndNeverFollowed) {
  fs::create_directories(dir / "elsewhere");
  // A mode other than 0700, so that tightening the mode through the link would be noticed below.
  fs::permissions(dir / "elsewhere", fs::perms(0755));
  fs::create_directories(cache());
  fs::create_directory_symlink(dir / "elsewhere", copies());
  auto linked = write_open_copy(cache(), key, "cv.txt", testing::bytes_of("one"));
  ASSERT_FALSE(linked);
  // The link does lead to a folder, yet it is refused as not being one: the check looks at the
  // link itself.
  EXPECT_EQ(linked.error(), std::generic_category().message(ENOTDIR));
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  EXPECT_EQ(file_mode(dir / "elsewhere"), 0755u);
  // The removal takes the link, not what it points at.
  write_text(dir / "elsewhere" / "keep.txt", "mine");
  remove_open_copies(cache(), key);
  // Asked of the link itself, since a plain exists() follows links and would report on the target
  // instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(copies())));
  EXPECT_EQ(read_text(dir / "elsewhere" / "keep.txt"), "mine");

  write_text(copies(), "a file in its place");
  EXPECT_FALSE(write_open_copy(cache(), key, "cv.txt", testing::bytes_of("one")));
  // The same refusal seen through the whole open flow, which puts its own words before the
  // system's text.
  EXPECT_EQ(open_copy_in_app(copy_request("one", "cv.txt"), lookup(), key).error(),
            "could not make the copy to open: " + std::generic_category().message(ENOTDIR));
}

// Programs on two data folders share the cache folder and run at once: each
// start and exit removes only its own folder's copies, and what no running
// program can have open (an earlier version's copies, kept without a
// folder's name; a link or a file among them).
TEST_F(OpenCopies, EachDataFolderRemovesItsOwnCopiesAndLeavesAnotherFolders) {
  // The folders must exist for the spellings below: the parent step goes through "other", and
  // "linked" has to lead to a real "data".
  fs::create_directories(dir / "data" / "app.brisvander.desktop");
  fs::create_directories(dir / "other");
  fs::create_directory_symlink(dir / "data", dir / "linked");
  const std::string another = open_copies_key(dir / "another" / "app.brisvander.desktop");
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  EXPECT_NE(another, key);
  const std::pair<const char*, fs::path> spellings[] = {
      {"with a trailing slash", fs::path((dir / "data" / "app.brisvander.desktop").string() + "/")},
      {"through a parent step", dir / "other" / ".." / "data" / "app.brisvander.desktop"},
      {"through a link to its parent", dir / "linked" / "app.brisvander.desktop"},
  };
  // Every spelling of one folder gives one key. Otherwise a program started through another path
  // would not find its own earlier copies to remove.
  for (const auto& [how, spelled] : spellings) EXPECT_EQ(open_copies_key(spelled), key) << how;
  // The key becomes a folder name below "open-copies", so one with a parent step in it is refused
  // instead of leading outside.
  EXPECT_FALSE(write_open_copy(cache(), "../elsewhere", "cv.txt", testing::bytes_of("one")));

  auto mine = write_open_copy(cache(), key, "cv.txt", testing::bytes_of("mine"));
  auto theirs = write_open_copy(cache(), another, "cv.txt", testing::bytes_of("theirs"));
  ASSERT_TRUE(mine) << mine.error();
  ASSERT_TRUE(theirs) << theirs.error();
  EXPECT_EQ(theirs->parent_path().parent_path(), copies() / another);
  // Named by a 36-character uuid where a 32-digit key belongs, so it cannot be another data
  // folder's.
  write_text(copies() / "0b0e4c8e-5f2a-4d3b-9c1e-2a7f6d5e4c3b" / "notes.txt", "an earlier version's");
  // This name and the link's below have the form of a key, 32 hex digits, but neither is a real
  // folder. The form of the name alone does not keep an entry.
  write_text(copies() / std::string(32, 'f'), "a file among them");
  write_text(dir / "elsewhere" / "keep.txt", "not a copy");
  fs::create_directory_symlink(dir / "elsewhere", copies() / std::string(32, 'e'));

  remove_open_copies(cache(), key);
  EXPECT_FALSE(fs::exists(own()));
  EXPECT_EQ(read_text(*theirs), "theirs");
  // Only the other key's folder may remain. Its program may still be running with the copy open.
  for (const auto& entry : fs::directory_iterator(copies()))
    EXPECT_EQ(entry.path().filename(), another) << "left: " << entry.path();
  EXPECT_EQ(read_text(dir / "elsewhere" / "keep.txt"), "not a copy");

  remove_open_copies(cache(), another);
  EXPECT_FALSE(fs::exists(copies()));
  EXPECT_TRUE(fs::exists(cache()));
}

// The name and the kind are checked before the cache folder is even looked up, so a refused
// request leaves no folder behind.
TEST_F(OpenCopies, RefusedKindsAndBadNamesWriteNothing) {
  int lookups = 0;
  CacheDirLookup counted = [&]() -> Result<fs::path> {
    ++lookups;
    return cache();
  };
  for (const char* name : {"cv.pdf", "shot.png", "run.sh", "README"})
    EXPECT_EQ(open_copy_in_app(copy_request("x", name), counted, key).error(),
              "this type of file doesn't open in another app")
        << name;
  dispatch::RawRequest unnamed{byte_vector("x"), {}};
  EXPECT_EQ(open_copy_in_app(std::move(unnamed), counted, key).error(), "missing x-file-name");
  EXPECT_EQ(lookups, 0);
  EXPECT_FALSE(fs::exists(cache()));
  // The lookup's own error is passed on as it is, without the "could not make the copy" words.
  CacheDirLookup failing = []() -> Result<fs::path> { return fail("no home folder for the cache"); };
  EXPECT_EQ(open_copy_in_app(copy_request("x", "a.txt"), failing, key).error(), "no home folder for the cache");
}

// The real opener, in a plain environment whose only handler for text is a
// desktop entry of the test that writes down the path it was given.
TEST_F(OpenCopies, TheDesktopOpenerStartsTheRegisteredHandlerWithTheCopy) {
  if (::access("/usr/bin/xdg-open", X_OK) != 0) GTEST_SKIP() << "xdg-open (xdg-utils) is not installed";
  fs::path record = dir / "opened-with";
  fs::path handler = dir / "handler.sh";
  // The path is written to a partial file and then renamed, so the wait below never reads a
  // half-written record.
  write_text(handler, "#!/bin/sh\nprintf '%s' \"$1\" > '" + record.string() + ".partial'\nmv '" + record.string() +
                          ".partial' '" + record.string() + "'\n");
  fs::permissions(handler, fs::perms(0700));
  write_text(dir / "data" / "applications" / "bv-test-recorder.desktop",
             "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + handler.string() +
                 " %f\nMimeType=text/plain;\nNoDisplay=true\n");
  write_text(dir / "config" / "mimeapps.list", "[Default Applications]\ntext/plain=bv-test-recorder.desktop\n");
  ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").c_str());
  // Points at a folder that does not exist, which hides the system's own handlers. With the
  // desktop variables unset as well, xdg-open takes its generic way instead of handing over to a
  // desktop's opener.
  ScopedEnv dirs("XDG_DATA_DIRS", (dir / "none").c_str());
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", nullptr);
  ScopedEnv session("DESKTOP_SESSION", nullptr);
  ScopedEnv kde("KDE_FULL_SESSION", nullptr);
  // xdg-open consults desktop entries only when a display is set. The recorder never connects to
  // it, so any value will do where there is none.
  ScopedEnv display("DISPLAY", std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ":97");
  ScopedEnv browser("BROWSER", nullptr);

  ASSERT_TRUE(open_copy_in_app(copy_request("opened text\n", "../../Notes.TXT"), lookup(), key));
  // The call returns once the opener is started, not when the handler has run, so the test has to
  // poll for the record.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(record)) << "the handler never ran";
  fs::path opened = read_text(record);
  EXPECT_EQ(opened.filename(), "Notes.TXT");
  EXPECT_EQ(opened.parent_path().parent_path(), own());
  EXPECT_EQ(read_text(opened), "opened text\n");
}

// An opener of the test's own on the search path writes down what it was given.
TEST_F(OpenCopies, TheOpenerGetsThePathAsItsOnlyArgumentNoShellAndIsReaped) {
  fs::path bin = dir / "bin";
  fs::path record = dir / "record";
  // Writes three lines: its process id, the number of arguments and the first argument. The rename
  // at the end again keeps the reader from a partial record.
  write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n%s\\n%s\\n' \"$$\" \"$#\" \"$1\" > '" + record.string() +
                                  ".partial'\nmv '" + record.string() + ".partial' '" + record.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms(0700));
  // The test's folder comes first, so its xdg-open is found before an installed one; the others
  // stay for the script's own mv.
  ScopedEnv path("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
  // None of these characters are removed by the cleaning, so they reach the opener. A shell on the
  // way would run the commands or split the name at its spaces.
  const std::string name = "cv $(touch pwned) `id` ; x.txt";
  ASSERT_TRUE(open_copy_in_app(copy_request("text", name), lookup(), key));
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  std::istringstream lines(read_text(record));
  std::string pid, count, argument;
  std::getline(lines, pid);
  std::getline(lines, count);
  std::getline(lines, argument);
  EXPECT_EQ(count, "1");
  EXPECT_EQ(fs::path(argument).filename(), name);
  EXPECT_EQ(fs::path(argument).parent_path().parent_path(), own());
  // A shell would have created the file in its working folder, so both likely ones are checked.
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
  EXPECT_FALSE(fs::exists(fs::path(argument).parent_path() / "pwned"));
  // Reaped: once it has ended, nothing of it stays in the process table.
  fs::path proc = "/proc/" + pid;
  while (fs::exists(proc) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // An ended child keeps its /proc entry until its parent waits for it, so the entry's absence
  // shows that it was reaped.
  EXPECT_FALSE(fs::exists(proc)) << "the opener stayed behind as a zombie";
}

// The failed start has to come back to the caller as an error, not be lost in a child process.
TEST(Opener, AMissingOpenerIsAFailureToStart) {
  ScopedEnv path("PATH", "/nonexistent-folder");
  auto opened = open_with_default_app("/tmp/a.txt");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), std::generic_category().message(ENOENT));
}

// A dialog that answers what the test tells it, when it tells it.
class ScriptedDialog final : public webview_shell::SaveFileDialog {
 public:
  // Keeps the callback and returns at once, leaving the save waiting until the test calls
  // `answer`. The promise is set last, so whoever waits on `asked` can then read `proposed`.
  void ask(webview_shell::SaveRequest request, std::function<void(webview_shell::SaveDialogOutcome)> done) override {
    std::lock_guard l(m_);
    proposed = std::move(request.proposed_name);
    pending = std::move(done);
    asked.set_value();
  }
  // Valid only after `asked` is set, since there is no callback to call before that. The callback
  // is taken out under the lock but called outside it, so it may use the dialog again without a
  // deadlock.
  void answer(webview_shell::SaveDialogOutcome outcome) {
    std::function<void(webview_shell::SaveDialogOutcome)> done;
    {
      std::lock_guard l(m_);
      done = std::move(pending);
    }
    done(std::move(outcome));
  }
  // Good for one question only: setting a promise twice throws, so a test that saves again first
  // assigns a new one.
  std::promise<void> asked;
  std::string proposed;

 private:
  std::mutex m_;
  std::function<void(webview_shell::SaveDialogOutcome)> pending;
};

struct SaveCopy : ::testing::Test {
  TempDir dir;
  ScriptedDialog dialog;

  // save_copy blocks until the dialog is answered, so it runs on a thread of its own. The request
  // is built before that thread starts, so the views need not outlive the call. Each save that
  // reaches the dialog needs an answer, or the future's destructor waits forever.
  auto save(std::string_view body, std::string_view name) {
    return std::async(std::launch::async,
                      [this, request = copy_request(body, name)]() mutable { return save_copy(std::move(request), dialog); });
  }
};

TEST_F(SaveCopy, ACancelledDialogWritesNothingAndAChosenPathGetsTheBytes) {
  auto cancelled = save("secret", "C:\\docs\\cv.pdf");
  dialog.asked.get_future().wait();
  EXPECT_EQ(dialog.proposed, "cv.pdf");
  // An empty optional is a cancel. It counts as success without a path, not as an error.
  dialog.answer(std::optional<std::string>());
  EXPECT_EQ(cancelled.get().value(), std::optional<std::string>());
  EXPECT_TRUE(fs::is_empty(dir.path()));

  dialog.asked = {};
  // 21 bytes against the 9 that replace them: a write without truncation would leave the old tail
  // behind.
  write_text(dir / "saved.pdf", "an older, longer file");
  auto chosen = save("pdf bytes", "cv.pdf");
  dialog.asked.get_future().wait();
  dialog.answer(std::optional<std::string>((dir / "saved.pdf").string()));
  // The answer is where the copy went, for the page to say.
  EXPECT_EQ(chosen.get().value(), std::optional<std::string>((dir / "saved.pdf").string()));
  EXPECT_EQ(read_text(dir / "saved.pdf"), "pdf bytes");
}

TEST_F(SaveCopy, DialogAndWriteFailuresGiveTheirTexts) {
  auto refused = save("x", "a.txt");
  dialog.asked.get_future().wait();
  // The dialog's own failure is passed on word for word; only a failed write gets the "could not
  // save the copy" words.
  dialog.answer(fail(std::string(webview_shell::kNotALocalFileText)));
  EXPECT_EQ(refused.get().error(), webview_shell::kNotALocalFileText);

  dialog.asked = {};
  auto unwritable = save("x", "a.txt");
  dialog.asked.get_future().wait();
  dialog.answer(std::optional<std::string>((dir / "no-such-folder" / "a.txt").string()));
  EXPECT_EQ(unwritable.get().error(), "could not save the copy: " + std::generic_category().message(ENOENT));

  dispatch::RawRequest unnamed{byte_vector("x"), {}};
  // Called on the test's own thread with nobody to answer, so it can return only because the name
  // is checked before the dialog is asked.
  EXPECT_EQ(save_copy(std::move(unnamed), dialog).error(), "missing x-file-name");
}

// Files of this process may grow to `bytes` only, as on a disk that fills:
// a write past it fails with EFBIG instead of stopping the process.
struct FileSizeLimit {
  // By default SIGXFSZ ends the process; ignored, it lets the write return an error.
  explicit FileSizeLimit(rlim_t bytes) : was_signal(std::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &was);
    rlimit limit = was;
    // Only the soft limit is lowered. The hard one stays, so the destructor can raise it again
    // without privileges.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The limit is lifted before the signal's handling is put back, so no write in between can end
  // the process.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &was);
    std::signal(SIGXFSZ, was_signal);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  rlimit was{};
  void (*was_signal)(int);
};

TEST_F(SaveCopy, AWriteThatFailsPartwayLeavesTheReplacedFileWholeAndNoTemporary) {
  // Sixteen times the limit of 4096 bytes set below, so the new copy fails after its beginning has
  // been written.
  const std::string older(64 * 1024, 'o');
  write_text(dir / "kept.pdf", older);
  ASSERT_EQ(::chmod((dir / "kept.pdf").c_str(), 0640), 0);
  auto saving = save(std::string(64 * 1024, 'n'), "kept.pdf");
  dialog.asked.get_future().wait();
  Result<std::optional<std::string>> saved;
  {
    // The limit holds for the whole process, so it starts after the dialog is up and ends once the
    // save has returned. The checks that follow can then write their output freely.
    FileSizeLimit limit(4096);
    dialog.answer(std::optional<std::string>((dir / "kept.pdf").string()));
    saved = saving.get();
  }
  EXPECT_EQ(saved.error(), "could not save the copy: " + std::generic_category().message(EFBIG));
  const std::string kept = read_text(dir / "kept.pdf");
  EXPECT_EQ(kept.size(), older.size());
  // Compared inside EXPECT_TRUE so that a failure does not print 64 KiB of text.
  EXPECT_TRUE(kept == older) << "the replaced file's bytes changed";
  // One entry, the old file itself: the failed attempt's temporary is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // Saved whole, the copy keeps the mode of the file it replaced, and a
  // file of the user's named as a temporary might be stays.
  write_text(dir / "kept.pdf.partial", "the user's");
  dialog.asked = {};
  auto again = save("new bytes", "kept.pdf");
  dialog.asked.get_future().wait();
  dialog.answer(std::optional<std::string>((dir / "kept.pdf").string()));
  ASSERT_TRUE(again.get().has_value());
  EXPECT_EQ(read_text(dir / "kept.pdf"), "new bytes");
  EXPECT_EQ(file_mode(dir / "kept.pdf"), 0640u);
  EXPECT_EQ(read_text(dir / "kept.pdf.partial"), "the user's");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// The save waits on the blocking pool; the dispatcher's other commands answer meanwhile.
TEST_F(SaveCopy, AnOpenDialogHoldsUpNoOtherCommand) {
  webview_shell::StateRegistry registry;
  webview_shell::TaskRuntime runtime;
  dispatch::AppHandle app(registry, runtime);
  dispatch::CommandTable table({
      dispatch::command(
          "originals_save_copy", dispatch::RunMode::Blocking,
          [this](dispatch::RawRequest request) { return save_copy(std::move(request), dialog); },
          dispatch::Raw{kExpectedFileBytes}),
      dispatch::command("ping", dispatch::RunMode::Async, [] { return std::string("pong"); }),
  });
  auto call = [&](std::string command, webview_shell::Body body, webview_shell::Headers headers = {}) {
    // Shared with the reply, which may be called from another thread after this lambda has
    // returned.
    auto answer = std::make_shared<std::promise<webview_shell::Answer>>();
    auto future = answer->get_future();
    webview_shell::Invocation inv{std::move(command), std::move(body), std::move(headers), "main", true};
    dispatch::dispatch_command(table, app, std::move(inv),
                               webview_shell::Reply([answer](webview_shell::Answer a) { answer->set_value(std::move(a)); }));
    return future;
  };
  auto as_json = [](webview_shell::Answer a) {
    if (auto* j = std::get_if<webview_shell::JsonAnswer>(&a)) return j->text;
    if (auto* e = std::get_if<webview_shell::ErrorAnswer>(&a)) return "error " + e->json;
    return std::string("bytes");
  };

  webview_shell::Headers headers;
  headers.add("x-file-name", base64_encode(std::string_view("a.txt")));
  auto saving = call("originals_save_copy", byte_vector("bytes"), headers);
  dialog.asked.get_future().wait();
  // If the waiting save occupied the thread that serves async commands, a ping would run into its
  // ten seconds.
  for (int i = 0; i < 8; ++i) {
    auto ping = call("ping", webview_shell::JsonBody{"{}"});
    ASSERT_EQ(ping.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(as_json(ping.get()), "\"pong\"");
  }
  // Still unanswered after all the pings, so they really were served while the dialog was open.
  EXPECT_EQ(saving.wait_for(0s), std::future_status::timeout);
  dialog.answer(std::optional<std::string>());
  // A cancel reaches the page as JSON null.
  EXPECT_EQ(as_json(saving.get()), "null");
  // A JSON body is refused before the command runs, so no dialog opens and none has to be
  // answered.
  EXPECT_EQ(as_json(call("originals_save_copy", webview_shell::JsonBody{"{}"}).get()),
            "error \"expected the file's bytes\"");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::private_stores
