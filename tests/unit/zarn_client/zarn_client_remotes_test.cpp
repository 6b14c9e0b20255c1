#include "core/settings_file.hpp"
#include "zarn_client/remote_trust.hpp"
#include "zarn_client/remotes.hpp"

#include "remote_server_fixture.hpp"
#include "zarn_engine_fixture.hpp"
#include "error_text.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using testkit::count_runs;

// The scheme and the path are cut away first, then the rest is split at its last colon, so
// "h::1:9" gives host "h::1" and port 9. A port must be given, since no default is filled in.
TEST(RemoteUrl, ParsesHostAndPortAtTheLastColon) {
  struct Case {
    std::string url;
    // Empty when the URL does not give both a host and a valid port.
    std::optional<RemoteAddress> address;
  };
  // Ports end at 65535, so 65536 is refused. One plus sign before the digits is accepted, so "+22"
  // reads as 22, while "++1", "-1", "12a" and an empty port are not numbers here.
  const std::vector<Case> cases = {
      {"grpc://server.example:51337/books", RemoteAddress{"server.example", 51337}},
      {"grpc://[::1]:80/r", RemoteAddress{"[::1]", 80}},
      {"h::1:9", RemoteAddress{"h::1", 9}},
      {"other://host:+22/x/y", RemoteAddress{"host", 22}},
      {"grpc://host:65535", RemoteAddress{"host", 65535}},
      {"grpc://host/r", std::nullopt},
      {"grpc://:5/r", std::nullopt},
      {"grpc://h:65536/r", std::nullopt},
      {"grpc://h:-1/r", std::nullopt},
      {"grpc://h:/r", std::nullopt},
      {"grpc://h:++1/r", std::nullopt},
      {"grpc://h:12a/r", std::nullopt},
      {"grpc:///r", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_remote_url(c.url), c.address) << c.url;
}

TEST(RemoteUrl, HostCharacters) {
  // Brackets and colons must pass for IPv6 addresses, and an underscore passes too.
  for (std::string_view good : {"a", "server-1.example", "[::1]", "under_score", "10.0.0.1"})
    EXPECT_TRUE(is_valid_remote_host(good)) << good;
  // Blanks, tabs, "/", "@" and bytes outside ASCII are refused, and so is an empty host.
  for (std::string_view bad : {"", "two words", "a/b", "host@x", "caf\xc3\xa9", "tab\t"})
    EXPECT_FALSE(is_valid_remote_host(bad)) << bad;
}

// The code before the first "::" picks the warning, and the text after it is kept: "a::b::c"
// becomes "syncFailed::b::c". Text without a code is kept whole.
TEST(PushWarning, MapsEngineCodes) {
  struct Case {
    std::string error;
    // When the endpoint is known it replaces the engine's text for a failed connection; the other
    // codes ignore it.
    std::optional<std::string> endpoint;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"repoNotFound::Repository not found on server: p", "h:1", "syncFailedRepoNotFound::Repository not found on server: p"},
      {"branchAdvanced::Branch has been advanced on the server", "h:1",
       "syncFailedBranchAdvanced::Branch has been advanced on the server"},
      {"remoteConnectFailed::Failed connecting to remote x", "h:1", "syncFailedRemoteConnect::h:1"},
      {"remoteConnectFailed::Failed connecting to remote x", std::nullopt,
       "syncFailedRemoteConnect::Failed connecting to remote x"},
      {"unknown::disk full", "h:1", "syncFailed::disk full"},
      {"no code at all", "h:1", "syncFailed::no code at all"},
      {"a::b::c", std::nullopt, "syncFailed::b::c"},
  };
  for (const auto& c : cases) {
    // The view points into the case's own string, which outlives the call.
    std::optional<std::string_view> endpoint;
    if (c.endpoint) endpoint = *c.endpoint;
    EXPECT_EQ(map_push_error(Error::from_text(c.error), endpoint), c.warning) << c.error;
  }
}

