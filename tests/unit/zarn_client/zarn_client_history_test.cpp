/*
 * Runs the client against a real engine project and checks what it reads from history: pages of
 * save points, the changes of one save point, the files at a save point and the answers for ids
 * the engine does not hold. Many tests check cost as well as results: they log the engine's runs,
 * call the client and count the runs by their leading arguments. The project handle holds the
 * caches shared between calls, so tests clear a cache or the run log whenever the next count has
 * to start fresh.
 */
#include "error_of.hpp"
#include "zarn_client/file_info.hpp"
#include "zarn_client/history.hpp"
#include "zarn_client/maintenance.hpp"
#include "zarn_client/position.hpp"
#include "zarn_client/revision_files.hpp"
#include "zarn_client/savepoints.hpp"
#include "versions/viewing.hpp"

#include "zarn_engine_fixture.hpp"

#include <set>

namespace corvane {
namespace {

using nlohmann::json;
using testkit::count_runs;
using HistoryTest = testkit::EngineProjectTest;

using PathKinds = std::set<std::pair<std::string, std::string>>;

// A change list's (path, kind) pairs.
PathKinds path_kinds(const json& changes) {
  // A set ignores the order of the changes and would hide a duplicate, so comparisons through it
  // check only which pairs are present.
  PathKinds out;
  for (const auto& entry : changes) out.insert(std::make_pair(entry["path"].get<std::string>(), entry["kind"].get<std::string>()));
  return out;
}

std::vector<std::string> hashes_of(const std::vector<SavepointInfo>& list) {
  std::vector<std::string> out;
  for (const auto& entry : list) out.push_back(entry.hash);
  return out;
}

std::vector<std::string> paths_of(const RevisionFiles& files) {
  // Keeps the order of the file list, so tests that compare the result check the order as well as
  // the names.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < files.size(); ++i) out.emplace_back(files.path(i));
  return out;
}

TEST_F(HistoryTest, BranchOf500IsOnePageAnd501NeedsASecond) {
  open_project();
  fake_history(500);
  auto handle = lookup_open_project(*client_, project_).value().handle;
  log_engine_runs();
  auto list = read_branch_history(*client_, project_, *handle);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->size(), 500u);
  // The list runs from newest to oldest, so the last entry is the first save point made.
  EXPECT_EQ(list->back().message, "Fake save point 1");
  EXPECT_EQ(count_runs(logged_runs(), {"history", "--revision"}), 1u);
  // A page holds 500 entries but asks for 501. The extra one tells whether more history follows:
  // with 500 save points it is missing and one run is enough, with 501 it is there and a second
  // run is needed.
  EXPECT_EQ(count_runs(logged_runs(), {"history", "--revision", list->front().hash, "501"}), 1u);

  clear_log();
  EXPECT_EQ(read_branch_history(*client_, project_, *handle).value(), *list) << "unchanged head: the cache answers";
  EXPECT_EQ(count_runs(logged_runs(), {"history", "--revision"}), 0u);

  fake_history(1);
  // With the old list still cached, the client could read just the new save point on top of it.
  // Emptying the cache forces a read from the head through all 501 entries, which takes two runs.
  handle->branch_history_cache.clear();
  clear_log();
  auto longer = read_branch_history(*client_, project_, *handle);
  ASSERT_TRUE(longer) << longer.error();
  EXPECT_EQ(longer->size(), 501u);
  EXPECT_EQ(count_runs(logged_runs(), {"history", "--revision"}), 2u);
}

TEST_F(HistoryTest, NewSavePointOver1200ExtendsTheCacheWithOnePage) {
  open_project();
  fake_history(1200);
  auto handle = lookup_open_project(*client_, project_).value().handle;
  auto list = read_branch_history(*client_, project_, *handle);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1200u);
  // The 1200 entries span three pages (500, 500 and 200), so a save point repeated where two pages
  // meet would make the set smaller than the list.
  auto distinct = hashes_of(*list);
  EXPECT_EQ(std::set<std::string>(distinct.begin(), distinct.end()).size(), 1200u);

  write("new.txt", "new");
  auto created = make_savepoint(*client_, project_, "on top", std::nullopt);
  ASSERT_TRUE(created) << created.error();
  log_engine_runs();
  auto extended = read_branch_history(*client_, project_, *handle);
  ASSERT_TRUE(extended) << extended.error();
  ASSERT_EQ(extended->size(), 1201u);
  EXPECT_EQ(extended->front().hash, created->savepoint.hash);
  // Everything after the new entry must equal the earlier list, so extending the cache neither
  // drops nor repeats the save point where the new page meets the old entries.
  EXPECT_EQ(std::vector<SavepointInfo>(extended->begin() + 1, extended->end()), *list);
  // Reading all 1201 entries afresh would take three pages; one run shows that the cached 1200
  // were reused.
  EXPECT_EQ(count_runs(logged_runs(), {"history", "--revision"}), 1u);
}

