#include "error_of.hpp"
#include "zarn_client/dir_kind.hpp"
#include "zarn_client/file_info.hpp"
#include "zarn_client/free_space.hpp"
#include "zarn_client/marks.hpp"
#include "zarn_client/savepoints.hpp"

#include "zarn_engine_fixture.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using testkit::count_runs;
using FilesTest = testkit::EngineProjectTest;

TEST(FileInfoParse, ReadsTheEnginesLineQuirks) {
  auto records = parse_file_info(
      "Size: 5\nPath: docs\\a.txt\nSize: +12\nHash: abc\n"
      "Path: big.bin\nSize: 12 KB\nType: file\n"
      "Path: art\nType: File\n"
      "Path: dir\nType: directory\n"
      "Path : spaced.txt \nSize:  7 \n");
  EXPECT_EQ(records.size(), 5u);
  EXPECT_EQ(records["docs\\a.txt"], (FileInfoRecord{12, "abc", true})) << "a backslash belongs to the name";
  EXPECT_EQ(records["big.bin"], (FileInfoRecord{std::nullopt, std::nullopt, true}));
  EXPECT_FALSE(records["art"].is_file);
  EXPECT_FALSE(records["dir"].is_file);
  EXPECT_EQ(records["spaced.txt"].size, 7u);
}

TEST_F(FilesTest, FileInfoAtASavePoint) {
  open_project();
  write("a.txt", "hello");
  write("docs/b.txt", "");
  write("x\\y.txt", "xy");
  for (int i = 0; i < 84; ++i) write(fmt::format("many/{:02}.txt", i), std::string(i, 'x'));
  auto saved = make_savepoint(*client_, project_, "files", std::nullopt);
  ASSERT_TRUE(saved) << saved.error();
  auto rev = RevisionId::parse(saved->savepoint.hash).value();

  EXPECT_EQ(file_info_size(*client_, project_, rev, "a.txt").value(), 5u);
  EXPECT_EQ(file_info_size(*client_, project_, rev, "docs/b.txt").value(), 0u);
  EXPECT_EQ(file_info_size(*client_, project_, rev, "x\\y.txt").value(), 2u);
  EXPECT_EQ(file_info_size(*client_, project_, rev, "docs\\b.txt").value(), std::nullopt) << "a backslash is no separator";
  EXPECT_EQ(file_info_size(*client_, project_, rev, "docs").value(), std::nullopt) << "a folder has no size";
  EXPECT_EQ(file_info_size(*client_, project_, rev, "missing.txt").value(), std::nullopt);

  std::vector<std::string> paths{"a.txt"};
  for (int i = 0; i < 84; ++i) paths.push_back(fmt::format("many/{:02}.txt", i));
  log_engine_runs();
  auto infos = zarn_file_info(*client_, project_, rev, paths);
  ASSERT_TRUE(infos) << infos.error();
  EXPECT_EQ(infos->size(), 85u);
  EXPECT_EQ((*infos)["many/83.txt"].size, 83u);
  ASSERT_TRUE((*infos)["a.txt"].hash);
  EXPECT_EQ((*infos)["a.txt"].hash->size(), 40u);
  std::vector<std::size_t> batch_sizes;
  for (const auto& run : logged_runs()) batch_sizes.push_back(run.size() - 5);  // file info --revision <r> ... --offline
  EXPECT_EQ(batch_sizes, (std::vector<std::size_t>{40, 40, 5}));

  auto preview = extract_version_for_preview(*client_, project_, rev, "a.txt");
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(*preview, "hello");
  EXPECT_FALSE(extract_version_for_preview(*client_, project_, rev, "../outside"));
}

