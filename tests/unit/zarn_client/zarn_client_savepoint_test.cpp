/*
 * Checks how save points are recorded with the real engine, from the scan for changes to the
 * commit and the answer given to the page. A save takes the project's save_in_progress flag,
 * checks the position, scans, stages the changed paths in batches and lets the commit run stage
 * the last batch itself. The tests follow this path through the log of engine runs, and reach its
 * rare moments with faults, delays, pauses and rewrites injected into the engine. These are set
 * through environment variables, which stay in force for later engine runs until they are unset.
 * Savers and cancels run on separate threads and meet in the project's handle.
 */
#include "core/page_text.hpp"
#include "core/project_settings.hpp"
#include "error_of.hpp"
#include "versions/version_copy.hpp"
#include "zarn_client/free_space.hpp"
#include "zarn_client/history.hpp"
#include "zarn_client/position.hpp"
#include "zarn_client/savepoints.hpp"
#include "zarn_client/status.hpp"

#include "odd_names.hpp"
#include "zarn_engine_fixture.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

namespace corvane {
namespace {

using nlohmann::json;
using testkit::count_runs;

// Save point tests on the engine fixture, with a check that a stopped or partial save left nothing
// behind in the staging area.
class SavepointTest : public testkit::EngineProjectTest {
 protected:
  // A commit run would record nothing now.
  void expect_nothing_staged() {
    // This is a real commit: with something staged it would succeed and create a save point, so
    // the refusal is the proof that the staging area is empty.
    auto probe = run_zarn(*client_, project_, {"commit", "probe"});
    ASSERT_FALSE(probe) << "a commit recorded what stayed staged";
    EXPECT_EQ(probe.error(), "nothingStaged::Nothing staged");
  }
};

// Polls until the condition holds; false after `limit`.
template <typename Condition>
bool eventually(Condition condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
  // The steady clock is not moved by changes to the system time, so the limit holds.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    // The condition is tried before the deadline is looked at, so one that comes true during the
    // last sleep still counts.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST_F(SavepointTest, FirstSavePointIsConfirmedOnceAndListedInHistory) {
  open_project();
  write("a.txt", "hello");
  log_engine_runs();
  auto first = call("create_savepoint", {{"projectPath", project_}, {"message", " first "}});
  ASSERT_TRUE(first) << first.error();
  std::string hash = (*first)["savepoint"]["hash"];
  EXPECT_EQ(hash.size(), 40u);
  // The engine gets the note as typed, while the history below lists it as "first".
  EXPECT_EQ(logged_notes(), std::vector<std::string>{" first "}) << "committed with its blanks";
  EXPECT_EQ(count_runs(logged_runs(), {"stage"}), 0u) << "one path rides with the commit";
  EXPECT_TRUE((*first)["sync_warning"].is_null());
  EXPECT_EQ(dialogs_, std::vector<std::string>{"First recording"});

  write("b.txt", "second");
  // A message of blanks counts as no message, and the save point gets the default text
  // "Savepoint".
  auto second = call("create_savepoint", {{"projectPath", project_}, {"message", "   "}});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["savepoint"]["message"], "Savepoint");
  EXPECT_EQ(dialogs_.size(), 1u) << "only the first save point asks";
  EXPECT_EQ(count_runs(logged_runs(), {"history"}), 0u) << "the offline status tells the branch head";

  auto history = call("get_history", {{"projectPath", project_}, {"after", nullptr}, {"limit", nullptr}});
  ASSERT_TRUE(history) << history.error();
  ASSERT_EQ(history->size(), 2u);
  // The history lists the newest save point first.
  EXPECT_EQ((*history)[0]["hash"], (*second)["savepoint"]["hash"]);
  EXPECT_EQ((*history)[1]["hash"], hash);
  EXPECT_EQ((*history)[1]["message"], "first");

  auto one = call("get_savepoint", {{"projectPath", project_}, {"hash", hash}});
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ((*one)["hash"], hash);
  // For a project that is not open the answer is null, and the empty id is not even complained
  // about.
  EXPECT_EQ(call("get_savepoint", {{"projectPath", "/not/open"}, {"hash", ""}}).value(), json(nullptr));
  // Passed on to the engine, this text would look like an option, so an id that is not a proper
  // hash is refused.
  EXPECT_EQ(testkit::error_of(call("get_savepoint", {{"projectPath", project_}, {"hash", "--all"}})),
            "unknown::the savepoint id is invalid");

