// The metadata a finished cloud backup leaves on its slot, device and key
// folders, and how a failure part-way leaves the rest alone, on the
// in-memory store with and without folder props.

#include "cloud_backup/metadata.hpp"
#include "cloud_memory_store.hpp"
#include "error_text.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>

using namespace corvane;
using namespace corvane::cloud_backup;
using testkit::FakeCloudClock;
using testkit::MemoryCloudStore;

namespace {

const std::string key_id = "0123456789abcdef0123456789abcdef";
const std::string device_id(32, 'a');
const std::string project_id(32, 'e');

// The device folder names the system the test runs on, asked of the kernel.
std::string running_os() {
  utsname system{};
  if (uname(&system) != 0) return "unknown";
  const std::string_view name = system.sysname;
  if (name == "Linux") return "linux";
  if (name == "Darwin") return "macos";
  return std::string(name);
}

// The bytes are fixed, not random, so a name sealed by update() can be opened again by any test
// that decodes with the same key.
BackupKey test_key() {
  BackupKey key;
  key.fill(9);
  return key;
}

// The parameter decides whether the store offers folder props; without them the same metadata goes
// through put_file into files, so each test must hold on both roads.
struct MetadataTest : ::testing::TestWithParam<bool> {
  MemoryCloudStore store{GetParam()};
  // 2024-05-01T07:08:09.010Z
  FakeCloudClock clock{1'714'547'289'010};
  // Members are initialised in declaration order, so the store and the clock must stay above the
  // layout that is built from them.
  CloudLayout layout = new_cloud_layout(store, key_id, clock);
  CloudPath slot = project_folder_path(key_id, device_id, project_id, 2);
  CloudPath device = device_folder_path(key_id, device_id);
  BackupKey key = test_key();