TEST_F(HistoryTest, PagesWalkTheWholeHistoryOnce) {
  open_project();
  fake_history(1200);
  log_engine_runs();
  std::vector<std::string> seen;
  std::optional<std::string> after;
  std::size_t pages = 0;
  while (true) {
    // A null "after" starts at the newest save point. Otherwise the page starts just past the
    // given hash, so passing the last hash seen repeats nothing.
    auto page = call("get_history", {{"projectPath", project_}, {"after", after ? json(*after) : json(nullptr)}, {"limit", 500}});
    ASSERT_TRUE(page) << page.error();
    // The loop makes four calls: pages of 500, 500 and 200, then an empty one after the oldest
    // save point. That last call adds no paged history run, which is why three runs are expected
    // below.
    if (page->empty()) break;
    ++pages;
    for (const auto& entry : *page) seen.push_back(entry["hash"]);
    after = seen.back();
  }
  EXPECT_EQ(pages, 3u);
  EXPECT_EQ(seen.size(), 1200u);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1200u);
  EXPECT_EQ(count_runs(logged_runs(), {"history", "--revision"}), 3u);
  for (const auto& run : logged_runs())
    if (run[1] == "--revision") EXPECT_EQ(run[3], "501");

  clear_log();
  EXPECT_EQ(call("get_history", {{"projectPath", project_}, {"limit", 0}}).value(), json::array());
  EXPECT_EQ(count_runs(logged_runs(), {"history"}), 0u) << "limit 0 reads only the branch";
  // An empty "after" is not the same as null: it is refused instead of starting at the newest save
  // point. A relative name such as HEAD~1 is refused too, and so is a project path with a slash
  // added, since it no longer matches the registered one.
  EXPECT_EQ(testkit::error_of(call("get_history", {{"projectPath", project_}, {"after", ""}, {"limit", 5}})),
            "unknown::empty revision hash");
  EXPECT_EQ(testkit::error_of(call("get_history", {{"projectPath", project_}, {"after", "HEAD~1"}, {"limit", 5}})),
            "unknown::the savepoint id is invalid");
  EXPECT_EQ(testkit::error_of(call("get_history", {{"projectPath", project_ + "/"}})),
            "noProject::no project registered");
}

TEST_F(HistoryTest, GcEmptiesTheBranchCacheEvenWhenItFails) {
  open_project();
  fake_history(3);
  auto handle = lookup_open_project(*client_, project_).value().handle;
  ASSERT_EQ(read_branch_history(*client_, project_, *handle).value().size(), 3u);
  auto done = gc_repository(*client_, project_);
  ASSERT_TRUE(done) << done.error();
  // The handle was taken before the gc ran, so this also shows that gc clears the cache on the
  // same shared handle and not on a copy.
  EXPECT_TRUE(handle->branch_history_cache.empty());

  // Fills the cache again, since otherwise it would still be empty from the first gc and the check
  // after the failed one would prove nothing.
  ASSERT_EQ(read_branch_history(*client_, project_, *handle).value().size(), 3u);
  inject_faults({{{"argv", {"repository", "gc"}}, {"stderr", "[Error] disk went away\n"}, {"exit", 1}}});
  auto failed = gc_repository(*client_, project_);
  ASSERT_FALSE(failed);
  // The engine's "[Error] " prefix and line end are gone, and the message carries the client's
  // "unknown" code in their place.
  EXPECT_EQ(failed.error(), "unknown::disk went away");
  EXPECT_TRUE(handle->branch_history_cache.empty());

  ::unsetenv("ZARN_TEST_FAULTS");
  auto verified = verify_repository(*client_, project_);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_NE(verified->find("verified"), std::string::npos) << *verified;
}

