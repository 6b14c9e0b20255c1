// Opening, closing and listing projects against the real engine.

#include "core/settings_file.hpp"

#include "error_of.hpp"
#include "zarn_engine_fixture.hpp"

#include <sys/stat.h>
#include <unistd.h>

using namespace corvane;
using Json = nlohmann::json;

namespace {

// Adds shortcuts for registering and listing projects to the engine fixture. Both go through call,
// so the tests see the same answers and error texts as any other caller of the commands.
class OpenProjectsTest : public testkit::EngineProjectTest {
 protected:
  // A refused registration is recorded as a failure but does not stop the test; the caller then
  // gets a null Json, on which reading "newly_initialized" as a bool throws.
  Json register_path(const std::string& path) {
    auto answer = call("register_project", {{"path", path}});
    EXPECT_TRUE(answer) << answer.error();
    return answer ? *answer : Json();
  }
  Json open_list() { return call("get_open_projects", Json::object()).value(); }
  std::filesystem::path project_path() const { return project_; }
};

}  // namespace

TEST_F(OpenProjectsTest, RegisterAndCloseKeepTheStoredList) {
  auto other = (dir_ / "work" / "second").string();
  std::filesystem::create_directories(other);
  // The first registration has to create the repository, so it reports true. The repeat below
  // finds it in place and reports false.
  EXPECT_TRUE(register_path(project_)["newly_initialized"].get<bool>());
  register_path(other);
  EXPECT_EQ(open_list(), Json({project_, other}));

  // Registering again keeps one entry and its place.
  EXPECT_FALSE(register_path(project_)["newly_initialized"].get<bool>());
  EXPECT_EQ(open_list(), Json({project_, other}));

  EXPECT_EQ(call("close_project", {{"projectPath", project_}}).value(), Json());
  EXPECT_EQ(open_list(), Json({other}));
  // Closing takes the path out of the client as well as out of the list, so a command that needs
  // an open project no longer finds it.
  EXPECT_EQ(testkit::error_of(call("get_status", {{"projectPath", project_}})), "noProject::no project registered");

  // Closing what is not open still answers null.
  EXPECT_EQ(call("close_project", {{"projectPath", project_ + "/nope"}}).value(), Json());
  EXPECT_EQ(open_list(), Json({other}));
}

TEST_F(OpenProjectsTest, StoredListLeavesOutMissingFoldersAndFiles) {
  auto gone = (dir_ / "work" / "gone").string();
  auto file = (dir_ / "work" / "plain.txt").string();
  std::filesystem::create_directories(gone);
  register_path(project_);
  register_path(gone);
  // The folder goes after it was registered, so its path is still in the stored list when the list
  // is read.
  std::filesystem::remove_all(gone);
  auto stored = load_app_settings(settings_->path());
  // Registering a plain file is refused, so its path can get into the stored list only by writing
  // the settings directly.
  stored.open_project_paths.push_back(file);
  {
    // The settings file is saved under its lock, and the block releases the lock before open_list
    // runs.
    auto lock = json_file_lock(settings_->path());
    std::lock_guard guard(*lock);
    ASSERT_TRUE(save_app_settings(settings_->path(), stored, true));
  }
  // The path now exists but is no folder, which is a different case from the removed one: a bare
  // existence check would let it through.
  std::ofstream(file) << "x";
  EXPECT_EQ(open_list(), Json({project_}));
}

TEST_F(OpenProjectsTest, PathsAreComparedAsTheyWereSent) {
  register_path(project_);
  // The added slash names the same folder on disk, yet the lookup compares text and finds nothing.
  EXPECT_EQ(testkit::error_of(call("get_status", {{"projectPath", project_ + "/"}})),
            "noProject::no project registered");
  // Unlike get_status, a rescan of a path that is not open answers null instead of noProject.
  EXPECT_EQ(call("rescan_project", {{"projectPath", project_ + "/"}}).value(), Json());

  // One folder under two path texts is two projects with two handles.
  auto link = (dir_ / "link").string();
  std::filesystem::create_directory_symlink(project_, link);
  register_path(link);
  auto first = lookup_open_project(*client_, project_);
  auto second = lookup_open_project(*client_, link);
  ASSERT_TRUE(first && second);
  // State kept in the handle, such as needs_full_scan, is therefore separate for the two path
  // texts.
  EXPECT_NE(first->handle, second->handle);
}

