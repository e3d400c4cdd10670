#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "folder-index/ignore.hpp"
#include "folder-index/walk.hpp"
#include "support/tree.hpp"

namespace bv::folder_index {
namespace {
namespace BV_UNITY_ID {

using testing::TempTree;

// git's verdict for each path: ignored when the last matching pattern is not a negation.
std::map<std::string, bool> git_verdicts(const TempTree& t, const std::vector<std::string>& paths) {
  std::string list;
  for (const auto& p : paths) list += p + '\n';
  const auto list_file = t.write(".paths-for-git", list);
  const std::string cmd = "cd '" + t.root().string() + "' && git check-ignore --no-index -v --non-matching --stdin < '" +
                          list_file.string() + "'";
  std::map<std::string, bool> out;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return out;
  char line[8192];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    const auto tab = l.find('\t');
    if (tab == std::string::npos) continue;
    const std::string source = l.substr(0, tab);
    const std::string path = l.substr(tab + 1);
    // "<file>:<line>:<pattern>", or "::" for no match.
    const auto second_colon = source.find(':', source.find(':') + 1);
    const std::string pattern = source.substr(second_colon + 1);
    out[path] = source != "::" && !pattern.starts_with("!");
  }
  ::pclose(pipe);
  return out;
}

bool our_verdict(const TempTree& t, const std::string& rel) {
  const auto v = walk_check_path(t.root(), rel, {});
  if (v) return false;
  EXPECT_TRUE(v.error().reason.kind == SkipReason::Kind::GitIgnored) << rel << ": " << v.error().reason.message();
  return true;
}

TEST(IgnoreFiles, SameVerdictAsGitForATableOfPatternsAndPaths) {
  TempTree t("peer");
  ASSERT_EQ(std::system(("git init -q '" + t.root().string() + "'").c_str()), 0);
  t.write(".gitignore",
          "# comment\n"
          "*.log\n"
          "!keep.log\n"
          "/root-only.txt\n"
          "doc/*.tmp\n"
          "**/cache-dir/\n"
          "a/**/z.md\n"
          "out/**\n"
          "[abc]x.txt\n"
          "[!q]y.txt\n"
          "[[:digit:]]n.txt\n"
          "[a-c-]r.txt\n"
          "\\#hash.txt\n"
          "\\!bang.txt\n"
          "spaced.txt   \n"
          "esc\\ \n"
          "?q.txt\n"
          "objdir/\n"
          "lit\\*.txt\n"
          "dos.txt\r\n"
          "**/any/deep.md\n"
          "mid/**/end\n"
          "x**y.txt\n"
          "trail/*\n"
          "\n");
  t.write("sub/.gitignore",
          "private/notes.txt\n"
          "deep.txt\n"
          "/anchored.txt\n"
          "*.bak\n"
          "!keep.bak\n"
          "nested-dir/\n");
  const std::vector<std::string> files = {
      "x.log",           "keep.log",         "sub/y.log",          "sub/deeper/z.log",   "sub/keep.log",
      "root-only.txt",   "sub/root-only.txt", "doc/a.tmp",         "doc/x/a.tmp",        "sub/doc/a.tmp",
      "cache-dir/f.txt", "p/q/cache-dir/f",  "cache-dir",          "a/z.md",             "a/b/c/z.md",
      "b/a/z.md",        "out/f.txt",        "out/x/y.txt",        "ax.txt",             "dx.txt",
      "qy.txt",          "zy.txt",           "5n.txt",             "an.txt",             "-r.txt",
      "br.txt",          "dr.txt",           "#hash.txt",          "!bang.txt",          "spaced.txt",
      "esc ",            "esc",              "aq.txt",             "q.txt",              "objdir/f.c",
      "sub/objdir/f.c",  "objdir-file",      "lit*.txt",           "litx.txt",           "dos.txt",
      "any/deep.md",     "k/any/deep.md",    "mid/end",            "mid/a/b/end",        "xy.txt",
      "xaay.txt",        "x/y.txt",          "trail/f",            "trail/d/f",          "sub/private/notes.txt",
      "private/notes.txt", "sub/x/private/notes.txt", "sub/deep.txt", "sub/a/b/deep.txt", "deep.txt",
      "sub/anchored.txt", "sub/d/anchored.txt", "anchored.txt",    "sub/a.bak",          "sub/keep.bak",
      "sub/nested-dir/f", "sub/a/nested-dir/f", "nested-dir/f",    "plain.txt",          "sub/plain.md",
  };
  for (const auto& f : files) {
    if (f == "cache-dir") continue;  // a directory of the same name exists
    t.write(f, "x");
  }
  const auto git = git_verdicts(t, files);
  ASSERT_EQ(git.size(), files.size());
  int ignored = 0;
  for (const auto& f : files) {
    const auto it = git.find(f);
    ASSERT_NE(it, git.end()) << f;
    if (f == "cache-dir") {
      EXPECT_TRUE(it->second);
      continue;
    }
    EXPECT_EQ(our_verdict(t, f), it->second) << f;
    ignored += it->second ? 1 : 0;
  }
  // The table holds both verdicts in plenty.
  EXPECT_GT(ignored, 20);
  EXPECT_LT(ignored, static_cast<int>(files.size()) - 15);
}

TEST(IgnoreFiles, RootPatternsReachEveryDepthAndNestedFilesAnchorAtTheirDirectory) {
  TempTree t("scope");
  t.write(".gitignore", "*.log\n");
  t.write("sub/.gitignore", "secret\nprivate/notes.txt\n");
  t.write("sub/.ignore", "/only-here.md\n");
  for (const char* f : {"x.log", "sub/y.log", "sub/deeper/z.log", "sub/secret/a.txt", "sub/private/notes.txt",
                        "sub/only-here.md", "sub/d/only-here.md", "private/notes.txt", "a.txt"}) {
    t.write(f);
  }
  const auto s = walk_folder_root(t.root(), {});
  std::vector<std::string> listed;
  for (const auto& f : s.files) listed.push_back(f.relative_path);
  EXPECT_EQ(listed, (std::vector<std::string>{".gitignore", "a.txt", "private/notes.txt", "sub/.gitignore",
                                              "sub/.ignore", "sub/d/only-here.md"}));
  std::vector<std::string> ignored;
  for (const auto& e : s.skipped) {
    EXPECT_EQ(e.reason, SkipReason::git_ignored()) << e.path;
    ignored.push_back(e.path.lexically_relative(t.root()).string());
  }
  EXPECT_EQ(ignored, (std::vector<std::string>{"sub/deeper/z.log", "sub/only-here.md", "sub/private/notes.txt",
                                               "sub/secret", "sub/y.log", "x.log"}));
}

TEST(IgnoreFiles, ANegationReincludesOnlyWithinItsOwnFile) {
  TempTree t("negate");
  t.write(".gitignore", "*.md\n!root-keep.md\n");
  t.write(".ignore", "!a.md\n");
  t.write("sub/.gitignore", "!b.md\n*.txt\n!c.txt\n");
  for (const char* f : {"a.md", "root-keep.md", "sub/b.md", "sub/c.txt", "sub/d.txt"}) t.write(f);
  const struct {
    const char* rel;
    bool ignored;
  } cases[] = {{"a.md", true}, {"root-keep.md", false}, {"sub/b.md", true}, {"sub/c.txt", false}, {"sub/d.txt", true}};
  for (const auto& c : cases) EXPECT_EQ(!walk_check_path(t.root(), c.rel, {}), c.ignored) << c.rel;
}

TEST(IgnorePatterns, PathologicalStarsStayLinear) {
  TempTree t("stars");
  std::string file;
  for (int i = 0; i < 300; ++i) file += "**/*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b\n";
  file += std::string(20000, '*') + "c\n";
  file += "a/**/**/**/**/**/**/**/**/**/**/**/**/**/**/**/**/**/**/**/**/**/q\n";
  t.write(".gitignore", file);
  const std::string long_name(200, 'a');
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "a/";
  t.write(long_name + ".txt");
  t.write(deep + long_name);
  t.write("x.c");
  const auto s = walk_folder_root(t.root(), {});
  ASSERT_EQ(s.files.size(), 3u);  // .gitignore and the two long names
  ASSERT_EQ(s.skipped.size(), 1u);
  EXPECT_EQ(s.skipped[0].path, t / "x.c");

  const auto p = IgnorePattern::compile("**/*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->matches(deep + std::string(5000, 'a'), false));
  EXPECT_TRUE(p->matches(deep + std::string(5000, 'a') + "b", false));
}

TEST(IgnorePatterns, LinesThatCanNeverMatchAreDropped) {
  for (const char* line : {"", "   ", "# comment", "trailing\\", "[unclosed", "[[:nonsense:]]", "!", "/"}) {
    EXPECT_FALSE(IgnorePattern::compile(line)) << line;
  }
  const auto dir_only = IgnorePattern::compile("build/");
  ASSERT_TRUE(dir_only);
  EXPECT_TRUE(dir_only->matches("x/build", true));
  EXPECT_FALSE(dir_only->matches("x/build", false));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::folder_index
