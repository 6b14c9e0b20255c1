/*
 * Runs the built corvane-ipc program as a child process and talks to it as a client would, with
 * one JSON command per input line and one JSON answer per output line, holding either "ok" or
 * "error". A session sends its whole batch to one process, so answers are matched to commands by
 * position and each command sees the effects of those before it. Files in the temporary home last
 * from one session of a test to the next, but a cached key does not.
 */
#include "run_program.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

namespace corvane {
namespace {

using nlohmann::json;

class BackupKeyIpcTest : public ::testing::Test {
 protected:
  // The environment entries point home, data, state and temporary files into the test's own
  // directory, so the user's real key and history stay out of it.
  std::vector<json> session(const std::vector<json>& commands) {
    std::string input;
    // dump() without an indent escapes line breaks and NUL inside strings, so a command always
    // fills exactly one line.
    for (const auto& command : commands) input += command.dump() + "\n";
    std::vector<std::string> env{"HOME=" + home_.path().string(), "XDG_DATA_HOME=" + (home_ / "data").string(),
                                 "XDG_STATE_HOME=" + (home_ / "state").string(), "TMPDIR=" + home_.path().string(),
                                 "PATH=/usr/bin:/bin"};
    // An exit code of 0 is expected even when commands answer with errors; a refused command must
    // not end the runner.
    auto run = testkit::run_program(testkit::built_program("corvane-ipc"), {}, env, input);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::vector<json> answers;
    // A line that is not JSON makes parse throw, so stray output fails the test.
    for (const auto& line : run.out_lines()) answers.push_back(json::parse(line));
    return answers;
  }
  static json cmd(std::string name, json args = json::object()) { return {{"cmd", name}, {"args", args}}; }

  testkit::TempDir home_;
};

// A path holding NUL would be cut short by the system; a relative one would
// land in whatever folder the runner was started in.
TEST_F(BackupKeyIpcTest, ExportPathsThatAimElsewhereAreRefusedBeforeAnythingIsWritten) {
  // The part before the NUL. If the path were cut there instead of refused, the export would
  // create this file, which is checked for at the end.
  const std::string cut = (home_ / "a").string();
  // The process number keeps the name from matching a file left in the working directory by
  // another run.
  const std::string relative = "corvane-export-" + std::to_string(::getpid()) + ".zarnkey";
  auto answers = session({
      cmd("create_managed_backup_key", {{"passphrase", "first"}, {"replace", false}}),
      cmd("export_managed_backup_key", {{"path", cut + std::string(1, '\0') + "b"}}),
      cmd("export_managed_backup_key", {{"path", relative}}),
  });
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[1], json({{"error", "invalidPath::path is empty or contains a NUL character"}}));
  EXPECT_EQ(answers[2], json({{"error", "invalidPath::the export must be given by its absolute path, not \"" + relative + "\""}}));
  EXPECT_FALSE(std::filesystem::exists(cut));
  EXPECT_FALSE(std::filesystem::exists(relative));
}

TEST_F(BackupKeyIpcTest, KeyLifecycleThroughTheRunner) {
  // Lies outside the data folder, so it survives deleting the key and carries it into the second
  // session.
  const std::string exported = (home_ / "export.zarnkey").string();
  auto first = session({
      cmd("get_managed_backup_key_id"),
      cmd("create_managed_backup_key", {{"passphrase", "first"}, {"replace", false}}),
      cmd("get_managed_backup_key_id"),
      cmd("get_managed_backup_key_phrase", {{"passphrase", ""}}),
      cmd("export_managed_backup_key", {{"path", exported}}),
      cmd("delete_managed_backup_key"),
      cmd("create_managed_backup_key", {{"passphrase", ""}, {"replace", false}}),
  });
  ASSERT_EQ(first.size(), 7u);
  // Having no key is a normal answer, null, not an error.
  EXPECT_EQ(first[0], json({{"ok", nullptr}}));
  ASSERT_TRUE(first[1].contains("ok")) << first[1];
  const std::string id = first[1]["ok"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(first[2]["ok"], id);
  ASSERT_TRUE(first[3].contains("ok")) << first[3];
  // The empty passphrase is enough here because creating the key cached it in this same process.
  const std::string phrase = first[3]["ok"];
  EXPECT_EQ(first[4]["ok"], id);
  EXPECT_EQ(first[5], json({{"ok", nullptr}}));
  EXPECT_EQ(first[6], json({{"error", "invalidPassphrase::passphrase must not be empty"}}));

  // A new process: its keychain is empty, so the key must be unlocked again.
  auto second = session({
      cmd("import_managed_backup_key_from_phrase", {{"phrase", phrase}, {"passphrase", "second"}}),
      cmd("import_managed_backup_key", {{"path", exported}, {"passphrase", "first"}}),
      cmd("delete_managed_backup_key"),
      cmd("import_managed_backup_key", {{"path", exported}, {"passphrase", "wrong"}}),
      cmd("import_managed_backup_key", {{"path", exported}, {"passphrase", "first"}}),
      cmd("is_managed_backup_key_cached"),
      cmd("get_managed_backup_key_phrase", {{"passphrase", ""}}),
      cmd("get_backup_history", {{"limit", nullptr}}),
      cmd("get_unseen_backup_failures"),
      cmd("mark_backup_history_seen"),
      cmd("clear_backup_history"),
      cmd("backup_phrase_word_list"),
  });
  ASSERT_EQ(second.size(), 12u);
  // The phrase alone brings back the same id, under a new passphrase; the exported file still
  // opens with the old one.
  EXPECT_EQ(second[0], json({{"ok", id}}));
  // Import never replaces an installed key, so the delete has to come before the file can be
  // imported.
  EXPECT_EQ(second[1], json({{"error", "backupKeyExists::regenerate or export the current key before importing"}}));
  EXPECT_EQ(second[2], json({{"ok", nullptr}}));
  EXPECT_EQ(second[3], json({{"error", "wrongPassphrase::passphrase is incorrect or the key file is damaged"}}));
  // The failed attempt before this left no key behind, or this import would answer
  // backupKeyExists.
  EXPECT_EQ(second[4], json({{"ok", id}}));
  EXPECT_EQ(second[5], json({{"ok", true}}));
  // Importing from the file cached the key again, and it yields the same phrase as in the first
  // session.
  EXPECT_EQ(second[6], json({{"ok", phrase}}));
  EXPECT_EQ(second[7], json({{"ok", json::array()}}));
  EXPECT_EQ(second[8], json({{"ok", 0}}));
  EXPECT_EQ(second[9], json({{"ok", nullptr}}));
  EXPECT_EQ(second[10], json({{"ok", nullptr}}));
  ASSERT_TRUE(second[11]["ok"].is_array());
  EXPECT_EQ(second[11]["ok"].size(), 2048u);
  EXPECT_EQ(second[11]["ok"][0], "abandon");
}

TEST_F(BackupKeyIpcTest, ArgumentsAreChecked) {
  // A missing "replace" is an error rather than taken as false, and a negative limit is refused
  // although null is accepted.
  auto answers = session({cmd("create_managed_backup_key", {{"passphrase", "x"}}),
                          cmd("get_backup_history", {{"limit", -1}})});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[0].contains("error")) << answers[0];
  EXPECT_TRUE(answers[1].contains("error")) << answers[1];
}

}  // namespace
}  // namespace corvane