  auto changed = 0;
  for (const auto& [name, payload] : events_->all())
    if (name == "corvane://changed" && payload == json(project_)) ++changed;
  EXPECT_EQ(changed, 2);
}

TEST_F(SavepointTest, DeclinedFirstRecordingCommitsNothing) {
  open_project();
  // Answers the question with its own cancel label, as a user who declines would.
  set_dialog_presenter([](const DialogRequest& request) { return request.cancel_label; });
  write("a.txt", "hello");
  auto result = make_savepoint(*client_, project_, "x", std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cancelled::initial recording cancelled");
  EXPECT_TRUE(read_history_page(*client_, project_, std::nullopt, 10).value().empty());
}

TEST_F(SavepointTest, OnlyExcludedChangesAreNothingStaged) {
  open_project();
  // The pattern is in place before the file is written, so run.log is excluded from the first scan
  // on.
  ASSERT_TRUE(modify_project_settings(project_settings_path(project_),
                                      [](ProjectSettingsFile& file) { file.excluded_patterns = {"*.log"}; }));
  write("run.log", "noise");
  auto result = make_savepoint(*client_, project_, "x", std::nullopt);
  ASSERT_FALSE(result);
  // The same error as for a project without changes: excluded files do not make an empty save
  // point.
  EXPECT_EQ(result.error(), "nothingStaged::Nothing staged");
}

// A file another app keeps saving over while the save point reads it stays unsaved: the save point
// records the other changes and keeps the file's last saved version whole, and the status still
// shows the file as changed. With nothing else to record, the save point says why it made none.
TEST_F(SavepointTest, AFileThatNeverHoldsStillStaysUnsavedAndShowsAsChanged) {
  open_project();
  const std::size_t size = 300000;
  write("art.psd", std::string(size, 'a'));
  write("notes.txt", "one");
  ASSERT_TRUE(make_savepoint(*client_, project_, "base", std::nullopt));
  // Reads a stored version back through the engine. The output goes outside the project folder, so
  // it does not show up as a change in the status checked below.
  auto saved = [&](const SavepointInfo& savepoint, const std::string& name) {
    auto out = dir_ / "saved";
    auto written = run_zarn(*client_, project_,
                            {"file", "write", "--revision", savepoint.hash, "--path", name, "--output", out.string()});
    EXPECT_TRUE(written) << written.error();
    std::ifstream in(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  write("art.psd", std::string(size, 'b'));
  write("notes.txt", "two");
  // From here until the variable is unset, the engine finds art.psd being saved over with "c"
  // while it reads the file.
  rewrite_while_engine_reads("art.psd", std::string(size, 'c'), 100);
  auto made = make_savepoint(*client_, project_, "while painting", std::nullopt);
  ASSERT_TRUE(made) << made.error();
  // Neither the "b" version nor a mix of "b" and "c" may be recorded: the save point keeps the
  // whole "a" version.
  EXPECT_EQ(saved(made->savepoint, "art.psd"), std::string(size, 'a'));
  EXPECT_EQ(saved(made->savepoint, "notes.txt"), "two");

  // notes.txt was recorded by the save before, so the painting is now the one change, and with it
  // unreadable nothing is left to record.
  write("art.psd", std::string(size, 'd'));
  EXPECT_EQ(testkit::error_of(make_savepoint(*client_, project_, "only the painting", std::nullopt)),
            "savepointSourceChanged::art.psd changed while it was read and stays unsaved");
  ::unsetenv("ZARN_TEST_REWRITE_AT");
  auto status = read_project_status(*client_, project_);
  ASSERT_TRUE(status) << status.error();
  // Skipping the file must not mark it as saved, or the user would not learn that its newest
  // version is missing.
  EXPECT_EQ(*status, (std::vector<ChangeEntry>{{"art.psd", "modified"}}));
  expect_nothing_staged();

  auto settled = make_savepoint(*client_, project_, "settled", std::nullopt);
  ASSERT_TRUE(settled) << settled.error();
  // It is "c" and not "d", because the rewriting had replaced the content written last.
  EXPECT_EQ(saved(settled->savepoint, "art.psd"), std::string(size, 'c'));
}

TEST_F(SavepointTest, OlderPositionRefusesWithoutScanning) {
  open_project();
  write("a.txt", "1");
  auto first = make_savepoint(*client_, project_, "one", std::nullopt);
  ASSERT_TRUE(first) << first.error();
  write("a.txt", "2");
  ASSERT_TRUE(make_savepoint(*client_, project_, "two", std::nullopt));
  // Moves the project back to the first save point while the branch still ends at the second, so a
  // new save would not follow the latest one.
  ASSERT_TRUE(sync_to_revision(*client_, project_, RevisionId::parse(first->savepoint.hash).value(), true));

  log_engine_runs();
  write("a.txt", "3");
  auto refused = make_savepoint(*client_, project_, "three", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("notAtLatest::")) << refused.error();
  // The position is checked before the scan, so a save that has to be refused does not cost a walk
  // through the project.
  EXPECT_EQ(count_runs(logged_runs(), {"status", "--scan"}), 0u);
}

// Names that the engine's line format cannot carry plain: each is listed,
// recorded, read back among a save point's changes and copied back whole.
// The private-use form of bytes that are not text is for names only: in a
// note the characters U+10FF00..U+10FFFF are what the user typed.
TEST_F(SavepointTest, PrivateUseCharactersOfANoteAreKept) {
  open_project();
  write("a.txt", "hello");
  const std::string note = "mark \xF4\x8F\xBD\x81 and \xF4\x8F\xBF\xBF";  // U+10FF41, U+10FFFF
  auto saved = call("create_savepoint", {{"projectPath", project_}, {"message", note}});
  ASSERT_TRUE(saved) << saved.error();
  // The note comes back by two ways, the commit's own record here and the history listing below,
  // and both must keep it.
  EXPECT_EQ((*saved)["savepoint"]["message"], note);
  EXPECT_EQ(read_history_page(*client_, project_, std::nullopt, 1).value().front().message, note);
}

TEST_F(SavepointTest, OddNamesRoundTrip) {
  const std::vector<std::string> names = testkit::odd_name_list();
  open_project();
  for (const auto& name : names) write(name, "v1 " + name);
  auto listed = call("get_status", {{"projectPath", project_}});
  ASSERT_TRUE(listed) << listed.error();
  std::set<std::string> status_paths;
  for (const auto& entry : *listed) status_paths.insert(entry["path"].get<std::string>());
  std::set<std::string> expected(names.begin(), names.end());
  // The status also lists this folder, whose name ends in a blank, as an entry of its own with a
  // slash at the end.
  expected.insert("folder /");
  EXPECT_EQ(status_paths, expected);

  auto first = make_savepoint(*client_, project_, "odd names", std::nullopt);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(call("get_status", {{"projectPath", project_}}).value().empty()) << "every name was recorded";
  auto changes = call("get_savepoint_changes", {{"projectPath", project_}, {"hash", first->savepoint.hash}});
  ASSERT_TRUE(changes) << changes.error();
  std::set<std::string> changed;
  for (const auto& entry : *changes) changed.insert(entry["path"].get<std::string>());
  EXPECT_EQ(changed, expected);

  // A newer version is recorded over the first, so copying the first back has to change the files.
  for (const auto& name : names) write(name, "v2");
  auto second = make_savepoint(*client_, project_, "changed", std::nullopt);
  ASSERT_TRUE(second) << second.error();
  auto copied = copy_versions(*client_, project_, RevisionId::parse(first->savepoint.hash).value(), names, false,
                              dir_ / "data");
  ASSERT_TRUE(copied) << copied.error();
  for (const auto& name : names) {
    std::ifstream in(std::filesystem::path(project_) / name, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // PrintToString escapes the odd characters, so a failure still shows which name it was.
    EXPECT_EQ(text, std::string("v1 ") + name) << ::testing::PrintToString(name);
  }
}

// The page gets the name escaped into well-formed UTF-8, and what it sends
// back names the file on disk.
TEST_F(SavepointTest, ANameThatIsNotUtf8IsRecordedAndComesBackFromThePage) {
  open_project();
  // The byte FF cannot occur in UTF-8, so this name has no plain form in JSON text.
  const std::string name = "bad\xff.txt";
  write(name, "bytes");
  auto listed = call("get_status", {{"projectPath", project_}});
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["path"], name) << "the commands keep the bytes";
  auto on_page = json::parse(page_json_text(*listed));
  std::string page_name = on_page[0]["path"];
  EXPECT_NE(page_name, name);
  // U+FFFD would stand for any bad byte alike, and the page could not send back a name that leads
  // to the file.
  EXPECT_EQ(page_name.find("\xef\xbf\xbd"), std::string::npos) << "no U+FFFD";

  auto made = make_savepoint(*client_, project_, "bytes", std::nullopt);
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(call("get_status", {{"projectPath", project_}}).value().empty());
  auto changes = call("get_savepoint_changes", {{"projectPath", project_}, {"hash", made->savepoint.hash}});
  ASSERT_TRUE(changes) << changes.error();
  // The escaped form is the same in another command's answer, so the page can match the two
  // entries.
  EXPECT_EQ(json::parse(page_json_text(*changes))[0]["path"], page_name);
  // The page's form of the name goes in here, and finding the one save point shows that it was
  // turned back into the bytes on disk.
  auto history = call("get_file_history", {{"projectPath", project_}, {"path", page_name}});
  ASSERT_TRUE(history) << history.error();
  ASSERT_EQ((*history)["entries"].size(), 1u) << *history;
  EXPECT_EQ((*history)["entries"][0]["hash"], made->savepoint.hash);
}

TEST_F(SavepointTest, NotesReachTheEngineWholeAndCannotForgeKeys) {
  open_project();
  // 300 << 10 is 307200 bytes, more than the 128 KiB that Linux allows for a single argument, so
  // the note cannot travel on the command line.
  std::string long_note = "Long note\n" + std::string(300 << 10, 'x');
  // These notes look like the lines in which the engine reports a record. Read as such, they would
  // change a date or an id, or add a save point that does not exist.
  const std::vector<std::string> notes{"Date: March delivery to client", "Signature: fake",
                                       "Fixes\nSignature: 0000000000000000000000000000000000000000", long_note};
  std::vector<std::string> hashes;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    // New content for each round, since a save without changes would be refused.
    write("f.txt", std::to_string(i));
    auto made = make_savepoint(*client_, project_, notes[i], std::nullopt);
    ASSERT_TRUE(made) << i << ": " << made.error();
    EXPECT_TRUE(std::regex_match(made->savepoint.hash, std::regex("[0-9a-f]{40}"))) << made->savepoint.hash;
    EXPECT_TRUE(std::regex_match(made->savepoint.timestamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << made->savepoint.timestamp;
    // Put in front, so the ids end up newest first, as the history lists them.
    hashes.insert(hashes.begin(), made->savepoint.hash);
  }
  auto page = read_history_page(*client_, project_, std::nullopt, 100);
  ASSERT_TRUE(page) << page.error();
  std::vector<std::string> listed;
  for (const auto& record : *page) listed.push_back(record.hash);
  EXPECT_EQ(listed, hashes) << "no phantom save point";
  EXPECT_EQ(page->back().message, "Date: March delivery to client");
  // The list shows the first line of a note; the rest is checked through the engine below.
  EXPECT_EQ(page->front().message, "Long note");
  auto whole = run_zarn(*client_, project_, {"revision", "info", hashes.front()});
  ASSERT_TRUE(whole) << whole.error();
  // The engine indents the lines of a note by four blanks. Finding the full run of "x" up to its
  // line end shows that nothing was cut off.
  EXPECT_NE(whole->find("    " + std::string(300 << 10, 'x') + "\n"), std::string::npos) << "the whole note is kept";

  // A NUL is refused before anything is staged.
  write("f.txt", "nul");
  log_engine_runs();
  // The length is given because the text would otherwise end at the NUL: 6 characters, the NUL and
  // 5 more make 12.
  auto refused = make_savepoint(*client_, project_, std::string("before\0after", 12), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("invalidMessage::")) << refused.error();
  // No engine run at all, so the note is checked even before the scan.
  EXPECT_TRUE(logged_runs().empty());
}

TEST_F(SavepointTest, ChangedPathsAreStagedInBatches) {
  open_project();
  write("a.txt", "a");
  ASSERT_TRUE(make_savepoint(*client_, project_, "base", std::nullopt));
  auto base_hash = [&] { return read_branch_head(*client_, project_).value().value().hash; };
  // a.txt is a changed file and the others are new, so the batches hold both kinds.
  for (const char* name : {"b.txt", "c.txt", "d/e.txt", "f.txt", "a.txt"}) write(name, std::string(name) + "2");
  log_engine_runs();
  const PathList paths{"a.txt", "b.txt", "c.txt", "d/e.txt", "f.txt"};
  std::atomic<bool> cancel{false};
  // With at most 2 paths to a batch, 5 paths make batches of 2, 2 and 1. The first two are stage
  // runs, and the last goes in with the commit.
  auto committed = stage_and_commit(*client_, project_, cancel, paths, "five", base_hash(), 2);
  ASSERT_TRUE(committed) << committed.error();
  // The answer is the commit's record, without the output of the stage runs before it.
  EXPECT_EQ(parse_history_record(*committed).size(), 1u);
  auto batches = logged_stage_batches();
  std::vector<std::size_t> sizes;
  std::set<std::string> staged;
  for (const auto& batch : batches) {
    sizes.push_back(batch.size());
    staged.insert(batch.begin(), batch.end());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1}));
  // A set, because the test fixes the batch sizes and not which path goes into which batch.
  EXPECT_EQ(staged, (std::set<std::string>{"a.txt", "b.txt", "c.txt", "d/e.txt", "f.txt"}));
  EXPECT_EQ(count_runs(logged_runs(), {"stage"}), 2u) << "the last batch rides with the commit";
  EXPECT_EQ(count_runs(logged_runs(), {"commit"}), 1u);
  EXPECT_TRUE(call("get_status", {{"projectPath", project_}}).value().empty());
}

TEST_F(SavepointTest, ProgressCountsFilesAcrossTheBatches) {
  open_project();
  write("a.txt", "a");
  ASSERT_TRUE(make_savepoint(*client_, project_, "base", std::nullopt));
  auto base_hash = read_branch_head(*client_, project_).value().value().hash;
  for (const char* name : {"b.txt", "c.txt", "d/e.txt", "f.txt", "a.txt"}) write(name, std::string(name) + "2");
  const PathList paths{"a.txt", "b.txt", "c.txt", "d/e.txt", "f.txt"};
  std::atomic<bool> cancel{false};
  std::vector<ProgressCount> heard;
  EngineProgress progress = [&](std::uint64_t done, std::uint64_t total) { heard.push_back({done, total}); };
  auto committed = stage_and_commit(*client_, project_, cancel, paths, "five", base_hash, 2, progress);
  ASSERT_TRUE(committed) << committed.error();
  ASSERT_FALSE(heard.empty());
  std::set<std::uint64_t> counts;
  for (std::size_t i = 0; i < heard.size(); ++i) {
    // A batch holds 2 files at most, so a total of 2 here would mean that a batch's own count got
    // through.
    EXPECT_EQ(heard[i].total, 5u) << "each batch counts against the whole save point";
    if (i > 0) EXPECT_GE(heard[i].done, heard[i - 1].done) << "the count never goes back";
    counts.insert(heard[i].done);
  }
  // With batches of 2, 2 and 1 the ends fall at 2, 4 and 5; the 5 is checked as the last count.
  EXPECT_TRUE(counts.contains(2) && counts.contains(4)) << "each batch's end is heard";
  EXPECT_EQ(heard.back().done, 5u);
  EXPECT_EQ(parse_history_record(*committed).size(), 1u) << "the progress lines are not part of the answer";
}

TEST_F(SavepointTest, CreatingASavePointTellsThePageTheFilesStagedOfAll) {
  open_project();
  for (const char* name : {"a.txt", "b.txt", "art/c.psd"}) write(name, name);
  auto created = call("create_savepoint", {{"projectPath", project_}, {"message", "three"}});
  ASSERT_TRUE(created) << created.error();
  auto counts = events_->of("corvane://savepoint-progress");
  // How many counts come in between is left open; the first and the last are fixed.
  ASSERT_GE(counts.size(), 2u);
  // The total is 3 because files are counted: the folder art adds nothing.
  EXPECT_EQ(counts.front(), json({{"project_path", project_}, {"done", 0}, {"total", 3}}));
  EXPECT_EQ(counts.back(), json({{"project_path", project_}, {"done", 3}, {"total", 3}}));
}

TEST_F(SavepointTest, CancelBetweenStageRunsUnstagesWhatWasStaged) {
  open_project();
  write("a.txt", "a");
  ASSERT_TRUE(make_savepoint(*client_, project_, "base", std::nullopt));
  // Three stage runs: the cancel lands while the second runs, before the third.
  const std::size_t total = 2 * stage_batch_paths + 1;
  for (std::size_t i = 0; i < total; ++i) write("n/" + std::to_string(i) + ".txt", "x");
  log_engine_runs();
  // The delay holds each stage run for 700 ms, which leaves time for the cancel to arrive before
  // the next one starts.
  inject_faults({{{"argv", {"stage"}}, {"delay_ms", 700}}});

  // Starts as a failure with its own text, so a save that did not run cannot be taken for a
  // cancelled one.
  ErrorOr<SavepointCreated> result = fail_without_code("not run");
  std::thread saver([&] { result = make_savepoint(*client_, project_, "x", std::nullopt); });
  bool one_staged = eventually([&] { return count_runs(logged_runs(), {"stage"}) >= 1; });
  cancel_savepoint(*client_, project_);
  // The thread is joined before the first assertion that can leave the test, since destroying a
  // thread that is still joinable ends the program.
  saver.join();
  ASSERT_TRUE(one_staged);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cancelled::savepoint creation was cancelled");

  auto runs = logged_runs();
  EXPECT_EQ(count_runs(runs, {"commit"}), 0u);
  EXPECT_EQ(count_runs(runs, {"unstage"}), 1u) << "one run drops it all";
  // Together with the count above this shows that the single unstage run was the one for
  // everything, not a run for each batch.
  EXPECT_EQ(count_runs(runs, {"unstage", "--all"}), 1u);
  std::size_t staged = 0;
  for (const auto& batch : logged_stage_batches()) staged += batch.size();
  // Had the cancel come too late, the logged batches would add up to the total.
  EXPECT_LT(staged, total);
  expect_nothing_staged();

  // The cancel is spent: the next save point records both files.
  ::unsetenv("ZARN_TEST_FAULTS");
  auto again = make_savepoint(*client_, project_, "y", std::nullopt);
  ASSERT_TRUE(again) << again.error();
}

// A cancel stops the engine run in progress (paused at a named point so that the cancel lands
// there): before the commit's last step nothing stays staged and the branch stays where it was,
// also when the cancel lands in the last batch, which the commit run stages itself; from that step
// on the save point stands and is reported as made.
TEST_F(SavepointTest, CancelDuringAnEngineRunStopsIt) {
  open_project();
  write("a.txt", "a");
  auto base = make_savepoint(*client_, project_, "base", std::nullopt);
  ASSERT_TRUE(base) << base.error();
  struct Case {
    // Also used as the message of the save point and as content for the files, so that each case
    // has a new change to record.
    const char* name;
    // The named place in the engine where the run waits for the cancel.
    const char* point;
    // The engine command to pause, since the same point can be passed by a stage run and by the
    // commit.
    const char* run;
    bool many;  // more paths than one stage run takes
    // Whether the save point stands in spite of the cancel.
    bool made;
  };
  const Case cases[] = {
      {"the commit's own staging of a small save point", "stage:path", "commit", false, false},
      {"a large file staged by the commit", "store:chunk", "commit", false, false},
      {"a large file in an earlier batch", "store:chunk", "stage", true, false},
      {"the last batch, staged by the commit", "stage:path", "commit", true, false},
      {"the commit's last step", "commit:final", "commit", true, true},
  };
  auto project = lookup_open_project(*client_, project_).value();
  bool many_written = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The many files are written once. The cancelled cases leave them unsaved, so later cases
    // still find them as changes.
    if (c.many && !many_written) {
      // These files fill a batch by themselves, so with b.txt and a/big.bin there is a stage run
      // before the commit.
      for (std::size_t i = 0; i < stage_batch_paths; ++i) write("n/" + std::to_string(i) + ".txt", "x");
      many_written = true;
    }
    write("b.txt", c.name);
    // Three chunks of the engine's reading, listed (folders first) in the first batch.
    write("a/big.bin", std::string(3u << 20, 'z') + c.name);
    pause_engine_at(c.point, c.run);
    ErrorOr<SavepointCreated> result = fail_without_code("not run");
    // Lets the wait below end early when the save finishes without reaching the point.
    std::atomic<bool> saver_ended{false};
    std::thread saver([&] {
      result = make_savepoint(*client_, project_, c.name, std::nullopt);
      saver_ended = true;
    });
    // The engine waits at the point until the cancel comes, however long a
    // loaded machine takes to get there; the save ends before that only when
    // it never reaches the point.
    eventually([&] { return engine_paused() || saver_ended; }, std::chrono::minutes(4));
    // Noted before the cancel, which lets the engine go on, and asserted once the thread is joined
    // and the pause is off.
    bool paused = engine_paused();
    cancel_savepoint(*client_, project_);
    saver.join();
    ::unsetenv("ZARN_TEST_PAUSE_AT");  // the checks below run the engine too
    ASSERT_TRUE(paused) << "the engine never reached " << c.point;
    // The flag must be free after a cancelled save and after a finished one, or the project could
    // not be saved again.
    EXPECT_FALSE(project.handle->save_in_progress.load());
    auto head = read_branch_head(*client_, project_);
    // Two things can be missing here: the answer itself, or a save point in it.
    ASSERT_TRUE(head && *head) << (head ? "no save point" : head.error().text());
    if (c.made) {
      ASSERT_TRUE(result) << result.error();
      // A cancel that comes too late must not be reported as one, since the branch has already
      // moved to the new save point.
      EXPECT_EQ(result->savepoint.hash, (*head)->hash);
      EXPECT_NE((*head)->hash, base->savepoint.hash);
      EXPECT_EQ((*head)->message, c.name);
      EXPECT_TRUE(call("get_status", {{"projectPath", project_}}).value().empty());
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "cancelled::savepoint creation was cancelled");
      EXPECT_EQ((*head)->hash, base->savepoint.hash) << "the branch moved";
      expect_nothing_staged();
      EXPECT_FALSE(call("get_status", {{"projectPath", project_}}).value().empty()) << "the changes are still to save";
    }
  }
}

// A run that ends when asked to stop says so beside its answer, whose text
// stays the one a killed run differs from.
TEST_F(SavepointTest, AStoppedEngineRunSaysItEndedWhenAsked) {
  open_project();
  write("a.txt", "a");
  pause_engine_at("stage:path", "stage");
  std::atomic<bool> stop{false};
  // Filled by the run beside its answer. The error text is the same for a run that was killed, so
  // this is what tells the two apart.
  EngineRunNotes notes;
  ErrorOr<std::string> staged = fail_without_code("not run");
  std::thread runner([&] { staged = run_zarn(*client_, project_, {"stage", "--scan", "a.txt"}, std::nullopt, &stop, &notes); });
  bool paused = eventually([&] { return engine_paused(); });
  // Raised after the engine is known to be waiting, so the stop meets a run in progress.
  stop.store(true);
  runner.join();
  ::unsetenv("ZARN_TEST_PAUSE_AT");
  ASSERT_TRUE(paused) << "the engine never reached stage:path";
  EXPECT_EQ(testkit::error_of(staged), "cancelled::the engine run was stopped");
  // True means that the engine ended by itself on request and did not have to be killed.
  EXPECT_TRUE(notes.ended_when_stopped);
}

TEST_F(SavepointTest, CancelBeforeStagingRunsNoUnstage) {
  open_project();
  write("a.txt", "a");
  log_engine_runs();
  // Slows the scan down by 500 ms, so the cancel arrives while nothing has been staged yet.
  inject_faults({{{"argv", {"status", "--scan"}}, {"delay_ms", 500}}});
  auto project = lookup_open_project(*client_, project_).value();

  ErrorOr<SavepointCreated> result = fail_without_code("not run");
  std::thread saver([&] { result = make_savepoint(*client_, project_, "x", std::nullopt); });
  // The flag shows that the save has begun, so the cancel has something to stop.
  ASSERT_TRUE(eventually([&] { return project.handle->save_in_progress.load(); }));
  cancel_savepoint(*client_, project_);
  saver.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cancelled::savepoint creation was cancelled");
  EXPECT_EQ(count_runs(logged_runs(), {"stage"}), 0u);
  // Nothing was staged, so there is nothing to drop, and the extra engine run is left out.
  EXPECT_EQ(count_runs(logged_runs(), {"unstage"}), 0u);
  EXPECT_FALSE(project.handle->save_in_progress.load());
}

TEST_F(SavepointTest, SecondSaverIsRefusedAndBackupSaverWaits) {
  open_project();
  write("a.txt", "a");
  ASSERT_TRUE(make_savepoint(*client_, project_, "base", std::nullopt));
  write("b.txt", "b");
  // Holds the first save in its commit for 800 ms, long enough for the other two to meet it.
  inject_faults({{{"argv", {"commit"}}, {"delay_ms", 800}}});
  auto project = lookup_open_project(*client_, project_).value();

  ErrorOr<SavepointCreated> manual = fail_without_code("not run");
  std::thread first([&] { manual = make_savepoint(*client_, project_, "manual", std::nullopt); });
  ASSERT_TRUE(eventually([&] { return project.handle->save_in_progress.load(); }));

  // An ordinary save does not wait for the one in progress: it is refused at once, and the caller
  // can try again.
  auto refused = make_savepoint(*client_, project_, "interval", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "savepointInProgress::a save point is already being recorded for this project");

  // Tells three outcomes apart: an error, a save point made, and no value when there was nothing
  // to save.
  ErrorOr<std::optional<SavepointCreated>> backup = fail_without_code("not run");
  std::thread second([&] { backup = create_backup_savepoint(*client_, project_, std::nullopt); });
  first.join();
  second.join();
  ASSERT_TRUE(manual) << manual.error();
  ASSERT_TRUE(backup) << backup.error();
  EXPECT_FALSE(backup->has_value()) << "after the wait nothing was left to save";
  // The base and the manual save point; neither the refused save nor the backup added one.
  EXPECT_EQ(read_history_page(*client_, project_, std::nullopt, 10).value().size(), 2u);
}

TEST_F(SavepointTest, CommitWithoutRecordAnswersTheHeadReadBack) {
  open_project();
  write("a.txt", "a");
  auto base = make_savepoint(*client_, project_, "base", std::nullopt);
  ASSERT_TRUE(base) << base.error();
  write("b.txt", "b");
  log_engine_runs();
  // The fault answers in place of the commit: it reports success, but its output holds no record
  // to read the save point from.
  inject_faults({{{"argv", {"commit"}}, {"stdout", "done\n"}, {"exit", 0}}});
  auto created = make_savepoint(*client_, project_, "lost output", std::nullopt);
  ASSERT_TRUE(created) << created.error();
  // The faked commit recorded nothing, so the head is still the base. The answer comes from the
  // engine and is not made up from the request.
  EXPECT_EQ(created->savepoint.hash, base->savepoint.hash) << "the head as the engine reports it after the commit";
  auto runs = logged_runs();
  ASSERT_FALSE(runs.empty());
  // The fallback asks for the newest record of the branch, and offline, so the server is not
  // contacted for it.
  EXPECT_EQ(runs.back(), (std::vector<std::string>{"history", "--branch", "main", "1", "--offline"}));
}

TEST_F(SavepointTest, EngineFailuresDuringRecordingAnswerTheirOwnCode) {
  open_project();
  write("a.txt", "a");
  ASSERT_TRUE(make_savepoint(*client_, project_, "base", std::nullopt));
  write("b.txt", std::string(5000, 'b'));
  // Measured with the same change that the saves below try to record, so the needed size in the
  // expected error matches theirs.
  auto estimate = measure_savepoint_space(project_, {{"b.txt", "added"}}, false);
  ASSERT_TRUE(estimate) << estimate.error();
  // Ends at the "|", because what follows it is not compared.
  const std::string shortage = fmt::format("insufficientDiskSpace::{}|", format_byte_size(estimate->needed_bytes));
  struct Case {
    // The failure to inject: error output with an exit status, a signal, or an exit without a
    // word.
    json fault;
    std::string answer_start;
  } cases[] = {
      {{{"argv", {"commit"}}, {"stderr", "[Error] cannot write save point: No space left on device\n"}, {"exit", 1}},
       shortage},
      {{{"argv", {"commit", "--stage-stdin"}}, {"stderr", "[Error] cannot write b.txt: No space left on device\n"}, {"exit", 1}},
       shortage},
      {{{"argv", {"commit", "--stage-stdin"}}, {"signal", 9}}, "zarnFailed::zarn stopped without a message (it was ended by signal 9)"},
      {{{"argv", {"commit"}}, {"exit", 3}}, "zarnFailed::zarn stopped without a message (exit status 3)"},
  };
  // The failed saves leave b.txt unsaved, so the next case has the same change to record. A full
  // disk gives the same answer whether the save point or a file could not be written, and a silent
  // end is told by its signal or exit status.
  for (const auto& c : cases) {
    inject_faults({c.fault});
    auto created = make_savepoint(*client_, project_, "full", std::nullopt);
    ASSERT_FALSE(created) << c.fault;
    EXPECT_TRUE(created.error().text().starts_with(c.answer_start)) << created.error();
    ::unsetenv("ZARN_TEST_FAULTS");
  }
}

}  // namespace
}  // namespace corvane