TEST_F(OpenProjectsTest, RescanAsksForAFullScan) {
  register_path(project_);
  auto handle = lookup_open_project(*client_, project_).value().handle;
  // The status run comes before the flag is read, so the false below is the settled state and the
  // later true can come only from the rescan.
  ASSERT_TRUE(call("get_status", {{"projectPath", project_}}));
  EXPECT_FALSE(handle->needs_full_scan.load());
  EXPECT_EQ(call("rescan_project", {{"projectPath", project_}}).value(), Json());
  EXPECT_TRUE(handle->needs_full_scan.load());
}

TEST_F(OpenProjectsTest, RefusesFoldersThatCannotBeOpened) {
  // A folder left in the project under such a name blocks the registration, and the error gives
  // its full path so that it can be found.
  auto staged = project_path() / ".zarn.corvane-delete-0123";
  std::filesystem::create_directories(staged);
  auto refused = call("register_project", {{"path", project_}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "historyDeleteRecoveryRequired::" + staged.string());
  std::filesystem::remove_all(staged);

  auto file = (dir_ / "work" / "plain.txt").string();
  std::ofstream(file) << "x";
  auto not_folder = call("register_project", {{"path", file}});
  ASSERT_FALSE(not_folder);
  EXPECT_TRUE(not_folder.error().text().starts_with("historyDeleteFailed::")) << not_folder.error();
}

// The root and relative paths would put a repository at "/" or wherever the
// program happens to run, and watch all of it: refused, nothing created.
TEST_F(OpenProjectsTest, RefusesTheRootAndRelativePaths) {
  auto link_to_root = dir_ / "root-link";
  std::filesystem::create_directory_symlink("/", link_to_root);
  auto cwd = std::filesystem::current_path();
  // Relative paths resolve against this folder, so a repository created by mistake would land
  // where the checks below look for it.
  std::filesystem::current_path(dir_ / "work");
  // "/..", "//" and the link all lead to the root without being spelled "/", so comparing the text
  // alone would miss them.
  const std::vector<std::string> refused_paths{"/", ".", "My Project", "./My Project", "/..", "//", link_to_root.string()};
  for (const auto& path : refused_paths) {
    auto refused = call("register_project", {{"path", path}});
    ASSERT_FALSE(refused) << path;
    EXPECT_TRUE(refused.error().text().starts_with("invalidPath::")) << path << ": " << refused.error();
  }
  // The working directory belongs to the whole process; later tests would otherwise start from
  // this test's folder.
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "work" / ".zarn"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "work" / "My Project" / ".zarn"));
  EXPECT_FALSE(std::filesystem::exists("/.zarn"));
  EXPECT_EQ(open_list(), Json::array());
  EXPECT_TRUE(register_path(project_)["newly_initialized"].get<bool>()) << "an absolute folder path still opens";
}

