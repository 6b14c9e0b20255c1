#include "zarn_client/engine_process.hpp"
#include "zarn_client/history.hpp"
#include "zarn_client/open_projects.hpp"
#include "zarn_client/position.hpp"
#include "zarn_client/savepoints.hpp"
#include "zarn_client/status.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace corvane {
namespace {

TEST(ZarnClientEngineTest, ClassifiesFailureText) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"  [Error] Repository not found: /x/.zarn\n", "repoNotFound::Repository not found: /x/.zarn"},
      {"[Warn] slow\n[Error] Nothing staged\n[Error] Invalid head\n", "nothingStaged::Nothing staged"},
      {"[Error][Error] Invalid head\r\n", "invalidHead::Invalid head"},
      {"[Error] Nothing staged while connecting to remote", "remoteConnectFailed::Nothing staged while connecting to remote"},
      {"[Error] nothing staged", "unknown::nothing staged"},
      {"[Error] Repositories already exists", "repoAlreadyExists::Repositories already exists"},
      {"", "unknown::"},
      {"  first\nsecond  \n", "unknown::first\nsecond"},
      {"[Error] Damaged history: the stored version of a.txt at save point 3fa9 does not match its id 77b2\n",
       "corruptHistory::Damaged history: the stored version of a.txt at save point 3fa9 does not match its id 77b2"},
      {"[Error] cannot write blob: No space left on device\n",
       "insufficientDiskSpace::cannot write blob: No space left on device"},
  };
  for (const auto& [stderr_text, expected] : cases) EXPECT_EQ(classify_engine_failure(stderr_text), expected);
}

TEST(ZarnClientEngineTest, ParsesHeaderAndOrdersChanges) {
  auto header = parse_status_header("On branch feature/x revision 7 -> abc -> def\n");
  ASSERT_TRUE(header);
  EXPECT_EQ(header->branch, "feature/x");
  EXPECT_EQ(header->revision, "abc");
  EXPECT_FALSE(parse_status_header("On branch main revision 3\n"));
  auto changes = parse_status_output("A img10.png\r\nA Img2.png\nA docs/x.md\nA  a b.txt \na x.txt\nAx.txt\nR x.txt\nA \n");
  std::vector<std::string> paths;
  for (const auto& c : changes) paths.push_back(c.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"docs/x.md", "a b.txt", "Img2.png", "img10.png"}));
}

TEST(ZarnClientEngineTest, HistoryRecordsAndDates) {
  auto records = parse_history_record(
      "Date: ignored\nSignature: 3fa9c0e1\nParent: 77b2e1d4\nDate: Tue May 21 12:34:56 2024 +0900\n\n    Fix the cover\n    more\nA cover/front.png\n");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], (SavepointInfo{"3fa9c0e1", "Fix the cover", "Tue May 21 12:34:56 2024 +0900"}));
  EXPECT_EQ(days_from_civil(2024, 2, 29), 19782);
  EXPECT_EQ(days_from_civil(1600, 1, 1), -135140);
  EXPECT_EQ(parse_utc_offset("+0900"), 32400);
  EXPECT_EQ(parse_utc_offset("-0130"), -5400);
  EXPECT_FALSE(parse_utc_offset("+09:00"));
}

TEST(ZarnClientEngineTest, UnstageBatchesStayUnder8000Bytes) {
  std::vector<std::string> staged(500, std::string(29, 'p') + "x");
  auto batches = unstage_batches(staged);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].size(), 258u);
  EXPECT_EQ(batches[1].size(), 242u);
}

TEST(ZarnClientEngineTest, MissingEngineAnswersNotFound) {
  testkit::TempDir dir;
  auto settings = std::make_shared<Settings>(dir / "settings.json");
  ZarnClient client(std::nullopt, settings);
  auto result = run_zarn(client, dir.path(), {"status"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "zarnNotFound::zarn binary not found");
}

class RealEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::filesystem::path(CORVANE_BIN_DIR) / "zarn";
    if (!std::filesystem::exists(engine_)) GTEST_SKIP() << "build/bin/zarn is not built yet";
    project_ = (dir_ / "My Project (2)").string();
    std::filesystem::create_directories(project_);
    client_ = std::make_unique<ZarnClient>(engine_, std::make_shared<Settings>(dir_ / "settings.json"));
  }
  void write(const std::string& name, const std::string& text) { std::ofstream(std::filesystem::path(project_) / name) << text; }

  testkit::TempDir dir_;
  std::filesystem::path engine_;
  std::string project_;
  std::unique_ptr<ZarnClient> client_;
};

TEST_F(RealEngineTest, RegisterSaveAndReadBack) {
  auto first = open_folder_as_project(*client_, project_);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->newly_initialized);
  EXPECT_EQ(first->name, "My Project (2)");
  EXPECT_FALSE(open_folder_as_project(*client_, project_)->newly_initialized);

  write("a.txt", "hello");
  auto status = read_project_status(*client_, project_);
  ASSERT_TRUE(status) << status.error();
  ASSERT_EQ(status->size(), 1u);
  EXPECT_EQ((*status)[0], (ChangeEntry{"a.txt", "added"}));

  auto no_save = make_savepoint(*client_, project_, "x", std::nullopt);  // first save asks; nobody answers
  ASSERT_FALSE(no_save);
  EXPECT_EQ(no_save.error(), "cancelled::initial recording cancelled");
}

TEST_F(RealEngineTest, SecondClaimFailsAtOnce) {
  ASSERT_TRUE(open_folder_as_project(*client_, project_));
  auto project = lookup_open_project(*client_, project_);
  ASSERT_TRUE(project);
  auto claim = SavepointClaim::try_take(project->handle);
  ASSERT_TRUE(claim);
  auto second = make_savepoint(*client_, project_, "x", std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "savepointInProgress::a save point is already being recorded for this project");
}

}  // namespace
}  // namespace corvane
