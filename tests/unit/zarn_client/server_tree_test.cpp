// A project whose server is shared with a plain git client: what that client pushes reaches the
// project's files only, never a place outside the project, the engine's configuration or the
// project's settings.
#include "core/project_settings.hpp"
#include "zarn_client/open_projects.hpp"
#include "zarn_client/remotes.hpp"

#include "remote_server_fixture.hpp"
#include "zarn_engine_fixture.hpp"
#include "error_text.hpp"

#include <array>
#include <set>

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

  testkit::ProgramRun git(const fs::path& cwd, std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"-C", cwd.string(), "-c", "user.name=peer", "-c", "user.email=peer@localhost"});
    auto ran = testkit::run_program("/usr/bin/git", args,
                                    {"PATH=/usr/bin:/bin", "HOME=" + dir_.path().string(), "GIT_CONFIG_NOSYSTEM=1"}, input);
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

  // Objects written the way a plain git client writes them when told to take them literally:
  // whatever names, modes and order the test gives.
  using TreeEntries = std::vector<std::array<std::string, 3>>;  // (mode, name, id), in the order given
  std::string literal(const std::string& type, const std::string& bytes) {
    return trimmed(git(dir_ / "peer", {"hash-object", "-w", "--literally", "-t", type, "--stdin"}, bytes).out);
  }
  std::string literal_tree(const TreeEntries& entries) {
    std::string bytes;
    for (const auto& [mode, name, id] : entries) {
      bytes += mode + " " + name + '\0';
      for (std::size_t i = 0; i < id.size(); i += 2) bytes += static_cast<char>(std::stoi(id.substr(i, 2), nullptr, 16));
    }
    return literal("tree", bytes);
  }
  std::string literal_commit(const std::string& tree, const std::string& parent) {
    return literal("commit", "tree " + tree + "\nparent " + parent +
                                 "\nauthor peer <peer@localhost> 1700000000 +0000\ncommitter peer <peer@localhost> 1700000000 +0000"
                                 "\n\nfrom a git client\n");
  }

  // Every entry under `folder` (but those named in `skipped`, at its top) with its text.
  static std::string folder_listing(const fs::path& folder, const std::set<std::string>& skipped) {
    std::vector<std::string> lines;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = fs::relative(it->path(), folder).string();
      if (skipped.count(rel)) {
        it.disable_recursion_pending();
        continue;
      }
      std::string line = rel;
      if (it->is_regular_file() && !it->is_symlink()) line.append(" ").append(slurp(it->path()));
      lines.push_back(std::move(line));
    }
    std::sort(lines.begin(), lines.end());
    std::string listing;
    for (const auto& line : lines) listing += line + "\n";
    return listing;
  }
  // What lies outside the project: the test's folder but the project itself, the checkouts beside
  // it, the peer's clone and the app's own data.
  std::string outside_listing() const {
    std::set<std::string> skipped = {"peer", "data", "logs", "work/Copy"};
    for (int k = 0; k < 16; ++k) skipped.insert("work/Copy " + std::to_string(k));
    return folder_listing(dir_.path(), skipped);
  }

  testkit::TestServer server_;
  std::string dest_;
};

