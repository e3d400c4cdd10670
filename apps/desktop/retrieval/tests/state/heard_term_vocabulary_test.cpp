// The heard-term vocabulary is set once per process, so each case runs in a
// forked child of its own.
#include <fcntl.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "base/testing/scoped_env.hpp"
#include "state_fixture.hpp"

namespace bv::retrieval::testing {
namespace {
namespace BV_UNITY_ID {

class HeardTermVocabularyTest : public ::testing::Test {
 protected:
  // What f writes to standard error (the child's own, which the death test
  // already captures, is set aside meanwhile).
  std::string stderr_of(const std::function<void()>& f) {
    const fs::path out = dir_ / "stderr.txt";
    std::fflush(stderr);
    const int saved = ::dup(2);
    const int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, 2);
    ::close(file);
    f();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    const auto bytes = read_bytes(out);
    return std::string(bytes.begin(), bytes.end());
  }

  TempDir dir_;
  fs::path file_ = dir_ / "vocab.txt";
};

TEST_F(HeardTermVocabularyTest, TheFileIsReadOnceAndTheFirstSetStays) {
  write_bytes(file_, bytes_of("[CLS]\n##ing\nkubernetes\n a \nDocker\ncloud \n"));
  run_in_child([this] {
    EXPECT_EQ(heard_term_vocabulary(), nullptr);
    warm_live_pipeline(file_);
    const core_algo::VocabularySet* first = heard_term_vocabulary();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(*first, (core_algo::VocabularySet{"kubernetes", "cloud"}));
    write_bytes(file_, bytes_of("other\nwords\n"));
    warm_live_pipeline(file_);
    load_heard_term_vocabulary(file_);
    EXPECT_EQ(heard_term_vocabulary(), first);
    EXPECT_FALSE(first->contains("other"));
  });
}

TEST_F(HeardTermVocabularyTest, AnUnreadableFileWritesTheDiagnosticAndTheNextCallInstalls) {
  run_in_child([this] {
    bv::testing::ScopedEnv diagnostics("BRISVANDER_DIAGNOSTICS", "1");
    const std::string written = stderr_of([this] { warm_live_pipeline(file_); });
    EXPECT_TRUE(written.starts_with("[LA-02] could not read " + file_.string())) << written;
    EXPECT_EQ(heard_term_vocabulary(), nullptr);
    write_bytes(file_, bytes_of("cloud\n"));
    warm_live_pipeline(file_);
    ASSERT_NE(heard_term_vocabulary(), nullptr);
    EXPECT_TRUE(heard_term_vocabulary()->contains("cloud"));
  });
}

TEST_F(HeardTermVocabularyTest, WithDiagnosticsOffAFailureWritesNothing) {
  run_in_child([this] {
    bv::testing::ScopedEnv diagnostics("BRISVANDER_DIAGNOSTICS", "0");
    // A folder cannot be read as a file.
    EXPECT_EQ(stderr_of([this] { warm_live_pipeline(dir_.path()); }), "");
    EXPECT_EQ(heard_term_vocabulary(), nullptr);
  });
}

TEST_F(HeardTermVocabularyTest, BytesThatAreNotUtf8InstallNothing) {
  write_bytes(file_, {'c', 'l', 'o', 'u', 'd', '\n', 0xC3, 0x28, '\n', 0xFF, '\n'});
  run_in_child([this] {
    bv::testing::ScopedEnv diagnostics("BRISVANDER_DIAGNOSTICS", "1");
    const std::string written = stderr_of([this] { load_heard_term_vocabulary(file_); });
    EXPECT_EQ(written, "[LA-02] " + file_.string() + " is not UTF-8 text\n");
    EXPECT_EQ(heard_term_vocabulary(), nullptr);
  });
}

TEST_F(HeardTermVocabularyTest, EightThreadsLoadingAtOnceInstallOneWholeSet) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "word" + std::string(1, static_cast<char>('a' + i % 26)) +
                                         std::string(1, static_cast<char>('a' + (i / 26) % 26)) + "\n";
  write_bytes(file_, bytes_of(text));
  run_in_child([this, &text] {
    const core_algo::VocabularySet expected = core_algo::vocabulary_line_set(text);
    std::vector<const core_algo::VocabularySet*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([this, t, &seen] {
        load_heard_term_vocabulary(file_);
        seen[static_cast<std::size_t>(t)] = heard_term_vocabulary();
      });
    }
    for (auto& thread : threads) thread.join();
    const core_algo::VocabularySet* installed = heard_term_vocabulary();
    ASSERT_NE(installed, nullptr);
    for (const auto* s : seen) EXPECT_EQ(s, installed);
    EXPECT_EQ(*installed, expected);
  });
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::retrieval::testing
