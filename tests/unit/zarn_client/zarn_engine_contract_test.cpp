// The built engine answers every command line the application issues in a form the
// application's own readers accept: each run goes through the real process runner and its
// output through the real parsers.
#include "core/settings.hpp"
#include "versions/file_history.hpp"
#include "zarn_client/client_state.hpp"
#include "zarn_client/engine_process.hpp"
#include "zarn_client/file_info.hpp"
#include "zarn_client/history.hpp"
#include "zarn_client/open_projects.hpp"
#include "zarn_client/status.hpp"

#include "temp_dir.hpp"
#include "error_text.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Runs a real engine executable on throwaway projects and feeds what it prints to the
// application's parsers, so a change to the text format on either side shows up as a failed
// expectation. The fixture gives each test its own temporary directory, project folder and client.
// Tests put files on disk, issue commands through the helpers, and compare parsed records with the
// hashes that earlier save points returned. Steps within a test build on the repository state left
// by the steps before them, so their order matters.
class EngineContractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = fs::path(CORVANE_BIN_DIR) / "zarn-test";  // the engine build with the suites' hooks
    // GTEST_SKIP returns from SetUp at once and leaves client_ null. Googletest does not run the
    // body of a test skipped here, so no helper dereferences it.
    if (!fs::exists(engine_)) GTEST_SKIP() << "build/bin/zarn-test is not built yet";
    // The blank in the folder name puts a path with a space under every run made in project_.
    project_ = dir_ / "My Project";
    fs::create_directories(project_);
    client_ = std::make_unique<ZarnClient>(engine_, std::make_shared<Settings>(dir_ / "settings.json"));
  }

  // Takes args by value, so the added flag never reaches the caller's list. A refusal is returned
  // rather than recorded, which is what the tests of failing commands need.
  ErrorOr<std::string> run(std::vector<std::string> args) {
    args.push_back("--offline");
    return run_zarn_command(*client_, project_, args);
  }
  // Uses EXPECT because ASSERT macros cannot be used in a function that returns a value. After a
  // failure the test therefore goes on, with an empty string as the output.
  std::string ok(const std::vector<std::string>& args) {
    auto out = run(args);
    EXPECT_TRUE(out) << ::testing::PrintToString(args) << ": " << out.error();
    return out.value_or("");
  }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((project_ / rel).parent_path());
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // next engine run looks for it.
    std::ofstream(project_ / rel, std::ios::binary) << text;
  }
  // A file that cannot be opened reads as an empty string, so comparing with non-empty text also
  // proves that the file exists.
  std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The application's save point: scan, one stage run per stageable path, commit.
  std::string save(const std::string& message) {
    auto changes = parse_status_output(ok({"status", "--scan", "--reset"}));
    for (const auto& change : changes) {
      // True for a folder entry that has another change below it. With "new/" and "new/inner.txt"
      // listed, "new/" is skipped and only the file is staged; the size comparison keeps an entry
      // from matching itself.
      bool folder_with_entries = false;
      for (const auto& other : changes)
        folder_with_entries |= change.path.ends_with("/") && other.path.size() > change.path.size() &&
                               other.path.starts_with(change.path);
      // Deleted entries are staged whether or not others lie below them, so a removed folder gets
      // a run for itself and one for each entry listed under it.
      if (change.kind == "deleted" || !folder_with_entries) ok({"stage", "--scan", change.path});
    }
    auto records = parse_history_record(ok({"commit", message}));
    EXPECT_FALSE(records.empty());
    // The empty return keeps back() from being called on an empty vector, since the EXPECT above
    // does not stop the function.
    return records.empty() ? "" : records.back().hash;
  }

  testkit::TempDir dir_;
  fs::path engine_, project_;
  std::unique_ptr<ZarnClient> client_;
};

// Keying by path makes comparisons independent of the order in which the engine lists changes. If
// a path were listed twice, the later kind would win.
std::map<std::string, std::string> by_path(const std::vector<ChangeEntry>& changes) {
  std::map<std::string, std::string> kinds;
  for (const auto& change : changes) kinds[change.path] = change.kind;
  return kinds;
}

const std::regex hex40("[0-9a-f]{40}");
const std::regex utc_time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");

