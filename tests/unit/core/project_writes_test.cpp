/*
 * Checks that placing, replacing, moving and removing files by a relative path stays within the
 * project's own files. Each test starts with a project folder next to an outside folder, joined by
 * two links, and new content comes from numbered source files beside them. The refusal test
 * compares a text listing of the whole tree before and after each attempt, so a stray write
 * anywhere under the temporary folder shows up. The other tests follow the normal course,
 * including what becomes of the source file and of emptied folders.
 */
#include "core/project_writes.hpp"

#include "temp_dir.hpp"
#include "error_text.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace corvane {
namespace {
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A project beside a folder of someone else's, which links inside the project point at.
class ProjectWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(project_);
    write_file(outside_ / "keep.txt", "outside");
    // Both settings folders exist beforehand, so an attempt to write or remove them would alter
    // the listing.
    write_file(project_ / ".zarn/config.toml", "remote_url = \"mine\"\n");
    write_file(project_ / ".corvane/settings.json", "{}");
    fs::create_directory_symlink(outside_, project_ / "linked");
    fs::create_symlink(outside_ / "keep.txt", project_ / "file-link");
  }

  // Every entry under the test's folder with a file's bytes, links not followed.
  std::string listing() const {
    std::string text;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      text += fs::relative(entry.path(), dir_.path()).string();
      // The link test must come first, since is_regular_file follows links and would report
      // file-link as a regular file.
      if (entry.is_symlink()) text += " -> " + fs::read_symlink(entry.path()).string();
      else if (entry.is_regular_file()) text += " " + read_file(entry.path());
      text += "\n";
    }
    return text;
  }

  fs::path temp(const std::string& text) {
    // A new number each time keeps a source that was left behind from being overwritten by the
    // next one.
    const fs::path file = dir_ / ("source-" + std::to_string(++sources_));
    write_file(file, text);
    return file;
  }

  // Must be declared before the two paths below, which are built from it when the fixture is
  // constructed.
  testkit::TempDir dir_;
  const fs::path project_ = dir_ / "project";
  const fs::path outside_ = dir_ / "outside";
  int sources_ = 0;
};

// Whatever the path holds, nothing outside the project's own files is written, moved or removed.
TEST_F(ProjectWrites, NoPathLeavesTheProjectsOwnFiles) {
  // Covers steps upward, empty and dot components, absolute paths, the settings folders in other
  // spellings, and ways through a link. The last entry needs its length of 8 given, or the string
  // would end at the zero byte after three characters.
  const std::vector<std::string> hostile = {
      "../escape.txt", "a/../../escape.txt", "..", ".", "", "a//b", "a/./b", "/abs.txt", (outside_ / "keep.txt").string(),
      ".zarn/config.toml", ".ZARN/config.toml", "sub/.corvane/settings.json", ".corvane. /settings.json", "linked/keep.txt",
      "linked/new.txt", "linked/deep/new.txt", std::string("nul\0name", 8),
  };
  for (const auto& path : hostile) {
    SCOPED_TRACE(path);
    // Taken before any source is made, so a source still lying about at the end would count as a
    // difference.
    const std::string before = listing();
    const fs::path source = temp("server bytes");
    EXPECT_TRUE(place_project_file(project_, path, source).error);
    EXPECT_TRUE(fs::exists(source)) << "a source that was not placed stays";
    fs::remove(source);
    // This source is not removed by the test, so the equal listings below also show that a refused
    // replace deletes its source, unlike place_project_file.
    auto replaced = replace_project_file(project_, path, temp("server bytes"));
    EXPECT_TRUE(!replaced && replaced.error().text().starts_with("writeFailed::")) << (replaced ? "placed" : replaced.error().text());
    // These calls return an error, so true means refused.
    EXPECT_TRUE(remove_project_file(project_, path, true));
    EXPECT_TRUE(remove_empty_project_folder(project_, path));
    EXPECT_TRUE(move_project_entry_out(project_, path, dir_ / "moved"));
    // The added component makes the path itself the first parent that would be removed.
    remove_empty_project_parents(project_, path + "/x");
    EXPECT_EQ(listing(), before);
  }
  EXPECT_EQ(place_project_file(project_, "../escape.txt", temp("x")).error, refused_project_path());
  // This path's text is acceptable; it fails only when the walk meets a link where a folder is
  // needed, hence the different error.
  EXPECT_EQ(place_project_file(project_, "linked/new.txt", temp("x")).error, std::errc::not_a_directory);
}

// A link inside the project is an entry of its own: replaced or removed, never followed.
TEST_F(ProjectWrites, ALinkAtThePathIsTheEntryItself) {
  ASSERT_FALSE(place_project_file(project_, "file-link", temp("placed")).error);
  EXPECT_FALSE(fs::is_symlink(project_ / "file-link"));
  EXPECT_EQ(read_file(project_ / "file-link"), "placed");
  EXPECT_EQ(read_file(outside_ / "keep.txt"), "outside");
  EXPECT_FALSE(remove_project_file(project_, "linked", false));
  EXPECT_FALSE(fs::exists(fs::symlink_status(project_ / "linked")));
  EXPECT_EQ(read_file(outside_ / "keep.txt"), "outside");
}

TEST_F(ProjectWrites, FilesArePlacedMovedAndRemovedWithTheirFolders) {
  ASSERT_FALSE(place_project_file(project_, "a/b/c.txt", temp("one")).error);
  EXPECT_EQ(read_file(project_ / "a/b/c.txt"), "one");
  ASSERT_FALSE(place_project_file(project_, "a/b/c.txt", temp("two")).error);
  EXPECT_EQ(read_file(project_ / "a/b/c.txt"), "two");
  const fs::path kept = temp("three");
  // With false as the last argument an existing file is not overwritten. The source survives the
  // refusal and is used again below.
  EXPECT_EQ(place_project_file(project_, "a/b/c.txt", kept, false).error, std::errc::file_exists);
  EXPECT_EQ(read_file(project_ / "a/b/c.txt"), "two");
  EXPECT_EQ(read_file(kept), "three");
  ASSERT_FALSE(place_project_file(project_, "a/b/d.txt", kept, false).error);

  EXPECT_EQ(remove_empty_project_folder(project_, "a/b"), std::errc::directory_not_empty);
  // With d.txt moved out, c.txt is the last file, so removing it empties first a/b and then a.
  EXPECT_FALSE(move_project_entry_out(project_, "a/b/d.txt", dir_ / "aside.txt"));
  EXPECT_EQ(read_file(dir_ / "aside.txt"), "three");
  EXPECT_FALSE(remove_project_file(project_, "a/b/c.txt", true));
  EXPECT_FALSE(fs::exists(project_ / "a")) << "the emptied folders go, up to the project";
  EXPECT_TRUE(fs::is_directory(project_));
  EXPECT_FALSE(remove_project_file(project_, "a/b/c.txt", true)) << "nothing there is no failure";

  fs::create_directories(project_ / "x/y/z");
  write_file(project_ / "x/other.txt", "stays");
  // The last component is taken as the entry and not as a folder. z and y are empty and go; x
  // still holds other.txt, which ends the climb.
  remove_empty_project_parents(project_, "x/y/z/file");
  EXPECT_FALSE(fs::exists(project_ / "x/y"));
  EXPECT_EQ(read_file(project_ / "x/other.txt"), "stays");
  // A missing folder is an error here, while a missing file is not one for remove_project_file.
  EXPECT_EQ(remove_empty_project_folder(project_, "gone"), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace corvane
