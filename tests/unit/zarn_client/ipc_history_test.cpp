// A project's history life through the headless runner and the built engine.

#include "run_program.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace corvane {
namespace {

using nlohmann::json;
using testkit::built_program;
using testkit::run_program;

// Dialogs and events are kept apart so that `answers[i]` belongs to the i-th command sent.
struct Session {
  std::vector<json> answers;  // the "ok" and "error" lines, in order
  std::vector<json> dialogs;
  std::vector<json> events;
  std::string err;
  int exit_code = -1;
};

class IpcHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so the tests can rely on the
    // engine being there.
    if (!std::filesystem::exists(built_program("zarn"))) GTEST_SKIP() << "build/bin/zarn is not built yet";
    std::filesystem::create_directories(project_);
  }

  // Keeps all user data inside the temporary home. The folders are the same for each run in a
  // test, so a later process finds what an earlier one stored.
  std::vector<std::string> env() const {
    return {"HOME=" + home_.path().string(), "XDG_DATA_HOME=" + (home_ / "data").string(),
            "XDG_STATE_HOME=" + (home_ / "state").string(), "TMPDIR=" + home_.path().string(), "PATH=/usr/bin:/bin"};
  }

  // Sends all commands at once, one JSON text per line; `dump()` without indentation escapes line
  // ends inside strings, so a command cannot spill over to a second line.
  Session run(const std::filesystem::path& program, const std::vector<json>& commands) {
    std::string input;
    for (const auto& command : commands) input += command.dump() + "\n";
    auto ran = run_program(program, {}, env(), input);
    Session session{{}, {}, {}, ran.err, ran.exit_code};
    for (const auto& line : ran.out_lines()) {
      auto parsed = json::parse(line);
      // Sorted by key, with everything that is neither dialog nor event taken as an answer. A line
      // that is not JSON makes the parser throw and fails the test.
      if (parsed.contains("dialog"))
        session.dialogs.push_back(parsed);
      else if (parsed.contains("event"))
        session.events.push_back(parsed);
      else
        session.answers.push_back(parsed);
    }
    return session;
  }
  // Each call starts a new process, so nothing held in memory passes from one call to the next.
  Session ipc(const std::vector<json>& commands) { return run(built_program("corvane-ipc"), commands); }

  json command(const std::string& name, json args) const { return {{"cmd", name}, {"args", std::move(args)}}; }
  json with_project(const std::string& name, json args = json::object()) const {
    args["projectPath"] = project_.string();
    return command(name, std::move(args));
  }

  testkit::TempDir home_;
  // Built from `home_`, so it must stay declared after it.
  std::filesystem::path project_ = home_ / "projects" / "Book";
};