TEST_F(EngineContractTest, CreateStatusAndRepositoryId) {
  // A create is issued literally, without the offline rule.
  ASSERT_TRUE(run_zarn_command(*client_, project_, {"repository", "create", "My_Project-1234abcd", "--offline"}));
  auto again = run_zarn_command(*client_, project_, {"repository", "create", "My_Project-1234abcd", "--offline"});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().text().starts_with("repoAlreadyExists::")) << again.error();

  // Before the first save point: a header with a current revision, and the ID.
  auto header = parse_status_header(ok({"status"}));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->branch, "main");
  EXPECT_FALSE(header->revision.empty());
  auto id = read_repository_id(*client_, project_.string());
  ASSERT_TRUE(id) << id.error();
  EXPECT_TRUE(std::regex_match(id->id, std::regex("[0-9a-f]{32}")));
  // A branch without save points is a success with empty output, not an error; ok would record a
  // refusal.
  EXPECT_EQ(ok({"history", "--branch", "main", "10"}), "");

  write("a.txt", "one\n");
  std::string first = save("first");
  header = parse_status_header(ok({"status"}));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->revision, first);
}

TEST_F(EngineContractTest, ScanStageCommitAndHistory) {
  ok({"repository", "create", "p-1"});
  write("a b.txt", "a");
  write("new/inner.txt", "i");
  // The empty folder is missing from the expected map below: status must not list it, while "new/"
  // appears because it holds a file.
  fs::create_directories(project_ / "empty");
  auto changes = parse_status_output(ok({"status", "--scan", "--reset"}));
  EXPECT_EQ(by_path(changes),
            (std::map<std::string, std::string>{{"new/", "added"}, {"new/inner.txt", "added"}, {"a b.txt", "added"}}));

  ok({"stage", "--scan", "a b.txt"});
  ok({"stage", "--scan", "new/inner.txt"});
  // Leading blanks and everything after the first line must be gone from the parsed message,
  // though both are passed to the engine.
  auto committed = parse_history_record(ok({"commit", "  Fix the cover colours\nsecond line"}));
  ASSERT_EQ(committed.size(), 1u);
  EXPECT_TRUE(std::regex_match(committed[0].hash, hex40));
  EXPECT_EQ(committed[0].message, "Fix the cover colours");
  EXPECT_TRUE(std::regex_match(committed[0].timestamp, utc_time)) << committed[0].timestamp;

  auto nothing = run({"commit", "again"});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "nothingStaged::Nothing staged");

  write("a b.txt", "changed");
  fs::remove_all(project_ / "new");
  // Only the named paths are marked, and the following status reads those marks without a scan.
  // Naming the folder "new" must report the folder and the file that was in it.
  ok({"dirty", "a b.txt", "new"});
  EXPECT_EQ(by_path(parse_status_output(ok({"status", "--check-dirty"}))),
            (std::map<std::string, std::string>{{"new/", "deleted"}, {"new/inner.txt", "deleted"}, {"a b.txt", "modified"}}));

  std::string second = save("second");
  auto history = parse_history_record(ok({"history", "--branch", "main", "10"}));
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].hash, second);
  EXPECT_EQ(history[1].hash, committed[0].hash);
  // Paging "after": the engine starts at the given save point.
  auto page = parse_history_record(ok({"history", "--revision", second, "2"}));
  ASSERT_EQ(page.size(), 2u);
  // The starting save point is itself the first record, so a caller who wants one older record has
  // to ask for two.
  EXPECT_EQ(page[0].hash, second);

  // A cancelled save point drops everything it staged in one run.
  write("c.txt", "c");
  write("d/e.txt", "e");
  ok({"status", "--scan", "--reset"});
  ok({"stage", "--scan", "c.txt"});
  ok({"stage", "--scan", "d/e.txt"});
  ok({"unstage", "--all"});
  // With new files on disk but nothing staged, the commit has to fail, which shows that the single
  // unstage undid both stage runs.
  EXPECT_FALSE(run({"commit", "nothing"}));
}