TEST_F(OpenProjectsTest, RepositoryIsCreatedOnlyWhenNoneCanBeExamined) {
  // Logging starts before the registration, so that a creation run would be counted.
  log_engine_runs();
  // A plain file named .zarn counts as a repository: no creation run.
  std::ofstream(project_path() / ".zarn") << "not a folder";
  (void)call("register_project", {{"path", project_}});
  EXPECT_EQ(testkit::count_runs(logged_runs(), {"repository", "create"}), 0u);

  // A broken link is no repository: one creation run, named from the folder.
  std::filesystem::remove(project_path() / ".zarn");
  // The link's target does not exist, so a check that follows links finds nothing there, although
  // the name .zarn is taken.
  std::filesystem::create_symlink(dir_ / "nowhere", project_path() / ".zarn");
  (void)call("close_project", {{"projectPath", project_}});
  // Runs from the first half are dropped, so the count of one below belongs to the second
  // registration.
  clear_log();
  (void)call("register_project", {{"path", project_}});
  auto runs = logged_runs();
  ASSERT_EQ(testkit::count_runs(runs, {"repository", "create"}), 1u);
  // The third word of the run is the repository name: the blank of "My Project" becomes "_", and
  // "-" with more text follows.
  for (const auto& run : runs)
    if (run.size() > 2 && run[0] == "repository") EXPECT_TRUE(run[2].starts_with("My_Project-")) << run[2];
}

TEST_F(OpenProjectsTest, OpeningRemovesTemporaryItemsOfEndedProcesses) {
  auto tmp = project_path() / ".corvane" / "tmp";
  std::filesystem::create_directories(tmp);
  // The number in front is the id of the process that made the item. This one is the test itself,
  // which still runs, so the item must stay.
  auto mine = tmp / (std::to_string(::getpid()) + "-aaaa.tmp");
  // Linux process ids stop far below 999999999, so no running process can own this item.
  auto dead = tmp / "999999999-bbbb.tmp";
  // Same ended process, but the name does not end in ".tmp", so the clean-up must leave it.
  auto other = tmp / "999999999-cccc.keep";
  for (const auto& path : {mine, dead, other}) std::ofstream(path) << "x";
  register_path(project_);
  EXPECT_TRUE(std::filesystem::exists(mine));
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_TRUE(std::filesystem::exists(other));
}

TEST_F(OpenProjectsTest, RegisteringWhatIsStoredAlreadyLeavesTheSettingsFileAlone) {
  auto settings_json = dir_ / "data" / "settings.json";
  // The inode number shows whether the file was replaced: saving puts a new file in its place, as
  // the last part of the test confirms, so an unchanged number means nothing was saved.
  auto file_id = [&] {
    struct stat info {};
    EXPECT_EQ(::stat(settings_json.c_str(), &info), 0);
    return info.st_ino;
  };
  register_path(project_);
  auto written = file_id();

  // The start-up restore registers the stored folder again in a new client.
  app_->manage(std::make_shared<ZarnClient>(engine_, settings_));
  register_path(project_);
  EXPECT_EQ(file_id(), written) << "the same list was written again";
  register_path(project_);
  EXPECT_EQ(file_id(), written);
  EXPECT_EQ(open_list(), Json({project_}));

  // A list that did change is still stored.
  auto other = (dir_ / "work" / "second").string();
  std::filesystem::create_directories(other);
  register_path(other);
  EXPECT_NE(file_id(), written);
  EXPECT_EQ(open_list(), Json({project_, other}));
}

TEST_F(OpenProjectsTest, ARestoreCutShortKeepsTheFoldersStillToCome) {
  std::vector<std::string> folders{project_};
  for (const char* name : {"second", "third"}) {
    folders.push_back((dir_ / "work" / name).string());
    std::filesystem::create_directories(folders.back());
  }
  for (const auto& folder : folders) register_path(folder);

  // The next start registers the stored folders again, one by one, and stops
  // after the first.
  app_->manage(std::make_shared<ZarnClient>(engine_, settings_));
  // The new client has one project open now while the settings still hold three paths. Storing
  // just what is open would lose the other two.
  register_path(folders[0]);
  // The listing comes from the stored paths, so folders not yet registered again are still in it,
  // in their old order.
  EXPECT_EQ(open_list(), Json(folders));

  auto added = (dir_ / "work" / "fourth").string();
  std::filesystem::create_directories(added);
  register_path(added);
  folders.push_back(added);
  EXPECT_EQ(open_list(), Json(folders)) << "a new folder goes at the end";
}
