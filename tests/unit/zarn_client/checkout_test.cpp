/*
 * Runs checkouts and syncs through named JSON calls against a test server on a loopback address.
 * One project publishes savepoints to that server and a second folder beside it takes them in, so
 * both ends of the exchange are real engine projects. Results are read from the call's answer, the
 * files on disk, the client's register of open projects and the saved settings, because a checkout
 * touches all four. A checkout that should receive content needs publish() to run first, which
 * also opens the project and sets up its remote. The failure tests check the error text and also
 * that nothing was moved or left behind.
 */
#include "core/settings_file.hpp"
#include "error_of.hpp"
#include "zarn_client/checkout.hpp"
#include "zarn_client/open_projects.hpp"
#include "zarn_client/remote_trust.hpp"

#include "remote_server_fixture.hpp"
#include "zarn_engine_fixture.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::count_runs;

// Reads in binary so the comparison is byte for byte. A file that cannot be opened reads as an
// empty string, so a missing file shows up as a failed comparison with the expected text, not as
// an exception.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(RepositoryName, RefusesSeparatorsBlanksAndControls) {
  for (std::string_view good : {"proj", "my-book_2.v1", "日本語", "a+b"})
    EXPECT_TRUE(is_valid_repository_name(good)) << good;
  // The last two names need the UTF-8 decoded: "\xc2\x85" is the control U+0085 and "\xe3\x80\x80"
  // the wide space U+3000. A check of single ASCII bytes would let both through, while refusing
  // every non-ASCII byte would lose "日本語" above.
  for (std::string_view bad : {"", "a/b", "a b", "a#b", "a%b", "a?b", "a\\b", "a@b", "tab\tx", "del\x7f", "c1\xc2\x85",
                               "wide\xe3\x80\x80space"})
    EXPECT_FALSE(is_valid_repository_name(bad)) << bad;
}

// Project A pushes to the server; checkouts land in folders beside it.
class CheckoutTest : public testkit::EngineProjectTest {
 protected:
  void SetUp() override {
    EngineProjectTest::SetUp();
    // A skip in the base set-up only returns from that function, so without this line the server
    // would still be started for a skipped test.
    if (IsSkipped()) return;
    ASSERT_TRUE(server_.add_repository("proj"));
    // This repository never gets a revision; it stands for a server project nobody has pushed to
    // yet.
    ASSERT_TRUE(server_.add_repository("empty"));
    ASSERT_TRUE(server_.start());
    dest_ = (dir_ / "work" / "Copy").string();
    fs::create_directories(dest_);
  }

  // Writes a file, saves it and returns the savepoint's hash, or an empty string if saving failed.
  // The first call also opens the project, points it at "proj" and confirms the connection; later
  // calls find it open and only save. A null sync_warning is expected, so a savepoint that did not
  // reach the server fails here and not in a later checkout. The checks are EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  std::string publish(const std::string& file, const std::string& text, const std::string& message) {
    if (!lookup_open_project(*client_, project_)) {
      open_project();
      auto set = run_zarn_command(*client_, project_, {"test-set-remote", server_.url("proj")});
      EXPECT_TRUE(set) << set.error();
      EXPECT_TRUE(call("confirm_remote_connection", {{"projectPath", project_}}));
    }
    write(file, text);
    auto saved = call("create_savepoint", {{"projectPath", project_}, {"message", message}});
    EXPECT_TRUE(saved) << saved.error();
    EXPECT_TRUE(saved && (*saved)["sync_warning"].is_null());
    return saved ? (*saved)["savepoint"]["hash"].get<std::string>() : "";
  }

  // Targets dest_ and the running server's port. Tests that need another folder or a dead port
  // make the call themselves.
  ErrorOr<json> checkout(std::string repo = "proj", std::string host = "127.0.0.2") {
    return call("checkout_external_project",
                {{"destPath", dest_}, {"host", host}, {"port", server_.port()}, {"repoName", repo}});
  }

  bool dest_is_open() { return registered_project_path(*client_, dest_).has_value(); }

  testkit::TestServer server_;
  std::string dest_;
};