TEST_F(IpcHistoryTest, RegisterStatusSaveAndBrowse) {
  std::ofstream(project_ / "a.txt") << "hello";
  // The project is registered twice in one process: the first call creates the history, the second
  // finds it and reports `newly_initialized` false.
  auto first = ipc({command("register_project", {{"path", project_.string()}}),
                    command("register_project", {{"path", project_.string()}}), with_project("get_status"),
                    with_project("create_savepoint", {{"message", "first words"}}),
                    with_project("get_history", {{"after", nullptr}, {"limit", 100}})});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_EQ(first.answers.size(), 5u) << first.err;
  EXPECT_EQ(first.answers[0], (json{{"ok", {{"name", "Book"}, {"path", project_.string()}, {"newly_initialized", true}}}}));
  EXPECT_EQ(first.answers[1]["ok"]["newly_initialized"], false);
  EXPECT_EQ(first.answers[2], (json{{"ok", {{{"path", "a.txt"}, {"kind", "added"}}}}}));
  ASSERT_TRUE(first.answers[3].contains("ok")) << first.answers[3];
  const json& created = first.answers[3]["ok"];
  std::string hash = created["savepoint"]["hash"];
  EXPECT_EQ(hash.size(), 40u);
  EXPECT_EQ(created["savepoint"]["message"], "first words");
  EXPECT_EQ(created["sync_warning"], nullptr);
  // Exactly one dialog is expected, raised by the first save point; the line also shows the answer
  // that was given to it.
  EXPECT_EQ(first.dialogs, std::vector<json>{(json{{"dialog", "First recording"}, {"answer", "Start recording"}})});
  ASSERT_EQ(first.answers[4]["ok"].size(), 1u);
  EXPECT_EQ(first.answers[4]["ok"][0]["hash"], hash);
  // Searched for, not compared as a list, because the number and order of other events are not
  // part of this check.
  EXPECT_NE(std::find(first.events.begin(), first.events.end(), json{{"event", "corvane://changed"}, {"payload", project_.string()}}),
            first.events.end());

  // A second process has to find the save point by the hash from the first, so these answers come
  // from what is on disk.
  auto second = ipc({command("register_project", {{"path", project_.string()}}),
                     with_project("get_savepoint_changes", {{"hash", hash}}),
                     with_project("set_savepoint_mark", {{"hash", hash}, {"kind", "final"}, {"note", "  sent  "}}),
                     with_project("get_savepoint_marks"),
                     with_project("set_project_excluded_patterns", {{"patterns", {" *.psd ", "*.psd", "", "Cache/"}}}),
                     with_project("get_project_excluded_patterns")});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  ASSERT_EQ(second.answers.size(), 6u) << second.err;
  EXPECT_EQ(second.answers[0]["ok"]["newly_initialized"], false);
  EXPECT_EQ(second.answers[1], (json{{"ok", {{{"path", "a.txt"}, {"kind", "added"}}}}}));
  EXPECT_EQ(second.answers[2], (json{{"ok", nullptr}}));
  // Marks are keyed by hash, and the note loses its outer spaces: "  sent  " becomes "sent".
  EXPECT_EQ(second.answers[3], (json{{"ok", {{hash, {{"kind", "final"}, {"note", "sent"}}}}}}));
  // Four patterns go in and two come out: " *.psd " is trimmed, its repeat and the empty one are
  // dropped, and the order is kept.
  EXPECT_EQ(second.answers[4], (json{{"ok", {"*.psd", "Cache/"}}}));
  EXPECT_EQ(second.answers[5], (json{{"ok", {"*.psd", "Cache/"}}}));
  EXPECT_TRUE(second.dialogs.empty());
}

TEST_F(IpcHistoryTest, EveryEngineCommandNeedsTheEngineBesideTheRunner) {
  // A repository made through the runner with its engine, then a runner
  // that has none beside it.
  auto setup = ipc({command("register_project", {{"path", project_.string()}})});
  ASSERT_EQ(setup.answers.size(), 1u) << setup.err;
  ASSERT_TRUE(std::filesystem::exists(project_ / ".zarn"));

  testkit::TempDir alone;
  // Only the runner is copied, so its new folder holds no engine, while the environment and the
  // project stay as they were.
  std::filesystem::copy_file(built_program("corvane-ipc"), alone / "corvane-ipc");
  // Has the length of a real hash but names no save point; the commands must report the missing
  // engine, not an unknown hash.
  std::string hash(40, 'a');
  auto fresh = home_ / "projects" / "Fresh";
  std::filesystem::create_directories(fresh);
  auto session = run(alone / "corvane-ipc",
                     {command("register_project", {{"path", project_.string()}}),
                      command("register_project", {{"path", fresh.string()}}), with_project("get_status"),
                      with_project("get_history", {{"limit", 10}}), with_project("get_position"),
                      with_project("get_savepoint", {{"hash", hash}}), with_project("get_savepoint_changes", {{"hash", hash}}),
                      with_project("create_savepoint", {{"message", "x"}}), with_project("verify_repository"),
                      with_project("gc_repository")});
  // Failed commands are answered one by one and do not end the runner, which still exits with 0.
  ASSERT_EQ(session.exit_code, 0) << session.err;
  ASSERT_EQ(session.answers.size(), 10u) << session.err;
  EXPECT_EQ(session.answers[0]["ok"]["newly_initialized"], false) << "an existing repository needs no engine run";
  // Starts at 1 because the first answer is the exception; the other nine, from registering the
  // fresh folder to `gc_repository`, must all give the same error.
  for (std::size_t i = 1; i < session.answers.size(); ++i)
    EXPECT_EQ(session.answers[i], (json{{"error", "zarnNotFound::zarn binary not found"}})) << i;
}

}  // namespace
}  // namespace corvane
