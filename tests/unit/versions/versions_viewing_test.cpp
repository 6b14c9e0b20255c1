/*
 * Checks how a stored version reaches the user outside the project: opened as a read-only copy,
 * exported to a chosen path, or listed. Name handling comes first, since the display name, the
 * copy's name and the refusal of executable types all rest on it. The cleanup test runs on a
 * folder with set ages and a supplied clock, so it never waits. The remaining tests save real
 * files and look at the recorded open requests, the permissions and the folder contents that
 * result, also when the stored data is damaged.
 */
#include "error_of.hpp"
#include "versions/viewing.hpp"

#include "versions_fixture.hpp"

#include <sys/stat.h>
#include <utime.h>

namespace corvane {
namespace {

namespace fs = std::filesystem;

TEST(ViewingNamesTest, DisplayNamesCopyNamesAndBlockedTypes) {
  EXPECT_EQ(file_name_of("docs\\a/Report.final.PDF"), "Report.final.PDF");
  // Trailing spaces and dots go; a name made of nothing else becomes "file".
  EXPECT_EQ(file_name_of("x/archive.tar.gz "), "archive.tar.gz");
  EXPECT_EQ(file_name_of(". . ."), "file");
  // The character that reverses text direction is dropped, since it can make a name display with a
  // false ending. The quote and the question mark each become an underscore.
  EXPECT_EQ(file_name_of("a\u202Eb\"c?.txt"), "ab_c_.txt");
  // A cut sequence is one replacement character, a stray byte another.
  EXPECT_EQ(file_name_of("a\xE3\x80\xFF.txt"), "a\uFFFD\uFFFD.txt");
  // The first eight hash characters are used once the hyphen is taken out, and they go before the
  // last extension.
  EXPECT_EQ(viewing_copy_name("Report.final.PDF", "9f-2c4e1a77bb"), "Report.final [9f2c4e1a].PDF");
  EXPECT_EQ(viewing_copy_name("README", "abc"), "README [abc]");
  // Only the stem is cut, to 100 characters, so the extension that decides how the file opens is
  // kept.
  EXPECT_EQ(viewing_copy_name(std::string(150, 'n') + ".txt", "h"), std::string(100, 'n') + " [h].txt");
  for (const char* name : {"setup.EXE", "run.sh", "x.Desktop", "a.AppImage", "tool.py", "pkg.deb", "app.flatpakref"})
    EXPECT_TRUE(is_blocked_extension(name)) << name;
  // A leading dot starts a hidden name and not an extension, so ".sh" is not blocked.
  for (const char* name : {".sh", "Makefile", "photo.png"}) EXPECT_FALSE(is_blocked_extension(name)) << name;
}

TEST(ViewingCleanupTest, RemovesOnlyFoldersOlderThanTheLimit) {
  testkit::TempDir dir;
  auto now = std::chrono::system_clock::from_time_t(2'000'000'000);
  // The folder's time is set last because creating the file inside would renew it. The file is
  // read-only, so the cleanup must manage to remove such files.
  auto make = [&](const std::string& name, std::int64_t age) {
    fs::create_directories(dir / name);
    std::ofstream(dir / name / "f") << "x";
    fs::permissions(dir / name / "f", fs::perms::owner_read);
    struct utimbuf times{};
    times.actime = times.modtime = 2'000'000'000 - age;
    ::utime((dir / name).c_str(), &times);
  };
  // The limit is seven days in seconds: a folder of exactly that age stays and one a second older
  // goes. A time in the future counts as not expired.
  make("exact", 604800);
  make("older", 604801);
  make("future", -100);
  std::ofstream(dir / "loose-file") << "x";
  EXPECT_EQ(clean_viewing_folders_once(dir.path(), now, 604800), 1u);
  EXPECT_TRUE(fs::exists(dir / "exact"));
  EXPECT_FALSE(fs::exists(dir / "older"));
  EXPECT_TRUE(fs::exists(dir / "future"));
  EXPECT_TRUE(fs::exists(dir / "loose-file"));

  int passes = 0;
  std::vector<std::chrono::seconds> sleeps;
  // The three functions stand in for the clock, the pause and the question whether to go on. The
  // last says yes twice, so two pauses of 3600 seconds are recorded, and with the clock 30 days
  // ahead "exact" has expired.
  clean_expired_viewing_folders(dir.path(), 604800, 3600,
                                {[&] { return now + std::chrono::hours(24 * 30); },
                                 [&](std::chrono::seconds pause) { sleeps.push_back(pause); },
                                 [&] { return passes++ < 2; }});
  EXPECT_EQ(sleeps, (std::vector<std::chrono::seconds>{std::chrono::seconds(3600), std::chrono::seconds(3600)}));
  EXPECT_FALSE(fs::exists(dir / "exact"));
}

class ViewingTest : public testkit::VersionsProject {};

TEST_F(ViewingTest, OpensAReadOnlyNonExecutableCopyAndRefusesExecutables) {
  write("docs/Report.final.PDF", "pdf bytes");
  write("tool.bin", "#!/bin/sh\n");
  // The file is executable when it is saved, so the copy opened below shows that this permission
  // is not passed on.
  fs::permissions(at("tool.bin"), fs::perms::owner_all);
  auto hash = savepoint("first");
  RecordingOpener opener;
  auto revision = *RevisionId::parse(hash);
  ASSERT_TRUE(open_version_for_viewing(*client_, opener, data_, project_, revision, "docs/Report.final.PDF"));
  auto requests = opener.requests();
  ASSERT_EQ(requests.size(), 1u);
  const fs::path copy = requests[0].path;
  EXPECT_EQ(copy.filename(), "Report.final [" + hash.substr(0, 8) + "].PDF");
  // Each copy sits in a folder of its own under "viewing", named from the first twelve hash
  // characters, a hyphen and more.
  EXPECT_EQ(copy.parent_path().parent_path(), data_ / "viewing");
  EXPECT_TRUE(copy.parent_path().filename().string().starts_with(hash.substr(0, 12) + "-"));
  auto perms = fs::status(copy).permissions();
  EXPECT_EQ(perms & (fs::perms::owner_write | fs::perms::owner_exec | fs::perms::others_exec), fs::perms::none);

  ASSERT_TRUE(open_version_for_viewing(*client_, opener, data_, project_, revision, "tool.bin"));
  EXPECT_EQ(fs::status(opener.requests().back().path).permissions() & fs::perms::owner_exec, fs::perms::none);

  const std::string blocked = "openBlocked::this file type could be executed, so it is not opened from here";
  // This file was never saved, so the refusal comes from the name alone, before history is read.
  EXPECT_EQ(testkit::error_of(open_version_for_viewing(*client_, opener, data_, project_, revision, "tools/setup.EXE")),
            blocked);
  // The current file is opened in place with its real permissions, so the executable one is
  // refused although its name is not blocked and its stored copy could be opened.
  EXPECT_EQ(testkit::error_of(open_current_file(opener, project_, "tool.bin")), blocked);
  EXPECT_EQ(testkit::error_of(open_current_file(opener, project_, "docs")),
            "fileNotFound::the file does not exist in the working folder: docs");
  EXPECT_TRUE(open_current_file(opener, project_, "docs/Report.final.PDF"));
}

TEST_F(ViewingTest, ExportRefusesManagedFoldersAndFolders) {
  write("a.txt", "old");
  auto revision = *RevisionId::parse(savepoint("first"));
  EXPECT_EQ(testkit::error_of(export_version_to(*client_, project_, revision, "a.txt", (at(".zarn") / "x.txt").string())),
            "invalidPath::the destination is inside a managed folder");
  EXPECT_EQ(testkit::error_of(export_version_to(*client_, project_, revision, "a.txt", "rel/x.txt")),
            "invalidPath::the destination must be an absolute path to a file");
  // Joined as text so that the path keeps its final "..", which names a folder and not a file.
  EXPECT_EQ(testkit::error_of(export_version_to(*client_, project_, revision, "a.txt", (dir_ / "data").string() + "/..")),
            "invalidPath::the destination must be an absolute path to a file");
  fs::create_directories(dir_ / "out/folder");
  EXPECT_EQ(testkit::error_of(export_version_to(*client_, project_, revision, "a.txt", (dir_ / "out/folder").string())),
            "invalidPath::the destination is a folder or a symbolic link");
  std::ofstream(dir_ / "out/existing.txt") << "to be replaced";
  // An existing ordinary file is replaced, and the export after it shows that the project folder
  // itself is an allowed destination.
  ASSERT_TRUE(export_version_to(*client_, project_, revision, "a.txt", (dir_ / "out/existing.txt").string()));
  std::ifstream in(dir_ / "out/existing.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
  ASSERT_TRUE(export_version_to(*client_, project_, revision, "a.txt", at("inside.txt").string()));
}

TEST_F(ViewingTest, AFailedExportLeavesTheDestinationAsItWas) {
  write("a.txt", "right version");
  auto first = savepoint("first");
  write("b.txt", "other content");
  auto second = savepoint("second");
  // Puts other content behind the stored a.txt of the first savepoint, so reading it must be
  // reported as damage and not give the wrong bytes.
  swap_stored_version(first, "a.txt", second, "b.txt");
  auto revision = *RevisionId::parse(first);
  struct Case {
    std::string path;
    std::string error_start;
  } cases[] = {
      {"a.txt", "corruptHistory::Damaged history: the stored version of a.txt at save point " + first},
      {"never-saved.txt", "unknown::No file never-saved.txt at revision"},
  };
  // Sorted because a folder is read in no fixed order. Comparing the listings reveals a temporary
  // file left beside the destination.
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  for (const auto& c : cases) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // export runs.
    std::ofstream(dir_ / "kept.txt") << "the user's own file";
    const auto before = listing();
    auto exported = export_version_to(*client_, project_, revision, c.path, (dir_ / "kept.txt").string());
    ASSERT_FALSE(exported) << c.path;
    EXPECT_TRUE(exported.error().text().starts_with(c.error_start)) << exported.error();
    std::ifstream in(dir_ / "kept.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the user's own file") << c.path;
    EXPECT_EQ(listing(), before) << "nothing left beside the destination";
  }
  RecordingOpener opener;
  auto viewed = open_version_for_viewing(*client_, opener, data_, project_, revision, "a.txt");
  ASSERT_FALSE(viewed);
  EXPECT_TRUE(viewed.error().text().starts_with(cases[0].error_start)) << viewed.error();
  // Damage has to be found before the copy is handed over, so nothing may have been opened.
  EXPECT_TRUE(opener.requests().empty());
}

// Names that only begin with a folder's name stand between it and what it
// holds, in byte order: neither they nor the folder lose their mark.
TEST_F(ViewingTest, ListsFilesWithFoldersMarked) {
  // The hyphen and the dot both sort before the slash, so "art-old/b.png" and "art.txt" come ahead
  // of "art/a.png" in byte order.
  for (const char* name : {"art/a.png", "art/sub/c.png", "art-old/b.png", "art.txt", "b.txt"}) write(name, name);
  auto revision = *RevisionId::parse(savepoint("first"));
  auto listed = list_all_files_at(*client_, project_, revision);
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < listed->size(); ++i) paths.emplace_back(listed->path(i));
  // Each folder appears once. "art/" is placed as if it were "art", so it comes first, with other
  // names between it and its files.
  EXPECT_EQ(paths, (std::vector<std::string>{"art/", "art-old/", "art-old/b.png", "art.txt", "art/a.png", "art/sub/",
                                             "art/sub/c.png", "b.txt"}));
}

}  // namespace
}  // namespace corvane
