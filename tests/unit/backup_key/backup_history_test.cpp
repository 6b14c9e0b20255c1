/*
 * Builds history entries from backup outcomes, appends them to a history file in a temporary
 * directory, and checks both the file and the answer of each call. An outcome is either counts or
 * an error, and the boolean from an append says whether the run should be announced, not whether
 * it was written: a recorded success answers false. That answer depends on the runs already in the
 * file, so the order of the appends and their times carry the meaning of each test. Most checks
 * load the file again rather than trust a value held in memory.
 */
#include "backup_key/backup_history.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace corvane {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t hour_ms = 3'600'000;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Each test gets its own fixture object and with it its own directory, so no history carries over
// from one test to the next.
class BackupHistoryTest : public ::testing::Test {
 protected:
  fs::path data() const { return dir_.path(); }
  HistoryFile stored() const { return load_backup_history(backup_history_path(data())); }

  // The defaults describe a scheduled cloud run to "drive" that took one second, so a test changes
  // only what should set a run apart: its time, outcome, trigger or destination.
  HistoryEntry run(std::uint64_t at_ms, const ErrorOr<BackupCounts>& outcome, std::string trigger = "scheduled",
                   std::optional<std::string> destination = std::string("drive")) {
    return new_history_entry("/work/My Project", "cloud", trigger, destination, at_ms, std::chrono::seconds(1),
                             outcome);
  }
  bool append(const HistoryEntry& entry) { return append_backup_history(data(), entry); }

  testkit::TempDir dir_;
};

TEST(BackupHistoryEntryTest, NewEntryTakesNameDurationAndOutcome) {
  // The trailing slash must not give an empty name. The duration is 2345.999999 ms and is cut to
  // 2345, not rounded up to 2346.
  auto ok = new_history_entry("/work/p/", "local_archive", "manual", std::string("/b/p.corvane"), 7,
                              std::chrono::seconds(2) + std::chrono::nanoseconds(345'999'999), BackupCounts{3, 4});
  EXPECT_EQ(ok.project_name, "p");
  EXPECT_EQ(ok.duration_ms, 2345u);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.error, std::nullopt);
  EXPECT_EQ(ok.transferred, 3u);
  EXPECT_EQ(ok.skipped, 4u);
  // The root has no last component, so the whole path stands in as the name. An error outcome
  // keeps its full text, code included, and leaves both counts at zero.
  auto failed = new_history_entry("/", "cloud", "scheduled", std::nullopt, 7, {}, fail(Error::from_text("keyLocked::x")));
  EXPECT_EQ(failed.project_name, "/");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "keyLocked::x");
  EXPECT_EQ(failed.transferred + failed.skipped, 0u);
  // A new entry starts unannounced; appending it is what may turn this flag on, as the stored text
  // in a later test shows.
  EXPECT_FALSE(failed.notified);
  // A path ending in ".." names nothing by itself and is kept whole, while a final "." is dropped
  // and leaves "b".
  EXPECT_EQ(new_history_entry("/a/..", "cloud", "manual", {}, 0, {}, BackupCounts{}).project_name, "/a/..");
  EXPECT_EQ(new_history_entry("/a/b/.", "cloud", "manual", {}, 0, {}, BackupCounts{}).project_name, "b");
}

TEST(BackupHistoryEntryTest, KeyFailureCodes) {
  auto with_error = [](std::optional<std::string> error) {
    HistoryEntry entry;
    entry.error = std::move(error);
    return collapsible_failure_code(entry);
  };
  EXPECT_EQ(with_error("keyLocked::a"), "keyLocked");
  EXPECT_EQ(with_error("keyMissing::a"), "keyMissing");
  EXPECT_EQ(with_error("keyChanged"), "keyChanged");
  // The code before "::" is compared as a whole. A prefix match would wrongly take this one for
  // keyLocked.
  EXPECT_EQ(with_error("keyLockedOut::a"), std::nullopt);
  EXPECT_EQ(with_error(std::nullopt), std::nullopt);
}

