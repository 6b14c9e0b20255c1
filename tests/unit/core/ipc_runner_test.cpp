/*
 * Runs the built corvane-ipc program as a separate process and checks its line protocol from
 * outside: JSON commands go in as input text, and answers are read back from its output, exit code
 * and error text. The fixture gives each test a temporary home that the environment, the data
 * folder and the program run all refer to, so a test can inspect or lock the very folder the
 * program will use.
 */
#include "core/instance_lock.hpp"

#include "run_program.hpp"
#include "temp_dir.hpp"
#include "error_text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

using namespace corvane;
using testkit::built_program;
using testkit::run_program;

namespace {

class HeadlessRunner : public ::testing::Test {
 protected:
  testkit::TempDir home;
  // HOME, the XDG folders and TMPDIR all lie below the temporary home, so the program's data
  // folder is the one data_dir() names.
  std::vector<std::string> env() const {
    return {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string(),
            "XDG_STATE_HOME=" + (home / "state").string(), "TMPDIR=" + home.path().string(), "PATH=/usr/bin:/bin"};
  }
  std::filesystem::path data_dir() const { return home / "data" / "app.corvane.desktop"; }
  testkit::ProgramRun ipc(const std::string& input) { return run_program(built_program("corvane-ipc"), {}, env(), input); }
};

nlohmann::ordered_json read_json(const std::filesystem::path& path) {
  std::ifstream in(path);
  return nlohmann::ordered_json::parse(in);
}

}  // namespace

// Five input lines give four answers, in input order: the blank line gets none, and an unknown
// command or unreadable line does not end the run.
TEST_F(HeadlessRunner, AnswersOneLinePerCommand) {
  auto run = ipc(
      "{\"cmd\":\"get_auto_savepoint_interval_minutes\",\"args\":{}}\n"
      "{\"cmd\":\"Get_status\",\"args\":{}}\n"
      "\n"
      "not json\n"
      "{\"wait_event\":\"corvane://changed\",\"timeout_ms\":20}\n");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::vector<std::string> expected{
      R"({"ok":30})",
      R"({"error":"Command Get_status not found"})",
      R"({"error":"input line is not a JSON object"})",
      R"({"timeout":"corvane://changed"})",
  };
  EXPECT_EQ(run.out_lines(), expected);
}

TEST_F(HeadlessRunner, MalformedLinesAnswerOneErrorAndTheRunnerGoesOn) {
  // The brackets balance, so depth alone is wrong with this line; the case with 100000 unclosed
  // brackets must get the same answer, not a syntax error.
  const std::string deep_args = "{\"cmd\":\"get_status\",\"args\":{\"projectPath\":" + std::string(100000, '[') +
                                std::string(100000, ']') + "}}";
  struct Case {
    std::string line;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"args":{}})", R"({"error":"input line: \"cmd\" must be a string"})"},
      {R"({"cmd":7})", R"({"error":"input line: \"cmd\" must be a string"})"},
      {R"({"wait_event":"x","timeout_ms":"soon"})", R"({"error":"input line: \"timeout_ms\" must be an integer"})"},
      {R"({"wait_event":"x","timeout_ms":1.5})", R"({"error":"input line: \"timeout_ms\" must be an integer"})"},
      {R"({"wait_event":"x","timeout_ms":-5})", R"({"timeout":"x"})"},
      {deep_args, R"({"error":"input line nests deeper than 256 levels"})"},
      {std::string(100000, '['), R"({"error":"input line nests deeper than 256 levels"})"},
      // The reader would stop at the NUL and run the command before it.
      {std::string(R"({"cmd":"get_auto_savepoint_interval_minutes"})") + '\0' + "garbage",
       R"({"error":"input line contains a NUL byte"})"},
  };
  for (const auto& c : cases) {
    // The good command after each bad line proves the runner still reads; exactly two answers may
    // come back.
    auto run = ipc(c.line + "\n{\"cmd\":\"get_auto_savepoint_interval_minutes\",\"args\":{}}\n");
    EXPECT_EQ(run.exit_code, 0) << c.line.substr(0, 60) << run.err;
    EXPECT_EQ(run.out_lines(), (std::vector<std::string>{c.answer, R"({"ok":30})"})) << c.line.substr(0, 60);
  }
}

TEST_F(HeadlessRunner, FirstStartWritesMigratedSettings) {
  auto run = ipc("");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto settings = read_json(data_dir() / "settings.json");
  // The size is checked before the look-ups because operator[] on a non-const object adds a null
  // entry for a missing key.
  EXPECT_EQ(settings.size(), 19u);
  EXPECT_EQ(settings["applied_migrations"], nlohmann::json({"hidden_token_v1", "tmp_thumbs_default_v1"}));
  EXPECT_EQ(settings["excluded_patterns"], nlohmann::json({"<hidden>", "*.tmp", "Thumbs.db"}));
}

TEST_F(HeadlessRunner, RefusesADataFolderAnotherProcessHolds) {
  // The test process itself holds the lock while the program starts. Besides the exit code, the
  // missing settings.json shows that the refusal comes before first-start settings are written.
  auto held = acquire_instance_lock(data_dir());
  ASSERT_TRUE(held.has_value()) << held.error();
  auto run = ipc("{\"cmd\":\"get_auto_savepoint_interval_minutes\",\"args\":{}}\n");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("instanceRunning::"), std::string::npos) << run.err;
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "settings.json"));
}
