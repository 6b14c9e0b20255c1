// The local archive commands through the headless runner and the built
// engine, in one session: the page's road from choosing a file to a
// restored, opened project.

#include "run_program.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace corvane {
namespace {

using nlohmann::json;

TEST(EncryptedBackupIpcTest, BackupAndRestoreThroughTheRunner) {
  // Without the engine's binary the test is skipped, not failed, so a partial build stays green.
  if (!std::filesystem::exists(testkit::built_program("zarn"))) GTEST_SKIP() << "build/bin/zarn is not built yet";
  testkit::TempDir home;
  auto project = home / "projects" / "Book";
  std::filesystem::create_directories(project);
  std::ofstream(project / "a.txt") << "hello";
  // The backups folder is not made here, so the backup itself has to create it; the folder to
  // restore into is made beforehand.
  auto archive = (home / "backups" / "Book.corvane").string();
  auto restored = home / "restored";
  std::filesystem::create_directories(restored);
  auto with_project = [&](std::string name, json args = json::object()) {
    args["projectPath"] = project.string();
    return json{{"cmd", name}, {"args", args}};
  };
  // Answers are matched to commands by position, so a command added or moved here shifts the
  // indexes checked below. The destination is checked twice on purpose: once before the archive
  // exists and once when it holds this project's own backup.
  std::vector<json> commands{
      {{"cmd", "register_project"}, {"args", {{"path", project.string()}}}},
      {{"cmd", "create_managed_backup_key"}, {"args", {{"passphrase", "pw"}, {"replace", false}}}},
      with_project("local_backup_name_id"),
      with_project("check_local_backup_destination", {{"destination", archive}}),
      with_project("backup_project_encrypted", {{"destination", archive}, {"passphrase", ""}}),
      {{"cmd", "get_local_backup_id"}, {"args", {{"source", archive}}}},
      with_project("check_local_backup_destination", {{"destination", archive}}),
      {{"cmd", "restore_project_from_encrypted_backup"},
       {"args", {{"source", archive}, {"passphrase", ""}, {"destProjectPath", restored.string()}}}},
  };
  // One command per line: dump() without an indent writes no line breaks and escapes those inside
  // strings.
  std::string input;
  for (const auto& command : commands) input += command.dump() + "\n";
  // Home, data, state and temporary folders all lie in the TempDir, so the key and the project
  // list made by this run do not land in the user's own folders.
  std::vector<std::string> env{"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string(),
                               "XDG_STATE_HOME=" + (home / "state").string(), "TMPDIR=" + home.path().string(),
                               "PATH=/usr/bin:/bin"};
  auto run = testkit::run_program(testkit::built_program("corvane-ipc"), {}, env, input);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::vector<json> answers;
  for (const auto& line : run.out_lines()) {
    // Output lines with neither "ok" nor "error" are dropped, or they would shift the positions.
    // The size check below then makes indexes 0 to 7 valid.
    auto parsed = json::parse(line);
    if (parsed.contains("ok") || parsed.contains("error")) answers.push_back(parsed);
  }
  ASSERT_EQ(answers.size(), commands.size()) << run.out;
  const std::string id = answers[1]["ok"];
  // Checked before get<std::string>(), which throws on an error answer instead of showing it.
  ASSERT_TRUE(answers[2]["ok"].is_string()) << answers[2];
  EXPECT_EQ(answers[2]["ok"].get<std::string>().size(), 8u);
  EXPECT_EQ(answers[3], json({{"ok", nullptr}}));
  ASSERT_TRUE(answers[4].contains("ok")) << answers[4];
  EXPECT_EQ(answers[4]["ok"]["backup_id"], id);
  EXPECT_EQ(answers[4]["ok"]["restored_files"], 0);
  EXPECT_GT(answers[4]["ok"]["encrypted_chunks"].get<int>(), 0);
  EXPECT_EQ(answers[5], json({{"ok", id}}));
  // The archive now exists and carries this key's id, so writing over it is allowed.
  EXPECT_EQ(answers[6], json({{"ok", nullptr}}));
  ASSERT_TRUE(answers[7].contains("ok")) << answers[7];
  EXPECT_EQ(answers[7]["ok"]["path"], restored.string());
  std::ifstream in(restored / "a.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");
}

}  // namespace
}  // namespace corvane