TEST_F(EngineContractTest, RevisionInfoDeltaAndSync) {
  ok({"repository", "create", "p-1"});
  write("notes.txt", "one");
  write("art/a.png", "a");
  write("art/b.png", "b");
  std::string first = save("first");
  write("notes.txt", "two");
  fs::remove_all(project_ / "art");
  std::string second = save("second");

  auto info = parse_history_record(ok({"revision", "info", second}));
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].hash, second);
  EXPECT_EQ(info[0].message, "second");

  std::string delta = ok({"revision", "info", second, "--delta"});
  EXPECT_NE(delta.find("Parent: " + first), std::string::npos);
  EXPECT_EQ(parse_history_record(delta).at(0).hash, second);
  auto changes = parse_delta_changes(delta);
  auto has = [&](const std::string& path, char letter) {
    for (const auto& c : changes)
      if (c.path == path && c.letter == letter) return true;
    return false;
  };
  EXPECT_TRUE(has("notes.txt", 'M'));
  EXPECT_TRUE(has("art/a.png", 'D'));  // every file of a removed folder has its own line
  EXPECT_TRUE(has("art/b.png", 'D'));
  // The delta names a folder without a trailing slash, unlike status, which reports "new/".
  EXPECT_TRUE(has("art", 'D'));
  // The runner asks no folder question of a delta that says it lists them.
  EXPECT_TRUE(delta_lists_folders(delta)) << delta;
  EXPECT_FALSE(delta_lists_folders(ok({"revision", "info", second})));
  // The same delta is asked again later and must read the same.
  EXPECT_EQ(ok({"revision", "info", second, "--delta"}), delta);

  ok({"revision", "sync", first, "--reset"});
  EXPECT_EQ(read(project_ / "notes.txt"), "one");
  EXPECT_EQ(read(project_ / "art/b.png"), "b");
  auto header = parse_status_header(ok({"status"}));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->revision, first);
  // Sync moves the working revision back to first but leaves the branch head at second. The
  // refused commit at the end of this test depends on that gap.
  EXPECT_EQ(parse_history_record(ok({"history", "--branch", "main", "1"})).at(0).hash, second);

  auto unknown = run({"revision", "sync", std::string(40, 'e')});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "unknownRevision::Unknown revision " + std::string(40, 'e'));
  // A commit away from the branch head is refused.
  write("x.txt", "x");
  ok({"status", "--scan", "--reset"});
  ok({"stage", "--scan", "x.txt"});
  auto off_head = run({"commit", "m"});
  ASSERT_FALSE(off_head);
  EXPECT_TRUE(off_head.error().text().starts_with("invalidHead::")) << off_head.error();
}

TEST_F(EngineContractTest, FileInfoWriteAndHash) {
  ok({"repository", "create", "p-1"});
  write("a.txt", "hello");
  write("dir/b.txt", "bee");
  std::string rev = save("first");

  auto records = parse_file_info(ok({"file", "info", "--revision", rev, "a.txt", "dir", "missing.txt"}));
  // Three paths were asked for and two records come back: an unknown path is left out without
  // failing the run.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records["a.txt"].size, 5u);
  EXPECT_TRUE(records["a.txt"].is_file);
  EXPECT_FALSE(records["dir"].is_file);
  // Must hold before the comparison with the file hash output below, which two absent hashes could
  // also satisfy.
  ASSERT_TRUE(records["a.txt"].hash);

  fs::path targets = dir_ / "targets.txt";
  // One path per line, and the last counts without a line feed. The list lies outside project_, so
  // it is no change to the project.
  std::ofstream(targets, std::ios::binary) << "dir\na.txt";
  auto by_file = parse_file_info(ok({"file", "info", "--revision", rev, "--targets", targets.string()}));
  EXPECT_EQ(by_file.size(), 2u);
  EXPECT_FALSE(by_file["dir"].is_file);

  // No revision is given, so this hashes the file on disk; it must equal the hash recorded for the
  // save point.
  auto hashes = parse_file_info(ok({"file", "hash", "a.txt", "gone.txt"}));
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes["a.txt"].hash, records["a.txt"].hash);

  fs::path output = dir_ / "out.tmp";
  ok({"file", "write", "--revision", rev, "--path", "dir/b.txt", "--output", output.string()});
  EXPECT_EQ(read(output), "bee");
  EXPECT_FALSE(run({"file", "write", "--revision", rev, "--path", "dir", "--output", output.string()}));
  EXPECT_FALSE(run({"file", "write", "--revision", rev, "--path", "missing.txt", "--output", output.string()}));
}

