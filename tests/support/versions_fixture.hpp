#pragma once
// A real project driven through the built `zarn`: files are written by hand,
// save points are made with the engine's own stage and commit runs, and the
// working folder can be captured byte for byte to prove nothing was lost.

#include "core/settings.hpp"
#include "core/settings_file.hpp"
#include "zarn_client/client_state.hpp"
#include "zarn_client/engine_process.hpp"
#include "zarn_client/exclude.hpp"
#include "zarn_client/file_info.hpp"
#include "zarn_client/history.hpp"
#include "zarn_client/open_projects.hpp"
#include "zarn_client/savepoints.hpp"
#include "zarn_client/status.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

namespace corvane::testkit {

class VersionsProject : public ::testing::Test {
 protected:
  void SetUp() override {
    auto engine = std::filesystem::path(CORVANE_BIN_DIR) / "zarn-test";  // the engine build with the suites' hooks
    if (!std::filesystem::exists(engine)) GTEST_SKIP() << "build/bin/zarn-test is not built yet";
    project_ = (dir_ / "Project").string();
    data_ = dir_ / "data";
    std::filesystem::create_directories(project_);
    client_ = std::make_unique<ZarnClient>(engine, std::make_shared<Settings>(dir_ / "settings.json"));
    auto opened = open_folder_as_project(*client_, project_);
    ASSERT_TRUE(opened) << opened.error();
  }

  std::filesystem::path at(const std::string& relative) const { return std::filesystem::path(project_) / relative; }

  void write(const std::string& relative, const std::string& bytes) const {
    std::filesystem::create_directories(at(relative).parent_path());
    std::ofstream(at(relative), std::ios::binary) << bytes;
  }

  std::string read(const std::string& relative) const {
    std::ifstream in(at(relative), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  bool exists(const std::string& relative) const { return std::filesystem::exists(at(relative)); }

  // Stages every change the default exclusions let through and commits.
  std::string savepoint(const std::string& message) {
    auto scan = run_zarn(*client_, project_, {"status", "--scan", "--reset"});
    EXPECT_TRUE(scan) << scan.error();
    auto changes = filter_excluded_changes(read_change_lines(*scan), default_excluded_patterns());
    for (const auto& path : collect_stageable_paths(std::move(changes))) {
      // A path equal to an option travels as "./" and the path.
      auto staged = run_zarn(*client_, project_, {"stage", "--scan", path == "--stdin" ? "./--stdin" : std::string(path)});
      EXPECT_TRUE(staged) << staged.error();
    }
    auto committed = run_zarn(*client_, project_, {"commit", message});
    EXPECT_TRUE(committed) << committed.error();
    auto records = parse_history_record(*committed);
    EXPECT_FALSE(records.empty());
    return records.empty() ? std::string() : records.back().hash;
  }

  // The stored object of `path` at `revision` takes the well-formed stored
  // object of another version: what a damaged or tampered history holds.
  void swap_stored_version(const std::string& revision, const std::string& path, const std::string& donor_revision,
                           const std::string& donor_path) {
    auto object_of = [&](const std::string& rev, const std::string& file) {
      auto info = zarn_file_info(*client_, project_, *RevisionId::parse(rev), {file});
      EXPECT_TRUE(info) << info.error();
      const std::string id = info->at(file).hash.value_or("");
      return at(".zarn/git/objects/" + id.substr(0, 2) + "/" + id.substr(2));
    };
    auto damaged = object_of(revision, path);
    auto donor = object_of(donor_revision, donor_path);
    ASSERT_TRUE(std::filesystem::exists(damaged) && std::filesystem::exists(donor)) << damaged << " " << donor;
    std::filesystem::permissions(damaged, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::copy_file(donor, damaged, std::filesystem::copy_options::overwrite_existing);
  }

  // Every file below the project but the engine's and the application's own
  // folders, with its bytes.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    for (auto it = std::filesystem::recursive_directory_iterator(project_); it != decltype(it)(); ++it) {
      auto name = it->path().filename().string();
      if (it->is_directory() && (name == ".zarn" || name == ".corvane")) {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file()) {
        auto relative = std::filesystem::relative(it->path(), project_).string();
        files[relative] = read(relative);
      } else if (it->is_directory() && std::filesystem::is_empty(it->path())) {
        files[std::filesystem::relative(it->path(), project_).string() + "/"] = "";
      }
    }
    return files;
  }

  TempDir dir_;
  std::string project_;
  std::filesystem::path data_;
  std::unique_ptr<ZarnClient> client_;
};

}  // namespace corvane::testkit
