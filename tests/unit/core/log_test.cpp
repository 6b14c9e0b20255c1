/*
 * Checks which log records pass the filter, how a written line looks, and when the file is started
 * afresh. The file tests install a process-wide log configuration, log through the free functions
 * and then read the file from disk.
 */
#include "core/log.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

using namespace corvane;

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// Targets equal to "corvane" or starting with "corvane::" need at least Warn; other targets pass
// from Info up.
TEST(LogFilter, OwnTargetsPassWarnOnlyOthersInfo) {
  struct Case {
    log::Level level;
    const char* target;
    bool passes;
  } cases[] = {
      {log::Level::Warn, "corvane", true},
      {log::Level::Info, "corvane", false},
      {log::Level::Error, "corvane::atomic_json", true},
      {log::Level::Info, "corvane::atomic_json", false},
      {log::Level::Info, "webkit", true},
      {log::Level::Debug, "webkit", false},
      // Only a "::" boundary makes a target the program's own.
      {log::Level::Info, "corvanex", true},
      {log::Level::Info, "corvane_tray", true},
  };
  for (const auto& c : cases) EXPECT_EQ(log::enabled(c.level, c.target), c.passes) << c.target;
}

class LogFile : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  std::filesystem::path file = dir / "logs" / "Corvane.log";
  // The installed configuration outlives the fixture, so it is replaced by one with no file before
  // the temporary folder goes.
  void TearDown() override { log::install({.file = {}, .to_stdout = false}); }
};

TEST_F(LogFile, LineLayoutAndFiltering) {
  log::install({.file = file, .to_stdout = false});
  log::warn("corvane::atomic_json", "disk {} full", "is");
  log::info("corvane::atomic_json", "never written");
  log::info("shell", "ready");
  auto text = read_file(file);
  std::regex line(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[WARN\]\[corvane::atomic_json\] disk is full\n)"
                  R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[INFO\]\[shell\] ready\n)");
  // regex_match must cover the whole text, so a filtered record that got through would fail here
  // too.
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST_F(LogFile, KeepsOneFileAtTheLimit) {
  constexpr std::uintmax_t limit = 10'485'760;
  log::install({.file = file, .to_stdout = false});
  std::filesystem::create_directories(file.parent_path());
  const std::string prefix_probe = "[2026-01-01][00:00:00][WARN][corvane] ";
  // Only the probe's length matters: it is 38 bytes, so a 1000-byte line needs 1000 - 38 - 1 = 961
  // message bytes, the 1 being the newline.
  auto message_for = [&](std::size_t line_size) { return std::string(line_size - prefix_probe.size() - 1, 'x'); };

  // A record that brings the file exactly to the limit is appended.
  { std::ofstream(file, std::ios::binary) << std::string(limit - 1000, 'a'); }
  log::warn("corvane", "{}", message_for(1000));
  EXPECT_EQ(std::filesystem::file_size(file), limit);

  // One that would pass it starts a new file holding only that record.
  { std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(limit - 760, 'a'); }
  // limit - 760 + 1000 is 240 bytes over the limit, so the old content must go.
  log::warn("corvane", "{}", message_for(1000));
  EXPECT_EQ(std::filesystem::file_size(file), 1000u);
  EXPECT_EQ(read_file(file).find("aaa"), std::string::npos);
}

// A record too long for any file is still written whole when the file is empty; the next one, 45
// bytes, then replaces it.
TEST_F(LogFile, EmptyFileTakesARecordLongerThanTheLimit) {
  log::install({.file = file, .to_stdout = false, .max_file_bytes = 100});
  log::warn("corvane", "{}", std::string(300, 'x'));
  EXPECT_GT(std::filesystem::file_size(file), 300u);
  log::warn("corvane", "second");
  EXPECT_LT(std::filesystem::file_size(file), 100u);
}