TEST_F(CheckoutTest, CheckoutThenSyncFollowTheServer) {
  std::string first = publish("a.txt", "one", "first");
  // The folder is not empty before the checkout, and this file is unknown to the server, so it
  // must survive both the checkout and the later sync.
  std::ofstream(fs::path(dest_) / "mine.txt") << "user file";
  auto checked_out = checkout(" proj ", "  127.0.0.2 ");
  ASSERT_TRUE(checked_out) << checked_out.error();
  EXPECT_EQ(*checked_out, (json{{"name", "Copy"}, {"path", dest_}, {"newly_initialized", false}}));
  EXPECT_EQ(slurp(fs::path(dest_) / "a.txt"), "one");
  EXPECT_EQ(slurp(fs::path(dest_) / "mine.txt"), "user file");
  EXPECT_EQ(read_remote_url(dest_), server_.url("proj")) << "trimmed host and name";
  EXPECT_TRUE(is_remote_trusted(settings_->path(), dest_, server_.url("proj")));
  EXPECT_TRUE(dest_is_open());
  // The register checked above lives in the client; this looks for the same folder in the settings
  // file.
  auto saved_paths = load_app_settings(settings_->path()).open_project_paths;
  EXPECT_NE(std::find(saved_paths.begin(), saved_paths.end(), dest_), saved_paths.end());
  auto position = call("get_position", {{"projectPath", dest_}});
  ASSERT_TRUE(position) << position.error();
  EXPECT_EQ(*position, (json{{"current", first}, {"latest", first}, {"at_latest", true}}));

  // Published from the first project, so the checkout is one revision behind until it syncs.
  std::string second = publish("a.txt", "two", "second");
  std::ofstream(fs::path(dest_) / "mine.txt") << "edited locally";
  auto synced = call("sync_project_with_remote", {{"projectPath", dest_}});
  ASSERT_TRUE(synced) << synced.error();
  EXPECT_EQ(*synced, (json{{"current", second}, {"latest", second}, {"at_latest", true}}));
  EXPECT_EQ(slurp(fs::path(dest_) / "a.txt"), "two");
  EXPECT_EQ(slurp(fs::path(dest_) / "mine.txt"), "edited locally") << "a sync keeps local edits";
}

// A sync whose folder move cannot be done (the user's own file stands where the server adds one)
// moves nothing, and the page learns which paths stand in the way. A server branch that has
// diverged from the project's is said to be so, rather than the project "up to date".
TEST_F(CheckoutTest, ASyncThatCannotFollowTheServerSaysWhyAndMovesNothing) {
  const std::string first = publish("a.txt", "one", "first");
  auto checked_out = checkout();
  ASSERT_TRUE(checked_out) << checked_out.error();
  const std::string second = publish("new.txt", "from the server", "second");
  std::ofstream(fs::path(dest_) / "new.txt") << "the user's own";
  const json behind = {{"current", first}, {"latest", second}, {"at_latest", false}};
  // value_or(json()) turns a failed call into null, which can never equal the expected object, so
  // an error fails the comparison without a separate check.
  ASSERT_EQ(call("get_position", {{"projectPath", dest_}}).value_or(json()), behind);
  auto blocked = call("sync_project_with_remote", {{"projectPath", dest_}});
  // If the sync wrongly succeeds, its answer is compared in place of the error text, so the
  // failure message shows what came back.
  EXPECT_EQ(blocked ? blocked->dump() : blocked.error().text(), "folderMoveBlocked::new.txt");
  EXPECT_EQ(call("get_position", {{"projectPath", dest_}}).value_or(json()), behind);
  // Asks the engine itself where its head is, so the claim that nothing moved does not rest on
  // get_position alone.
  auto local_head = run_zarn_command(*client_, dest_, {"status", "--offline"});
  ASSERT_TRUE(local_head) << local_head.error();
  EXPECT_NE(local_head->find("Head " + first), std::string::npos) << *local_head;
  EXPECT_EQ(slurp(fs::path(dest_) / "new.txt"), "the user's own");
  EXPECT_EQ(slurp(fs::path(dest_) / "a.txt"), "one");

  // The user's file saved while the server was away: the two histories part.
  ASSERT_TRUE(run_zarn_command(*client_, dest_, {"stage", "--scan", "new.txt", "--offline"}));
  // The head is still at the first revision, so this commit and the server's second one both
  // follow it and neither contains the other.
  ASSERT_TRUE(run_zarn_command(*client_, dest_, {"commit", "mine", "--offline"}));
  auto mine = run_zarn_command(*client_, dest_, {"history", "--branch", "main", "1", "--offline"});
  ASSERT_TRUE(mine) << mine.error();
  // "Signature: " is 11 characters long, and the 40 after it are the hash of the newest commit on
  // main.
  const std::string mine_hash = mine->substr(mine->find("Signature: ") + 11, 40);
  auto diverged = call("sync_project_with_remote", {{"projectPath", dest_}});
  EXPECT_EQ(diverged ? diverged->dump() : diverged.error().text(),
            fmt::format("serverBranchDiverged::The server's branch main has diverged from the project's: the server is at {}, "
                        "the project at {}, and neither holds the other",
                        second, mine_hash));
  EXPECT_EQ(slurp(fs::path(dest_) / "new.txt"), "the user's own");
}