// The engine's fallbacks to local save points, and its word that the server's branch diverged, as
// a sync must answer them.
TEST(SyncFailure, ServerReadFailuresFromTheEngineWarnings) {
  // With an address, a failed connection is reported as host and port, here "h:1". Without one,
  // the engine's own text is kept under remoteConnectFailed.
  const std::optional<RemoteAddress> address = RemoteAddress{"h", 1};
  // The engine puts a note on what it did instead in front of the reason. The failure is read from
  // what follows the ": ", so the same reason gives the same code after different notes.
  const std::string fallback = "cannot read the server, listing local save points: ";
  struct Case {
    std::string warning;
    std::optional<RemoteAddress> address;
    // Empty when the warning is not about reading the server, like the scan that could not be
    // kept.
    std::optional<std::string> failure;
  };
  const std::vector<Case> cases = {
      {fallback + "Failed connecting to remote grpc://h:1/p: the transfer was cut short: early EOF", address,
       "remoteUnreachable::h:1"},
      {"server unreachable, listing local save points: Failed connecting to remote grpc://h:1/p: timed out", address,
       "remoteUnreachable::h:1"},
      {"cannot fetch from the server, using local save points: Failed connecting to remote x: bad URL", std::nullopt,
       "remoteConnectFailed::Failed connecting to remote x: bad URL"},
      {fallback + "Repository not found on server: p", address, "repoNotFound::Repository not found on server: p"},
      {fallback + "The server sent an incomplete history: file version 12 of save point 34 is missing", address,
       "serverHistoryIncomplete::The server sent an incomplete history: file version 12 of save point 34 is missing"},
      {fallback + "The server sent a history zarn refuses: a name that holds a \"/\" at ../x in save point 34", address,
       "serverHistoryRefused::The server sent a history zarn refuses: a name that holds a \"/\" at ../x in save point 34"},
      {"the server's branch has diverged, listing local save points: The server's branch main has diverged from the "
       "project's: the server is at 12, the project at 34, and neither holds the other",
       address,
       "serverBranchDiverged::The server's branch main has diverged from the project's: the server is at 12, the project at "
       "34, and neither holds the other"},
      {"the scan could not be kept: No space left on device", address, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(server_read_failure({c.warning}, c.address), c.failure) << c.warning;
  // A run without warnings read the server, so there is no failure to report.
  EXPECT_EQ(server_read_failure({}, address), std::nullopt);
  // The same connection failure can also come as the error of a run instead of a warning, and must
  // give the same answer.
  EXPECT_EQ(map_sync_error(Error::from_text("remoteConnectFailed::Failed connecting to remote x"), address),
            "remoteUnreachable::h:1");
  // Other errors pass through unchanged, whereas map_push_error would turn the same code into
  // syncFailed.
  EXPECT_EQ(map_sync_error(Error::from_text("unknown::disk went away"), address), "unknown::disk went away");
}

TEST(TrustList, OneEntryPerProjectNewestLastMatchedByNormalisedPath) {
  testkit::TempDir dir;
  auto settings = dir / "settings.json";
  ASSERT_TRUE(trust_remote(settings, "/work/a/", "grpc://h:1/a"));
  ASSERT_TRUE(trust_remote(settings, "/work/b", "grpc://h:1/b"));
  // A second approval for the project replaces the first and goes to the end, so /work/b now comes
  // first although it was approved later than the old entry.
  ASSERT_TRUE(trust_remote(settings, "/work/a", "grpc://h:2/a"));
  EXPECT_EQ(load_app_settings(settings).trusted_remotes,
            (std::vector<TrustedRemote>{{"/work/b", "grpc://h:1/b"}, {"/work/a", "grpc://h:2/a"}}));
  EXPECT_TRUE(is_remote_trusted(settings, "/work/a//", "grpc://h:2/a"));
  // Backslashes count as slashes and trailing slashes are dropped, so this is the entry for
  // /work/a.
  EXPECT_TRUE(is_remote_trusted(settings, "\\work\\a", "grpc://h:2/a"));
  EXPECT_FALSE(is_remote_trusted(settings, "/work/a", "grpc://h:1/a")) << "the replaced URL";
  EXPECT_FALSE(is_remote_trusted(settings, "/Work/a", "grpc://h:2/a")) << "letter case matters";
  // The URL is compared exactly, even in the host name, where letter case makes no difference to
  // the network.
  EXPECT_FALSE(is_remote_trusted(settings, "/work/a", "grpc://H:2/a"));
  ASSERT_TRUE(revoke_trusted_remotes(settings, "/work/a/"));
  EXPECT_EQ(load_app_settings(settings).trusted_remotes, (std::vector<TrustedRemote>{{"/work/b", "grpc://h:1/b"}}));
}

TEST(TrustList, UnreadableSettingsAreNeitherTrustedNorOverwritten) {
  testkit::TempDir dir;
  auto settings = dir / "settings.json";
  std::ofstream(settings) << "{broken";
  // Saving here would replace the damaged file with one that holds just this approval and lose
  // whatever else the user had in it, so the approval fails instead.
  EXPECT_FALSE(trust_remote(settings, "/p", "grpc://h:1/p"));
  EXPECT_FALSE(is_remote_trusted(settings, "/p", "grpc://h:1/p"));
  std::ifstream in(settings);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{broken");
}

// Project tests with a server of their own. The server is not started by the fixture, so a test
// can also work with an address where nothing listens yet.
class RemotesTest : public testkit::EngineProjectTest {
 protected:
  // Sets the URL through the engine itself, so the project's stored remote changes without any
  // approval being given. A failed assertion here leaves this helper, not the test that called it.
  void set_remote(const std::string& url) {
    auto set = run_zarn_command(*client_, project_, {"test-set-remote", url});
    ASSERT_TRUE(set) << set.error();
  }
  // The answer is passed on unchecked, since a save can succeed and still carry a sync_warning
  // that the test wants to read.
  ErrorOr<json> save(const std::string& message) {
    return call("create_savepoint", {{"projectPath", project_}, {"message", message}});
  }
  void serve() {
    ASSERT_TRUE(server_.add_repository("proj"));
    ASSERT_TRUE(server_.start());
  }
  // The newest save point the server holds, read through a fresh clone.
  std::string server_head() {
    // The number keeps the folders apart, because a test may ask for the head more than once and
    // each clone needs an empty folder.
    auto clone = dir_ / fmt::format("clone-{}", clones_++);
    std::filesystem::create_directories(clone);
    // Given a URL, the create run makes the clone. Reading there shows what reached the server,
    // not what the project holds locally.
    auto created = run_zarn_command(*client_, clone, {"repository", "create", server_.url("proj")});
    EXPECT_TRUE(created) << created.error();
    auto newest = run_zarn_command(*client_, clone, {"history", "--branch", "main", "1"});
    EXPECT_TRUE(newest) << newest.error();
    // "Signature: " is 11 characters long and the id after it has 40. Without a save point on the
    // server the text is missing and the result is empty.
    auto at = newest ? newest->find("Signature: ") : std::string::npos;
    return at == std::string::npos ? std::string() : newest->substr(at + 11, 40);
  }

  testkit::TestServer server_;
  int clones_ = 0;
};

TEST_F(RemotesTest, RemoteInfoTellsLocalFromExternal) {
  open_project();
  EXPECT_EQ(call("get_remote_info", {{"projectPath", project_}}), json(nullptr)) << "no remote";
  set_remote("grpc://127.0.0.1:9/p");
  EXPECT_EQ(call("get_remote_info", {{"projectPath", project_}}),
            (json{{"url", "grpc://127.0.0.1:9/p"}, {"kind", "local"}, {"trusted", true}}));
  // Confirming is for external servers, so a local remote gets the same answer as having none.
  EXPECT_EQ(call("confirm_remote_connection", {{"projectPath", project_}}),
            ErrorOr<json>(fail("noRemote", "this project has no remote server configured")));
  for (std::string url : {"grpc://127.0.0.2:9/p", "GRPC://127.0.0.1:9/p"}) {
    set_remote(url);
    EXPECT_EQ(call("get_remote_info", {{"projectPath", project_}}),
              (json{{"url", url}, {"kind", "external"}, {"trusted", false}}));
  }
  EXPECT_EQ(call("get_remote_info", {{"projectPath", project_ + "/"}}), json(nullptr)) << "open paths match exactly";
}

TEST_F(RemotesTest, ConfirmProbesThenApprovesAndRevokeWithdraws) {
  EXPECT_EQ(call("confirm_remote_connection", {{"projectPath", project_}}),
            ErrorOr<json>(fail("noProject", "no project registered")));
  open_project();
  // The server's address is known before it starts, so the first confirmation probes a port where
  // nobody answers yet.
  set_remote(server_.url("proj"));
  std::string endpoint = fmt::format("127.0.0.2:{}", server_.port());
  EXPECT_EQ(call("confirm_remote_connection", {{"projectPath", project_}}),
            ErrorOr<json>(fail("remoteUnreachable", endpoint)));
  // The probe comes before the approval is stored, so a failed one must leave the list empty.
  EXPECT_TRUE(load_app_settings(settings_->path()).trusted_remotes.empty());
  serve();
  auto confirmed = call("confirm_remote_connection", {{"projectPath", project_}});
  ASSERT_TRUE(confirmed) << confirmed.error();
  // Approval changes "trusted" but not "kind": the server stays external.
  EXPECT_EQ(*confirmed, (json{{"url", server_.url("proj")}, {"kind", "external"}, {"trusted", true}}));
  EXPECT_EQ(load_app_settings(settings_->path()).trusted_remotes,
            (std::vector<TrustedRemote>{{project_, server_.url("proj")}}));
  auto revoked = call("revoke_remote_trust", {{"projectPath", project_}});
  ASSERT_TRUE(revoked) << revoked.error();
  // Revoking answers with the remote's details again, now without trust. The URL itself stays set
  // in the project.
  EXPECT_EQ((*revoked)["trusted"], false);
}

TEST_F(RemotesTest, RevokeOfAClosedProjectStillRemovesItsEntries) {
  // The entries are written straight to the settings, because neither path is an open project.
  ASSERT_TRUE(trust_remote(settings_->path(), "/elsewhere/p", "grpc://h:1/p"));
  ASSERT_TRUE(trust_remote(settings_->path(), "/elsewhere/q", "grpc://h:1/q"));
  // The error tells that there is no remote to describe, not that nothing happened: the entry for
  // /elsewhere/p is gone afterwards. The trailing slash does not keep it from matching.
  EXPECT_EQ(call("revoke_remote_trust", {{"projectPath", "/elsewhere/p/"}}),
            ErrorOr<json>(fail("noRemote", "this project has no remote server configured")));
  EXPECT_EQ(load_app_settings(settings_->path()).trusted_remotes,
            (std::vector<TrustedRemote>{{"/elsewhere/q", "grpc://h:1/q"}}));
}

TEST_F(RemotesTest, ConnectionTestTrimsAndChecksTheHost) {
  serve();
  EXPECT_EQ(call("test_remote_connection", {{"host", "  127.0.0.2 "}, {"port", server_.port()}}), json(nullptr));
  // A port where nobody listens, so the host passes its check and the connection is what fails.
  int refused = testkit::free_loopback_port();
  // The endpoint in the error shows the trimmed host.
  EXPECT_EQ(call("test_remote_connection", {{"host", " 127.0.0.2"}, {"port", refused}}),
            ErrorOr<json>(fail("remoteUnreachable", fmt::format("127.0.0.2:{}", refused))));
  // Blanks around the host are trimmed, but one inside is refused, as are ";" and "/". A host of
  // blanks is empty once trimmed.
  for (std::string host : {"", "   ", "127.0.0 .2", "host;rm", "host/x"})
    EXPECT_EQ(call("test_remote_connection", {{"host", host}, {"port", server_.port()}}),
              ErrorOr<json>(fail("invalidRemote", "server address and repository name are required")))
        << host;
  // 65536 is one more than 16 bits can hold, so the argument is refused while it is read, with a
  // message that names the type.
  auto too_big = call("test_remote_connection", {{"host", "127.0.0.2"}, {"port", 65536}});
  ASSERT_FALSE(too_big);
  EXPECT_NE(too_big.error().text().find("u16"), std::string::npos) << too_big.error();
}

TEST_F(RemotesTest, ApprovedSavePointIsPushed) {
  serve();
  open_project();
  set_remote(server_.url("proj"));
  // Without this approval the save would stay local, as the next test shows.
  ASSERT_TRUE(call("confirm_remote_connection", {{"projectPath", project_}}));
  write("a.txt", "one");
  auto first = save("first");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE((*first)["sync_warning"].is_null()) << (*first)["sync_warning"];
  EXPECT_EQ(server_head(), (*first)["savepoint"]["hash"]);
  write("a.txt", "two");
  auto second = save("second");
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE((*second)["sync_warning"].is_null()) << (*second)["sync_warning"];
  // The first push creates the branch on the server; this one has to move a branch that already
  // exists.
  EXPECT_EQ(server_head(), (*second)["savepoint"]["hash"]);
}

TEST_F(RemotesTest, UnapprovedServerKeepsTheSavePointLocal) {
  serve();
  open_project();
  set_remote(server_.url("proj"));
  write("a.txt", "one");
  // Logging starts after the set-up, so the check for push runs covers just the save.
  log_engine_runs();
  auto saved = save("first");
  ASSERT_TRUE(saved) << saved.error();
  // The save itself succeeds, and the missing approval shows as a warning beside it.
  EXPECT_EQ((*saved)["sync_warning"],
            "remoteNotTrusted::this project declares an external server that hasn't been approved on this device; the "
            "savepoint was kept local-only");
  EXPECT_EQ(count_runs(logged_runs(), {"branch", "push"}), 0u);
  // An empty head means that no save point reached the server.
  EXPECT_EQ(server_head(), "");
}

TEST_F(RemotesTest, StoppedServerGivesAWarningWithoutAPushRun) {
  serve();
  open_project();
  set_remote(server_.url("proj"));
  ASSERT_TRUE(call("confirm_remote_connection", {{"projectPath", project_}}));
  // Stopped after the approval, so the warning can come from the connection but not from missing
  // trust.
  server_.stop();
  write("a.txt", "one");
  log_engine_runs();
  auto saved = save("offline work");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["savepoint"]["hash"].get<std::string>().size(), 40u) << "the save point exists all the same";
  EXPECT_EQ((*saved)["sync_warning"], fmt::format("syncFailedRemoteConnect::127.0.0.2:{}", server_.port()));
  // The server is probed before the push, so the engine is not started for a push that cannot
  // connect.
  EXPECT_EQ(count_runs(logged_runs(), {"branch", "push"}), 0u);
}

TEST_F(RemotesTest, EngineRefusalBecomesAWarning) {
  serve();
  open_project();
  set_remote(server_.url("missing"));  // the server has no such repository
  // The confirmation succeeds although the repository is missing: it checks that the server can be
  // reached, not what it holds. The gap shows at the push.
  ASSERT_TRUE(call("confirm_remote_connection", {{"projectPath", project_}}));
  write("a.txt", "one");
  auto saved = save("first");
  ASSERT_TRUE(saved) << saved.error();
  std::string warning = (*saved)["sync_warning"];
  EXPECT_TRUE(warning.starts_with("syncFailedRepoNotFound::")) << warning;
}

// A server that takes connections and says nothing costs one wait: later save points skip it, so
// their only connection is the push's own reachability probe, and they still warn.
TEST_F(RemotesTest, SilentServerIsWaitedForOnceNotOnEverySavePoint) {
  // Atomic because the listener can count a connection while the test reads the number.
  std::atomic<int> taken{0};
  testkit::ScriptedListener silent([&](int) { ++taken; });
  ::setenv("ZARN_TEST_SERVER_WAIT_MS", "300", 1);
  open_project();
  set_remote(silent.url("proj"));
  // A connection that is accepted is enough for the approval, even if no answer follows.
  ASSERT_TRUE(call("confirm_remote_connection", {{"projectPath", project_}}));
  const std::string warning = fmt::format("syncFailedRemoteConnect::127.0.0.2:{}", silent.port());
  write("a.txt", "one");
  // The connections of this save are not counted, since it is the one that waits for the silent
  // server.
  auto first = save("first");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["sync_warning"], warning);
  for (const char* text : {"two", "three"}) {
    // Connections still being handled from the save before must be counted before the number is
    // read, or they would be charged to this save.
    silent.wait_until_answered();
    const int before = taken;
    write("a.txt", text);
    auto saved = save(text);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ((*saved)["sync_warning"], warning);
    silent.wait_until_answered();
    // One connection is the probe. A second would mean that the save had tried to read the silent
    // server again.
    EXPECT_EQ(taken - before, 1) << "only the probe before the push";
  }
}

}  // namespace
}  // namespace corvane
