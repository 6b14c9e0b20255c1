/*
 * Pins down how a path given as text is kept inside a project folder. validate_relative_path
 * judges the text alone, the managed-folder checks judge single names, and resolve_in_project adds
 * what the disk says about symbolic links. The tests follow that order, and the last group builds
 * a real folder tree with links inside, outside, dangling and looping. Error texts are compared in
 * full, so a changed wording fails here.
 */
#include "core/path_safety.hpp"
#include "error_text.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace corvane {
namespace {
namespace fs = std::filesystem;

struct Accepted {
  std::string text;
  std::string normalised;
};

// Empty and "." components and trailing slashes are dropped: "a//b/./c/" becomes "a/b/c". Nothing
// else in a name is changed.
TEST(ValidateRelativePath, NormalisesOrdinaryPaths) {
  const std::vector<Accepted> cases = {
      {"a", "a"},
      {"a//b/./c/", "a/b/c"},
      {"./a", "a"},
      {"a/./b//", "a/b"},
      {"...", "..."},                     // not a parent reference
      {"a\\..\\b", "a\\..\\b"},           // a backslash is part of the name here
      {"src/.zarn/objects", "src/.zarn/objects"},  // only the first component is managed
      {".zarn-notes/x", ".zarn-notes/x"},
      {".zarnx", ".zarnx"},
      {"zarn/x", "zarn/x"},
      {"corvane", "corvane"},
      {"C:/x", "C:/x"},                   // no drive letters on this platform
  };
  for (const auto& c : cases) {
    auto result = validate_relative_path(c.text);
    ASSERT_TRUE(result) << c.text << ": " << result.error();
    // The native strings are compared because fs::path equality goes by components and would take
    // "a//b" for "a/b".
    EXPECT_EQ(result->native(), c.normalised) << c.text;
    EXPECT_TRUE(result->is_relative()) << c.text;
  }
}

struct Refused {
  std::string text;
  std::string error;
};

// The cases also fix which refusal is given: an empty text or a NUL character has its own message,
// while a text of only dots and slashes such as "././/." ends up empty after normalising. A ".."
// is refused wherever it stands, even in "a/../b", which would stay inside. The message repeats
// the text as it was given, not its normalised form.
TEST(ValidateRelativePath, RefusesWithExactText) {
  const std::vector<Refused> cases = {
      {"", "invalidPath::path is empty or contains a NUL character"},
      {std::string("a\0b", 3), "invalidPath::path is empty or contains a NUL character"},
      {".", "invalidPath::path is empty"},
      {"././/.", "invalidPath::path is empty"},
      {"..", "invalidPath::path escapes the project folder: .."},
      {"a/../b", "invalidPath::path escapes the project folder: a/../b"},
      {"a/..", "invalidPath::path escapes the project folder: a/.."},
      {"../outside", "invalidPath::path escapes the project folder: ../outside"},
      {"/etc/passwd", "invalidPath::path escapes the project folder: /etc/passwd"},
      {"//x", "invalidPath::path escapes the project folder: //x"},
      {".zarn", "invalidPath::path points into a managed folder: .zarn"},
      {".zarn/config.toml", "invalidPath::path points into a managed folder: .zarn/config.toml"},
      {".ZARN/objects", "invalidPath::path points into a managed folder: .ZARN/objects"},
      {".corvane./settings.json", "invalidPath::path points into a managed folder: .corvane./settings.json"},
      {".zarn:stream/x", "invalidPath::path points into a managed folder: .zarn:stream/x"},
      {".Corvane . /tmp", "invalidPath::path points into a managed folder: .Corvane . /tmp"},
      {"./.zarn//x", "invalidPath::path points into a managed folder: ./.zarn//x"},
  };
  for (const auto& c : cases) {
    auto result = validate_relative_path(c.text);
    // The streamed text is evaluated only when the assertion fails, which is when the result holds
    // a path to print.
    ASSERT_FALSE(result) << c.text << " was accepted as " << result->native();
    EXPECT_EQ(result.error(), c.error);
  }
}

// The cases fit one rule: cut the name at its first colon, strip trailing dots and spaces, and
// compare with ".zarn" and ".corvane" ignoring ASCII case. So ".zarn .:x" becomes ".zarn ." and
// then ".zarn", which is managed. A leading space, a trailing tab or a slash is not stripped, and
// such names do not match.
TEST(ManagedFolderName, FollowsTheNameRule) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {".zarn", true},          {".corvane", true},        {".ZaRn", true},
      {".CORVANE", true},       {".zarn.", true},          {".zarn ", true},
      {".zarn. .", true},       {".corvane...", true},     {".corvane:anything", true},
      {".zarn:", true},         {".zarn .:x", true},       {".zarn::", true},
      {"zarn", false},          {"corvane", false},        {".zarnx", false},
      {".zarn-x", false},       {"x.zarn", false},         {".zar", false},
      {"", false},              {".", false},              {"..", false},
      {":.zarn", false},        {".zarn\t", false},        {".zarn\xff", false},
      {" .zarn", false},        {".zarn/", false},
  };
  // The call answers true for a name that is managed. The quotes in the message make trailing
  // spaces visible.
  for (const auto& [name, managed] : cases) EXPECT_EQ(check_not_managed_folder(name), managed) << '"' << name << '"';
}

