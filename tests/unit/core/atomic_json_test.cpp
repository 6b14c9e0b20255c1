/*
 * Exercises saving, loading and changing a JSON record that is kept in a file with a .bak beside
 * it. A load tells whether the current file was valid, and the tests hand that flag to the next
 * save, where it decides whether the old file becomes the backup or is set aside. Crashes are
 * imitated by putting on disk what an interrupted save would leave. The lock tests cover the
 * registry that gives equal paths one mutex, and the last test has two threads depend on it.
 */
#include "core/atomic_json.hpp"
#include "error_text.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

namespace corvane {
namespace {

namespace fs = std::filesystem;

struct Counter {
  std::uint32_t count = 0;
  std::string name = "fresh";
};

// What the JSON functions need to know of a record: its type, its defaults, and how it is read and
// written. The display name ends up in error texts, as in "failed to encode counter: ".
struct CounterRecord {
  using Record = Counter;
  static constexpr std::string_view display_name = "counter";
  static Counter defaults() { return {}; }
  static ErrorOr<Counter> parse(std::string_view bytes) {
    return json::read_record(bytes, [](const json::Value& root) -> ErrorOr<Counter> {
      // Starts from the defaults, so a field whose reader is not run keeps its default value.
      Counter out;
      TRY(root.fields("struct Counter",
                      {
                          {"count", true, [&](const json::Value& v) -> ErrorOr<void> { out.count = TRY(v.u32()); return {}; }},
                          {"name", false, [&](const json::Value& v) -> ErrorOr<void> { out.name = TRY(v.string()); return {}; }},
                      }));
      return out;
    });
  }
  static nlohmann::ordered_json encode(const Counter& counter) {
    // An ordered object keeps the order of insertion, which puts "count" before "name" as
    // counter_text() expects.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["count"] = counter.count;
    out["name"] = counter.name;
    return out;
  }
};

// The exact bytes a save must produce: two spaces of indent and a newline at the end. The name
// goes in unescaped, so it must be one that JSON would not escape.
std::string counter_text(std::uint32_t count, std::string_view name = "fresh") {
  return fmt::format("{{\n  \"count\": {},\n  \"name\": \"{}\"\n}}\n", count, name);
}

class AtomicJsonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs side by side out of each other's folder; what
    // an earlier process with the same id left is removed next.
    root_ = fs::temp_directory_path() / fmt::format("corvane-atomic-json-{}-{}", ::getpid(),
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    file_ = root_ / "state.json";
  }
  void TearDown() override { fs::remove_all(root_); }

  static void write(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // A file that cannot be opened reads as empty text, so a comparison with expected content fails
  // rather than throws.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(root_)) out.push_back(entry.path().filename().string());
    // A directory is listed in no fixed order; sorting lets the tests compare whole lists and pick
    // an entry by its place.
    std::sort(out.begin(), out.end());
    return out;
  }
  // The name stays "fresh", so the file can be compared with counter_text(count). The flag is the
  // caller's word on the file now in place, normally taken from the last load.
  ErrorOr<void> save(std::uint32_t count, bool current_valid) {
    return save_json_atomic<CounterRecord>(file_, Counter{count, "fresh"}, current_valid);
  }

  fs::path root_;
  fs::path file_;
};

TEST_F(AtomicJsonTest, FirstSaveCreatesFolderAndLeavesOnlyTheFile) {
  // Neither folder exists yet. The listing below reads the file's own folder, because names()
  // lists only root_.
  file_ = root_ / "new" / "deeper" / "state.json";
  ASSERT_TRUE(save_json_atomic<CounterRecord>(file_, Counter{7, "fresh"}, false));
  EXPECT_EQ(read(file_), counter_text(7));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(file_.parent_path())) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"state.json"});
}

TEST_F(AtomicJsonTest, SecondSaveKeepsFirstContentAsBackup) {
  ASSERT_TRUE(save(1, false));
  auto loaded = load_json_with_backup<CounterRecord>(file_);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->current_valid);
  // With the flag true the old file is rotated, so count 1 moves to .bak while count 2 takes its
  // place.
  ASSERT_TRUE(save(2, loaded->current_valid));
  EXPECT_EQ(read(file_), counter_text(2));
  EXPECT_EQ(read(path_with_suffix(file_, ".bak")), counter_text(1));
  EXPECT_EQ(names(), (std::vector<std::string>{"state.json", "state.json.bak"}));
}