TEST_F(FilesTest, DirKindsAskOncePerRevisionAndCache) {
  open_project();
  write("art/a.png", "a");
  write("notes.txt", "n");
  auto saved = make_savepoint(*client_, project_, "one", std::nullopt);
  ASSERT_TRUE(saved) << saved.error();
  const std::string& hash = saved->savepoint.hash;
  auto handle = lookup_open_project(*client_, project_).value().handle;

  log_engine_runs();
  auto folders = resolve_dir_kinds(*client_, project_, *handle, {{"art", hash, hash}, {"notes.txt", hash, hash}});
  ASSERT_TRUE(folders) << folders.error();
  EXPECT_EQ(*folders, std::set<std::string>{"art"});
  EXPECT_EQ(logged_runs().size(), 1u);

  clear_log();
  EXPECT_EQ(resolve_dir_kinds(*client_, project_, *handle, {{"art", hash, "0000"}}).value(), std::set<std::string>{"art"});
  EXPECT_TRUE(logged_runs().empty()) << "a cached path is answered whatever its revision";

  auto missing = resolve_dir_kinds(*client_, project_, *handle, {{"gone.txt", hash, hash}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), fmt::format("unknownRevision::file info did not report gone.txt at {}", hash));
}

TEST_F(FilesTest, MarksRoundTripThroughTheProjectFile) {
  open_project();
  std::string hash(40, 'a');
  EXPECT_TRUE(call("get_savepoint_marks", {{"projectPath", project_}}).value().empty());
  ASSERT_TRUE(call("set_savepoint_mark", {{"projectPath", project_}, {"hash", hash}, {"kind", "final"}, {"note", " ok "}}));
  std::string long_note(250, 'n');
  ASSERT_TRUE(call("set_savepoint_mark", {{"projectPath", project_}, {"hash", "B1"}, {"kind", nullptr}, {"note", long_note}}));
  std::string emoji;
  for (int i = 0; i < 200; ++i) emoji += "\xf0\x9f\x98\x80";
  ASSERT_TRUE(call("set_savepoint_mark", {{"projectPath", project_}, {"hash", "C2"}, {"kind", "favorite"}, {"note", emoji}}));
  auto marks = call("get_savepoint_marks", {{"projectPath", project_}});
  ASSERT_TRUE(marks) << marks.error();
  EXPECT_EQ(*marks, (json{{hash, {{"kind", "final"}, {"note", "ok"}}},
                          {"B1", {{"kind", nullptr}, {"note", std::string(200, 'n')}}},
                          {"C2", {{"kind", "favorite"}, {"note", emoji}}}}));

  ASSERT_TRUE(call("set_savepoint_mark", {{"projectPath", project_}, {"hash", "B1"}, {"kind", nullptr}, {"note", "  "}}));
  ASSERT_TRUE(call("set_savepoint_mark", {{"projectPath", project_}, {"hash", "Z9"}, {"kind", nullptr}, {"note", ""}}));
  EXPECT_EQ(call("get_savepoint_marks", {{"projectPath", project_}}).value().size(), 2u);

  for (const std::string bad : {std::string(129, 'a'), std::string(), std::string("ab-c"), std::string("\xc3\xa9")})
    EXPECT_EQ(testkit::error_of(call("set_savepoint_mark", {{"projectPath", project_}, {"hash", bad}, {"kind", "final"}, {"note", ""}})),
              "unknown::the savepoint id is invalid");
  EXPECT_TRUE(call("set_savepoint_mark", {{"projectPath", project_}, {"hash", std::string(128, '7')}, {"kind", "final"}, {"note", ""}}));
  for (const char* kind : {"Final", ""})
    EXPECT_EQ(testkit::error_of(call("set_savepoint_mark", {{"projectPath", project_}, {"hash", hash}, {"kind", kind}, {"note", ""}})),
              "unknown::the mark kind is invalid");
  EXPECT_EQ(testkit::error_of(call("set_savepoint_mark", {{"projectPath", "/not/open"}, {"hash", hash}, {"kind", "final"}, {"note", ""}})),
            "noProject::no project registered");
}

