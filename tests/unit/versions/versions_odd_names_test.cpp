// Every version command that reads the engine's output, called as the page
// calls it, over the one table of odd names: each name comes to the page in
// its page form and what the page sends back names the same bytes on disk.

#include "core/opener.hpp"
#include "core/page_text.hpp"
#include "zarn_client/savepoints.hpp"

#include "odd_names.hpp"
#include "zarn_engine_fixture.hpp"
#include "error_text.hpp"

#include <set>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Fixture that leaves a project with two savepoints over the same names: v1 contents in the first,
// v2 in the second and in the working files. Tests hold names as raw bytes and go through
// page_call, so the change to page form happens in one place; answers are compared with
// page_names(), files on disk with the raw name.
class OddNamesTest : public testkit::EngineProjectTest {
 protected:
  // A skip in the base SetUp only returns from that function, so it has to be asked for again here
  // before app_ and client_ are used. Both rounds of writes are needed: the second savepoint must
  // change each name, or the history and diff checks would find one version instead of two.
  void SetUp() override {
    EngineProjectTest::SetUp();
    if (IsSkipped()) return;
    opener_ = std::make_shared<RecordingOpener>();
    // The app gets the object as a plain Opener, while opener_ keeps the recording type so that
    // tests can read back the requests.
    app_->manage(std::static_pointer_cast<Opener>(opener_));
    open_project();
    for (const auto& name : names_) write(name, text("v1", name));
    first_ = savepoint("first");
    for (const auto& name : names_) write(name, text("v2", name));
    second_ = savepoint("second");
  }

  // A failure is recorded without stopping the test, and the empty string returned then stands for
  // no hash.
  std::string savepoint(const std::string& message) {
    auto made = make_savepoint(*client_, project_, message, std::nullopt);
    EXPECT_TRUE(made) << made.error();
    return made ? made->savepoint.hash : std::string();
  }

  // Each file's text names it, in hex: a control byte of a name would make it no text file.
  static std::string text(const std::string& version, const std::string& name) {
    // For example, version "v1" and the name "a b" give "v1 61 20 62" and a newline. The loop
    // variable is unsigned so that bytes above 7f come out as plain two-digit values such as c3.
    std::string out = version;
    for (unsigned char c : name) out += fmt::format(" {:02x}", c);
    return out + "\n";
  }

