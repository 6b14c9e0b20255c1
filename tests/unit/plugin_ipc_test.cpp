/*
 * Drives the plugin commands from outside, through a runner program that reads one JSON command
 * per line and answers each with one JSON line. A Session starts the runner on two pipes and
 * call() does one exchange; the fixture supplies a temporary home. The first test follows a plugin
 * from verification to removal, with each step building on the state left in the runner by the one
 * before. The second gives the same ZIP to the runner that holds the release key.
 */
#include "plugin_test_support.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

using namespace corvane;
using nlohmann::json;

namespace {

// A runner session driven line by line, so that a later command can use an
// earlier answer (the verified folder is random).
class Session {
 public:
  Session(const std::string& program, const std::vector<std::string>& env) {
    // `in` carries commands to the child's standard input, `out` carries its answers back; index 0
    // is the reading end.
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      // execve wants a null-terminated array of pointers. They point into env's strings, which
      // outlive the call. The child gets these variables and inherits no others.
      std::vector<char*> envp;
      for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      std::string path = testkit::built_program(program).string();
      char* argv[] = {path.data(), nullptr};
      ::execve(path.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends are closed in the parent by now, so reading meets end of file once the
    // runner exits, also when execve failed, instead of blocking.
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  // Closing the command pipe first gives the runner its end of input. Waiting before that could
  // block for ever, and without waitpid the ended child would remain as a zombie.
  ~Session() {
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
  }

  json call(const std::string& name, json args = json::object()) {
    // dump() escapes line breaks inside strings, so a command stays on one line:
    // {"args":{},"cmd":"list_plugins"}.
    std::string line = json{{"cmd", name}, {"args", std::move(args)}}.dump() + "\n";
    std::fputs(line.c_str(), to_);
    // A stream on a pipe is fully buffered; without the flush both sides would wait for each
    // other.
    std::fflush(to_);
    // An answer has to fit in 65,535 bytes, its newline included.
    char buffer[1 << 16];
    if (!std::fgets(buffer, sizeof buffer, from_)) return json{{"error", "no answer"}};
    return json::parse(buffer);
  }

 private:
  pid_t pid_ = -1;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
};

class PluginCommands : public ::testing::Test {
 protected:
  testkit::TempDir home;
  // Data, state and temporary files all go below `home`, so a run does not touch the user's own
  // plugins.
  std::vector<std::string> env() const {
    return {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string(),
            "XDG_STATE_HOME=" + (home / "state").string(), "TMPDIR=" + home.path().string(), "PATH=/usr/bin:/bin"};
  }
  std::string zip() const { return (testkit::test_plugins_dir() / "echo-rw.zip").string(); }
  static bool states_missing(const json& answer) {
    return answer.contains("error") && answer["error"].get<std::string>().rfind("state not managed", 0) == 0;
  }
};

}  // namespace

TEST_F(PluginCommands, ASignedZipIsVerifiedInstalledSwitchedAndRemoved) {
  Session ipc("corvane-ipc-test", env());
  // This first call also serves as a probe: a runner without the needed states skips the test.
  json listed = ipc.call("list_plugins");
  if (states_missing(listed)) GTEST_SKIP() << "the setup step does not create the `plugins` and `verified` states yet";
  EXPECT_EQ(listed, json({{"ok", json::array()}}));

  json verified = ipc.call("verify_plugin_zip", {{"zipPath", zip()}});
  ASSERT_TRUE(verified.contains("ok")) << verified.dump();
  std::string folder = verified["ok"];

  json preview = ipc.call("preview_plugin_install", {{"sourceDir", folder}});
  ASSERT_TRUE(preview.contains("ok")) << preview.dump();
  EXPECT_EQ(preview["ok"]["display_name"], "Echo (read and write)");
  // A preview must not install anything.
  EXPECT_EQ(ipc.call("list_plugins"), json({{"ok", json::array()}}));

  json installed = ipc.call("install_plugin", {{"sourceDir", folder}});
  ASSERT_TRUE(installed.contains("ok")) << installed.dump();
  EXPECT_EQ(installed["ok"]["name"], "echo-rw");
  EXPECT_EQ(installed["ok"]["permissions"]["filesystem"], "read_write");
  // This is the plugin's own error field inside a successful answer, not the error of the command.
  EXPECT_EQ(installed["ok"]["error"], nullptr);

  EXPECT_EQ(ipc.call("set_plugin_enabled", {{"name", "echo-rw"}, {"enabled", false}}), json({{"ok", nullptr}}));
  EXPECT_EQ(ipc.call("list_plugins")["ok"][0]["enabled"], false);
  EXPECT_EQ(ipc.call("set_plugin_enabled", {{"name", "echo-rw"}, {"enabled", true}}), json({{"ok", nullptr}}));
  EXPECT_EQ(ipc.call("list_plugins")["ok"][0]["enabled"], true);

  // Cleanup takes away the folder and its verification, so the same path cannot be installed
  // again. The installed copy is separate, as the uninstall below still succeeds.
  EXPECT_EQ(ipc.call("cleanup_plugin_zip_temp", {{"tempDir", folder}}), json({{"ok", nullptr}}));
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(ipc.call("install_plugin", {{"sourceDir", folder}}),
            json({{"error", "pluginNotVerified::only an official signed plugin ZIP can be installed"}}));

  EXPECT_EQ(ipc.call("uninstall_plugin", {{"name", "echo-rw"}}), json({{"ok", nullptr}}));
  EXPECT_EQ(ipc.call("list_plugins"), json({{"ok", json::array()}}));
  // A name with a slash is refused as a name, before it matters whether such a plugin exists.
  EXPECT_EQ(ipc.call("uninstall_plugin", {{"name", "a/b"}}), json({{"error", "invalid plugin name"}}));
}

// The ZIP is the one the test runner accepts above, so the refusal comes from the key built into
// this runner.
TEST_F(PluginCommands, TheReleaseKeyRefusesATestSignedZip) {
  Session ipc("corvane-ipc", env());
  json answer = ipc.call("verify_plugin_zip", {{"zipPath", zip()}});
  if (states_missing(answer)) GTEST_SKIP() << "the setup step does not create the `verified` state yet";
  EXPECT_EQ(answer, json({{"error", "pluginSignatureInvalid::this ZIP could not be verified as an official Corvane plugin"}}));
}