TEST(FreeSpace, FormatsByteSizes) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases{
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1536, "1.5 KiB"}, {1048576, "1.0 MiB"},
      {5ull << 40, "5.0 TiB"}, {5ull << 50, "5120.0 TiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_byte_size(bytes), text) << bytes;
}

TEST(FreeSpace, ChecksAgainstTheNearestExistingFolder) {
  testkit::TempDir dir;
  auto free = free_space_for_path(dir / "not" / "yet" / "there");
  ASSERT_TRUE(free) << free.error();
  EXPECT_GT(*free, 0u);
  EXPECT_TRUE(ensure_free_space(dir / "not" / "yet", 1));
  auto short_of = ensure_free_space(dir.path(), UINT64_MAX);
  ASSERT_FALSE(short_of);
  EXPECT_EQ(short_of.error(), fmt::format("insufficientDiskSpace::{}|{}", format_byte_size(UINT64_MAX), format_byte_size(*free)));
  EXPECT_EQ(testkit::error_of(check_free_space(10, 9)), "insufficientDiskSpace::10 B|9 B");
  EXPECT_TRUE(check_free_space(10, 10));

  // Two halves of the free space fit alone; on one volume together they do not.
  std::uint64_t half = *free / 2 + 4096 * 1024;
  EXPECT_FALSE(ensure_free_space_for_targets({dir / "a", half}, {dir / "b", half}));
  EXPECT_TRUE(ensure_free_space_for_targets({dir / "a", 1}, {dir / "b", 1}));
}

TEST(FreeSpace, SavePointEstimateSkipsLinksAndCountsDeletions) {
  testkit::TempDir dir;
  std::ofstream(dir / "a.bin", std::ios::binary) << std::string(1000, 'x');
  std::filesystem::create_symlink(dir / "a.bin", dir / "link.bin");
  std::filesystem::create_directory(dir / "folder");
  auto one = measure_savepoint_space(dir.path(), {{"a.bin", "added"}}, false);
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->record_bytes, 1000u);
  EXPECT_EQ(one->needed_bytes, 16786508u);
  EXPECT_EQ(one->folder_bytes, 0u);

  auto with_link = measure_savepoint_space(dir.path(), {{"a.bin", "added"}, {"link.bin", "modified"}, {"folder/", "added"}}, true);
  ASSERT_TRUE(with_link) << with_link.error();
  EXPECT_EQ(with_link->record_bytes, 1000u);
  EXPECT_EQ(with_link->needed_bytes, 1000u + 100u + 3 * 8192u + 16777216u);
  EXPECT_EQ(with_link->folder_bytes, 1000u) << "the link is not counted twice";

  auto deleted = measure_savepoint_space(dir.path(), {{"gone.txt", "deleted"}, {"old/", "deleted"}}, false);
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(deleted->needed_bytes, 2 * 8192u + 16777216u);
}

// Files in nested folders are counted, several per folder; a folder that is a
// link out of the project stops the estimate with the path check's words, and
// one that links inside the project is followed.
TEST(FreeSpace, SavePointEstimateJudgesNestedFilesByTheirFolders) {
  testkit::TempDir dir, outside;
  std::filesystem::create_directories(dir / "project" / "art" / "old");
  const std::filesystem::path project = dir / "project";
  std::ofstream(project / "art" / "a.psd", std::ios::binary) << std::string(300, 'a');
  std::ofstream(project / "art" / "old" / "b.psd", std::ios::binary) << std::string(20, 'b');
  std::ofstream(project / "art" / "old" / "c.psd", std::ios::binary) << std::string(1, 'c');
  std::ofstream(outside / "secret.txt", std::ios::binary) << "s";
  std::filesystem::create_directory_symlink(outside.path(), project / "away");
  std::filesystem::create_directory_symlink(project / "art", project / "alias");

  auto nested = measure_savepoint_space(
      project, {{"art/a.psd", "added"}, {"art/old/b.psd", "added"}, {"art/old/c.psd", "modified"}, {"alias/a.psd", "added"}},
      false);
  ASSERT_TRUE(nested) << nested.error();
  EXPECT_EQ(nested->record_bytes, 300u + 20u + 1u + 300u);
  auto first = measure_savepoint_space(project, {{"art/a.psd", "added"}}, true);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->folder_bytes, 300u + 20u + 1u) << "links are neither counted nor entered";

  auto escaping = measure_savepoint_space(project, {{"art/a.psd", "added"}, {"away/secret.txt", "added"}}, false);
  ASSERT_FALSE(escaping);
  EXPECT_EQ(escaping.error(), "invalidPath::path resolves outside the project folder: away/secret.txt");
  auto missing = measure_savepoint_space(project, {{"art/gone.psd", "added"}}, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_code(missing.error()), "recordingSpaceUnavailable");
}