// A valid current file holds 1 and a valid backup 2, so the count tells which one was read. A
// valid current file wins even beside a broken backup, and with both missing the defaults give 0.
// When nothing can be used, the error names the current file if there is one, otherwise the
// backup.
TEST_F(AtomicJsonTest, ReadRuleOverCurrentAndBackup) {
  enum class State { Missing, Valid, Invalid };
  struct Case {
    State current, backup;
    std::optional<std::uint32_t> count;  // none: an error is expected
    bool current_valid;
    std::string error_names;             // the file the error text names
  };
  const Case cases[] = {
      {State::Valid, State::Invalid, 1, true, ""},
      {State::Missing, State::Missing, 0, false, ""},
      {State::Missing, State::Valid, 2, false, ""},
      {State::Missing, State::Invalid, std::nullopt, false, "state.json.bak"},
      {State::Invalid, State::Valid, 2, false, ""},
      {State::Invalid, State::Missing, std::nullopt, false, "state.json"},
      {State::Invalid, State::Invalid, std::nullopt, false, "state.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("current {} backup {}", int(c.current), int(c.backup)));
    // Files of the case before would change this one; removing a file that is not there is no
    // error.
    fs::remove(file_);
    fs::remove(path_with_suffix(file_, ".bak"));
    auto place = [](const fs::path& path, State state, std::uint32_t count) {
      if (state == State::Valid) write(path, counter_text(count));
      // Cut off after the colon, so parsing fails at a position the error text can give.
      if (state == State::Invalid) write(path, "{\"count\": ");
    };
    place(file_, c.current, 1);
    place(path_with_suffix(file_, ".bak"), c.backup, 2);
    auto loaded = load_json_with_backup<CounterRecord>(file_);
    // Asks whether a count is expected at all, not whether it is nonzero: the case with both files
    // missing expects 0 and belongs in this branch.
    if (c.count) {
      ASSERT_TRUE(loaded) << loaded.error();
      EXPECT_EQ(loaded->record.count, *c.count);
      EXPECT_EQ(loaded->current_valid, c.current_valid);
    } else {
      ASSERT_FALSE(loaded);
      auto named = root_ / c.error_names;
      EXPECT_TRUE(loaded.error().text().starts_with(fmt::format("failed to parse {}: ", named.string()))) << loaded.error();
      EXPECT_NE(loaded.error().text().find("line 1, column"), std::string::npos) << loaded.error();
    }
  }
}

TEST_F(AtomicJsonTest, UnreadableDirectoryInPlaceOfFileIsAReadError) {
  // A directory can be found under the name but not read as a file, which brings out the read
  // error instead of the parse error.
  fs::create_directory(file_);
  write(path_with_suffix(file_, ".bak"), counter_text(4));
  auto loaded = load_json_with_backup<CounterRecord>(file_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->record.count, 4u);
  // While the backup was good it hid the read error; without it the error reaches the caller.
  fs::remove(path_with_suffix(file_, ".bak"));
  loaded = load_json_with_backup<CounterRecord>(file_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), fmt::format("failed to read {}: Is a directory", file_.string()));
}

TEST_F(AtomicJsonTest, InvalidFileBesideBackupIsSetAsideAndBackupKept) {
  write(file_, "not json");
  write(path_with_suffix(file_, ".bak"), counter_text(3));
  auto loaded = load_json_with_backup<CounterRecord>(file_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->record.count, 3u);
  EXPECT_FALSE(loaded->current_valid);
  // The false flag keeps the broken file from being rotated over the good backup. It moves to a
  // name of its own, so its bytes can still be recovered, and .bak stays at 3.
  ASSERT_TRUE(save(4, loaded->current_valid));
  EXPECT_EQ(read(file_), counter_text(4));
  EXPECT_EQ(read(path_with_suffix(file_, ".bak")), counter_text(3));
  auto left = names();
  ASSERT_EQ(left.size(), 3u);
  auto corrupt_prefix = fmt::format("state.json.corrupt-{}-", ::getpid());
  EXPECT_TRUE(left[2].starts_with(corrupt_prefix)) << left[2];  // sorted after ".bak"
  EXPECT_EQ(read(root_ / left[2]), "not json");
}