TEST_F(BackupHistoryTest, FirstAppendCreatesTheFileInItsStoredForm) {
  // A missing file reads as an empty history, not as an error.
  EXPECT_TRUE(recent_backup_history(data(), 200).empty());
  EXPECT_EQ(count_unseen_backup_failures(data()), 0u);
  EXPECT_TRUE(append(run(5, fail(Error::from_text("cloudBusy::x")))));
  auto text = read_text(backup_history_path(data()));
  // The exact text fixes field order, two-space indent, explicit nulls and the final newline. The
  // flag reads true because this append answered true.
  EXPECT_EQ(text,
            "{\n  \"entries\": [\n    {\n      \"at_ms\": 5,\n      \"duration_ms\": 1000,\n"
            "      \"project_path\": \"/work/My Project\",\n      \"project_name\": \"My Project\",\n"
            "      \"kind\": \"cloud\",\n      \"trigger\": \"scheduled\",\n      \"ok\": false,\n"
            "      \"error\": \"cloudBusy::x\",\n      \"transferred\": 0,\n      \"skipped\": 0,\n"
            "      \"destination\": \"drive\",\n      \"notified\": true,\n      \"warning\": null\n    }\n"
            "  ],\n  \"seen_ms\": 0\n}\n");
}

TEST_F(BackupHistoryTest, ConflictsAreNeverRecorded) {
  ASSERT_FALSE(append(run(1, BackupCounts{})));
  auto before = read_text(backup_history_path(data()));
  // A scheduled conflict leaves the file byte for byte as it was. The manual run below has a
  // different code, so it is kept and brings the count to two.
  EXPECT_FALSE(append(run(2, fail(Error::from_text("backupConflict::another device")))));
  EXPECT_EQ(read_text(backup_history_path(data())), before);
  append(run(3, fail(Error::from_text("backupConflictLocal::x")), "manual"));
  EXPECT_EQ(stored().entries.size(), 2u);
}

TEST_F(BackupHistoryTest, RepeatedKeyFailuresOfAScheduleFold) {
  EXPECT_TRUE(append(run(1, fail(Error::from_text("keyLocked::a")))));
  EXPECT_FALSE(append(run(2, fail(Error::from_text("keyLocked::b")))));
  EXPECT_FALSE(append(run(3, fail(Error::from_text("keyLocked::c")))));
  EXPECT_EQ(stored().entries.size(), 1u);
  // A manual run right after is folded too; to another destination it is kept, unannounced.
  EXPECT_FALSE(append(run(4, fail(Error::from_text("keyLocked::d")), "manual")));
  EXPECT_EQ(stored().entries.size(), 1u);
  EXPECT_FALSE(append(run(5, fail(Error::from_text("keyLocked::e")), "manual", std::string("other"))));
  EXPECT_EQ(stored().entries.size(), 2u);
  EXPECT_FALSE(stored().entries.back().notified);

  // Another code starts a new entry and is announced at once, although only milliseconds have
  // passed since the last announcement.
  EXPECT_TRUE(append(run(6, fail(Error::from_text("keyMissing::f")))));
  // A success ends the series, so the keyLocked failure after it is news again. The five entries
  // are two from above plus these three.
  EXPECT_FALSE(append(run(7, BackupCounts{1, 2})));
  EXPECT_TRUE(append(run(8, fail(Error::from_text("keyLocked::g")))));
  EXPECT_EQ(stored().entries.size(), 5u);
}

TEST_F(BackupHistoryTest, ScheduledFailuresAreAnnouncedAtMostEverySixHours) {
  // The six hours run from the last announced failure, at 0. The silent failures and the cancelled
  // run in between neither restart nor end that span: one millisecond short of it is still silent,
  // and exactly six hours is announced.
  const auto failure = fail(Error::from_text("cloudUnavailable::offline"));
  EXPECT_TRUE(append(run(0, failure)));
  EXPECT_FALSE(append(run(1 * hour_ms, failure)));
  EXPECT_FALSE(append(run(2 * hour_ms, fail(Error::from_text("backupCancelled::stopped")))));
  EXPECT_FALSE(append(run(6 * hour_ms - 1, failure)));
  EXPECT_TRUE(append(run(6 * hour_ms, failure)));
  EXPECT_FALSE(append(run(6 * hour_ms + 1, failure, "manual")));
  // The success resets the span, so the next failure is announced though the last announcement was
  // only about an hour earlier.
  EXPECT_FALSE(append(run(7 * hour_ms, BackupCounts{})));
  EXPECT_TRUE(append(run(7 * hour_ms + 1, failure)));
  EXPECT_TRUE(append(run(7 * hour_ms + 2, failure, "scheduled", std::nullopt))) << "another destination";
}

