// A benchmark's kept file is made once, used only when its stamp matches the
// file itself, never left half-made under its name, and made by one run
// when several start at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test-support/kept_file.hpp"
#include "test-support/temp_dir.hpp"

namespace bv::testing {
namespace {
namespace BV_UNITY_ID {

namespace fs = std::filesystem;

constexpr std::uint64_t kRows = 10;

// The file's rows are its lines.
Result<std::uint64_t> lines_of(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return fail("cannot read " + file.string());
  std::uint64_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

void write_lines(const fs::path& file, std::uint64_t n) {
  std::ofstream out(file, std::ios::trunc);
  for (std::uint64_t i = 0; i < n; ++i) out << "row " << i << "\n";
}

// Makes kRows rows, and says whether it was called.
struct Maker {
  bool called = false;
  Result<std::uint64_t> operator()(const fs::path& file, const fs::path& work) {
    called = true;
    EXPECT_TRUE(fs::is_directory(work));
    EXPECT_EQ(file.parent_path(), work);
    write_lines(file, kRows);
    return kRows;
  }
};

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class KeptFileTest : public ::testing::Test {
 protected:
  KeptFileSpec spec() const { return {dir_ / "cache", "index.db", R"({"embedder":"abc","files":500})"}; }

  Result<KeptFile> run(Maker& maker, const KeptFileSpec& s) {
    return kept_file(s, lines_of, [&](const fs::path& f, const fs::path& w) { return maker(f, w); });
  }
  Result<KeptFile> run(Maker& maker) { return run(maker, spec()); }

  TempDir dir_;
};

TEST_F(KeptFileTest, IsMadeOnceAndTheNextRunFindsItInPlace) {
  Maker first;
  auto made = run(first);
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(first.called);
  EXPECT_TRUE(made->built);
  EXPECT_EQ(made->count, kRows);
  EXPECT_EQ(made->path, dir_ / "cache" / "index.db");
  made->release();
  // Only the file, its stamp and the lock stay: no work folder.
  EXPECT_EQ(names_in(dir_ / "cache"), (std::vector<std::string>{".lock", "index.db", "index.db.stamp"}));

  Maker second;
  auto found = run(second);
  ASSERT_TRUE(found) << found.error();
  EXPECT_FALSE(second.called);
  EXPECT_FALSE(found->built);
  EXPECT_EQ(found->count, kRows);
}

TEST_F(KeptFileTest, IsMadeAnewWhenItsStampDoesNotMatchTheFile) {
  const fs::path file = dir_ / "cache" / "index.db";
  const fs::path stamp = dir_ / "cache" / "index.db.stamp";
  struct Case {
    const char* name;
    std::function<void()> spoil;
    KeptFileSpec spec;
  };
  const KeptFileSpec same = spec();
  KeptFileSpec other_key = same;
  other_key.key = R"({"embedder":"def","files":500})";
  const Case cases[] = {
      // What two overlapping runs left: fewer rows than the stamp says.
      {"the file holds fewer rows than its stamp says", [&] { write_lines(file, kRows - 3); }, same},
      {"the file holds more rows than its stamp says", [&] { write_lines(file, kRows + 1); }, same},
      {"the file is gone", [&] { fs::remove(file); }, same},
      {"the stamp is gone", [&] { fs::remove(stamp); }, same},
      {"the stamp is cut short", [&] { std::ofstream(stamp, std::ios::trunc) << same.key << "\n1"; }, same},
      {"the stamp's count is not a number",
       [&] { std::ofstream(stamp, std::ios::trunc) << same.key << "\nten\n"; }, same},
      {"the file was made from something else", [] {}, other_key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Maker setup;
    ASSERT_TRUE(run(setup, same));
    c.spoil();
    Maker again;
    auto got = run(again, c.spec);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(again.called);
    EXPECT_TRUE(got->built);
    EXPECT_EQ(got->count, kRows);
    EXPECT_EQ(lines_of(file).value_or(0), kRows);
  }
}

TEST_F(KeptFileTest, ABuildThatFailsOrDiesLeavesNothingUnderTheFilesName) {
  // A run that died mid-build left its work folder; a later one that fails
  // halfway leaves its half-made file nowhere.
  fs::create_directories(dir_ / "cache" / "work.dead01");
  write_lines(dir_ / "cache" / "work.dead01" / "index.db", 3);
  auto failed = kept_file(spec(), lines_of, [](const fs::path& file, const fs::path&) -> Result<std::uint64_t> {
    write_lines(file, 4);
    return fail("the index pass: out of disk");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the index pass: out of disk");
  EXPECT_EQ(names_in(dir_ / "cache"), std::vector<std::string>{".lock"});

  // A build whose file holds other than it counted is refused too.
  auto miscounted = kept_file(spec(), lines_of, [](const fs::path& file, const fs::path&) -> Result<std::uint64_t> {
    write_lines(file, 4);
    return 5;
  });
  ASSERT_FALSE(miscounted);
  EXPECT_EQ(miscounted.error(), "the file made holds 4, its build counted 5");
  Maker next;
  ASSERT_TRUE(run(next));
  EXPECT_TRUE(next.called);
}

TEST_F(KeptFileTest, RunsThatStartAtOnceMakeItOnceAndEachFindsItWhole) {
  constexpr int kRuns = 4;
  std::atomic<int> inside{0}, most_inside{0}, builds{0};
  std::vector<Result<std::uint64_t>> counts(kRuns, fail("not run"));
  std::vector<std::thread> runs;
  for (int r = 0; r < kRuns; ++r) {
    runs.emplace_back([&, r] {
      auto got = kept_file(spec(), lines_of, [&](const fs::path& file, const fs::path&) -> Result<std::uint64_t> {
        const int now = ++inside;
        most_inside = std::max(most_inside.load(), now);
        ++builds;
        // Written a row at a time, so that a run reading it meanwhile would see it short.
        for (std::uint64_t i = 0; i < kRows; ++i)
          std::ofstream(file, std::ios::app) << "row " << i << "\n" << std::flush;
        --inside;
        return kRows;
      });
      if (!got) {
        counts[r] = fail(got.error());
        return;
      }
      // Read while the run still holds it, as a benchmark copies it.
      counts[r] = lines_of(got->path);
    });
  }
  for (auto& t : runs) t.join();
  EXPECT_EQ(builds.load(), 1);
  EXPECT_EQ(most_inside.load(), 1);
  for (int r = 0; r < kRuns; ++r) {
    ASSERT_TRUE(counts[r]) << counts[r].error();
    EXPECT_EQ(*counts[r], kRows) << "run " << r;
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::testing
