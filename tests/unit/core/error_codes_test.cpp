#include "core/error.hpp"
#include "error_text.hpp"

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

// A failure's code is a checked constant (`codes::x`) and its text form is
// made from it: a "code::" written as a literal (in a fixed message or a
// format) would be a code the compiler never checked, and one that a branch
// on the code would not see.
TEST(ErrorCodesTest, NoCodeIsWrittenAsTextInTheSources) {
  const std::regex literal_code("\"([a-z][A-Za-z]*)::");
  std::set<std::string> written;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(source_dir / "src")) {
    auto extension = entry.path().extension();
    if (extension != ".cpp" && extension != ".hpp") continue;
    ++files;
    std::istringstream lines(read_file(entry.path()));
    for (std::string line; std::getline(lines, line);) {
      if (line.find_first_not_of(' ') != std::string::npos && line.substr(line.find_first_not_of(' ')).starts_with("//"))
        continue;
      for (std::sregex_iterator match(line.begin(), line.end(), literal_code), end; match != end; ++match) {
        std::string code = (*match)[1];
        if (code == "corvane") continue;  // a log target, "corvane::room"
        written.insert(entry.path().filename().string() + ": " + code);
      }
    }
  }
  EXPECT_GT(files, 0u);
  EXPECT_EQ(written, std::set<std::string>{});
}

}  // namespace
}  // namespace corvane