TEST(ManagedFolderName, TestsEachComponent) {
  std::vector<std::pair<std::string, bool>> seen;
  // Iterating a path yields the root "/" first and keeps "." and ".." as components, so the check
  // has to cope with these as well.
  for (const auto& component : fs::path("/work/./../.ZARN/x.corvane/.corvane:y"))
    seen.emplace_back(component.native(), is_managed_component(component));
  const std::vector<std::pair<std::string, bool>> expected = {
      {"/", false}, {"work", false}, {".", false}, {"..", false},
      {".ZARN", true}, {"x.corvane", false}, {".corvane:y", true},
  };
  EXPECT_EQ(seen, expected);
}

class ResolveInProject : public ::testing::Test {
 protected:
  // Builds the tree the cases below name: "project" holds the folders and links, and "outside"
  // beside it is what a link must not reach. Changing a link's target changes which refusal a case
  // gets.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "path-safety-XXXXXX").string();
    // mkdtemp replaces the X characters in the buffer itself, so root can only be taken from
    // pattern afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    project = root / "project";
    fs::create_directories(project / "dir");
    fs::create_directories(project / ".zarn");
    fs::create_directories(project / ".corvane");
    fs::create_directories(project / "src" / ".zarn");
    fs::create_directories(root / "outside");
    std::ofstream(project / "dir" / "file.txt") << "x";
    std::ofstream(root / "outside" / "secret") << "x";
    fs::create_directory_symlink(project / "dir", project / "link_in");
    fs::create_symlink(project / "dir" / "file.txt", project / "link_file");
    fs::create_directory_symlink(root / "outside", project / "link_out");
    fs::create_directory_symlink(project / ".zarn", project / "link_zarn");
    // A relative target is looked up from the folder holding the link, so this reaches
    // project/dir.
    fs::create_directory_symlink("dir", project / "relative_in");
    fs::create_symlink(root / "outside" / "missing", project / "dangling");
    // The link names itself, so following it fails with ELOOP.
    fs::create_symlink("loop", project / "loop");
    fs::create_directory_symlink(project, root / "project_link");
  }
  // remove_all deletes symbolic links without following them, so the loop and the links leading
  // out do no harm here.
  void TearDown() override { fs::remove_all(root); }

  fs::path root, project;
};

// The answer is the project path joined with the normalised text, not the resolved location:
// "link_in/file.txt" keeps the link's name. Parents need not exist, and "dir/file.txt/below"
// passes although file.txt is no folder.
TEST_F(ResolveInProject, GivesTheJoinedPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"dir/file.txt", "dir/file.txt"},
      {"dir//./file.txt", "dir/file.txt"},
      {"new/deeper/file.txt", "new/deeper/file.txt"},  // nothing of it exists yet
      {"dir/new.txt", "dir/new.txt"},
      {"link_in/file.txt", "link_in/file.txt"},        // links inside stay in the path
      {"relative_in/new/file", "relative_in/new/file"},
      {"src/.zarn/x", "src/.zarn/x"},
      {"dir/file.txt/below", "dir/file.txt/below"},
  };
  for (const auto& [text, relative] : cases) {
    auto result = resolve_in_project(project, text);
    ASSERT_TRUE(result) << text << ": " << result.error();
    EXPECT_EQ(result->native(), (project / relative).native()) << text;
  }
}

