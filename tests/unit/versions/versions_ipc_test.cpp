// The version commands through the headless runner on a real project.

#include "run_program.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each session starts a new runner process, so what one session leaves for the next, such as the
// journal, has to survive on disk under home_.
class VersionsIpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also leaves SetUp at once, and the test body is not run.
    if (!fs::exists(fs::path(CORVANE_BIN_DIR) / "zarn")) GTEST_SKIP() << "build/bin/zarn is not built yet";
    fs::create_directories(project_);
  }

  // One runner session: the project is registered first; answers (not
  // events) in order.
  std::vector<json> session(const std::vector<json>& commands) {
    std::string input = json({{"cmd", "register_project"}, {"args", {{"path", project_.string()}}}}).dump() + "\n";
    for (const auto& command : commands) input += command.dump() + "\n";
    // The home, data, state and temporary folders all point into home_, which keeps the runner's
    // files inside the test's own folder and lets later sessions find the same state.
    auto run = corvane::testkit::run_program(
        corvane::testkit::built_program("corvane-ipc"), {},
        {"HOME=" + home_.path().string(), "XDG_DATA_HOME=" + (home_ / "data").string(),
         "XDG_STATE_HOME=" + (home_ / "state").string(), "TMPDIR=" + home_.path().string(), "PATH=/usr/bin:/bin"},
        input);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::vector<json> answers;
    for (const auto& line : run.out_lines()) {
      auto value = json::parse(line);
      if (value.contains("ok") || value.contains("error")) answers.push_back(value);
    }
    // There is one answer more than the commands given, for the registration that goes first. It
    // is dropped here so that answer i belongs to command i.
    EXPECT_EQ(answers.size(), commands.size() + 1) << run.out;
    if (!answers.empty()) answers.erase(answers.begin());
    return answers;
  }

  static json cmd(const std::string& name, json args) { return {{"cmd", name}, {"args", std::move(args)}}; }

  std::string savepoint(const std::string& message) {
    auto answers = session({cmd("create_savepoint", {{"projectPath", project_.string()}, {"message", message}})});
    EXPECT_TRUE(answers.at(0).contains("ok")) << answers.at(0);
    return answers.at(0)["ok"]["savepoint"]["hash"].get<std::string>();
  }

  void write(const std::string& name, const std::string& bytes) { std::ofstream(project_ / name, std::ios::binary) << bytes; }
  std::string read(const std::string& name) {
    std::ifstream in(project_ / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // home_ has to stay declared before project_, whose initializer uses it.
  corvane::testkit::TempDir home_;
  fs::path project_ = home_ / "Project";
};

TEST_F(VersionsIpcTest, BrowseCopyRestoreMergeAndUndo) {
  write("a.txt", "a\nb\nc\n");
  auto first = savepoint("first");
  write("a.txt", "a\nx\nc\n");
  write("b.txt", "later\n");
  auto second = savepoint("second");
  const std::string p = project_.string();

  // The commands depend on one another: the copy is undone before the restore is planned, so that
  // the plan is made against the second savepoint's files, and the second undo then takes back the
  // restore.
  auto answers = session({
      cmd("get_file_history", {{"projectPath", p}, {"path", "a.txt"}, {"after", nullptr}, {"limit", nullptr}}),
      cmd("diff_file_versions", {{"projectPath", p}, {"left", first}, {"right", second}, {"path", "a.txt"}}),
      cmd("plan_copy_versions", {{"projectPath", p}, {"hash", first}, {"paths", {"a.txt"}}}),
      cmd("copy_versions_to_latest", {{"projectPath", p}, {"hash", first}, {"paths", {"a.txt"}}, {"alongside", false}}),
      cmd("get_recent_operation", {{"projectPath", p}}),
      cmd("undo_recent_operation", {{"projectPath", p}}),
      cmd("plan_restore_all", {{"projectPath", p}, {"hash", first}}),
      cmd("restore_all_to_latest", {{"projectPath", p}, {"hash", first}}),
      cmd("undo_recent_operation", {{"projectPath", p}}),
      cmd("diff_file_versions", {{"projectPath", p}, {"left", "--all"}, {"right", second}, {"path", "a.txt"}}),
  });
  ASSERT_EQ(answers.size(), 10u);
  auto history = answers[0]["ok"]["entries"];
  ASSERT_EQ(history.size(), 2u) << answers[0];
  EXPECT_EQ(history[0]["kind"], "modified");
  EXPECT_EQ(history[1]["kind"], "added");
  EXPECT_EQ(answers[1]["ok"]["status"], "text");
  EXPECT_EQ(answers[1]["ok"]["added"], 1);
  EXPECT_EQ(answers[2]["ok"]["differs"], json({"a.txt"}));
  EXPECT_EQ(answers[3]["ok"], json::parse(R"([{"outcome":"replaced","path":"a.txt","undoable":true}])"));
  EXPECT_EQ(answers[4]["ok"]["kind"], "copy");
  EXPECT_EQ(answers[4]["ok"]["source_hash"], first);
  EXPECT_EQ(answers[5]["ok"], json({"a.txt"}));
  // b.txt came only with the second savepoint, so going back to the first deletes it.
  EXPECT_EQ(answers[6]["ok"]["deleted"], json({"b.txt"}));
  EXPECT_EQ(answers[6]["ok"]["modified"], json({"a.txt"}));
  EXPECT_EQ(answers[7]["ok"], json::parse(R"({"added":0,"modified":1,"deleted":1})"));
  EXPECT_EQ(answers[8]["ok"], json({"b.txt", "a.txt"}));
  // A value that looks like a command-line option is not a savepoint id and is turned down as
  // such.
  EXPECT_EQ(answers[9]["error"], "unknown::the savepoint id is invalid");
  EXPECT_EQ(read("a.txt"), "a\nx\nc\n");
  EXPECT_EQ(read("b.txt"), "later\n");

  // This edit is in no savepoint, so the merge has to keep it, which makes a.txt a conflict.
  write("a.txt", "my edit\n");
  auto merge = session({
      cmd("restore_savepoint_merge", {{"projectPath", p}, {"hash", first}, {"conflictSuffix", "/x"}}),
      cmd("restore_savepoint_merge", {{"projectPath", p}, {"hash", first}, {"conflictSuffix", " (conflict copy)"}}),
      cmd("get_recent_operation", {{"projectPath", p}}),
  });
  ASSERT_EQ(merge.size(), 3u);
  // The refused merge has to leave the folder alone, or the next one would no longer find the edit
  // to set aside.
  EXPECT_EQ(merge[0]["error"], "invalidPath::the conflict suffix must not contain a path separator");
  // The suffix goes before the extension. The user's edit ends up under the new name, and a.txt
  // itself takes the text of the first savepoint.
  EXPECT_EQ(merge[1]["ok"]["conflicts"], json::parse(R"([{"path":"a.txt","saved_as":"a (conflict copy).txt"}])"));
  EXPECT_EQ(read("a.txt"), "a\nb\nc\n");
  EXPECT_EQ(read("a (conflict copy).txt"), "my edit\n");
  EXPECT_FALSE(fs::exists(project_ / "b.txt"));
  // This merge is not offered for undo; the answer is an ok holding null, not an error.
  EXPECT_TRUE(merge[2]["ok"].is_null());
}

// A copy or a restore killed part-way leaves its journal, as marked by the
// version that ran it, and some of its files unchanged. After the restart
// the page offers its undo; the user's next save point ends that offer as it
// ends a finished operation's.
TEST_F(VersionsIpcTest, ARunStoppedPartWayIsOfferedForUndoUntilTheNextSavePoint) {
  write("a.txt", "one\n");
  write("b.txt", "two\n");
  auto first = savepoint("first");
  write("a.txt", "one v2\n");
  write("b.txt", "two v2\n");
  savepoint("second");
  const std::string p = project_.string();

  struct Case {
    std::string kind;
    json operation;
  };
  const std::vector<Case> cases{
      {"copy", cmd("copy_versions_to_latest", {{"projectPath", p}, {"hash", first}, {"paths", {"a.txt", "b.txt"}}, {"alongside", false}})},
      {"restore", cmd("restore_all_to_latest", {{"projectPath", p}, {"hash", first}})},
  };
  // Runs the operation and leaves what a kill before its last file leaves.
  auto stopped_run = [&](const Case& c) {
    auto ran = session({c.operation});
    ASSERT_TRUE(ran.at(0).contains("ok")) << c.kind << ": " << ran.at(0);
    std::optional<fs::path> journal;
    // The test doesn't rely on where the journal is kept, so it searches all of home_ by file
    // name.
    for (const auto& entry : fs::recursive_directory_iterator(home_.path()))
      if (entry.path().filename() == "journal.json") journal = entry.path();
    ASSERT_TRUE(journal) << c.kind;
    std::ifstream in(*journal);
    json record = json::parse(in);
    // Two changes imitate the kill: the journal is marked unfinished, and b.txt gets back the text
    // it had before the operation, as if its turn never came. a.txt stays changed.
    record["finished"] = false;
    std::ofstream(*journal, std::ios::trunc) << record.dump();
    write("b.txt", "two v2\n");
  };
  for (const auto& c : cases) {
    stopped_run(c);
    auto undone = session({cmd("get_recent_operation", {{"projectPath", p}}), cmd("undo_recent_operation", {{"projectPath", p}})});
    ASSERT_EQ(undone.size(), 2u);
    EXPECT_EQ(undone[0]["ok"]["kind"], c.kind) << undone[0];
    EXPECT_TRUE(undone[1].contains("ok")) << c.kind << ": " << undone[1];
    // a.txt has to be turned back while b.txt already holds its old text, and the undo must cope
    // with both.
    EXPECT_EQ(read("a.txt"), "one v2\n") << c.kind;
    EXPECT_EQ(read("b.txt"), "two v2\n") << c.kind;

    // The same stop again, this time followed by a savepoint, which records the half-done state
    // and ends the offer.
    stopped_run(c);
    auto saved = session({cmd("create_savepoint", {{"projectPath", p}, {"message", "keep " + c.kind}}),
                          cmd("get_recent_operation", {{"projectPath", p}}),
                          cmd("undo_recent_operation", {{"projectPath", p}})});
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_TRUE(saved[0].contains("ok")) << c.kind << ": " << saved[0];
    EXPECT_TRUE(saved[1]["ok"].is_null()) << c.kind << ": no restore left pending: " << saved[1];
    EXPECT_EQ(saved[2]["error"], "nothingToUndo::there is no operation to undo") << c.kind;
    // The refused undo changes nothing: a.txt keeps the text that the stopped operation gave it.
    EXPECT_EQ(read("a.txt"), "one\n") << c.kind;
    // Back to the second state for the next case.
    write("a.txt", "one v2\n");
    // Without this savepoint the next case would start with a.txt as an unsaved edit on top of the
    // half-done state.
    savepoint("second again");
  }
}

}  // namespace
