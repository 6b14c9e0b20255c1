#include "core/error.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace corvane {
namespace {

namespace fs = std::filesystem;

const fs::path source_dir = CORVANE_SOURCE_DIR;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The codes of the list, in its order: the first word of each line that is
// neither blank nor a comment.
std::vector<std::string> listed_codes() {
  std::vector<std::string> codes;
  std::istringstream lines(read_file(source_dir / "src/core/error_codes.list"));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.front() == '#') continue;
    codes.push_back(line.substr(0, line.find(' ')));
  }
  return codes;
}

TEST(ErrorCodesTest, EveryListedCodeIsANamedConstantAndNothingElseIs) {
  auto codes = listed_codes();
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.size(), error_code_count);
  for (const std::string& code : codes) {
    auto found = find_error_code(code);
    ASSERT_TRUE(found) << code;
    EXPECT_EQ(found->name(), code);
  }
  for (std::string_view stranger : {"", "notfound", "NotFound", "notFound::", "notFound ", "corvane"})
    EXPECT_FALSE(find_error_code(stranger)) << stranger;
  // The constant's name is the code in snake case, a lone capital included.
  EXPECT_EQ(codes::not_found.name(), "notFound");
  EXPECT_EQ(codes::not_a_directory.name(), "notADirectory");
  EXPECT_EQ(codes::sync_failed_remote_connect.name(), "syncFailedRemoteConnect");
  EXPECT_EQ(find_error_code("cancelled"), codes::cancelled);
  EXPECT_NE(codes::cancelled, codes::backup_cancelled);
}

TEST(ErrorCodesTest, ACodeIsTheTextBeforeTheFirstSeparator) {
  struct Case {
    std::string_view text;
    bool not_found;
  };
  const Case cases[] = {
      {"notFound::no such object", true},
      {"notFound::", true},
      {"notFound::a::b", true},
      {"notFoundHere::x", false},        // a longer code that begins the same
      {"xnotFound::x", false},
      {"notFound", false},               // a bare word carries no code
      {"notFound: x", false},
      {"cloudServerError::notFound::x", false},  // only the first code counts
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(has_code(c.text, codes::not_found), c.not_found) << c.text;
  EXPECT_EQ(error_text(codes::backup_file_too_large, "a/b.psd"), "backupFileTooLarge::a/b.psd");
  EXPECT_EQ(fail(codes::no_remote, "").error(), "noRemote::");
  static_assert(has_code(coded_text("cloudBusy::x"), codes::cloud_busy));
}

// Texts written as literals rather than through a constant ("code::" in a
// string, as in a fixed message or a format) must also carry listed codes:
// the page looks each one up, and the list is what it is held against.
TEST(ErrorCodesTest, EveryCodeWrittenInTheSourcesIsListed) {
  const std::regex literal_code("\"([a-z][A-Za-z]*)::");
  std::set<std::string> unlisted;
  std::size_t seen = 0;
  for (const auto& entry : fs::recursive_directory_iterator(source_dir / "src")) {
    auto extension = entry.path().extension();
    if (extension != ".cpp" && extension != ".hpp") continue;
    std::istringstream lines(read_file(entry.path()));
    for (std::string line; std::getline(lines, line);) {
      if (line.find_first_not_of(' ') != std::string::npos && line.substr(line.find_first_not_of(' ')).starts_with("//"))
        continue;
      for (std::sregex_iterator match(line.begin(), line.end(), literal_code), end; match != end; ++match) {
        std::string code = (*match)[1];
        if (code == "corvane") continue;  // a log target, "corvane::room"
        ++seen;
        if (!find_error_code(code)) unlisted.insert(entry.path().filename().string() + ": " + code);
      }
    }
  }
  EXPECT_GT(seen, 0u);
  EXPECT_EQ(unlisted, std::set<std::string>{});
}

}  // namespace
}  // namespace corvane
