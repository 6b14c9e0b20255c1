/*
 * Exercises the clean-up at program start, which deletes what earlier runs left in the temp folder
 * and stamp caches that have gone unused. Temp entries are judged by the process id in their name,
 * or by age where the name carries none; stamp caches are judged by age as a group. Most tests
 * pass in a fixed time and a made-up answer to which processes live, so results do not depend on
 * the machine. The last test runs the full temp clean-up with real processes against a private
 * TMPDIR.
 */
#include "core/startup_cleanup.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvane {
namespace {
namespace fs = std::filesystem;
using testkit::TempDir;

// Made-up ids. The fixture's context decides which of them count as alive, so it does not matter
// whether such processes exist on the machine.
constexpr std::uint32_t own_pid = 4242;
constexpr std::uint32_t living_pid = 777;     // exists, ours or another user's
constexpr std::uint32_t gone_pid = 31337;

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

// Sets the entry's own modification time (a link's, not its target's).
void set_mtime(const fs::path& path, std::time_t when) {
  // Sets access and modification time alike, in whole seconds, so age limits can be tested to the
  // second.
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class TempItemsPass : public ::testing::Test {
 protected:
  TempDir temp;
  // Has to be declared before context, whose initializer reads it; members are initialized in the
  // order of their declaration.
  std::time_t now = 1'700'000'000;
  TempCleanupContext context{own_pid, now, [](std::uint32_t pid) { return pid == living_pid || pid == own_pid; }};

  // Puts a file two levels deep, so removing the folder works only if it is done recursively.
  fs::path folder(const std::string& name) {
    fs::create_directories(temp / name / "inner");
    touch(temp / name / "inner" / "file");
    return temp / name;
  }
};

TEST_F(TempItemsPass, RemovesOnlyItemsOfGoneOwners) {
  folder("corvane-cmp-31337-00000000000000aa");
  folder("corvane-cmp-777-00000000000000bb");
  folder("corvane-cmp-4242-00000000000000cc");
  folder("corvane-merge-31337-00000000000000dd");
  folder("corvane-cloud-upload-31337-x");
  folder("corvane-cloud-previous-31337-x");
  folder("corvane-local-snapshot-+31337");  // no "-" after the id: the rest is the id
  folder("unrelated-31337");
  // The four are the cmp folder of the gone owner, both cloud folders and the snapshot, whose
  // "+31337" reads as 31337. The merge folder has a gone owner too but stays, as its prefix is not
  // one the pass handles.
  EXPECT_EQ(remove_leftover_temp_entries(temp.path(), context), 4u);
  EXPECT_FALSE(fs::exists(temp / "corvane-cmp-31337-00000000000000aa"));
  EXPECT_TRUE(fs::exists(temp / "corvane-cmp-777-00000000000000bb"));
  EXPECT_TRUE(fs::exists(temp / "corvane-cmp-4242-00000000000000cc"));
  EXPECT_TRUE(fs::exists(temp / "corvane-merge-31337-00000000000000dd"));
  EXPECT_FALSE(fs::exists(temp / "corvane-cloud-upload-31337-x"));
  EXPECT_FALSE(fs::exists(temp / "corvane-cloud-previous-31337-x"));
  EXPECT_FALSE(fs::exists(temp / "corvane-local-snapshot-+31337"));
  EXPECT_TRUE(fs::exists(temp / "unrelated-31337"));
}

// When the owner cannot be told, the entry stays. 4294967296 is 2^32 and does not fit 32 bits;
// 2147483648 is 2^31, which fits but is above the largest positive signed 32-bit process id. The
// others have an empty id or letters in it.
TEST_F(TempItemsPass, KeepsNamesWhoseIdIsNotAUsableNumber) {
  for (const char* name : {"corvane-diff-abc-1", "corvane-diff--1", "corvane-diff-4294967296-1",
                           "corvane-diff-2147483648-1", "corvane-diff-", "corvane-plan-12a"})
    folder(name);
  EXPECT_EQ(remove_leftover_temp_entries(temp.path(), context), 0u);
  // Counts what is left: the six folders made above.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 6);
}

// One leading plus is accepted if digits follow; a minus, a trailing space or no digits give no
// number. The full unsigned range is read here, up to 4294967295, so keeping ids beyond the signed
// range, as the test above expects, is up to the pass.
TEST(OwnerPid, ReadsUnsigned32BitNumbers) {
  EXPECT_EQ(owner_pid_in_name("123"), 123u);
  EXPECT_EQ(owner_pid_in_name("+9"), 9u);
  EXPECT_EQ(owner_pid_in_name("4294967295"), 4294967295u);
  EXPECT_EQ(owner_pid_in_name("4294967296"), std::nullopt);
  EXPECT_EQ(owner_pid_in_name(""), std::nullopt);
  EXPECT_EQ(owner_pid_in_name("+"), std::nullopt);
  EXPECT_EQ(owner_pid_in_name("-1"), std::nullopt);
  EXPECT_EQ(owner_pid_in_name("1 "), std::nullopt);
}

// The link itself has to go without being followed, or the clean-up would empty a folder outside
// the temp directory.
TEST_F(TempItemsPass, RemovesALinkButNotItsTarget) {
  TempDir elsewhere;
  touch(elsewhere / "kept");
  fs::create_directory_symlink(elsewhere.path(), temp / "corvane-preview-31337-ff");
  EXPECT_EQ(remove_leftover_temp_entries(temp.path(), context), 1u);
  EXPECT_FALSE(fs::is_symlink(temp / "corvane-preview-31337-ff"));
  EXPECT_TRUE(fs::exists(elsewhere / "kept"));
}

// These names hold no process id, so age decides. The limit is one day, 86400 seconds, and is
// inclusive: 86399 keeps the folder and 86400 removes it. A time in the future, as after a clock
// change, counts as recent.
TEST_F(TempItemsPass, RemovesPluginZipFoldersFromOneDayOn) {
  set_mtime(folder("corvane-plugin-zip-young"), now - 86'399);
  set_mtime(folder("corvane-plugin-zip-old"), now - 86'400);
  set_mtime(folder("corvane-plugin-zip-future"), now + 10);
  EXPECT_EQ(remove_leftover_temp_entries(temp.path(), context), 1u);
  EXPECT_TRUE(fs::exists(temp / "corvane-plugin-zip-young"));
  EXPECT_FALSE(fs::exists(temp / "corvane-plugin-zip-old"));
  EXPECT_TRUE(fs::exists(temp / "corvane-plugin-zip-future"));
}

TEST(ProcessExists, TellsALivingProcessFromAReapedOne) {
  EXPECT_TRUE(process_exists(static_cast<std::uint32_t>(::getpid())));
  EXPECT_TRUE(process_exists(1));  // init: success as root, EPERM otherwise
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  // The child has to be reaped first. Until then it remains as a zombie whose id still exists, and
  // the check below would find it.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(process_exists(static_cast<std::uint32_t>(child)));
}

class StampCaches : public ::testing::Test {
 protected:
  TempDir stamps;
  std::time_t now = 1'700'000'000;
  static constexpr std::time_t day = 86'400;

  // Creates a file that was last changed age seconds before now; a negative age puts it in the
  // future.
  void file(const std::string& name, std::time_t age) {
    touch(stamps / name);
    set_mtime(stamps / name, now - age);
  }
};

// Files that share the 16 hex digits and ".json" form one group, and the newest of them decides.
// The first group is kept by its backup of 10 days, while in the second even the newest is 91 days
// old. The result counts groups, so three deleted files give 1.
TEST_F(StampCaches, AGroupStaysWhileAnyOfItsFilesIsRecent) {
  file("0123456789abcdef.json", 100 * day);
  file("0123456789abcdef.json.bak", 10 * day);
  file("fedcba9876543210.json", 100 * day);
  file("fedcba9876543210.json.bak", 91 * day);
  file("fedcba9876543210.json.tmp-1-2", 95 * day);
  EXPECT_EQ(remove_unused_stamp_caches(stamps.path(), now), 1u);
  EXPECT_TRUE(fs::exists(stamps / "0123456789abcdef.json"));
  EXPECT_TRUE(fs::exists(stamps / "0123456789abcdef.json.bak"));
  EXPECT_FALSE(fs::exists(stamps / "fedcba9876543210.json"));
  EXPECT_FALSE(fs::exists(stamps / "fedcba9876543210.json.bak"));
  EXPECT_FALSE(fs::exists(stamps / "fedcba9876543210.json.tmp-1-2"));
}

// The two names differ in case alone. Treated as one group, the recent lower-case file would keep
// the old upper-case one.
TEST_F(StampCaches, GroupsAreNamedByTheirExactLetters) {
  file("ABCDEF0123456789.json", 100 * day);
  file("abcdef0123456789.json", 1 * day);
  EXPECT_EQ(remove_unused_stamp_caches(stamps.path(), now), 1u);
  EXPECT_FALSE(fs::exists(stamps / "ABCDEF0123456789.json"));
  EXPECT_TRUE(fs::exists(stamps / "abcdef0123456789.json"));
}

// A name needs exactly 16 hex digits: the first has a g in it and the second is one digit short.
// The file dated a day ahead counts as recent, and the folder stays despite a fitting name and its
// age.
TEST_F(StampCaches, IgnoresOtherNamesFoldersAndFutureTimes) {
  file("0123456789abcdeg.json", 100 * day);
  file("0123456789abcde.json", 100 * day);
  file("1111111111111111.json", -day);
  fs::create_directory(stamps / "2222222222222222.json");
  set_mtime(stamps / "2222222222222222.json", now - 100 * day);
  EXPECT_EQ(remove_unused_stamp_caches(stamps.path(), now), 0u);
  EXPECT_TRUE(fs::exists(stamps / "0123456789abcdeg.json"));
  EXPECT_TRUE(fs::exists(stamps / "0123456789abcde.json"));
  EXPECT_TRUE(fs::exists(stamps / "1111111111111111.json"));
  EXPECT_TRUE(fs::exists(stamps / "2222222222222222.json"));
}

// Neither folder need exist yet, so both passes report zero instead of failing.
TEST(StartupCleanup, MissingFoldersEndQuietly) {
  TempDir temp;
  EXPECT_EQ(remove_unused_stamp_caches(temp / "missing", 0), 0u);
  EXPECT_EQ(remove_leftover_temp_entries(temp / "missing", {1, 0, [](std::uint32_t) { return false; }}), 0u);
}

// The whole run against a private TMPDIR: a dead process's folder goes, this
// process's own stays.
TEST(StartupCleanup, RemovesLeftoversOfADeadProcessAndKeepsOurs) {
  TempDir root;
  fs::create_directory(root / "tmp");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  std::optional<std::string> saved;
  if (const char* old = std::getenv("TMPDIR")) saved = old;
  ::setenv("TMPDIR", (root / "tmp").c_str(), 1);

  // A child that has exited and been reaped supplies an id that really belonged to a process and
  // is now gone.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const fs::path dead = root / "tmp" / ("corvane-targets-" + std::to_string(child) + "-0000000000000001");
  const fs::path ours = root / "tmp" / ("corvane-targets-" + std::to_string(::getpid()) + "-0000000000000002");
  fs::create_directories(dead / "sub");
  fs::create_directories(ours);
  // The app-data folder does not exist here, so the run must also cope without any notes.
  clean_leftover_temp_items(root / "app-data");
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(ours));

  // The environment belongs to the whole test process, so it is put back for later tests, and a
  // variable that was unset becomes unset again instead of empty.
  if (saved) ::setenv("TMPDIR", saved->c_str(), 1);
  else ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace corvane
