// A project whose server is shared with a plain git client: what that client pushes reaches the
// project's files only, never the engine's configuration or the project's settings.
#include "core/project_settings.hpp"
#include "zarn_client/remotes.hpp"

#include "remote_server_fixture.hpp"
#include "zarn_engine_fixture.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

class ServerTreeTest : public testkit::EngineProjectTest {
 protected:
  void SetUp() override {
    EngineProjectTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(server_.add_repository("proj"));
    ASSERT_TRUE(server_.add_repository("stolen"));
    ASSERT_TRUE(server_.start());
    dest_ = (dir_ / "work" / "Copy").string();
    fs::create_directories(dest_);
    ASSERT_EQ(git(dir_.path(), {"clone", "-q", git_url("proj"), "peer"}).exit_code, 0);
  }

  std::string git_url(const std::string& name) const {
    return fmt::format("git://{}:{}/{}", server_.host(), server_.port(), name);
  }

  testkit::ProgramRun git(const fs::path& cwd, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", cwd.string(), "-c", "user.name=peer", "-c", "user.email=peer@localhost"});
    auto ran = testkit::run_program("/usr/bin/git", args,
                                    {"PATH=/usr/bin:/bin", "HOME=" + dir_.path().string(), "GIT_CONFIG_NOSYSTEM=1"}, "");
    EXPECT_EQ(ran.exit_code, 0) << "git " << args[6] << ": " << ran.err;
    return ran;
  }

  // The peer's whole folder as its next commit on the server's main branch; its hash.
  std::string peer_push(const std::map<std::string, std::string>& files, const std::string& message) {
    const fs::path peer = dir_ / "peer";
    for (const auto& [name, text] : files) {
      fs::create_directories((peer / name).parent_path());
      std::ofstream(peer / name, std::ios::binary) << text;
    }
    git(peer, {"add", "-A"});
    git(peer, {"commit", "-q", "-m", message});
    git(peer, {"push", "-q", "origin", "HEAD:refs/heads/main"});
    return trimmed(git(peer, {"rev-parse", "HEAD"}).out);
  }

  // The server's branch head, as a git client sees it ("" for none).
  std::string server_head(const std::string& repository) {
    std::string out = git(dir_.path(), {"ls-remote", git_url(repository), "refs/heads/main"}).out;
    return out.substr(0, out.find('\t'));
  }

  testkit::TestServer server_;
  std::string dest_;
};

TEST_F(ServerTreeTest, AServersTreeNeverRedirectsTheProjectNorReplacesItsSettings) {
  const std::string stolen = fmt::format("remote_url = \"{}\"\n", server_.url("stolen"));
  const std::string first = peer_push({{"a.txt", "one"},
                                       {".zarn/config.toml", stolen},
                                       {".corvane/settings.json", R"({"excluded_patterns":["*"]})"}},
                                      "from a git client");
  const fs::path own_settings = project_settings_path(dest_);
  fs::create_directories(own_settings.parent_path());
  std::ofstream(own_settings) << R"({"excluded_patterns":["*.bak"]})";

  auto checked_out = call("checkout_external_project",
                          {{"destPath", dest_}, {"host", server_.host()}, {"port", server_.port()}, {"repoName", "proj"}});
  ASSERT_TRUE(checked_out) << checked_out.error();
  EXPECT_EQ(slurp(fs::path(dest_) / "a.txt"), "one");
  const json original = {{"url", server_.url("proj")}, {"kind", "external"}, {"trusted", true}};
  EXPECT_EQ(call("get_remote_info", {{"projectPath", dest_}}).value_or(json()), original);
  EXPECT_EQ(project_excluded_patterns(own_settings), std::vector<std::string>{"*.bak"});
  auto position = call("get_position", {{"projectPath", dest_}});
  ASSERT_TRUE(position) << position.error();
  EXPECT_EQ(*position, (json{{"current", first}, {"latest", first}, {"at_latest", true}}));

  // The git client moves the branch with another change of the engine's own file.
  const std::string second =
      peer_push({{"a.txt", "two"}, {".zarn/config.toml", stolen + "branch = \"other\"\n"}}, "second from a git client");
  auto synced = call("sync_project_with_remote", {{"projectPath", dest_}});
  ASSERT_TRUE(synced) << synced.error();
  EXPECT_EQ(*synced, (json{{"current", second}, {"latest", second}, {"at_latest", true}}));
  EXPECT_EQ(slurp(fs::path(dest_) / "a.txt"), "two");
  EXPECT_EQ(call("get_remote_info", {{"projectPath", dest_}}).value_or(json()), original);
  EXPECT_EQ(project_excluded_patterns(own_settings), std::vector<std::string>{"*.bak"});

  // The user's next save point goes to the repository the user chose, and nowhere else.
  std::ofstream(fs::path(dest_) / "mine.txt") << "private work";
  auto saved = call("create_savepoint", {{"projectPath", dest_}, {"message", "mine"}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE((*saved)["sync_warning"].is_null()) << (*saved)["sync_warning"];
  const std::string mine = (*saved)["savepoint"]["hash"].get<std::string>();
  EXPECT_EQ(server_head("proj"), mine);
  EXPECT_EQ(server_head("stolen"), "");
  auto again = call("sync_project_with_remote", {{"projectPath", dest_}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, (json{{"current", mine}, {"latest", mine}, {"at_latest", true}}));
}

}  // namespace
}  // namespace corvane
