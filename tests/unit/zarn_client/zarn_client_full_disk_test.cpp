/*
 * Makes the engine's writes fail as if the disk were full and checks how the client answers. A
 * status whose scan can't be kept still returns its list and leaves a warning in the log, while a
 * save point that can't write its objects fails and leaves nothing behind. In both tests the fault
 * lasts for one inner block, and the same operation then runs again with room to show that the
 * project still works.
 */
#include "core/log.hpp"
#include "zarn_client/savepoints.hpp"
#include "zarn_client/status.hpp"

#include "zarn_engine_fixture.hpp"
#include "error_text.hpp"

#include <cstdlib>

namespace corvane {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The disk is full for the engine's writes to the paths holding `what` (the engine's test
// variable, which the client passes on), until the scope ends.
struct FullDisk {
  explicit FullDisk(const char* what) { ::setenv("ZARN_TEST_FULL_DISK", what, 1); }
  ~FullDisk() { ::unsetenv("ZARN_TEST_FULL_DISK"); }
};

class FullDiskTest : public testkit::EngineProjectTest {
 protected:
  void SetUp() override {
    EngineProjectTest::SetUp();
    log::install({.file = log_file_, .to_stdout = false});
  }
  void TearDown() override {
    // Replaces the logger that SetUp installed, so the rest of the test run doesn't go on writing
    // to this test's file.
    log::install({.file = {}, .to_stdout = false});
    EngineProjectTest::TearDown();
  }
  std::vector<std::string> temp_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a folder that can't be opened gives no entries instead of throwing, so
    // a missing tmp folder also counts as holding no temp files.
    for (const auto& e : fs::directory_iterator(fs::path(project_) / ".zarn/tmp", ec)) names.push_back(e.path().filename().string());
    return names;
  }
  // Built with the fixture, before SetUp runs, so dir_ must already have its value once the base
  // class is constructed.
  fs::path log_file_ = dir_ / "logs" / "Corvane.log";
};

TEST_F(FullDiskTest, StatusAnswersAndLogsTheScanItCouldNotKeep) {
  open_project();
  write("a.txt", "a");
  write("art/cover.png", "png");
  {
    FullDisk full(".zarn/state/scan");
    auto status = read_project_status(*client_, project_);
    ASSERT_TRUE(status) << status.error();
    std::vector<std::string> paths;
    for (const auto& change : *status) paths.push_back(change.path + " " + change.kind);
    EXPECT_EQ(paths, (std::vector<std::string>{"art/ added", "art/cover.png added", "a.txt added"}));
  }
  // The log is read before the second status, so the warning found can only come from the status
  // that ran while the disk was full.
  const std::string log = slurp(log_file_);
  EXPECT_NE(log.find("[WARN][corvane::zarn_client] zarn status in " + project_ +
                     ": the scan was not kept, the next status reads the whole folder: cannot write .zarn/state/scan"),
            std::string::npos)
      << log;
  auto again = read_project_status(*client_, project_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->size(), 3u) << "with room again the status is the same";
}

TEST_F(FullDiskTest, AFailedSavePointLeavesNoTempObject) {
  open_project();
  write("a.txt", "a");
  write("big.bin", std::string(3u << 20, 'b'));
  {
    FullDisk full(".zarn/tmp/");
    auto saved = make_savepoint(*client_, project_, "full", std::nullopt);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().text().starts_with("insufficientDiskSpace::")) << saved.error();
    EXPECT_EQ(temp_files(), std::vector<std::string>{});
  }
  auto saved = make_savepoint(*client_, project_, "room again", std::nullopt);
  ASSERT_TRUE(saved) << saved.error();
  auto status = read_project_status(*client_, project_);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->empty());
}

}  // namespace
}  // namespace corvane
