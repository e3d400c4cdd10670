// The answer-check loader and its derived folder: the optimised copy the
// engine writes, the stamp that ties it to its source, every fallback to the
// source, and scoring one candidate per run. The source is the formula model,
// whose score shows padding and the batch size, and whose weight table is
// large enough for the engine to move it into the data file.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/atomic_file.hpp"
#include "inference/reranking.hpp"
#include "support.hpp"

namespace bv::inference {
namespace {
namespace BV_UNITY_ID {

using namespace bv::inference::testing;

std::string expected_stamp(const fs::path& source) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return {};
  return answer_check_stamp(static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec,
                            static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
}

// Marks a file as made long ago; a rewritten file carries a new time.
void mark_old(const fs::path& p) {
  const timespec times[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

bool marked_old(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && st.st_mtim.tv_sec == 1;
}

// Moves a file's modification time by whole seconds.
void shift_mtime(const fs::path& p, long seconds) {
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec += seconds;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// The score of one candidate run alone: no padding, a batch of one.
double alone(const std::vector<std::int64_t>& ids, const std::vector<std::int64_t>& types) {
  return score_of(formula_logit(ids, std::vector<std::int64_t>(ids.size(), 1), types, 1, true, true));
}

class AnswerCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_engine();
    source_ = dir_ / "model_int8.onnx";
    fs::copy_file(models() / "cross_formula.onnx", source_);
    derived_ = dir_ / "derived" / "inner";
    files_ = answer_check_file_names(derived_);
  }

  // Loads and checks that three candidates score as three lone runs.
  void load_and_score() {
    auto model = AnswerCheckModel::load(source_, kVocab, derived_);
    ASSERT_TRUE(model.has_value()) << model.error().text();
    EXPECT_TRUE(model->one_pair_per_run());
    const std::string_view candidates[] = {"fox", "hello world .", "the"};
    auto scores = model->score_texts("the quick", candidates);
    ASSERT_TRUE(scores.has_value()) << scores.error().text();
    ASSERT_EQ(scores->size(), 3u);
    EXPECT_NEAR((*scores)[0], alone({2, 5, 6, 3, 8, 3}, {0, 0, 0, 0, 1, 1}), 1e-7);
    EXPECT_NEAR((*scores)[1], alone({2, 5, 6, 3, 9, 10, 12, 3}, {0, 0, 0, 0, 1, 1, 1, 1}), 1e-7);
    EXPECT_NEAR((*scores)[2], alone({2, 5, 6, 3, 5, 3}, {0, 0, 0, 0, 1, 1}), 1e-7);
  }

  void expect_copy_present() {
    EXPECT_TRUE(fs::exists(files_.copy));
    EXPECT_TRUE(fs::exists(files_.data));
    EXPECT_GE(fs::file_size(files_.data), 4096u) << "the weight table lives in the data file";
    EXPECT_EQ(read_bytes(files_.stamp), expected_stamp(source_));
    EXPECT_FALSE(fs::exists(files_.temporary()));
    EXPECT_FALSE(fs::exists(partial_path_for(files_.stamp)));
  }

  void expect_folder_empty() {
    for (const fs::path& p : {files_.copy, files_.data, files_.stamp, files_.temporary()}) {
      EXPECT_FALSE(fs::exists(p)) << p;
    }
  }

  TempDir dir_;
  fs::path source_, derived_;
  AnswerCheckFiles files_;
};

TEST(AnswerCheckFiles, NamesAndStamp) {
  const AnswerCheckFiles f = answer_check_file_names("/m");
  EXPECT_EQ(f.copy, fs::path("/m/answer-check-fp32.onnx"));
  EXPECT_EQ(f.data, fs::path("/m/answer-check-fp32.onnx.data"));
  EXPECT_EQ(f.stamp, fs::path("/m/answer-check-fp32.stamp"));
  EXPECT_EQ(f.temporary(), fs::path("/m/answer-check-fp32.tmp.onnx"));
  EXPECT_EQ(answer_check_stamp(5144, 1'700'000'000, 123'456'789), "v1 len=5144 modified=1700000000123456789\n");
  // Past the range of 64 bits in nanoseconds.
  EXPECT_EQ(answer_check_stamp(0, 20'000'000'000, 5), "v1 len=0 modified=20000000000000000005\n");
}

TEST_F(AnswerCheckTest, FirstLoadWritesTheCopyItsDataAndTheStamp) {
  load_and_score();
  expect_copy_present();
}

TEST_F(AnswerCheckTest, UnchangedSourceIsOpenedFromTheCopyAlone) {
  load_and_score();
  mark_old(files_.copy);
  // Same size and time, but no longer a model: any session on it would fail.
  struct stat st {};
  ASSERT_EQ(::stat(source_.c_str(), &st), 0);
  write_bytes(source_, std::string(static_cast<std::size_t>(st.st_size), 'x'));
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, source_.c_str(), times, 0), 0);
  load_and_score();
  EXPECT_TRUE(marked_old(files_.copy)) << "the copy was not written again";
  expect_copy_present();
}

TEST_F(AnswerCheckTest, StaleFolderIsRebuilt) {
  const struct {
    const char* name;
    void (*spoil)(const AnswerCheckFiles&, const fs::path& source);
  } cases[] = {
      {"touched source", [](const AnswerCheckFiles&, const fs::path& s) { shift_mtime(s, 5); }},
      {"stamp without its newline",
       [](const AnswerCheckFiles& f, const fs::path&) {
         std::string t = read_bytes(f.stamp);
         t.pop_back();
         write_bytes(f.stamp, t);
       }},
      {"garbage stamp", [](const AnswerCheckFiles& f, const fs::path&) { write_bytes(f.stamp, "\xff\xfe garbage"); }},
      {"no stamp", [](const AnswerCheckFiles& f, const fs::path&) { fs::remove(f.stamp); }},
      {"no data file", [](const AnswerCheckFiles& f, const fs::path&) { fs::remove(f.data); }},
      {"no copy", [](const AnswerCheckFiles& f, const fs::path&) { fs::remove(f.copy); }},
  };
  load_and_score();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (fs::exists(files_.copy)) mark_old(files_.copy);
    c.spoil(files_, source_);
    write_bytes(files_.temporary(), "left over");
    load_and_score();
    expect_copy_present();
    EXPECT_FALSE(marked_old(files_.copy)) << "a new copy was written";
  }
}

TEST_F(AnswerCheckTest, BrokenCopyFallsBackToTheSourceAndEmptiesTheFolder) {
  const struct {
    const char* name;
    void (*spoil)(const AnswerCheckFiles&);
  } cases[] = {
      {"truncated copy", [](const AnswerCheckFiles& f) { fs::resize_file(f.copy, fs::file_size(f.copy) / 2); }},
      {"garbage copy", [](const AnswerCheckFiles& f) { write_bytes(f.copy, "not a model"); }},
      {"truncated data file", [](const AnswerCheckFiles& f) { fs::resize_file(f.data, 16); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load_and_score();
    c.spoil(files_);
    load_and_score();
    expect_folder_empty();
  }
}

TEST_F(AnswerCheckTest, FolderThatCannotBeMadeFallsBackToTheSource) {
  write_bytes(dir_ / "derived", "a file where the folder would go");
  load_and_score();
  EXPECT_TRUE(fs::is_regular_file(dir_ / "derived"));
}

TEST_F(AnswerCheckTest, UnreadableSourceIsALoadError) {
  auto model = AnswerCheckModel::load(dir_ / "absent.onnx", kVocab, derived_);
  ASSERT_FALSE(model.has_value());
  EXPECT_EQ(model.error().kind, RerankError::Kind::Load);
  EXPECT_FALSE(fs::exists(derived_));
}

int closed_gate_empties_the_folder() {
  const TempDir dir;
  const fs::path source = dir / "model_int8.onnx";
  fs::copy_file(models() / "cross_formula.onnx", source);
  const AnswerCheckFiles files = answer_check_file_names(dir / "derived");
  fs::create_directories(dir / "derived");
  write_bytes(files.copy, read_bytes(source));
  write_bytes(files.data, std::string(4096, '\0'));
  write_bytes(files.stamp, expected_stamp(source));  // a copy that matches its stamp
  auto model = AnswerCheckModel::load(source, kVocab, dir / "derived");
  int failures = 0;
  if (model || model.error().text() != "could not load local reranker model: " + std::string(kNotReadyText)) {
    std::fputs("the answer check loaded, or failed with another text\n", stderr);
    ++failures;
  }
  for (const fs::path& p : {files.copy, files.data, files.stamp}) {
    if (fs::exists(p)) {
      std::fprintf(stderr, "%s was left behind\n", p.c_str());
      ++failures;
    }
  }
  return failures;
}

TEST(AnswerCheckGate, ClosedGateFailsWithItsTextAndEmptiesTheFolder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(closed_gate_empties_the_folder()), ::testing::ExitedWithCode(0), "");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::inference