TEST_F(CheckoutTest, RefusalsComeBeforeAnyEngineRun) {
  open_project();
  // Logging starts after the project is opened; otherwise the runs that opening makes would be in
  // the log that must be empty at the end.
  log_engine_runs();
  const std::string invalid = "invalidRemote::server address and repository name are required";
  EXPECT_EQ(testkit::error_of(checkout("a/b")), invalid);
  EXPECT_EQ(testkit::error_of(checkout("inner space")), invalid);
  EXPECT_EQ(testkit::error_of(checkout("   ")), invalid);
  EXPECT_EQ(testkit::error_of(checkout("proj", "bad host")), invalid);
  std::ofstream(dir_ / "file") << "x";
  EXPECT_EQ(testkit::error_of(call("checkout_external_project", {{"destPath", (dir_ / "file").string()},
                                               {"host", "127.0.0.2"},
                                               {"port", server_.port()},
                                               {"repoName", "proj"}})
                ),
            "notADirectory::selected path is not a directory");
  // Nobody listens on this port, so a probe of it fails. Getting alreadyOpen for the open project
  // proves that check comes first; the same port with the unopened dest_ then gives
  // remoteUnreachable.
  int refused = testkit::free_loopback_port();
  EXPECT_EQ(testkit::error_of(call("checkout_external_project",
                 {{"destPath", project_}, {"host", "127.0.0.2"}, {"port", refused}, {"repoName", "proj"}})
                ),
            "alreadyOpen::this folder is already open")
      << "before the probe";
  EXPECT_EQ(testkit::error_of(call("checkout_external_project",
                 {{"destPath", dest_}, {"host", "127.0.0.2"}, {"port", refused}, {"repoName", "proj"}})
                ),
            fmt::format("remoteUnreachable::127.0.0.2:{}", refused));
  EXPECT_TRUE(logged_runs().empty());
  EXPECT_FALSE(fs::exists(fs::path(dest_) / ".zarn"));
}

TEST_F(CheckoutTest, EmptyServerRepositoryIsRegisteredWithoutASync) {
  log_engine_runs();
  auto checked_out = checkout("empty");
  ASSERT_TRUE(checked_out) << checked_out.error();
  EXPECT_TRUE(dest_is_open());
  EXPECT_EQ(count_runs(logged_runs(), {"revision", "sync"}), 0u);
  EXPECT_EQ(count_runs(logged_runs(), {"repository", "create", server_.url("empty")}), 1u) << "no offline flag";
}

TEST_F(CheckoutTest, UnknownRepositoryLeavesNothingBehind) {
  auto checked_out = checkout("nosuch");
  ASSERT_FALSE(checked_out);
  EXPECT_TRUE(checked_out.error().text().starts_with("repoNotFound::")) << checked_out.error();
  EXPECT_FALSE(fs::exists(fs::path(dest_) / ".zarn"));
  EXPECT_FALSE(dest_is_open());
  // Nothing was published in this test, so no other approval exists and the list must be entirely
  // empty.
  EXPECT_TRUE(load_app_settings(settings_->path()).trusted_remotes.empty());
}

TEST_F(CheckoutTest, LateFailureIsUndoneSoARetrySucceeds) {
  publish("a.txt", "one", "first");
  // With the approval made by publish(), the settings now hold two that the undo must leave alone.
  ASSERT_TRUE(trust_remote(settings_->path(), "/some/other", "grpc://h:1/x"));
  // Makes the engine's "revision sync" run fail with exit code 1. That step comes late, when the
  // checkout already has something to undo. The expected error is the stderr line without its
  // "[Error] " mark and line end.
  inject_faults({{{"argv", {"revision", "sync"}}, {"stderr", "[Error] disk went away\n"}, {"exit", 1}}});
  auto failed = checkout();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "unknown::disk went away");
  EXPECT_FALSE(dest_is_open());
  EXPECT_FALSE(fs::exists(fs::path(dest_) / ".zarn"));
  // Walks the whole folder, since leftovers other than .zarn would also count against the undo.
  for (const auto& entry : fs::directory_iterator(dest_))
    ADD_FAILURE() << "left behind: " << entry.path().filename();
  std::vector<std::string> approved;
  for (const auto& entry : load_app_settings(settings_->path()).trusted_remotes) approved.push_back(entry.project_path);
  EXPECT_EQ(approved, (std::vector<std::string>{project_, "/some/other"})) << "only this checkout's approval is withdrawn";

  ::unsetenv("ZARN_TEST_FAULTS");
  // With the fault cleared, the same destination must work again, which it could not if it were
  // still registered or half set up.
  auto retried = checkout();
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_TRUE(dest_is_open());
  EXPECT_EQ(slurp(fs::path(dest_) / "a.txt"), "one");
  EXPECT_TRUE(is_remote_trusted(settings_->path(), dest_, server_.url("proj")));
}