TEST_F(AtomicJsonTest, CrashBeforeRenameLeavesOldFileReadable) {
  ASSERT_TRUE(save(1, false));
  // The temporary file was written and flushed; the renames never happened.
  auto temp = write_temp_json(file_, counter_text(2), CounterRecord::display_name);
  ASSERT_TRUE(temp);
  // The leftover holds 2, but a load looks only at the file and its .bak, so it answers 1.
  auto loaded = load_json_with_backup<CounterRecord>(file_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->record.count, 1u);
  EXPECT_TRUE(loaded->current_valid);
  // The next save works and does not touch the leftover.
  ASSERT_TRUE(save(3, true));
  EXPECT_EQ(read(file_), counter_text(3));
  EXPECT_EQ(read(*temp), counter_text(2));
}

TEST_F(AtomicJsonTest, CrashBetweenTheTwoRenamesFallsBackToBackup) {
  ASSERT_TRUE(save(1, false));
  auto temp = write_temp_json(file_, counter_text(2), CounterRecord::display_name);
  ASSERT_TRUE(temp);
  // The old file was moved to .bak, the temporary file not yet into place.
  fs::rename(file_, path_with_suffix(file_, ".bak"));
  auto loaded = load_json_with_backup<CounterRecord>(file_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->record.count, 1u);
  EXPECT_FALSE(loaded->current_valid);
  // There is no current file to rotate, so the backup keeps 1 instead of being replaced.
  ASSERT_TRUE(save(5, loaded->current_valid));
  EXPECT_EQ(read(file_), counter_text(5));
  EXPECT_EQ(read(path_with_suffix(file_, ".bak")), counter_text(1));
}

TEST_F(AtomicJsonTest, TakenTemporaryNamesAreSkippedThenExhausted) {
  auto taken = [&](std::uint64_t n) { return path_with_suffix(file_, fmt::format(".tmp-{}-{}", ::getpid(), n)); };
  // Drawing a number uses it up, so the next temporary name carries the one after it. This holds
  // only while no other thread draws.
  std::uint64_t next = draw_json_name_number() + 1;
  for (std::uint64_t n = next; n < next + 3; ++n) write(taken(n), "left by a crash");
  auto temp = write_temp_json(file_, "{}", "counter");
  ASSERT_TRUE(temp);
  // Three names are taken, next to next + 2, so the fourth try succeeds, and the files in the way
  // are left untouched.
  EXPECT_EQ(*temp, taken(next + 3));
  EXPECT_EQ(read(taken(next)), "left by a crash");

  // The write above moved the numbers on, so the start is drawn anew. A hundred taken names in a
  // row use up every try.
  next = draw_json_name_number() + 1;
  for (std::uint64_t n = next; n < next + 100; ++n) write(taken(n), "left by a crash");
  auto exhausted = write_temp_json(file_, "{}", "counter");
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error(), "failed to allocate temporary counter file");
}

