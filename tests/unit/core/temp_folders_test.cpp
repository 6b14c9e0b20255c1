/*
 * Runs the temporary-folder helpers and replace_file against real files. Each test gets a fresh
 * root folder, with TMPDIR pointing to a `tmp` folder inside it, and TearDown puts the variable
 * back and deletes the root. TMPDIR belongs to the whole process, so these tests must not share a
 * process with threads that read it at the same time. The failure cases put a plain file or a
 * filled folder in the way, which needs no special permissions.
 */
#include "core/temp_folders.hpp"
#include "error_text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane {
namespace {
namespace fs = std::filesystem;

// Copies the bytes unchanged, white space included; the empty braces are the end iterator. A file
// that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Points TMPDIR at a private folder for the test, so nothing lands in the
// real temporary folder.
class TempFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    // temp_directory_path reads TMPDIR itself, so the root has to be made before the variable is
    // changed.
    std::string pattern = (fs::temp_directory_path() / "temp-folders-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in the buffer, so from here on pattern holds the
    // real path.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    // Copied into a string because the pointer from getenv may not outlast the setenv below. It
    // stays empty if the variable was not set, and TearDown then removes the variable instead of
    // setting it to "".
    if (const char* old = std::getenv("TMPDIR")) saved_tmpdir = old;
    tmpdir = root / "tmp";
    fs::create_directory(tmpdir);
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
  }
  void TearDown() override {
    if (saved_tmpdir) ::setenv("TMPDIR", saved_tmpdir->c_str(), 1);
    else ::unsetenv("TMPDIR");
    fs::remove_all(root);
  }

  fs::path root, tmpdir;
  std::optional<std::string> saved_tmpdir;
};

TEST_F(TempFolders, TempFolderIsNewEmptyAndNamedForTheCleanUp) {
  // umask can only be read by setting it, so a passing value goes in and the next call puts the
  // old one back.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  for (std::string prefix : {"cmp", "diff", "plan", "preview", "targets", "merge"}) {
    auto folder = create_temp_folder(prefix);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(folder->parent_path(), tmpdir);
    // Prefix, process id and 16 hex digits: process 1234 could get
    // corvane-cmp-1234-0123456789abcdef.
    const std::regex form("corvane-" + prefix + "-" + std::to_string(::getpid()) + "-[0-9a-f]{16}");
    EXPECT_TRUE(std::regex_match(folder->filename().string(), form)) << folder->filename();
    EXPECT_TRUE(fs::is_directory(*folder));
    EXPECT_TRUE(fs::is_empty(*folder));
    struct stat info {};
    ASSERT_EQ(::stat(folder->c_str(), &info), 0);
    // The mask 07777 drops the file type bits and keeps the permissions. With a umask of 022 the
    // folder must have mode 0755.
    EXPECT_EQ(info.st_mode & 07777, 0777 & ~mask);
  }
}

TEST_F(TempFolders, TwoTempFoldersDiffer) {
  auto first = create_temp_folder("cmp");
  auto second = create_temp_folder("cmp");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
}

TEST_F(TempFolders, TempFolderFailsWhenTheSystemFolderIsUnusable) {
  // A plain file where the temporary folder should be makes folder creation fail for any user,
  // root included.
  std::ofstream(root / "not-a-folder") << "x";
  ::setenv("TMPDIR", (root / "not-a-folder").c_str(), 1);
  auto folder = create_temp_folder("cmp");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().text().starts_with("tempPathInvalid::failed to create a temp folder: ")) << folder.error();
  // Being longer than the bare prefix shows that the system's reason follows it.
  EXPECT_GT(folder.error().text().size(), std::string("tempPathInvalid::failed to create a temp folder: ").size());
}

TEST_F(TempFolders, ProjectTempPathLiesInAFreshTmpFolder) {
  const fs::path project = root / "project";
  fs::create_directory(project);
  auto first = project_temp_folder(project);
  // The second call finds `.corvane/tmp` already there and must succeed too, with another name.
  auto second = project_temp_folder(project);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  // What comes back is a path for a file inside `.corvane/tmp`; the call makes that folder but
  // leaves the file to the caller.
  EXPECT_EQ(first->parent_path(), project / ".corvane" / "tmp");
  EXPECT_TRUE(fs::is_directory(project / ".corvane" / "tmp"));
  const std::regex form(std::to_string(::getpid()) + "-[0-9a-f]{16}\\.tmp");
  EXPECT_TRUE(std::regex_match(first->filename().string(), form)) << first->filename();
  EXPECT_FALSE(fs::exists(fs::symlink_status(*first)));  // nothing is made at the path itself
  EXPECT_NE(*first, *second);
}

TEST_F(TempFolders, ProjectTempPathFailsWhenTheFolderCannotBeMade) {
  const fs::path project = root / "project";
  fs::create_directory(project);
  // With a file of that name in the way, `.corvane/tmp` cannot be made.
  std::ofstream(project / ".corvane") << "a file where the folder belongs";
  auto path = project_temp_folder(project);
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().text().starts_with("writeFailed::cannot create a temp folder: ")) << path.error();
}

TEST_F(TempFolders, ReplaceFileMovesTheTemporaryOverTheTarget) {
  const fs::path temporary = root / "prepared.tmp";
  const fs::path target = root / "target.txt";
  std::ofstream(target) << "old";
  // The unnamed streams close at the end of their statements, so both contents are written before
  // the replacement starts.
  std::ofstream(temporary) << "new";
  ASSERT_TRUE(replace_file(temporary, target));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_FALSE(fs::exists(temporary));
}

TEST_F(TempFolders, ReplaceFileCreatesMissingFolders) {
  const fs::path temporary = root / "prepared.tmp";
  // Two levels are missing, so creating just the direct parent would not do.
  const fs::path target = root / "a" / "b" / "target.txt";
  std::ofstream(temporary) << "new";
  ASSERT_TRUE(replace_file(temporary, target));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_FALSE(fs::exists(temporary));
}

TEST_F(TempFolders, FailedRenameLeavesTargetAndRemovesTemporary) {
  // A folder with contents cannot be replaced by a file.
  const fs::path temporary = root / "prepared.tmp";
  const fs::path target = root / "busy";
  fs::create_directory(target);
  std::ofstream(target / "inside") << "kept";
  std::ofstream(temporary) << "new";
  auto result = replace_file(temporary, target);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text().starts_with("writeFailed::cannot replace the file (it may be open in another app): "))
      << result.error();
  EXPECT_EQ(read_file(target / "inside"), "kept");
  // Once the rename has been tried and has failed, the temporary is gone, and the caller must
  // prepare its contents again.
  EXPECT_FALSE(fs::exists(temporary));
}

TEST_F(TempFolders, FailedFolderCreationKeepsTheTemporary) {
  const fs::path temporary = root / "prepared.tmp";
  std::ofstream(root / "plain") << "a file, not a folder";
  std::ofstream(temporary) << "new";
  // The parent of the target is a plain file, so the call fails before any rename. In this case
  // the temporary stays, unlike after a failed rename, and cleaning it up is left to the caller.
  auto result = replace_file(temporary, root / "plain" / "target.txt");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text().starts_with("writeFailed::cannot create the folder: ")) << result.error();
  EXPECT_EQ(read_file(temporary), "new");
  EXPECT_EQ(read_file(root / "plain"), "a file, not a folder");
}

}  // namespace
}  // namespace corvane
