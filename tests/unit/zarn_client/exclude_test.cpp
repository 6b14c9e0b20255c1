/*
 * Pins down which paths a list of patterns excludes and what that does to a list of changes.
 * Single paths are tried first against a table, then whole change lists go through the filter in
 * both their forms, and last the glob matcher is called alone.
 */
#include "zarn_client/exclude.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace corvane {
namespace {

struct ExcludeCase {
  std::vector<std::string> patterns;
  std::string path;
  bool excluded;
};

TEST(ExcludeTest, PathsAgainstPatternTable) {
  // With no patterns, .zarn and .corvane are still excluded at any depth. A pattern without an
  // inner slash is tried on each component, so "*.tmp" excludes "cache.tmp/data.bin" and "/build/"
  // excludes "src/build/a.o". One with an inner slash counts from the root: "build/out" covers
  // "build/out/app.bin" but not "src/build/out/app.bin". A star stays within one component, and
  // case matters.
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

// Both forms of a change list filter alike, on one table.
TEST(ExcludeTest, FolderEntriesFollowTheirContents) {
  struct Case {
    std::vector<ChangeEntry> changes;
    std::vector<std::string> kept;
  };
  // A folder entry goes when the list held contents for it and all of them were excluded: "art/"
  // falls with "art/a.tmp" but stays once "art/b.png" is kept. A folder listed without contents
  // stays unless a pattern matches it, as with "x.tmp/". Repeated folder entries share one fate.
  const std::vector<Case> cases{
      {{{"art/", "added"}, {"art/a.tmp", "added"}}, {}},
      {{{"art/", "added"}, {"art/a.tmp", "added"}, {"art/b.png", "added"}}, {"art/", "art/b.png"}},
      {{{"art/", "added"}}, {"art/"}},
      {{{"x.tmp/", "added"}}, {}},
      // Tree order puts a name sharing a folder's first letters between the
      // folder and its contents; the order of the list is kept.
      {{{"art-old/", "added"},
        {"art/", "added"},
        {"art-old/a.png", "added"},
        {"art/a.tmp", "deleted"},
        {"art/", "added"},
        {"notes/", "modified"},
        {"notes/n.txt", "added"}},
       {"art-old/", "art-old/a.png", "notes/", "notes/n.txt"}},
      {{{"sp ace/\u00e9 t.tmp", "added"}, {"sp ace/", "added"}, {"back\\slash.txt", "deleted"}, {".corvane/x", "added"}},
       {"back\\slash.txt"}},
  };
  const std::vector<std::string> tmp{"*.tmp"};
  for (const auto& c : cases) {
    std::vector<std::string> from_entries, from_list;
    for (const auto& e : filter_excluded_changes(c.changes, tmp)) from_entries.push_back(e.path);
    auto list = filter_excluded_changes(ChangeList(c.changes), tmp);
    for (const auto& e : list.to_entries()) from_list.push_back(e.path);
    EXPECT_EQ(from_entries, c.kept) << c.changes.front().path;
    EXPECT_EQ(from_list, c.kept) << c.changes.front().path;
    // The kinds stay with their paths through the compact form.
    auto entries = list.to_entries();
    for (const auto& e : entries)
      EXPECT_NE(std::find(c.changes.begin(), c.changes.end(), e), c.changes.end()) << e.path << " " << e.kind;
  }
}

// A star in the name itself changes the result: "*x.tmp" is not matched where "x.tmp" is, just as
// "a*" does not match "a*b" in the table.
TEST(ExcludeTest, StarMeetsLiteralStarInName) {
  EXPECT_FALSE(glob_match("*.tmp", "*x.tmp"));
  EXPECT_TRUE(glob_match("*.tmp", "x.tmp"));
  // The question mark takes a whole character, here one of three UTF-8 bytes.
  EXPECT_TRUE(glob_match("?.png", "絵.png"));
}

}  // namespace
}  // namespace corvane