TEST_F(BackupHistoryTest, KeepsTheNewestFiveHundred) {
  HistoryFile full;
  // Fills the file to its limit with times 0 to 499, so the next kept entry must push out the one
  // at 0.
  for (std::uint64_t i = 0; i < 500; ++i) full.entries.push_back(run(i, BackupCounts{i, 0}, "manual"));
  ASSERT_TRUE(save_backup_history(backup_history_path(data()), full, false));
  append(run(500, fail(Error::from_text("keyLocked::x"))));
  EXPECT_EQ(stored().entries.size(), 500u);
  EXPECT_EQ(stored().entries.front().at_ms, 1u);
  // Were the oldest entry dropped before the folding is decided, the front would now be 2.
  append(run(501, fail(Error::from_text("keyLocked::y"))));
  EXPECT_EQ(stored().entries.front().at_ms, 1u) << "a folded failure removes nothing";

  // Reading gives the newest first, 500, 499, 498, while the file keeps the oldest first. The
  // folded run at 501 did not change the time of the entry it joined.
  auto newest = recent_backup_history(data(), 3);
  ASSERT_EQ(newest.size(), 3u);
  EXPECT_EQ(newest[0].at_ms, 500u);
  EXPECT_EQ(newest[2].at_ms, 498u);
  EXPECT_TRUE(recent_backup_history(data(), 0).empty());
  EXPECT_EQ(recent_backup_history(data(), 200).size(), 200u);
}

TEST_F(BackupHistoryTest, UnseenFailuresAndTheSeenMark) {
  append(run(10, BackupCounts{}));
  append(run(20, fail(Error::from_text("backupCancelled::x"))));
  append(run(30, fail(Error::from_text("cloudBusy::x"))));
  // Stays a failure by its ok flag but carries no error text; it must count all the same. With the
  // run at 30 that makes two, since successes and cancelled runs are left out.
  HistoryEntry no_error = run(40, fail(Error::from_text("x")));
  no_error.error.reset();
  append(no_error);
  EXPECT_EQ(count_unseen_backup_failures(data()), 2u);

  ASSERT_TRUE(mark_backup_history_seen(data(), 30));
  EXPECT_EQ(count_unseen_backup_failures(data()), 1u) << "a run at exactly seen_ms counts as seen";
  // A lower mark is accepted but changes nothing, and a call without a time does not jump ahead to
  // the run at 40.
  ASSERT_TRUE(mark_backup_history_seen(data(), 5));
  EXPECT_EQ(stored().seen_ms, 30u) << "never moves back";
  ASSERT_TRUE(mark_backup_history_seen(data(), std::nullopt));
  EXPECT_EQ(stored().seen_ms, 30u);

  ASSERT_TRUE(clear_backup_history(data()));
  EXPECT_TRUE(stored().entries.empty());
  EXPECT_EQ(stored().seen_ms, 30u);
  // Clearing kept the mark at 30, so a run from 25 that arrives late already counts as seen.
  append(run(25, fail(Error::from_text("cloudBusy::late"))));
  EXPECT_EQ(count_unseen_backup_failures(data()), 0u);
}

TEST_F(BackupHistoryTest, ReadingRulesAndUnreadableFiles) {
  auto path = backup_history_path(data());
  // Unknown fields are ignored and missing optional ones read as false or null. With no seen_ms
  // given, the run at 1 still counts as unseen.
  std::ofstream(path) << R"({"entries": [{"at_ms": 1, "duration_ms": 2, "project_path": "/p", "project_name": "p",
      "kind": "cloud", "trigger": "manual", "ok": false, "transferred": 0, "skipped": 0, "later": true}], "x": 1})";
  auto file = stored();
  ASSERT_EQ(file.entries.size(), 1u);
  EXPECT_FALSE(file.entries[0].notified);
  EXPECT_EQ(file.entries[0].error, std::nullopt);
  EXPECT_EQ(file.entries[0].destination, std::nullopt);
  EXPECT_EQ(file.entries[0].warning, std::nullopt);
  EXPECT_EQ(count_unseen_backup_failures(data()), 1u);

  std::ofstream(path) << R"({"entries": [{"at_ms": 1, "duration_ms": 2, "project_path": "/p", "project_name": "p",
      "kind": "cloud", "ok": false, "transferred": 0, "skipped": 0}]})";
  EXPECT_TRUE(stored().entries.empty()) << "an entry without trigger makes the file unreadable";
  // An unreadable file loads as empty, yet the calls that would write to it refuse, and none of
  // them removes it.
  EXPECT_FALSE(append(run(3, fail(Error::from_text("x")))));
  EXPECT_FALSE(mark_backup_history_seen(data(), 9));
  EXPECT_FALSE(clear_backup_history(data()));
  EXPECT_TRUE(fs::exists(path));
}

}  // namespace
}  // namespace corvane