TEST_F(CheckoutTest, SyncRefusals) {
  EXPECT_EQ(testkit::error_of(call("sync_project_with_remote", {{"projectPath", dest_}})),
            "noProject::no project registered");
  open_project();
  EXPECT_EQ(testkit::error_of(call("sync_project_with_remote", {{"projectPath", project_}})),
            "noRemote::this project has no remote server configured");
  int refused = testkit::free_loopback_port();
  // The remote is set but never confirmed. The sync still reports the server as unreachable, and
  // the last check shows that trying did not record an approval.
  ASSERT_TRUE(run_zarn_command(*client_, project_, {"test-set-remote", fmt::format("grpc://127.0.0.2:{}/proj", refused)}));
  EXPECT_EQ(testkit::error_of(call("sync_project_with_remote", {{"projectPath", project_}})),
            fmt::format("remoteUnreachable::127.0.0.2:{}", refused));
  EXPECT_TRUE(load_app_settings(settings_->path()).trusted_remotes.empty());
}

// Servers that take the connection and then fail it: each reader of the engine's answer tells the
// user the server could not be reached, and a failed sync or checkout moves nothing.
TEST_F(CheckoutTest, ServersThatCannotBeReadAreConnectionFailures) {
  publish("a.txt", "one", "first");
  ::setenv("ZARN_TEST_SERVER_WAIT_MS", "300", 1);  // the engine's wait for a silent server
  struct Case {
    std::string what;
    std::function<void(int)> answer;
  };
  const std::vector<Case> cases = {
      {"hangs up mid-reply",
       [](int connection) {
         // Sends 24 bytes and then closes both directions, so the engine sees a reply begin and
         // end early. MSG_NOSIGNAL keeps a send to an already closed connection from killing the
         // test process with SIGPIPE.
         const std::string part = "0032" + std::string(20, 'a');
         ::send(connection, part.data(), part.size(), MSG_NOSIGNAL);
         ::shutdown(connection, SHUT_RDWR);
       }},
      {"says nothing", [](int) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case listens on a port of its own, so the project has to be pointed at the new address
    // and confirmed again.
    testkit::ScriptedListener server(c.answer);
    const std::string endpoint = fmt::format("127.0.0.2:{}", server.port());
    ASSERT_TRUE(run_zarn_command(*client_, project_, {"test-set-remote", server.url("proj")}));
    ASSERT_TRUE(call("confirm_remote_connection", {{"projectPath", project_}}));

    // The case's name serves as the content, so every round has a real change to save.
    write("a.txt", c.what);
    auto saved = call("create_savepoint", {{"projectPath", project_}, {"message", c.what}});
    // The save itself succeeds even though the push fails; the connection trouble is reported only
    // as a warning in the answer.
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ((*saved)["sync_warning"], "syncFailedRemoteConnect::" + endpoint);

    // Taken after the savepoint, so the comparison below covers just what the failed sync did.
    auto before = call("get_position", {{"projectPath", project_}});
    ASSERT_TRUE(before) << before.error();
    auto synced = call("sync_project_with_remote", {{"projectPath", project_}});
    EXPECT_EQ(synced ? synced->dump() : synced.error().text(), "remoteUnreachable::" + endpoint);
    EXPECT_EQ(call("get_position", {{"projectPath", project_}}).value_or(json()), *before);

    auto checked_out = call("checkout_external_project",
                            {{"destPath", dest_}, {"host", "127.0.0.2"}, {"port", server.port()}, {"repoName", "proj"}});
    ASSERT_FALSE(checked_out);
    // A checkout reports this failure under another code than a sync does, and only the start of
    // its text is fixed here.
    EXPECT_TRUE(checked_out.error().text().starts_with("remoteConnectFailed::Failed connecting to remote " + server.url("proj")))
        << checked_out.error();
    EXPECT_FALSE(fs::exists(fs::path(dest_) / ".zarn"));
    EXPECT_FALSE(dest_is_open());
  }
}

}  // namespace
}  // namespace corvane
