/*
 * Exercises identifying a project folder by canonical path, volume and inode, checking a recorded
 * identity against what is at a path now, removing paths, and the JSON form of an identity. The
 * filesystem cases run on a fresh temporary tree that the fixture builds and deletes around each
 * test; the JSON cases touch no files. Where a recorded identity is needed, it is taken first and
 * the project path is then renamed, copied or linked over, so the order of those steps is what is
 * being tested.
 */
#include "core/project_identity.hpp"
#include "error_text.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <vector>

namespace corvane {
namespace {
namespace fs = std::filesystem;

class ProjectIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable string;
    // afterwards it holds the real name.
    std::string pattern = (fs::temp_directory_path() / "project-identity-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // The system's temporary folder may itself be reached through a link. Without resolving it
    // here, the canonical paths expected below would differ from the ones returned.
    root = fs::canonical(pattern);
    project = root / "project";
    fs::create_directories(project / "sub");
    std::ofstream(project / "sub" / "file.txt") << "x";
  }
  void TearDown() override { fs::remove_all(root); }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure the
  // test goes on with an empty identity, already marked as failed.
  ProjectDirectoryIdentity recorded() {
    auto identity = identify_project_directory(project);
    EXPECT_TRUE(identity) << identity.error();
    return identity.value_or(ProjectDirectoryIdentity{});
  }

  fs::path root, project;
};

TEST_F(ProjectIdentity, IdentifiesTheRealFolder) {
  fs::create_directory_symlink(project, root / "link");
  struct stat info {};
  ASSERT_EQ(::lstat(project.c_str(), &info), 0);
  // A plain path, a link and a path with a parent step all lead to one folder, so the result must
  // carry its resolved path and the same device and inode numbers.
  for (const fs::path& given : {project, root / "link", project / "sub" / ".."}) {
    auto identity = identify_project_directory(given);
    ASSERT_TRUE(identity) << given << ": " << identity.error();
    EXPECT_EQ(identity->canonical, project) << given;
    EXPECT_EQ(identity->volume, static_cast<std::uint64_t>(info.st_dev));
    EXPECT_EQ(identity->file_id, static_cast<std::uint64_t>(info.st_ino));
  }
}

TEST_F(ProjectIdentity, RefusesWhatIsNotAFolder) {
  // The expected text is taken from the system, since the wording for ENOENT differs between
  // platforms.
  const std::string no_entry = std::error_code(ENOENT, std::system_category()).message();
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {project / "sub" / "file.txt", "historyDeleteFailed::project is not a normal directory"},
      {root / "missing", "historyDeleteFailed::" + no_entry},
  };
  for (const auto& [path, error] : cases) {
    auto identity = identify_project_directory(path);
    ASSERT_FALSE(identity) << path;
    EXPECT_EQ(identity.error(), error);
  }
}

TEST_F(ProjectIdentity, NormalDirectoryMustNotBeALink) {
  fs::create_directory_symlink(project, root / "link");
  // The link leads to a real folder, so only a check that looks at the link itself can refuse it.
  // identify_project_directory, by contrast, follows a link.
  auto through_link = check_normal_directory(root / "link");
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error(), "historyDeleteFailed::project is not a normal directory");
  EXPECT_TRUE(check_normal_directory(project));
}

TEST_F(ProjectIdentity, MatchesOnlyTheSameFolderAtTheSamePath) {
  const ProjectDirectoryIdentity identity = recorded();
  EXPECT_TRUE(identity_matches(identity, project));
  // Path equality works by component, so the doubled separator makes no difference.
  EXPECT_TRUE(identity_matches(identity, fs::path(root.native() + "//project")));  // same components
  EXPECT_FALSE(identity_matches(identity, project / "sub" / ".."));  // the same folder, another path text
  EXPECT_FALSE(identity_matches(identity, project / ""));           // a trailing separator is one more component

  // A rename keeps the inode. The match fails while nothing is at the recorded path and holds
  // again once the folder is back.
  fs::rename(project, root / "away");
  EXPECT_FALSE(identity_matches(identity, project));
  fs::rename(root / "away", project);
  EXPECT_TRUE(identity_matches(identity, project)) << "moved away and back";
}

TEST_F(ProjectIdentity, ReplacementsDoNotMatch) {
  const ProjectDirectoryIdentity identity = recorded();
  // The original is moved aside and not deleted, so its inode stays in use and the copy made next
  // cannot be given the same number.
  fs::rename(project, root / "original");

  fs::copy(root / "original", project, fs::copy_options::recursive);
  EXPECT_FALSE(identity_matches(identity, project)) << "a copy has another inode";
  fs::remove_all(project);

  // Through this link the recorded inode can be reached, so comparing volume and inode alone would
  // wrongly match.
  fs::create_directory_symlink(root / "original", project);
  EXPECT_FALSE(identity_matches(identity, project)) << "a link to the recorded folder";
  fs::remove(project);

  EXPECT_FALSE(identity_matches(identity, project)) << "nothing there";
}