// Files are judged by their folder's check once it passed; a path that the
// check refuses is refused with its own words, whatever its folder.
TEST(FreeSpace, SavePointEstimateRefusesEachBadPathWithItsWords) {
  testkit::TempDir dir;
  std::filesystem::create_directories(dir / "art" / "sub");
  std::filesystem::create_directories(dir / ".zarn");
  std::ofstream(dir / "art" / "a.psd", std::ios::binary) << "a";
  std::ofstream(dir / "x.psd", std::ios::binary) << "x";
  struct Case {
    std::string path;
    std::string error;  // empty: measured
  };
  const Case cases[] = {
      {"art/../x.psd", "invalidPath::path escapes the project folder: art/../x.psd"},
      {"art/sub/..", "invalidPath::path escapes the project folder: art/sub/.."},
      {"art/sub/../", "invalidPath::path escapes the project folder: art/sub/../"},
      {".zarn/config", "invalidPath::path points into a managed folder: .zarn/config"},
      {"/x.psd", "invalidPath::path escapes the project folder: /x.psd"},
      {"./x.psd", ""},
      {"art//a.psd", ""},
      {"art/./a.psd", ""},
  };
  for (const auto& c : cases) {
    // After a good file of the same folder, so that a folder already judged is asked again.
    auto estimate = measure_savepoint_space(dir.path(), {{"art/a.psd", "added"}, {c.path, "added"}}, false);
    if (c.error.empty()) {
      ASSERT_TRUE(estimate) << c.path << ": " << estimate.error();
      EXPECT_EQ(estimate->record_bytes, 2u) << c.path;
    } else {
      ASSERT_FALSE(estimate) << c.path;
      EXPECT_EQ(estimate.error(), c.error);
    }
  }
}

TEST(FreeSpace, FirstRecordingDialogs) {
  std::vector<DialogRequest> shown;
  set_dialog_presenter([&](const DialogRequest& request) -> std::optional<std::string> {
    shown.push_back(request);
    return request.confirm_label;
  });
  SpaceEstimate fits{2048, 1000, 16786508, 1ull << 40};
  EXPECT_TRUE(show_disk_space_dialog(std::nullopt, "/p/Book", fits));
  SpaceEstimate too_big{0, 1000, 16786508, 1024};
  EXPECT_EQ(testkit::error_of(show_disk_space_dialog(std::string("ja-JP"), "/p/Book", too_big)),
            "insufficientDiskSpace::16.0 MiB|1.0 KiB");
  set_dialog_presenter({});
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "First recording");
  EXPECT_EQ(shown[0].confirm_label, "Start recording");
  EXPECT_NE(shown[0].message.find("\u201cBook\u201d"), std::string::npos) << shown[0].message;
  EXPECT_NE(shown[0].message.find("Folder size: 2.0 KiB"), std::string::npos) << shown[0].message;
  EXPECT_EQ(shown[1].title, "空き容量不足");
  EXPECT_FALSE(shown[1].cancel_label);
}

}  // namespace
}  // namespace corvane