// A link as the last component is refused wherever it points. Links among the parents are
// followed, and the place they lead to must lie in the project and outside its managed folders. A
// parent that is simply missing is accepted, but a dangling link as parent is an error.
TEST_F(ResolveInProject, RefusesWithExactText) {
  // The system's own wording is fetched at run time, so the expected text does not depend on one C
  // library's phrasing.
  const std::string no_entry = std::error_code(ENOENT, std::system_category()).message();
  const std::string loop = std::error_code(ELOOP, std::system_category()).message();
  const std::vector<Refused> cases = {
      {"../outside/secret", "invalidPath::path escapes the project folder: ../outside/secret"},
      {"", "invalidPath::path is empty or contains a NUL character"},
      {".zarn/config.toml", "invalidPath::path points into a managed folder: .zarn/config.toml"},
      {".Corvane./settings.json", "invalidPath::path points into a managed folder: .Corvane./settings.json"},
      {"link_in", "invalidPath::path is a symbolic link: link_in"},
      {"link_file", "invalidPath::path is a symbolic link: link_file"},
      {"./link_out/", "invalidPath::path is a symbolic link: ./link_out/"},
      {"dangling", "invalidPath::path is a symbolic link: dangling"},
      {"link_out/secret", "invalidPath::path resolves outside the project folder: link_out/secret"},
      {"link_out/new/file", "invalidPath::path resolves outside the project folder: link_out/new/file"},
      {"link_zarn/config.toml", "invalidPath::path points into a managed folder: link_zarn/config.toml"},
      {"dangling/new", "invalidPath::cannot resolve a parent folder: " + no_entry},
      {"loop/x", "invalidPath::cannot resolve a parent folder: " + loop},
  };
  for (const auto& c : cases) {
    auto result = resolve_in_project(project, c.text);
    ASSERT_FALSE(result) << c.text << " was accepted as " << result->native();
    EXPECT_EQ(result.error(), c.error);
  }
}

// The parent resolves below root/project while the caller passed root/project_link, so the project
// folder has to be resolved too before the two are compared. The path returned still starts with
// the caller's spelling.
TEST_F(ResolveInProject, ProjectReachedThroughALinkKeepsItsPath) {
  auto result = resolve_in_project(root / "project_link", "dir/file.txt");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->native(), (root / "project_link" / "dir" / "file.txt").native());

  // The managed-folder check on the resolved location has to work through the linked project path
  // as well.
  auto managed = resolve_in_project(root / "project_link", "link_zarn/x");
  ASSERT_FALSE(managed);
  EXPECT_EQ(managed.error(), "invalidPath::path points into a managed folder: link_zarn/x");
}

TEST_F(ResolveInProject, MissingProjectFolder) {
  // "a.txt" is a valid relative path, so the refusal can only come from the project folder.
  auto result = resolve_in_project(root / "missing", "a.txt");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "invalidPath::cannot resolve the project folder: " +
                                std::error_code(ENOENT, std::system_category()).message());
}

TEST_F(ResolveInProject, SiblingWithTheProjectNameAsPrefixIsOutside) {
  // "project-other" starts with the text "project" but is not below it.
  fs::create_directories(root / "project-other");
  // "sibling/x" has its parent at root/project-other, which a plain string prefix test against
  // root/project would accept; the comparison must end at a component boundary.
  fs::create_directory_symlink(root / "project-other", project / "sibling");
  auto result = resolve_in_project(project, "sibling/x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "invalidPath::path resolves outside the project folder: sibling/x");
}

}  // namespace
}  // namespace corvane