TEST_F(ProjectIdentity, RemovePath) {
  fs::create_directories(root / "target" / "inner");
  std::ofstream(root / "target" / "inner" / "kept") << "x";
  fs::create_directory_symlink(root / "target", root / "link");
  // For a dangling link fs::exists is false even while the link is there. The checks on links
  // therefore use symlink_status, which looks at the entry itself.
  fs::create_symlink(root / "gone", root / "dangling");
  std::ofstream(root / "file") << "x";

  EXPECT_TRUE(remove_path(root / "link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "link")));
  EXPECT_TRUE(fs::exists(root / "target" / "inner" / "kept")) << "a link's target is never touched";

  EXPECT_TRUE(remove_path(root / "dangling"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "dangling")));
  EXPECT_TRUE(remove_path(root / "file"));
  EXPECT_FALSE(fs::exists(root / "file"));
  // A folder goes with its contents, here inner/kept.
  EXPECT_TRUE(remove_path(root / "target"));
  EXPECT_FALSE(fs::exists(root / "target"));
  EXPECT_FALSE(remove_path(root / "missing"));
}

TEST(ProjectIdentityJson, WritesTheStoredFormInOrder) {
  // The file id is the largest unsigned 64-bit value; passing through a signed integer or a double
  // would change it.
  const ProjectDirectoryIdentity identity{"/Users/me/Project", 16777232, 18446744073709551615ull};
  nlohmann::ordered_json ordered = identity;
  EXPECT_EQ(ordered.dump(), R"({"canonical":"/Users/me/Project","volume":16777232,"file_id":18446744073709551615})");
  // Plain json sorts its keys where ordered_json keeps the order of insertion, so only the ordered
  // form has its text compared and this one checks the way back.
  nlohmann::json plain = identity;
  auto back = project_identity_from_json(plain);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, identity);
}

TEST(ProjectIdentityJson, PathThatIsNotTextCannotBeSaved) {
  // Storing a replaced or escaped path would later name another folder.
  const ProjectDirectoryIdentity identity{"/p/\xff", 1, 2};
  // The conversion itself succeeds. The byte 0xff can never occur in UTF-8, and dump throws on it
  // with its default strict handling, so the failure comes only when the text is made.
  nlohmann::ordered_json json = identity;
  EXPECT_THROW((void)json.dump(), nlohmann::json::type_error);
}

TEST(ProjectIdentityJson, ReadsValidForms) {
  // Keys may come in any order and unknown ones are ignored. Zero numbers and an empty path are
  // accepted, so the reader checks form and not whether such a folder could exist.
  const std::vector<std::pair<std::string, ProjectDirectoryIdentity>> cases = {
      {R"({"canonical":"/p","volume":0,"file_id":0})", {"/p", 0, 0}},
      {R"({"file_id":7,"volume":3,"canonical":"/p"})", {"/p", 3, 7}},
      {R"({"canonical":"/p","volume":1,"file_id":2,"later":null,"more":[1]})", {"/p", 1, 2}},
      {R"({"canonical":"","volume":18446744073709551615,"file_id":1})", {"", 18446744073709551615ull, 1}},
  };
  for (const auto& [text, expected] : cases) {
    auto plain = project_identity_from_json(nlohmann::json::parse(text));
    ASSERT_TRUE(plain) << text << ": " << plain.error();
    EXPECT_EQ(*plain, expected) << text;
    auto ordered = project_identity_from_json(nlohmann::ordered_json::parse(text));
    ASSERT_TRUE(ordered) << text << ": " << ordered.error();
    EXPECT_EQ(*ordered, expected) << text;
  }
}

TEST(ProjectIdentityJson, RefusesBrokenForms) {
  // The numbers must be unsigned integers as parsed: 1.0 and 1e3 are whole but arrive as floating
  // point, and so does 18446744073709551616, which is one more than 64 bits can hold. Both json
  // types are tried because the reader accepts either.
  const std::vector<std::string> cases = {
      R"(null)",
      R"([])",
      R"("/p")",
      R"({"volume":1,"file_id":2})",
      R"({"canonical":"/p","file_id":2})",
      R"({"canonical":"/p","volume":1})",
      R"({"canonical":null,"volume":1,"file_id":2})",
      R"({"canonical":5,"volume":1,"file_id":2})",
      R"({"canonical":"/p","volume":null,"file_id":2})",
      R"({"canonical":"/p","volume":-1,"file_id":2})",
      R"({"canonical":"/p","volume":1.0,"file_id":2})",
      R"({"canonical":"/p","volume":1e3,"file_id":2})",
      R"({"canonical":"/p","volume":"1","file_id":2})",
      R"({"canonical":"/p","volume":true,"file_id":2})",
      R"({"canonical":"/p","volume":1,"file_id":18446744073709551616})",
      R"({"canonical":"/p","volume":1,"file_id":[2]})",
  };
  for (const auto& text : cases) {
    auto plain = project_identity_from_json(nlohmann::json::parse(text));
    EXPECT_FALSE(plain) << text;
    auto ordered = project_identity_from_json(nlohmann::ordered_json::parse(text));
    EXPECT_FALSE(ordered) << text;
  }
}

TEST(ProjectIdentityJson, NamesTheBrokenField) {
  auto missing = project_identity_from_json(nlohmann::json::parse(R"({"canonical":"/p","volume":1})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `file_id`");
  // A negative number is reported as a wrong type, not as a value out of range.
  auto wrong = project_identity_from_json(nlohmann::json::parse(R"({"canonical":"/p","volume":-1,"file_id":1})"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "invalid type for `volume`: expected an unsigned 64-bit integer");
}

}  // namespace
}  // namespace corvane