// Each tree a plain git client can push to a server that checks nothing, with a name that would
// reach outside the project or into the engine's or the app's own files: a checkout and a sync of
// an open project both refuse it whole, and nothing outside the project is made, changed or
// removed. The project keeps its own remote and settings, still saves to its own server, and still
// moves between its save points.
TEST_F(ServerTreeTest, TreesThatWouldLeaveTheProjectAreRefusedByCheckoutAndSync) {
  const std::string first = peer_push({{"a.txt", "one"}}, "first");
  const fs::path own_settings = project_settings_path(dest_);
  fs::create_directories(own_settings.parent_path());
  std::ofstream(own_settings) << R"({"excluded_patterns":["*.bak"]})";
  auto checked_out = call("checkout_external_project",
                          {{"destPath", dest_}, {"host", server_.host()}, {"port", server_.port()}, {"repoName", "proj"}});
  ASSERT_TRUE(checked_out) << checked_out.error();
  const std::string second = peer_push({{"a.txt", "two"}}, "second");
  auto synced = call("sync_project_with_remote", {{"projectPath", dest_}});
  ASSERT_TRUE(synced) << synced.error();
  const json at_second = {{"current", second}, {"latest", second}, {"at_latest", true}};
  ASSERT_EQ(*synced, at_second);
  const json original = {{"url", server_.url("proj")}, {"kind", "external"}, {"trusted", true}};
  fs::create_directories(dir_ / "outside");
  std::ofstream(dir_ / "outside" / "keep.txt") << "canary";

  const fs::path peer = dir_ / "peer";
  const std::string stolen = fmt::format("remote_url = \"{}\"\n", server_.url("stolen"));
  const std::string file = literal("blob", "from the server");
  const std::string note = literal("blob", stolen);
  const std::string excluding = literal("blob", R"({"excluded_patterns":["*"]})");
  const std::string escape = literal_tree({{"100644", "escape.txt", file}});
  const std::vector<std::pair<std::string, TreeEntries>> cases = {
      {"an absolute name", {{"100644", (dir_ / "outside" / "abs.txt").string(), file}}},
      {"a .. folder", {{"40000", "..", escape}}},
      {"a name with ../", {{"100644", "../escape.txt", file}}},
      {"a name climbing twice", {{"100644", "x/../../y", file}}},
      {"the engine's config as one name", {{"100644", ".zarn/config.toml", note}}},
      {"the project's settings as one name", {{"100644", ".corvane/settings.json", excluding}}},
      {"the engine's config as one name at depth", {{"40000", "docs", literal_tree({{"100644", ".zarn/config.toml", note}})}}},
      {"a climbing name at depth", {{"40000", "docs", literal_tree({{"100644", "../../escape.txt", file}})}}},
  };
  const std::string before = outside_listing();
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const auto& [what, entries] = cases[k];
    SCOPED_TRACE(what);
    const std::string repository = "case" + std::to_string(k);
    ASSERT_TRUE(server_.add_repository(repository));
    const std::string tip = literal_commit(literal_tree(entries), second);
    git(peer, {"push", "-q", git_url(repository), tip + ":refs/heads/main"});

    const std::string fresh = (dir_ / "work" / ("Copy " + std::to_string(k))).string();
    fs::create_directories(fresh);
    auto refused = call("checkout_external_project",
                        {{"destPath", fresh}, {"host", server_.host()}, {"port", server_.port()}, {"repoName", repository}});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with("serverHistoryRefused::The server sent a history zarn refuses: ")) << refused.error();
    EXPECT_TRUE(fs::is_empty(fresh));
    EXPECT_FALSE(registered_project_path(*client_, fresh));

    ASSERT_TRUE(run_zarn_command(*client_, dest_, {"test-set-remote", server_.url(repository)}));
    auto sync_refused = call("sync_project_with_remote", {{"projectPath", dest_}});
    ASSERT_FALSE(sync_refused);
    EXPECT_TRUE(sync_refused.error().text().starts_with("serverHistoryRefused::")) << sync_refused.error();
    EXPECT_EQ(call("get_position", {{"projectPath", dest_}}).value_or(json()), at_second);
    EXPECT_EQ(outside_listing(), before);
  }
  // Back on its own server (the syncs above approved each case's in turn).
  ASSERT_TRUE(run_zarn_command(*client_, dest_, {"test-set-remote", server_.url("proj")}));
  ASSERT_TRUE(call("confirm_remote_connection", {{"projectPath", dest_}}));
  EXPECT_EQ(call("get_remote_info", {{"projectPath", dest_}}).value_or(json()), original);
  EXPECT_EQ(project_excluded_patterns(own_settings), std::vector<std::string>{"*.bak"});
  EXPECT_EQ(folder_listing(dest_, {".zarn", ".corvane"}), "a.txt two\n");

  // A later move there and back, and the user's next save point, which goes to the project's own
  // server and nowhere else.
  ASSERT_TRUE(call("restore_savepoint", {{"projectPath", dest_}, {"hash", first}, {"discard", false}}));
  EXPECT_EQ(slurp(fs::path(dest_) / "a.txt"), "one");
  ASSERT_TRUE(call("restore_savepoint", {{"projectPath", dest_}, {"hash", second}, {"discard", false}}));
  std::ofstream(fs::path(dest_) / "mine.txt") << "private work";
  auto saved = call("create_savepoint", {{"projectPath", dest_}, {"message", "mine"}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE((*saved)["sync_warning"].is_null()) << (*saved)["sync_warning"];
  EXPECT_EQ(server_head("proj"), (*saved)["savepoint"]["hash"].get<std::string>());
  EXPECT_EQ(server_head("stolen"), "");
  EXPECT_EQ(outside_listing(), before);
}

// A server whose HEAD names none of the branches it holds is refused, rather than checked out as
// an empty folder whose first save point would start a branch beside the server's.
TEST_F(ServerTreeTest, AServerWhoseHeadNamesNoBranchIsNotCheckedOut) {
  peer_push({{"a.txt", "one"}}, "first");
  git(dir_ / "peer", {"push", "-q", git_url("stolen"), "HEAD:refs/heads/other"});  // its HEAD names main
  auto refused = call("checkout_external_project",
                      {{"destPath", dest_}, {"host", server_.host()}, {"port", server_.port()}, {"repoName", "stolen"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "serverBranchMissing::The server names no branch to check out: its HEAD names none of the branches it holds (other)");
  EXPECT_TRUE(fs::is_empty(dest_));
  EXPECT_FALSE(registered_project_path(*client_, dest_));
}

}  // namespace
}  // namespace corvane