TEST_F(HistoryTest, SavepointChangesMarkFolders) {
  open_project();
  write("notes.txt", "v1");
  write("old/x.txt", "x");
  auto base = make_savepoint(*client_, project_, "base", std::nullopt);
  ASSERT_TRUE(base) << base.error();
  write("notes.txt", "v2");
  write("art/a.png", "a");
  write("art/b.png", "b");
  // Removing the whole folder makes the second save point delete both old and old/x.txt; the first
  // case below leaves the file's line out on purpose.
  std::filesystem::remove_all(std::filesystem::path(project_) / "old");
  auto next = make_savepoint(*client_, project_, "art", std::nullopt);
  ASSERT_TRUE(next) << next.error();
  std::string hash = next->savepoint.hash;

  // Each delta stands in for the engine's own. A folder above other lines is
  // found in one pass over a list in byte order, or in a list put in order
  // first; without "Folders: listed", a line alone may still be a folder
  // ("D old"), which only the parent save point can tell. A delta that lists
  // its folders asks nothing more, so the pass alone marks them.
  struct Case {
    const char* name;
    // Decides whether the made-up delta carries the "Folders: listed" line in its head.
    bool folders_listed;
    const char* lines;
    std::size_t kind_runs;  // "file info" runs, one a side
  };
  // In the first case "art" is known as a folder from the lines under it, but nothing lies under
  // "old", so the client asks the engine about kinds, once at this save point and once at its
  // parent. The third case is out of order as well, but its folders are listed, so it needs no
  // such run.
  const Case cases[] = {
      {"unlisted, out of order", false, "A art/b.png\nM notes.txt\nA art\nA art/a.png\nD old\n", 2},
      {"listed, in byte order", true, "A art\nA art/a.png\nA art/b.png\nM notes.txt\nD old\nD old/x.txt\n", 0},
      {"listed, out of order", true, "A art/b.png\nM notes.txt\nD old/x.txt\nA art\nA art/a.png\nD old\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto handle = lookup_open_project(*client_, project_).value().handle;
    // All cases use the same hash and handle, so without clearing both caches the second case
    // would be answered from the first one's delta and folder kinds.
    handle->shown_delta_cache.clear();
    handle->dir_kind_cache.clear();
    // The fault gives only the leading arguments: the window's read adds "--to-show" after
    // "--delta" and is still matched.
    inject_faults({{{"argv", {"revision", "info", hash, "--delta"}},
                    {"stdout", fmt::format("Signature: {}\nParent: {}\nDate: 2024-05-21T03:34:56Z\n{}\n    art\n\n{}",
                                           hash, base->savepoint.hash, c.folders_listed ? "Folders: listed\n" : "",
                                           c.lines)},
                    {"exit", 0}}});
    log_engine_runs();
    auto changes = call("get_savepoint_changes", {{"projectPath", project_}, {"hash", hash}});
    ASSERT_TRUE(changes) << changes.error();
    // A trailing slash marks a folder, so "old/" is expected although the delta's line says only
    // "old".
    PathKinds expected{{"art/", "added"}, {"art/a.png", "added"}, {"art/b.png", "added"}, {"notes.txt", "modified"},
                       {"old/", "deleted"}};
    // Only the listed deltas have a line for the file inside the deleted folder, so they give six
    // changes where the first case gives five.
    if (c.folders_listed) expected.insert({"old/x.txt", "deleted"});
    EXPECT_EQ(path_kinds(*changes), expected);
    auto runs = logged_runs();
    EXPECT_EQ(count_runs(runs, {"file", "info"}), c.kind_runs);
    if (c.kind_runs) {
      EXPECT_EQ(count_runs(runs, {"file", "info", "--revision", hash, "--targets"}), 1u);
      EXPECT_EQ(count_runs(runs, {"file", "info", "--revision", base->savepoint.hash, "--targets"}), 1u);
    }

    clear_log();
    EXPECT_EQ(call("get_savepoint_changes", {{"projectPath", project_}, {"hash", hash}}).value(), *changes);
    EXPECT_TRUE(logged_runs().empty()) << "both the delta and the folder kinds are cached";
  }
}

// The window of changes lets the engine skip re-hashing the folders it reads;
// a reader that acts on a delta never takes those lines, while lines read
// with every check serve the window too.
TEST_F(HistoryTest, ADeltaReadToShowServesNoReaderThatActs) {
  open_project();
  write("art/a.png", "a");
  auto saved = make_savepoint(*client_, project_, "one", std::nullopt);
  ASSERT_TRUE(saved) << saved.error();
  const std::string hash = saved->savepoint.hash;
  auto handle = lookup_open_project(*client_, project_).value().handle;
  auto runs_of = [&](bool shown) {
    const auto runs = logged_runs();
    const std::size_t to_show = count_runs(runs, {"revision", "info", hash, "--delta", "--to-show"});
    // Runs are matched by their leading arguments, so the count for "--delta" includes those that
    // go on with "--to-show". Subtracting them leaves the fully checked reads: after one window
    // read that is 1 - 1 = 0.
    return shown ? to_show : count_runs(runs, {"revision", "info", hash, "--delta"}) - to_show;
  };
  log_engine_runs();
  auto shown = call("get_savepoint_changes", {{"projectPath", project_}, {"hash", hash}});
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(path_kinds(*shown), (PathKinds{{"art/", "added"}, {"art/a.png", "added"}}));
  EXPECT_EQ(runs_of(true), 1u);
  EXPECT_EQ(runs_of(false), 0u);

  clear_log();
  auto checked = read_savepoint_delta(*client_, project_, *handle, RevisionId::parse(hash).value());
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(runs_of(true), 0u);
  EXPECT_EQ(runs_of(false), 1u) << "a reader that acts reads the delta again, every folder checked";
  // The line breaks on both sides make this match a whole change line and not part of a longer
  // path.
  EXPECT_NE((*checked)->find("\nA art/a.png\n"), std::string::npos) << **checked;

  clear_log();
  // Drops any folder kinds left by the first window call, so the equal answer has to come from the
  // checked delta.
  handle->dir_kind_cache.clear();
  EXPECT_EQ(call("get_savepoint_changes", {{"projectPath", project_}, {"hash", hash}}).value(), *shown);
  EXPECT_EQ(runs_of(true) + runs_of(false), 0u) << "the checked delta serves the window";
}

// A file and a folder that take each other's place: the side that went is
// told by the save point before, the side that came by this one.
TEST_F(HistoryTest, AFileReplacedByAFolderShowsBothAsTheyWere) {
  open_project();
  write("swap", "a file");
  write("tree/y.txt", "in a folder");
  auto before = make_savepoint(*client_, project_, "before", std::nullopt);
  ASSERT_TRUE(before) << before.error();
  // A path can't be a file and a folder at once, so the old entries must be gone from disk before
  // the new ones are written in their place.
  std::filesystem::remove(std::filesystem::path(project_) / "swap");
  std::filesystem::remove_all(std::filesystem::path(project_) / "tree");
  write("swap/x.txt", "now a folder");
  write("tree", "now a file");
  auto after = make_savepoint(*client_, project_, "after", std::nullopt);
  ASSERT_TRUE(after) << after.error();
  log_engine_runs();
  auto changes = call("get_savepoint_changes", {{"projectPath", project_}, {"hash", after->savepoint.hash}});
  ASSERT_TRUE(changes) << changes.error();
  // The slash keeps the two sides apart: "swap" and "swap/" are different entries, so the set
  // holds both the deleted file and the added folder.
  EXPECT_EQ(path_kinds(*changes), (PathKinds{{"swap", "deleted"},
                                             {"swap/", "added"},
                                             {"swap/x.txt", "added"},
                                             {"tree/", "deleted"},
                                             {"tree/y.txt", "deleted"},
                                             {"tree", "added"}}));
  EXPECT_EQ(count_runs(logged_runs(), {"file", "info"}), 0u) << "the engine's delta lists its folders";

  // The file list replays both save points: what took a place is there.
  auto listed = list_all_files_at(*client_, project_, RevisionId::parse(after->savepoint.hash).value());
  ASSERT_TRUE(listed) << listed.error();
  // The first save point's "swap" file and "tree/" folder must not survive the replay of the
  // second, and the list at the earlier save point below must still show them.
  EXPECT_EQ(paths_of(*listed), (std::vector<std::string>{"swap/", "swap/x.txt", "tree"}));
  listed = list_all_files_at(*client_, project_, RevisionId::parse(before->savepoint.hash).value());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(paths_of(*listed), (std::vector<std::string>{"swap", "tree/", "tree/y.txt"}));
  // The run log has not been cleared since before the changes were read, so this covers both file
  // lists as well.
  EXPECT_EQ(count_runs(logged_runs(), {"file", "info"}), 0u);
}

// The mark counts only in the head of the first save point: after its Signature line, before the
// first blank line and without indentation. Spaces around the value are ignored, so "Folders:
// listed " counts, but another value such as "some" does not. The same words in the note, among
// the change lines, in a second Signature block or ahead of the first one mean nothing.
TEST(DeltaHead, SaysWhetherItsFoldersAreListed) {
  const std::string sig = "Signature: 1111111111111111111111111111111111111111\n";
  struct Case {
    std::string text;
    bool listed;
  } cases[] = {
      {sig + "Parent: 2222222222222222222222222222222222222222\nDate: d\nFolders: listed\n\n    note\n\nA a\n", true},
      {sig + "Folders:  listed \nDate: d\n\n    note\n\nA a\n", true},
      {sig + "Date: d\n\n    note\n\nA a\n", false},
      {sig + "Folders: some\n\n    note\n", false},
      {sig + "Date: d\n\n    Folders: listed\n", false},
      {sig + "Date: d\n\n    note\n\nFolders: listed\nA a\n", false},
      {sig + " Folders: listed\n\n    note\n", false},
      {sig + "Date: d\n\n    note\n\n" + sig + "Folders: listed\n\n    note\n", false},
      {"Folders: listed\n" + sig + "Date: d\n\n    note\n", false},
  };
  // PrintToString escapes the line breaks, so a failing case shows its whole text on one line.
  for (const auto& c : cases) EXPECT_EQ(delta_lists_folders(c.text), c.listed) << ::testing::PrintToString(c.text);
}

TEST_F(HistoryTest, FilesAtASavePointAndAtAnUnknownOne) {
  open_project();
  write("a.txt", "a");
  write("dir/b.txt", "bb");
  auto first = make_savepoint(*client_, project_, "one", std::nullopt);
  ASSERT_TRUE(first) << first.error();
  std::filesystem::remove(std::filesystem::path(project_) / "a.txt");
  write("c.txt", "c");
  auto second = make_savepoint(*client_, project_, "two", std::nullopt);
  ASSERT_TRUE(second) << second.error();

  auto at_first = list_files_at_revision(*client_, project_, RevisionId::parse(first->savepoint.hash).value());
  ASSERT_TRUE(at_first) << at_first.error();
  // Each path maps to the save point that last changed it, not the one asked about. At the second
  // save point "c.txt" has the second hash, "dir" and "dir/b.txt" keep the first, and the removed
  // "a.txt" is absent. Folders appear here without a trailing slash.
  EXPECT_EQ(*at_first, (std::map<std::string, std::string>{{"a.txt", first->savepoint.hash},
                                                           {"dir", first->savepoint.hash},
                                                           {"dir/b.txt", first->savepoint.hash}}));
  auto at_second = list_files_at_revision(*client_, project_, RevisionId::parse(second->savepoint.hash).value());
  ASSERT_TRUE(at_second) << at_second.error();
  EXPECT_EQ(*at_second, (std::map<std::string, std::string>{{"c.txt", second->savepoint.hash},
                                                            {"dir", first->savepoint.hash},
                                                            {"dir/b.txt", first->savepoint.hash}}));
  // Forty hex digits form a valid id, so parsing succeeds and the error has to come from looking
  // the save point up.
  auto unknown = list_files_at_revision(*client_, project_, RevisionId::parse(std::string(40, 'f')).value());
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().text().starts_with("unknownRevision::")) << unknown.error();
}

