/*
 * Checks the cache of file sizes and modification times that a backup keeps per project path,
 * plugin and slot, beside the fingerprint of a manifest. Saving moves the previous good file to
 * .bak, and loading falls back to that copy. The stamps are handed out only when the caller's
 * fingerprint equals the stored one.
 */
#include "cloud_backup/stamps.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include "error_of.hpp"

#include <fstream>
#include <sstream>

namespace corvane::cloud_backup {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The parentheses matter: in braces the 64 would be taken as a character, giving a string of two.
const std::string fingerprint(64, 'a');

// The zero byte after path and plugin keeps apart pairs that would join to the same text, such as
// "/p" with "x" and "/" with "px". The names are pinned because a changed recipe would no longer
// find files already saved.
TEST(BackupStamps, NameHashesPathPluginAndSlot) {
  // sha256 of 2F 70 00 78 00 00 00 00 00, and of the same with slot 1.
  EXPECT_EQ(stamp_name("/p", "x", 0), "e9634c0e7a745703");
  EXPECT_EQ(stamp_name("/p", "x", 1), "c384669ff51c538f");
  // "/p" then an invalid byte, hashed as "/p" EF BF BD.
  EXPECT_EQ(stamp_name("/p\xFF", "x", 0), "3a7c764d48f064ff");
  EXPECT_EQ(stamp_name("/p\xFF", "x", 0), stamp_name("/p\xEF\xBF\xBD", "x", 0));
  EXPECT_NE(stamp_name("/p", "x", 0), stamp_name("/p", "y", 0));
  EXPECT_EQ(stamp_file_path("/data", "/p", "x", 0), fs::path("/data/backup-stamps/e9634c0e7a745703.json"));
}

TEST(BackupStamps, MissingFileAndBackupLoadEmpty) {
  testkit::TempDir dir;
  auto loaded = load_backup_stamps(dir / "backup-stamps" / "none.json");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, StampCache{});
  // The single-file reader reports a missing file as nullopt, where the loader above gives an
  // empty cache.
  EXPECT_EQ(read_stamp_cache_file(dir / "none.json").value(), std::nullopt);
}

TEST(BackupStamps, SaveThenLoadAndBackupRotation) {
  testkit::TempDir dir;
  auto path = stamp_file_path(dir.path(), "/p", "x", 0);
  StampMap first{{"a.txt", {5, 1'700'000'000'000'000'000}}, {"dir/b.bin", {0, 1}}};
  save_backup_stamps(path, fingerprint, first);
  EXPECT_EQ(load_backup_stamps(path).value(), (StampCache{fingerprint, first}));
  // The 28 characters end with the colon and space after the first key; alphabetical order would
  // put "files" first and fail here.
  EXPECT_EQ(read_file(path).substr(0, 28), "{\n  \"manifest_fingerprint\": ") << "pretty, keys in order";

  StampMap second{{"a.txt", {6, 2}}};
  save_backup_stamps(path, std::string(64, 'b'), second);
  EXPECT_EQ(load_backup_stamps(path).value(), (StampCache{std::string(64, 'b'), second}));
  EXPECT_EQ(read_stamp_cache_file(fs::path(path.string() + ".bak")).value(), (StampCache{fingerprint, first}))
      << "the previous good file is kept as .bak";
}

TEST(BackupStamps, BadFileFallsBackToItsBackup) {
  testkit::TempDir dir;
  auto path = dir / "backup-stamps" / "s.json";
  auto bak = dir / "backup-stamps" / "s.json.bak";
  write_file(path, R"({"files": {}})");
  auto refused = load_backup_stamps(path);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("failed to parse " + path.string() + ": ")) << refused.error();

  write_file(bak, R"({"manifest_fingerprint": "ff", "files": {"a": {"size": 1, "mtime_ns": 2}}})");
  EXPECT_EQ(load_backup_stamps(path).value(), (StampCache{"ff", {{"a", {1, 2}}}}));

  fs::remove(path);
  EXPECT_EQ(load_backup_stamps(path).value().manifest_fingerprint, "ff") << "a missing file reads its .bak";
  // With the main file gone, a broken .bak is an error that names the .bak, unlike both files
  // missing, which loads empty.
  write_file(bak, "{");
  EXPECT_TRUE(testkit::error_of(load_backup_stamps(path)).text().starts_with("failed to parse " + bak.string()));
}

TEST(BackupStamps, EveryKeyIsRequired) {
  // Each text lacks one key or holds a value of the wrong kind; a size of -1 is refused, not
  // converted.
  const std::vector<std::string> refused{
      R"({"manifest_fingerprint": "ff"})",
      R"({"files": {}})",
      R"({"manifest_fingerprint": "ff", "files": {"a": {"size": 1}}})",
      R"({"manifest_fingerprint": "ff", "files": {"a": {"mtime_ns": 1}}})",
      R"({"manifest_fingerprint": "ff", "files": {"a": {"size": -1, "mtime_ns": 1}}})",
      R"({"manifest_fingerprint": "ff", "files": []})",
  };
  for (const auto& text : refused) EXPECT_FALSE(StampCacheRecord::parse(text)) << text;
  EXPECT_TRUE(StampCacheRecord::parse(R"({"files": {}, "manifest_fingerprint": "", "extra": 1})"));
}

TEST(BackupStamps, FailedSaveIsOnlyLogged) {
  testkit::TempDir dir;
  // A regular file takes the folder's name, so the folder cannot be made and the save has nowhere
  // to write; the call must still return without throwing.
  write_file(dir / "backup-stamps", "a file where the folder should be");
  auto path = dir / "backup-stamps" / "s.json";
  save_backup_stamps(path, fingerprint, {});
  EXPECT_FALSE(fs::exists(path));
}

TEST(BackupStamps, TrustedOnlyForTheSameCurrentObject) {
  StampCache cache{fingerprint, {{"a", {1, 2}}}};
  EXPECT_EQ(trusted_stamps(cache, fingerprint), cache.files);
  // A mismatch gives nullopt, which stays distinct from a matching cache that holds no files.
  EXPECT_EQ(trusted_stamps(cache, std::string(64, 'b')), std::nullopt);
  EXPECT_EQ(trusted_stamps(StampCache{}, ""), std::nullopt) << "an empty fingerprint never matches";
}

}  // namespace
}  // namespace corvane::cloud_backup
