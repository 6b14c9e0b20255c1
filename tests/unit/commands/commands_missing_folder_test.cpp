// A project folder that goes while it is open (deleted, renamed, on a drive
// unplugged) is reported as missing, with the place it was at, by every
// command the windows send for it, and a backup of it is recorded so in the
// history: never as an engine that could not be found.

#include "ipc_session_fixture.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(MissingProjectFolder, EveryCommandForItNamesTheFolderAndWhereItWas) {
  testkit::TempDir home;
  // A name with a space and Japanese letters: the text carries it as it is.
  const fs::path project = home / "Art Book 作品";
  fs::create_directories(project);
  std::ofstream(project / "cover.txt") << "cover";
  testkit::IpcSession runner("corvane-ipc-test", testkit::ipc_environment(home));
  ASSERT_TRUE(runner.call("register_project", {{"path", project.string()}}).contains("ok"));
  ASSERT_TRUE(runner.call("create_savepoint", {{"projectPath", project.string()}, {"message", "first"}}).contains("ok"));
  ASSERT_TRUE(runner.call("create_managed_backup_key", {{"passphrase", "pw"}, {"replace", false}}).contains("ok"));
  fs::remove_all(project);

  const std::string missing = "projectFolderMissing::" + project.string();
  const json calls = {
      {"get_status", {{"projectPath", project.string()}}},
      {"get_history", {{"projectPath", project.string()}, {"after", nullptr}, {"limit", 10}}},
      {"create_savepoint", {{"projectPath", project.string()}, {"message", "second"}}},
      {"backup_project_encrypted",
       {{"projectPath", project.string()}, {"destination", (home / "Art Book.corvane").string()}, {"passphrase", "pw"}}},
  };
  for (const auto& [name, args] : calls.items()) {
    json answer = runner.call(name, args);
    EXPECT_EQ(answer.value("error", ""), missing) << name << ": " << answer;
  }
  std::ifstream in(home / "data" / "app.corvane.desktop" / "backup-history.json");
  json history = json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
  ASSERT_TRUE(history.is_object());
  EXPECT_EQ(history["entries"].back().value("error", ""), missing) << history;
}

}  // namespace
}  // namespace corvane
