#include "zarn_client/exclude.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

struct ExcludeCase {
  std::vector<std::string> patterns;
  std::string path;
  bool excluded;
};

TEST(ExcludeTest, PathsAgainstPatternTable) {
  const std::vector<ExcludeCase> cases{
      {{}, ".zarn/config.toml", true},          {{}, "sub/.corvane/tmp/a", true},
      {{}, ".ZARN/a", false},                   {{}, ".zarnish/a", false},
      {{"*.tmp"}, "a.tmp", true},               {{"*.tmp"}, "docs/notes.tmp", true},
      {{"*.tmp"}, "cache.tmp/data.bin", true},  {{"*.tmp"}, "a.TMP", false},
      {{"*.tmp"}, "a.tmp.bak", false},          {{"*.tmp"}, "docs\\notes.tmp", true},
      {{"*.tmp"}, "./a.tmp", true},             {{"Thumbs.db"}, "photos/Thumbs.db", true},
      {{"Thumbs.db"}, "photos/thumbs.db", false}, {{"<hidden>"}, ".DS_Store", true},
      {{"<hidden>"}, "art/.cache/a.png", true}, {{"<hidden>"}, "art/a.png", false},
      {{" <hidden> "}, ".env", true},           {{"<Hidden>"}, ".env", false},
      {{}, ".env", false},                      {{"build/out"}, "build/out", true},
      {{"build/out"}, "build/out/app.bin", true}, {{"build/out"}, "src/build/out/app.bin", false},
      {{"build/out"}, "build", false},          {{"/build/"}, "src/build/a.o", true},
      {{"build//out/"}, "build/out/a", true},   {{"b?ild/*.png"}, "build/x.png", true},
      {{"b?ild/*.png"}, "build/sub/x.png", false}, {{"?.txt"}, "a.txt", true},
      {{"?.txt"}, "ab.txt", false},             {{"*"}, "a", true},
      {{"*"}, "", false},                       {{"a*"}, "a*b", false},
      {{"/"}, "a", false},                      {{"raw\\a.psd"}, "raw/a.psd", false},
  };
  for (const auto& c : cases) {
    ExcludeMatcher matcher(c.patterns);
    EXPECT_EQ(matcher.is_excluded(c.path), c.excluded)
        << "patterns " << (c.patterns.empty() ? "(none)" : c.patterns.front()) << ", path " << c.path;
  }
}

TEST(ExcludeTest, FolderEntriesFollowTheirContents) {
  auto paths = [](const std::vector<ChangeEntry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.path);
    return out;
  };
  std::vector<std::string> tmp{"*.tmp"};
  EXPECT_TRUE(filter_excluded_changes({{"art/", "added"}, {"art/a.tmp", "added"}}, tmp).empty());
  EXPECT_EQ(paths(filter_excluded_changes({{"art/", "added"}, {"art/a.tmp", "added"}, {"art/b.png", "added"}}, tmp)),
            (std::vector<std::string>{"art/", "art/b.png"}));
  EXPECT_EQ(paths(filter_excluded_changes({{"art/", "added"}}, tmp)), (std::vector<std::string>{"art/"}));
  EXPECT_TRUE(filter_excluded_changes({{"x.tmp/", "added"}}, tmp).empty());
  // Tree order puts a name sharing a folder's first letters between the
  // folder and its contents; the order of the list is kept.
  EXPECT_EQ(paths(filter_excluded_changes({{"art-old/", "added"},
                                           {"art/", "added"},
                                           {"art-old/a.png", "added"},
                                           {"art/a.tmp", "added"},
                                           {"art/", "added"},
                                           {"notes/", "added"},
                                           {"notes/n.txt", "added"}},
                                          tmp)),
            (std::vector<std::string>{"art-old/", "art-old/a.png", "notes/", "notes/n.txt"}));
}

TEST(ExcludeTest, StarMeetsLiteralStarInName) {
  EXPECT_FALSE(glob_match("*.tmp", "*x.tmp"));
  EXPECT_TRUE(glob_match("*.tmp", "x.tmp"));
  EXPECT_TRUE(glob_match("?.png", "絵.png"));
}

}  // namespace
}  // namespace corvane