  // A file that cannot be opened reads as an empty string, which never equals a result of text(),
  // so a missing file shows up as a failed comparison.
  std::string read(const fs::path& file) const {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::string read_name(const std::string& name) const { return read(fs::path(project_) / name); }

  // The command as the page calls it, and its answer as the page reads it.
  json page_call(const std::string& command, json args) {
    // The project path is added before the conversion, so it goes to the command in page form like
    // the other arguments.
    args["projectPath"] = project_;
    to_page_json(args);
    auto answer = call(command, std::move(args));
    EXPECT_TRUE(answer) << command << ": " << answer.error();
    // The answer goes through its text form and is parsed again, so the checks see what survives
    // serialisation. A failed command gives a null JSON, whose size is 0; the size assertions in
    // the tests then stop before entries are read.
    return answer ? json::parse(page_json_text(*answer)) : json();
  }

  static std::string on_page(const std::string& name) { return to_page_text(name); }
  // A set, because the tests check which names come back and not in which order.
  std::set<std::string> page_names() const {
    std::set<std::string> out;
    for (const auto& name : names_) out.insert(on_page(name));
    return out;
  }
  static std::set<std::string> strings(const json& list) {
    std::set<std::string> out;
    for (const auto& item : list) out.insert(item.get<std::string>());
    return out;
  }

  // Raw bytes as they stand on disk; they are not yet in page form.
  const std::vector<std::string> names_ = testkit::odd_name_list();
  std::shared_ptr<RecordingOpener> opener_;
  std::string first_, second_;
};

TEST_F(OddNamesTest, BrowsingShowsEveryNameAndReadsItsVersions) {
  std::set<std::string> changed;
  for (const auto& entry : page_call("get_savepoint_changes", {{"hash", second_}})) {
    EXPECT_EQ(entry["kind"], "modified") << entry;
    changed.insert(entry["path"].get<std::string>());
  }
  EXPECT_EQ(changed, page_names());

  auto listed = strings(page_call("list_all_files_at", {{"hash", first_}}));
  auto expected = page_names();
  // The listing also has entries for folders, marked by a trailing slash. The space before the
  // slash belongs to the folder's name and has to survive.
  expected.insert("folder /");
  EXPECT_EQ(listed, expected);
  // The trailing space is part of the name, yet the file still counts as an image and is previewed
  // as PNG.
  EXPECT_EQ(page_call("list_preview_images", {{"hash", first_}}), json({"cover.png "}));
  auto preview = page_call("get_preview_data_url", {{"hash", first_}, {"path", "cover.png "}});
  EXPECT_TRUE(preview.get<std::string>().starts_with("data:image/png;base64,")) << preview;

  for (std::size_t i = 0; i < names_.size(); ++i) {
    const std::string& name = names_[i];
    SCOPED_TRACE(::testing::PrintToString(name));
    auto history = page_call("get_file_history", {{"path", name}, {"after", nullptr}, {"limit", nullptr}});
    ASSERT_EQ(history["entries"].size(), 2u) << history;
    // Newest first: the v2 savepoint comes before the v1 one.
    EXPECT_EQ(history["entries"][0]["hash"], second_);
    EXPECT_EQ(history["entries"][1]["hash"], first_);
    auto found = page_call("search_history_by_file", {{"query", name}, {"after", nullptr}, {"limit", nullptr}});
    ASSERT_EQ(found["entries"].size(), 2u) << found;

    auto diff = page_call("diff_file_versions", {{"left", first_}, {"right", second_}, {"path", name}});
    EXPECT_EQ(diff["status"], "text") << diff;
    // The destination is named by index, so the odd name is tested only as the source of the
    // export.
    const fs::path exported = dir_ / "exports" / std::to_string(i);
    fs::create_directories(exported.parent_path());
    page_call("export_preview_file", {{"hash", first_}, {"path", name}, {"dest", exported.string()}});
    EXPECT_EQ(read(exported), text("v1", name));
    page_call("open_file_version", {{"hash", first_}, {"path", name}});
    // back() on an empty list is undefined, so the test must stop here if nothing was opened.
    ASSERT_FALSE(opener_->requests().empty());
    EXPECT_EQ(read(opener_->requests().back().path), text("v1", name));
    page_call("open_current_file", {{"path", name}});
    // The current file is opened in place, so the path must match the raw name byte for byte; a
    // version from history is judged by its contents above.
    EXPECT_EQ(opener_->requests().back().path, fs::path(project_) / name);
  }
}

TEST_F(OddNamesTest, CopiesAndTheirUndoKeepEveryName) {
  auto plan = page_call("plan_copy_versions", {{"hash", first_}, {"paths", names_}});
  EXPECT_EQ(strings(plan["differs"]), page_names()) << plan;
  auto copied = page_call("copy_versions_to_latest", {{"hash", first_}, {"paths", names_}, {"alongside", false}});
  ASSERT_EQ(copied.size(), names_.size()) << copied;
  std::set<std::string> replaced;
  for (const auto& outcome : copied) {
    EXPECT_EQ(outcome["outcome"], "replaced") << outcome;
    replaced.insert(outcome["path"].get<std::string>());
  }
  EXPECT_EQ(replaced, page_names());
  for (const auto& name : names_) EXPECT_EQ(read_name(name), text("v1", name)) << ::testing::PrintToString(name);
  // Asked before the undo, while the copy is still the recent operation; the undo then reports the
  // same paths.
  EXPECT_EQ(strings(page_call("get_recent_operation", {})["paths"]), page_names());
  EXPECT_EQ(strings(page_call("undo_recent_operation", {})), page_names());
  for (const auto& name : names_) EXPECT_EQ(read_name(name), text("v2", name)) << ::testing::PrintToString(name);

  // The bulk undo above has put v2 back, so each name differs from the first savepoint again. With
  // alongside set, the old version lands under a new name and the v2 file stays as it is.
  for (const auto& name : names_) {
    SCOPED_TRACE(::testing::PrintToString(name));
    EXPECT_EQ(page_call("plan_copy_version", {{"hash", first_}, {"path", name}})["current"], "differs");
    auto beside = page_call("copy_version_to_latest", {{"hash", first_}, {"path", name}, {"alongside", true}});
    EXPECT_EQ(beside["outcome"], "alongside") << beside;
    // The answer is in page form and must be turned back into bytes before it can name a file on
    // disk.
    const std::string kept = from_page_text(beside["path"].get<std::string>());
    EXPECT_EQ(read_name(kept), text("v1", name));
    EXPECT_EQ(read_name(name), text("v2", name));
    EXPECT_EQ(page_call("undo_recent_operation", {}), json::array({beside["path"]}));
    EXPECT_FALSE(fs::exists(fs::path(project_) / kept));
  }
}

TEST_F(OddNamesTest, RestoresKeepEveryName) {
  auto plan = page_call("plan_restore_all", {{"hash", first_}});
  EXPECT_EQ(strings(plan["modified"]), page_names()) << plan;
  // The working files still equal the second savepoint, so there are no unsaved edits to report.
  EXPECT_TRUE(plan["unsaved"].empty()) << plan;
  auto restored = page_call("restore_all_to_latest", {{"hash", first_}});
  EXPECT_EQ(restored, json({{"added", 0}, {"modified", names_.size()}, {"deleted", 0}}));
  for (const auto& name : names_) EXPECT_EQ(read_name(name), text("v1", name)) << ::testing::PrintToString(name);
  EXPECT_EQ(strings(page_call("undo_recent_operation", {})), page_names());
  for (const auto& name : names_) EXPECT_EQ(read_name(name), text("v2", name)) << ::testing::PrintToString(name);

  // Unlike the restore above, this moves the project between savepoints. Going back to the second
  // one makes v2 the base for the merge that follows.
  page_call("restore_savepoint", {{"hash", first_}, {"discard", false}});
  for (const auto& name : names_) EXPECT_EQ(read_name(name), text("v1", name)) << ::testing::PrintToString(name);
  page_call("restore_savepoint", {{"hash", second_}, {"discard", false}});

  // "mine" differs from both the v2 base and the v1 target, so each name must end as a conflict:
  // v1 under the name itself and "mine" in the saved copy.
  for (const auto& name : names_) write(name, "mine");
  auto merged = page_call("restore_savepoint_merge", {{"hash", first_}, {"conflictSuffix", " (mine)"}});
  ASSERT_EQ(merged["conflicts"].size(), names_.size()) << merged;
  std::set<std::string> conflicted;
  for (const auto& conflict : merged["conflicts"]) {
    const std::string path = from_page_text(conflict["path"].get<std::string>());
    conflicted.insert(conflict["path"].get<std::string>());
    EXPECT_EQ(read_name(path), text("v1", path));
    EXPECT_EQ(read_name(from_page_text(conflict["saved_as"].get<std::string>())), "mine") << conflict;
  }
  EXPECT_EQ(conflicted, page_names());
}

}  // namespace
}  // namespace corvane