// Many versions in one run, from two save points, names the line format cannot carry plain
// among them; the run stops at the first path it cannot write and names it.
TEST_F(EngineContractTest, ManyVersionsAreWrittenByOneRun) {
  ok({"repository", "create", "p-1"});
  // Besides blanks, control characters and a byte that is not valid UTF-8, two names look like
  // options and must still be taken as paths.
  const std::vector<std::string> names{" lead.txt", "tab\there.txt", "line\nbreak.txt", "back\\slash.txt",
                                       "bad\xff.txt", "-x.txt", "--revision", "dir/inner.txt"};
  // Each file contains its own name, so versions written to the wrong output are noticed.
  for (const auto& name : names) write(name, "one " + name);
  auto first = RevisionId::parse(save("first")).value();
  write("dir/inner.txt", "two");
  auto second = RevisionId::parse(save("second")).value();

  std::vector<VersionWrite> writes;
  // Outputs are numbered by index, so writes[i] belongs to names[i]. The entry added after the
  // loop has no name of its own and is checked separately.
  for (std::size_t i = 0; i < names.size(); ++i) writes.push_back({first, names[i], dir_ / ("out-" + std::to_string(i))});
  writes.push_back({second, "dir/inner.txt", dir_ / "out-second"});
  std::atomic<bool> cancel{false};
  auto written = zarn_file_write_many(*client_, project_.string(), writes, cancel);
  ASSERT_TRUE(written) << written.error();
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(read(writes[i].output), "one " + names[i]) << ::testing::PrintToString(names[i]);
  EXPECT_EQ(read(dir_ / "out-second"), "two");

  struct Case {
    std::string path;
    // The error must start with code and contain named. For the first path the tab has to appear
    // as a backslash and a t inside quotes, not as a raw tab.
    std::string code, named;
  } failures[] = {{"missing\ttab.txt", "unknown::No file ", "\"missing\\ttab.txt\""}, {"dir", "unknown::No file dir at", "folder"}};
  for (const auto& c : failures) {
    // The failing path sits between two that can be written, so a missing last output shows that
    // the run stopped there rather than skipping on.
    std::vector<VersionWrite> failing{{first, "-x.txt", dir_ / "ok-before"}, {first, c.path, dir_ / "never"},
                                      {first, "--revision", dir_ / "never-after"}};
    auto failed = zarn_file_write_many(*client_, project_.string(), failing, cancel);
    ASSERT_FALSE(failed) << c.path;
    EXPECT_TRUE(failed.error().text().starts_with(c.code)) << failed.error();
    EXPECT_NE(failed.error().text().find(c.named), std::string::npos) << failed.error();
    EXPECT_FALSE(fs::exists(dir_ / "never-after")) << "the run stops at the failing path";
  }

  // Set before the call, so no version may be written at all.
  cancel = true;
  auto cancelled = zarn_file_write_many(*client_, project_.string(), {{first, "-x.txt", dir_ / "not-run"}}, cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "cancelled::writing the versions was cancelled");
  EXPECT_FALSE(fs::exists(dir_ / "not-run"));
}

TEST_F(EngineContractTest, MaintenanceAndFailureCodes) {
  auto none = run({"status"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().text().starts_with("repoNotFound::Repository not found")) << none.error();

  ok({"repository", "create", "p-1"});
  write("a.txt", "a");
  save("first");
  EXPECT_TRUE(ok({"repository", "verify"}).starts_with("verified "));
  EXPECT_TRUE(ok({"repository", "gc"}).starts_with("packed "));

  // Pushing is never offline; a server that cannot be reached is a connection failure.
  auto offline_push = run({"branch", "push"});
  EXPECT_FALSE(offline_push);
  ok({"test-set-remote", "grpc://127.0.0.2:9/p"});
  // Calls the runner directly because run would append the offline flag, and the push would then
  // not get as far as the connection.
  auto push = run_zarn_command(*client_, project_, {"branch", "push"});
  ASSERT_FALSE(push);
  EXPECT_TRUE(push.error().text().starts_with("remoteConnectFailed::")) << push.error();
  EXPECT_EQ(read_remote_url(project_), "grpc://127.0.0.2:9/p");

  fs::path clone = dir_ / "clone";
  fs::create_directories(clone);
  auto unreachable = run_zarn_command(*client_, clone, {"repository", "create", "grpc://127.0.0.2:9/p"});
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().text().starts_with("remoteConnectFailed::")) << unreachable.error();
  // A failed create from a remote must not leave a repository folder behind.
  EXPECT_FALSE(fs::exists(clone / ".zarn"));
}

}  // namespace
}  // namespace corvane