// The engine answers a save point it does not hold with a code of its own: a backup that names
// one is not of this history, and a move to one fails with that code and the engine's words.
TEST_F(HistoryTest, AnUnknownSavePointIsTheEnginesCode) {
  open_project();
  write("a.txt", "a");
  auto made = make_savepoint(*client_, project_, "one", std::nullopt);
  ASSERT_TRUE(made) << made.error();
  const std::string unknown(40, 'e');
  auto info = run_zarn(*client_, project_, {"revision", "info", unknown});
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error(), "unknownRevision::Unknown revision " + unknown);
  // The move passes on the same code and words as the plain engine run above, so callers can tell
  // an unknown save point from other failures by the code alone.
  auto moved = sync_to_revision(*client_, project_, RevisionId::parse(unknown).value(), false);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "unknownRevision::Unknown revision " + unknown);

  // An unknown id is an answer here and not an error: the call succeeds and holds false, even
  // though the second id is in this history.
  auto foreign = lookup_backup_savepoint(*client_, project_, {"id", unknown}, {"id", made->savepoint.hash});
  ASSERT_TRUE(foreign) << foreign.error();
  EXPECT_FALSE(*foreign);
  // A missing second id does not count against the backup; the first one, which the engine holds,
  // is enough for true.
  auto own = lookup_backup_savepoint(*client_, project_, {"id", made->savepoint.hash}, {"id", std::nullopt});
  ASSERT_TRUE(own) << own.error();
  EXPECT_TRUE(*own);
}

}  // namespace
}  // namespace corvane