  // Gives nothing back, so a test sees a refused or failed update only by reading the folders
  // afterwards with meta().
  void update(std::string_view name, std::uint64_t generations = 3, std::uint64_t bytes = 0) {
    update_cloud_backup_metadata(layout, "Studio Mac", slot, name, key, generations, bytes);
  }
  // A failed read is recorded as a test failure and answered with empty props, so a later at() on
  // them throws instead of finding a stale value.
  CloudProps meta(const CloudPath& path) {
    auto read = read_meta_at_path(layout, path);
    EXPECT_TRUE(read) << read.error();
    return read.value_or(CloudProps{});
  }
  int name_parts(const CloudProps& props) {
    int parts = 0;
    while (props.contains("name_enc" + std::to_string(parts))) ++parts;
    return parts;
  }
};

TEST_P(MetadataTest, SlotAndDeviceFoldersDescribeTheBackup) {
  ASSERT_TRUE(ensure_key_folder(layout, device_id, "Studio Mac"));
  update("Illustrations 2024", 3, 4096);
  CloudProps slot_meta = meta(slot);
  EXPECT_EQ(decode_cloud_project_name(key, slot_meta), "Illustrations 2024");
  EXPECT_EQ(name_parts(slot_meta), 1);
  EXPECT_EQ(slot_meta.at("last_backup_at"), "2024-05-01T07:08:09.010Z");
  EXPECT_EQ(slot_meta.at("generations"), "3");
  CloudProps device_meta = meta(device);
  for (const auto& [key, value] : CloudProps{{"name", "Studio Mac"},
                                             {"os", running_os()},
                                             {"app_version", "0.2.1"},
                                             {"last_backup_at", "2024-05-01T07:08:09.010Z"}})
    EXPECT_EQ(device_meta[key], value) << key;
  EXPECT_EQ(meta(key_folder_path(key_id)).at("chunk_bytes"), "4096");

  // Nothing sent: the total stays; generations off is written as 0.
  update("Illustrations 2024", 0, 0);
  EXPECT_EQ(meta(key_folder_path(key_id)).at("chunk_bytes"), "4096");
  EXPECT_EQ(meta(slot).at("generations"), "0");
  // chunk_bytes is a running total: 4096 from the first call, 0 from the second and 100 from this
  // one make 4196.
  update("Illustrations 2024", 1, 100);
  EXPECT_EQ(meta(key_folder_path(key_id)).at("chunk_bytes"), "4196");
}

TEST_P(MetadataTest, NameLengthsAtTheLimitAndShorterNamesClearOldParts) {
  // 572 bytes fill eight parts of 100 characters to the last one, so this is the longest name that
  // fits.
  update(std::string(572, 'n'));
  CloudProps longest = meta(slot);
  ASSERT_EQ(name_parts(longest), 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(longest.at("name_enc" + std::to_string(i)).size(), 100u);
  EXPECT_EQ(decode_cloud_project_name(key, longest), std::string(572, 'n'));

  update("short");
  CloudProps shorter = meta(slot);
  EXPECT_EQ(name_parts(shorter), 1);
  // name_parts stops at the first gap, so parts 1 to 7 of the long name are looked up one by one.
  for (int i = 1; i < 8; ++i) EXPECT_FALSE(shorter.contains("name_enc" + std::to_string(i)));
  EXPECT_EQ(decode_cloud_project_name(key, shorter), "short");

  // A fresh nonce every time, the same name behind it.
  update("short");
  CloudProps again = meta(slot);
  EXPECT_NE(again.at("name_enc0"), shorter.at("name_enc0"));
  EXPECT_EQ(decode_cloud_project_name(key, again), "short");
}

TEST_P(MetadataTest, ANameTooLongWritesNothing) {
  // One byte over the limit. The slot, device and key folders must all be absent afterwards,
  // although 50 bytes were reported as sent.
  update(std::string(573, 'n'), 3, 50);
  EXPECT_FALSE(resolve_cloud_folder(layout, slot, false).value());
  EXPECT_FALSE(resolve_cloud_folder(layout, device, false).value());
  EXPECT_FALSE(resolve_cloud_folder(layout, key_folder_path(key_id), false).value());
}

TEST_P(MetadataTest, AClockBefore1970ReadsAs1970) {
  FakeCloudClock early{-5000};
  // The fixture's layout is tied to the later clock, so this one gets its own; both share the
  // store, so meta() still finds what was written.
  CloudLayout early_layout = new_cloud_layout(store, key_id, early);
  update_cloud_backup_metadata(early_layout, "Desk", slot, "p", key, 1, 0);
  EXPECT_EQ(meta(slot).at("last_backup_at"), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(meta(device).at("last_backup_at"), "1970-01-01T00:00:00.000Z");
}

TEST_P(MetadataTest, AFailedSlotWriteLeavesTheDeviceAndTheTotalAsTheyWere) {
  ASSERT_TRUE(ensure_key_folder(layout, device_id, "Studio Mac"));
  update("p", 3, 10);
  // An hour later, a device stamp wrongly written by the second update would read 08:08 instead of
  // 07:08.
  clock.advance(std::chrono::hours(1));
  // The slot folder's write is the first metadata write of the call.
  store.fail_call(GetParam() ? "set_props" : "put_file", 1, "cloudServerError::503");
  update("p", 3, 10);
  EXPECT_EQ(meta(device).at("last_backup_at"), "2024-05-01T07:08:09.010Z");
  EXPECT_EQ(meta(key_folder_path(key_id)).at("chunk_bytes"), "10");
}

TEST_P(MetadataTest, AFailedDeviceWriteLeavesTheTotalAsItWas) {
  ASSERT_TRUE(ensure_key_folder(layout, device_id, "Studio Mac"));
  update("p", 3, 10);
  clock.advance(std::chrono::hours(1));
  // Calls are counted from here on: the first write is the slot's and goes through, the second is
  // the device's and fails.
  store.fail_call(GetParam() ? "set_props" : "put_file", 2, "cloudServerError::503");
  update("p", 3, 10);
  EXPECT_EQ(meta(slot).at("last_backup_at"), "2024-05-01T08:08:09.010Z");
  EXPECT_EQ(meta(device).at("last_backup_at"), "2024-05-01T07:08:09.010Z");
  // The total is written after the device folder, so it stays at 10 and does not reach 20.
  EXPECT_EQ(meta(key_folder_path(key_id)).at("chunk_bytes"), "10");
}

INSTANTIATE_TEST_SUITE_P(FolderProps, MetadataTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Props" : "MetaFiles"; });

TEST(BackupTime, FormatsUtcWithMilliseconds) {
  EXPECT_EQ(format_backup_time(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(format_backup_time(-1), "1970-01-01T00:00:00.000Z");
  // A leap day in a century year, with 7 milliseconds padded to three digits.
  EXPECT_EQ(format_backup_time(951'782'400'007), "2000-02-29T00:00:00.007Z");
  EXPECT_EQ(format_backup_time(253'402'300'799'999), "9999-12-31T23:59:59.999Z");
}

}  // namespace
