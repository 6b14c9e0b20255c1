#pragma once
// Driving the headless runner from a test: an environment that keeps all it
// writes in the test's home, a session driven line by line, a whole session
// from a list of commands, and the reference backup target installed signed
// as the page would have it.

#include "cloud_store/cloud_store.hpp"
#include "plugin/host.hpp"
#include "plugin/registry.hpp"
#include "plugin_test_support.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace corvane::testkit {

// The whole environment of a runner whose home, data, state and temporary
// folders are all below `home`.
inline std::vector<std::string> ipc_environment(const TempDir& home) {
  return {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string(),
          "XDG_STATE_HOME=" + (home / "state").string(), "TMPDIR=" + home.path().string(), "PATH=/usr/bin:/bin"};
}

// A runner session driven line by line, so that a later command can use an
// earlier answer. Events are collected apart; other lines (the dialogs the
// runner answers itself) are passed over.
class IpcSession {
 public:
  IpcSession(std::string_view program, const std::vector<std::string>& env) {
    SpawnedRunner spawned = spawn_runner(program, env);
    pid_ = spawned.pid;
    if (pid_ <= 0) return;
    to_ = ::fdopen(spawned.input, "w");
    from_ = ::fdopen(spawned.output, "r");
  }
  // The runner ends when its input closes; a report it prints at exit (a
  // leak, a sanitizer finding) shows only in its exit status.
  ~IpcSession() {
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
    if (pid_ > 0) expect_clean_exit(pid_);
  }
  IpcSession(const IpcSession&) = delete;
  IpcSession& operator=(const IpcSession&) = delete;

  nlohmann::json call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    std::string line = nlohmann::json{{"cmd", name}, {"args", std::move(args)}}.dump() + "\n";
    std::fputs(line.c_str(), to_);
    std::fflush(to_);
    std::string text;
    char buffer[1 << 16];
    while (std::fgets(buffer, sizeof buffer, from_)) {
      text += buffer;
      if (!text.ends_with('\n')) continue;
      nlohmann::json parsed = nlohmann::json::parse(text);
      text.clear();
      if (parsed.contains("ok") || parsed.contains("error")) return parsed;
      if (parsed.contains("event")) events.push_back(parsed);
    }
    return nlohmann::json{{"error", "no answer"}};
  }

  std::vector<nlohmann::json> events;

 private:
  pid_t pid_ = -1;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
};

// One runner session: the answers in order, and the events in order.
struct IpcTranscript {
  std::vector<nlohmann::json> answers;
  std::vector<nlohmann::json> events;
};

// Runs the commands through corvane-ipc-test in one session. A runner that
// fails or leaves a command unanswered fails the test; a missing answer
// reads as null, so that the checks after it fail rather than crash.
inline IpcTranscript run_ipc_commands(const TempDir& home, const std::vector<nlohmann::json>& commands) {
  std::string input;
  for (const nlohmann::json& command : commands) input += command.dump() + "\n";
  auto ran = run_program(built_program("corvane-ipc-test"), {}, ipc_environment(home), input);
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  IpcTranscript transcript;
  for (const std::string& line : ran.out_lines()) {
    nlohmann::json parsed = nlohmann::json::parse(line);
    if (parsed.contains("event")) transcript.events.push_back(parsed);
    else if (parsed.contains("ok") || parsed.contains("error")) transcript.answers.push_back(parsed);
  }
  EXPECT_EQ(transcript.answers.size(), commands.size()) << ran.out;
  transcript.answers.resize(commands.size());
  return transcript;
}

#ifdef CORVANE_FOLDER_TARGET_DIR
// The reference backup target as this build made it, signed with the test
// key into `zip` and installed in the plugins folder.
inline void install_folder_target(const std::filesystem::path& plugins_folder, const std::filesystem::path& zip) {
  std::filesystem::path built = std::filesystem::path(CORVANE_FOLDER_TARGET_DIR) / "folder-target";
  make_signed_plugin(plugins_folder / "folder-target", read_text(built / "plugin.toml"),
                     read_bytes(built / "main.wasm"), zip);
}
#endif

// The installed reference backup target as a store, with the permissions
// it was installed with (none when it is missing, which fails the test).
inline PluginCloudStore folder_target_store(plugin::PluginHost& host) {
  auto info = plugin::find_plugin_by_name(host.plugins_folder, "folder-target");
  EXPECT_TRUE(info) << "folder-target is not installed";
  return PluginCloudStore(host, "folder-target", info ? info->permissions : plugin::PermissionsSection{});
}

}  // namespace corvane::testkit