TEST_F(AtomicJsonTest, SaveFailuresNameTheRecordAndKeepTheOldFile) {
  // A plain file where a folder is needed makes creating the directory fail whoever runs the test,
  // which permission bits would not do for root.
  write(root_ / "plain-file", "x");
  // 250 characters fit the usual limit of 255 for a name, but the suffix of the temporary file
  // adds at least 8, so it is the temporary file that cannot be created.
  std::string long_name(250, 'n');
  struct Case {
    fs::path path;
    std::string expected_prefix;
  };
  const Case cases[] = {
      {"/", "invalid counter path"},
      {"", "invalid counter path"},
      {root_ / "plain-file" / "state.json", "failed to create counter directory: "},
      {root_ / long_name, "failed to create temporary counter: File name too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto saved = save_json_atomic<CounterRecord>(c.path, Counter{1, "x"}, false);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().text().starts_with(c.expected_prefix)) << saved.error();
  }

  ASSERT_TRUE(save(1, false));
  // The byte 0xff never occurs in UTF-8, so the record cannot be turned into JSON text.
  auto invalid_utf8 = save_json_atomic<CounterRecord>(file_, Counter{2, "\xff"}, true);
  ASSERT_FALSE(invalid_utf8);
  EXPECT_TRUE(invalid_utf8.error().text().starts_with("failed to encode counter: ")) << invalid_utf8.error();

  // A backup that cannot be deleted stops the rotation before anything moves.
  fs::create_directories(path_with_suffix(file_, ".bak") / "inside");
  auto rotation = save(3, true);
  ASSERT_FALSE(rotation);
  EXPECT_TRUE(rotation.error().text().starts_with("failed to rotate counter backup: ")) << rotation.error();
  EXPECT_EQ(read(file_), counter_text(1));
  // The failed saves left no temporary file behind; state.json.bak is the folder that blocked the
  // rotation.
  EXPECT_EQ(names(), (std::vector<std::string>{"plain-file", "state.json", "state.json.bak"}));
}

TEST_F(AtomicJsonTest, LoadOrDefaultGivesDefaultsWhenNothingIsReadable) {
  // Valid JSON, but an array and not the object a record needs, so the defaults are given.
  write(file_, "[1]");
  EXPECT_EQ(load_json_or_default<CounterRecord>(file_).name, "fresh");
  write(file_, counter_text(9, "kept"));
  EXPECT_EQ(load_json_or_default<CounterRecord>(file_).count, 9u);
  EXPECT_EQ(read(file_), counter_text(9, "kept"));
}

TEST_F(AtomicJsonTest, FailedLoadMakesChangeWriteNothing) {
  // A fraction is not a valid count, so the load fails and the change must end there: no save, no
  // backup, and the file is not set aside.
  write(file_, "{\"count\": 1.5}");
  auto changed = modify_json_file<CounterRecord>(file_, [](Counter& c) { c.count = 2; });
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().text().starts_with(fmt::format("failed to parse {}: ", file_.string())));
  EXPECT_EQ(read(file_), "{\"count\": 1.5}");
  EXPECT_EQ(names(), std::vector<std::string>{"state.json"});
}

// Doubled slashes, "." and a trailing slash make no difference, but ".." is kept and a relative
// path is not completed. Two such spellings get separate locks even where they lead to one file,
// so callers must not mix them.
TEST(JsonFileLockTest, PathsEqualByComponentShareOneLock) {
  struct Case {
    fs::path a, b;
    bool shared;
  };
  const Case cases[] = {
      {"/tmp/x//state.json", "/tmp/x/state.json", true},
      {"/tmp/x/./state.json", "/tmp/x/state.json", true},
      {"/tmp/x/", "/tmp/x", true},
      {"/tmp/x/../x/state.json", "/tmp/x/state.json", false},
      {"state.json", "/tmp/state.json", false},
      {"/tmp/x/a.json", "/tmp/x/b.json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.string() + " | " + c.b.string());
    // Both handles are held during the comparison; a lock already freed could have its address
    // reused by the next one, and the two would look the same.
    auto first = json_file_lock(c.a);
    auto second = json_file_lock(c.b);
    EXPECT_EQ(first == second, c.shared);
  }
}

TEST(JsonFileLockTest, RegistryHoldsNoLockAlive) {
  auto lock = json_file_lock("/tmp/registry-weak/state.json");
  std::weak_ptr<std::mutex> watched = lock;
  EXPECT_EQ(json_file_lock("/tmp/registry-weak//state.json"), lock);
  // The handle from the comparison above went with its statement, so this drops the last owner
  // outside the registry.
  lock.reset();
  json_file_lock("/tmp/other.json");  // the registry call that drops the dead entry
  EXPECT_TRUE(watched.expired());
}

TEST_F(AtomicJsonTest, TwoThreadsChangingOneFileLoseNoUpdate) {
  constexpr int per_thread = 200;
  // Each thread gets its own copy of the path. Load, change and save must happen under one lock,
  // or both threads could read the same count and one increment would be lost.
  auto work = [&](fs::path path) {
    for (int i = 0; i < per_thread; ++i)
      ASSERT_TRUE(modify_json_file<CounterRecord>(path, [](Counter& c) { ++c.count; }));
  };
  // Two spellings of one path, so the lock is found through the registry.
  std::thread first(work, file_);
  std::thread second(work, root_ / "." / "state.json");
  first.join();
  second.join();
  // The file starts out missing, so the count runs from 0 to 400. The last save rotated the one
  // before it, which leaves 399 in the backup.
  EXPECT_EQ(read(file_), counter_text(2 * per_thread));
  EXPECT_EQ(read(path_with_suffix(file_, ".bak")), counter_text(2 * per_thread - 1));
  EXPECT_EQ(names(), (std::vector<std::string>{"state.json", "state.json.bak"}));
}

}  // namespace
}  // namespace corvane
