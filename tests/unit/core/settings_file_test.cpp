/*
 * Pins down how settings text becomes a record and how a record becomes bytes on disk again. The
 * fixture gives a test its own folder and a settings path in it; tests put raw text there, load
 * it, often save the loaded record, and then look at the resulting files. A load reports through
 * current_valid whether the file itself could be used, and that flag is handed to the following
 * save, which picks between making a backup and setting a damaged file aside. The table tests skip
 * the disk and feed text straight to the reader. One test runs a second thread to check that a
 * change waits for the file's lock.
 */
#include "core/settings_file.hpp"

#include "core/settings.hpp"
#include "error_text.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The keys a save writes, in file order, so moving one in the writer fails the comparisons.
// zarn_source is left out on purpose: the reader accepts it, but a save does not write it.
const std::vector<std::string> all_keys = {
    "history_deletions",        "open_project_paths",         "last_active_project_path",
    "tray_enabled",             "close_behavior",             "show_close_dialog",
    "tray_history_count",       "tray_history_minutes",       "excluded_patterns",
    "require_savepoint_note",   "auto_savepoint_on_backup",   "auto_savepoint_interval_minutes",
    "window_state",             "cloud_backup_schedules",     "cloud_backup_generations",
    "cloud_transfer_concurrency", "cloud_transfer_limit_mbps", "applied_migrations",
    "trusted_remotes"};

// A key file object without "hints", which the test for empty hints relies on. It is pasted into a
// schedule as a JSON object, so it must not be quoted.
const char* key_file_text =
    R"({"version": 1, "backup_id": "0123456789abcdef0123456789abcdef", "kdf": "argon2id", "memory_kib": 19456,
        "iterations": 2, "parallelism": 1, "salt": "s", "nonce": "n", "encrypted_key": "k"})";

// Builds one schedule object as JSON text. The key named by drop is left out to test required
// fields, and next is pasted in unquoted, so a case can pass "-1" or a number too large for a
// signed 64-bit integer.
std::string schedule_text(std::string_view drop = "", std::string_view next = "1700000000") {
  std::string out = "{";
  auto add = [&](std::string_view key, std::string value) {
    if (key == drop) return;
    // A length of 1 means that just the opening brace is there, so the comma goes between members
    // and the text stays valid even when the first key is the dropped one.
    if (out.size() > 1) out += ", ";
    // The value goes in as raw JSON, so callers bring their own quotes for strings.
    out += fmt::format("\"{}\": {}", key, value);
  };
  add("project_path", "\"/p\"");
  add("plugin_name", "\"drive\"");
  add("key_file", key_file_text);
  add("interval_minutes", "60");
  add("next_backup_at", std::string(next));
  return out + "}";
}

class SettingsFileTest : public ::testing::Test {
 protected:
  // The process id and the test name keep test processes that run side by side apart. The folder
  // is cleared first because a killed run with the same id may have left files, and it is created
  // here because write() would fail silently without it.
  void SetUp() override {
    root_ = fs::temp_directory_path() / fmt::format("corvane-settings-{}-{}", ::getpid(),
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    path_ = Settings::in_app_data(root_).path();
  }
  void TearDown() override { fs::remove_all(root_); }

  // Truncates the file and writes the bytes unchanged, embedded NULs included. The temporary
  // stream closes at the end of the statement, so the next load sees the full content.
  void write(std::string_view text) { std::ofstream(path_, std::ios::binary) << text; }
  // Returns the raw bytes, or an empty string when the file cannot be opened.
  std::string read() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Parses with ordered_json because the plain json type sorts its keys, which would hide a change
  // in the order of the file.
  std::vector<std::string> written_keys() const {
    std::vector<std::string> keys;
    auto stored = nlohmann::ordered_json::parse(read());
    for (const auto& [key, value] : stored.items()) keys.push_back(key);
    return keys;
  }

  fs::path root_;
  // The settings file below root_. It does not exist until a test writes or saves it.
  fs::path path_;
};

TEST_F(SettingsFileTest, EmptyObjectReadsAsDefaultsAndSavesAllKeysInOrder) {
  auto read_back = read_settings_file("{}");
  ASSERT_TRUE(read_back) << read_back.error();
  EXPECT_EQ(*read_back, default_settings_file());
  // Spells the patterns out, since the comparison above has the same function on its expected side
  // and would not notice a changed default.
  EXPECT_EQ(read_back->excluded_patterns, (std::vector<std::string>{"<hidden>", "*.tmp", "Thumbs.db"}));

  ASSERT_TRUE(save_app_settings(path_, *read_back, false));
  EXPECT_EQ(written_keys(), all_keys);
  EXPECT_EQ(all_keys.size(), 19u);
  // Compares the exact bytes: two spaces of indent, null for unset optional values, empty lists on
  // one line and a newline at the end.
  EXPECT_EQ(read(),
            "{\n  \"history_deletions\": [],\n  \"open_project_paths\": [],\n  \"last_active_project_path\": null,\n"
            "  \"tray_enabled\": true,\n  \"close_behavior\": null,\n  \"show_close_dialog\": true,\n"
            "  \"tray_history_count\": 5,\n  \"tray_history_minutes\": 30,\n  \"excluded_patterns\": [\n"
            "    \"<hidden>\",\n    \"*.tmp\",\n    \"Thumbs.db\"\n  ],\n  \"require_savepoint_note\": true,\n"
            "  \"auto_savepoint_on_backup\": true,\n  \"auto_savepoint_interval_minutes\": 30,\n"
            "  \"window_state\": null,\n  \"cloud_backup_schedules\": [],\n  \"cloud_backup_generations\": 3,\n"
            "  \"cloud_transfer_concurrency\": 4,\n  \"cloud_transfer_limit_mbps\": 0,\n"
            "  \"applied_migrations\": [],\n  \"trusted_remotes\": []\n}\n");
}

// A missing file is no error. The load succeeds with defaults, current_valid is false because
// nothing was read, and loading must not create the file as a side effect.
TEST_F(SettingsFileTest, MissingFileReadsAsDefaults) {
  EXPECT_EQ(load_app_settings(path_), default_settings_file());
  auto loaded = load_settings_with_backup(path_);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->current_valid);
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(SettingsFileTest, ReadingRules) {
  // The readable flag says just whether the text is accepted; the values it yields are checked in
  // other tests.
  struct Case {
    std::string text;
    bool readable;
  };
  // Unknown keys are skipped, even when repeated, while a repeated known key is refused, even with
  // equal values. Null is accepted for the optional settings but not for a bool, a number or a
  // list. Counts are unsigned 32-bit: 4294967296 is 2^32, one too many, and -1, 2.5 and "5" fail
  // as well. next_backup_at is wider and takes 18446744073709551615, which is 2^64 - 1. Absent
  // top-level keys fall back to defaults, but a schedule or remote needs its fields. After the
  // object just whitespace may follow.
  const Case cases[] = {
      {R"({"from_newer_version": {"x": 1}, "from_newer_version": 2})", true},
      {R"({"zarn_source": {"any": [1, 2.5]}})", true},
      {R"({"zarn_source": null})", true},
      {R"({"zarn_source": 1, "zarn_source": 2})", false},
      {R"({"close_behavior": "exit"})", true},
      {R"({"close_behavior": "minimize_to_tray"})", true},
      {R"({"close_behavior": "minimize"})", false},
      {R"({"close_behavior": 1})", false},
      {R"({"tray_history_count": 0})", true},
      {R"({"tray_history_count": 99})", true},
      {R"({"tray_history_count": -1})", false},
      {R"({"tray_history_count": 2.5})", false},
      {R"({"tray_history_count": 4294967296})", false},
      {R"({"tray_history_count": "5"})", false},
      {R"({"tray_history_count": null})", false},
      {R"({"tray_enabled": 1})", false},
      {R"({"tray_enabled": null})", false},
      {R"({"tray_enabled": true, "tray_enabled": true})", false},
      {R"({"window_state": {"width": 800, "height": 600}})", true},
      {R"({"window_state": {"width": 800}})", false},
      {R"({"window_state": null})", true},
      {R"({"excluded_patterns": null})", false},
      {R"({"excluded_patterns": []})", true},
      {R"({"excluded_patterns": ["a", 1]})", false},
      {R"({"last_active_project_path": null})", true},
      {R"({"last_active_project_path": 3})", false},
      {R"({"open_project_paths": null})", false},
      {R"({"cloud_transfer_concurrency": 0})", true},
      {"{\"cloud_backup_schedules\": [" + schedule_text() + "]}", true},
      {"{\"cloud_backup_schedules\": [" + schedule_text("key_file") + "]}", false},
      {"{\"cloud_backup_schedules\": [" + schedule_text("next_backup_at") + "]}", false},
      {"{\"cloud_backup_schedules\": [" + schedule_text("", "-1") + "]}", false},
      {"{\"cloud_backup_schedules\": [" + schedule_text("", "18446744073709551615") + "]}", true},
      {R"({"trusted_remotes": [{"project_path": "/p"}]})", false},
      {R"({"trusted_remotes": [{"project_path": "/p", "remote_url": "grpc://h:1/r", "x": 0}]})", true},
      {"[]", false},
      {"{} {}", false},
      {"{}\n\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_settings_file(c.text);
    // A text refused against expectation prints the reader's reason. The error is touched only
    // when the read failed, because a successful result has none.
    EXPECT_EQ(bool(read), c.readable) << (read ? "" : read.error().text());
  }
}

// The reader checks types and not sensible ranges, so code that uses these numbers must cope with
// a concurrency of 0 or a limit of 99999 itself.
TEST_F(SettingsFileTest, ValuesAreTakenAsStoredWithoutLimits) {
  auto read = read_settings_file(
      R"({"tray_history_count": 0, "cloud_transfer_concurrency": 0, "cloud_transfer_limit_mbps": 99999,
          "auto_savepoint_interval_minutes": 7, "window_state": {"width": 800, "height": 600},
          "close_behavior": "minimize_to_tray", "excluded_patterns": []})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->tray_history_count, 0u);
  EXPECT_EQ(read->cloud_transfer_concurrency, 0u);
  EXPECT_EQ(read->cloud_transfer_limit_mbps, 99999u);
  EXPECT_EQ(read->auto_savepoint_interval_minutes, 7u);
  // The text has no "maximized", which reads as false, whereas a missing width or height makes the
  // record unreadable.
  EXPECT_EQ(read->window_state, (WindowState{800, 600, false}));
  EXPECT_EQ(read->close_behavior, CloseBehavior::MinimizeToTray);
  // An explicit empty list stays empty. Replacing it with the defaults would bring back patterns
  // the user had cleared.
  EXPECT_TRUE(read->excluded_patterns.empty());
}

TEST_F(SettingsFileTest, RefusalNamesTheProblemAndItsPlace) {
  // No backup lies beside this file, so the load has nothing to fall back on and must return the
  // parse error.
  write("{\n  \"close_behavior\": \"minimize\"\n}\n");
  auto loaded = load_settings_with_backup(path_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), fmt::format("failed to parse {}: unknown variant `minimize`, expected `exit` or "
                                        "`minimize_to_tray` at line 2, column 30",
                                        path_.string()));
  write(R"({"tray_enabled": true, "tray_enabled": false})");
  loaded = load_settings_with_backup(path_);
  ASSERT_FALSE(loaded);
  // Looks for the core of the message, so the path and position around it can vary.
  EXPECT_NE(loaded.error().text().find("duplicate field `tray_enabled`"), std::string::npos) << loaded.error();
}

// The part before the NUL is a complete, valid object with a count of 9. A parser that stopped at
// the NUL would accept it, so the expected 7 proves that the whole file was judged and the backup
// used instead.
TEST_F(SettingsFileTest, JunkAfterANulByteSetsTheFileAsideForItsBackup) {
  using namespace std::string_literals;
  // The s suffix keeps the full length. Built from a plain literal, the string would end at the
  // NUL and the junk after it would be lost.
  const std::string damaged = "{\"tray_history_count\": 9}\0\"tray_enabled\": false}"s;
  write(damaged);
  std::ofstream(path_.string() + ".bak", std::ios::binary) << R"({"tray_history_count": 7})";

  auto loaded = load_settings_with_backup(path_);
  ASSERT_TRUE(loaded) << loaded.error();
  // The record came from the backup, and this false tells the next save that the file on disk is
  // not worth keeping as the new backup.
  EXPECT_FALSE(loaded->current_valid);
  EXPECT_EQ(loaded->record.tray_history_count, 7u);

  // With current_valid false the save moves the damaged file to a name of its own before writing
  // the new one, so its content can still be recovered.
  ASSERT_TRUE(save_app_settings(path_, loaded->record, loaded->current_valid));
  std::vector<fs::path> set_aside;
  // The names are matched by their beginning because the part after "corrupt-" differs from run to
  // run.
  for (const auto& entry : fs::directory_iterator(path_.parent_path()))
    if (entry.path().filename().string().starts_with("settings.json.corrupt-")) set_aside.push_back(entry.path());
  ASSERT_EQ(set_aside.size(), 1u);
  std::ifstream kept(set_aside.front(), std::ios::binary);
  // The damaged bytes must survive unchanged, including what follows the NUL.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), damaged);
  EXPECT_EQ(load_app_settings(path_).tray_history_count, 7u);
}

// The two keys vanish by different ways: newer_key is skipped while reading, whereas zarn_source
// is kept in the loaded record, where callers can still see it, and is dropped by the writer.
TEST_F(SettingsFileTest, UnknownKeysAndZarnSourceDisappearAtNextSave) {
  write(R"({"zarn_source": {"kind": "bundled"}, "newer_key": [1], "tray_enabled": false})");
  auto loaded = load_settings_with_backup(path_);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->record.zarn_source, nlohmann::json({{"kind", "bundled"}}));
  EXPECT_FALSE(loaded->record.tray_enabled);
  ASSERT_TRUE(save_app_settings(path_, loaded->record, loaded->current_valid));
  EXPECT_EQ(written_keys(), all_keys);
  EXPECT_FALSE(load_app_settings(path_).zarn_source);
}

// Loading back what was saved shows that reader and writer agree with each other. The literal
// texts further down are needed too, because a key renamed on both sides would still round-trip
// but no longer read existing files.
TEST_F(SettingsFileTest, FullRecordRoundTrips) {
  SettingsFile s = default_settings_file();
  DeletionRecord deletion{"op1", "/work/p", {"/work/p", 42, 7}, {{"/work/p/.zarn", "/work/p/.corvane-delete-op1-zarn"}}, true};
  s.history_deletions = {deletion};
  s.open_project_paths = {"/work/p", "/work/q"};
  s.last_active_project_path = "/work/p";
  s.close_behavior = CloseBehavior::Exit;
  s.window_state = WindowState{900, 600, true};
  // The middle hint is unset. It must be left out of the written object, not stored as null, as
  // the expected text below shows with its two remaining hints.
  BackupKeyFile key{1, "id", "argon2id", 19456, 2, 1, "salt", "nonce", "key", {"archive", std::nullopt, "cloud"}};
  // The largest unsigned 64-bit value, which would come back changed if it passed through a double
  // or a signed integer on the way.
  s.cloud_backup_schedules = {{"/work/p", "drive", key, 60, 18446744073709551615ull}};
  s.trusted_remotes = {{"/work/p", "grpc://127.0.0.1:9/r"}};
  s.applied_migrations = {"hidden_token_v1"};
  ASSERT_TRUE(save_app_settings(path_, s, false));
  auto loaded = load_settings_with_backup(path_);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->record, s);

  auto stored = nlohmann::ordered_json::parse(read());
  // Fixes key names and their order, and the form of entries: a pair of paths is stored as a
  // two-element array, not as an object.
  EXPECT_EQ(stored["history_deletions"][0].dump(),
            R"({"id":"op1","project":"/work/p","identity":{"canonical":"/work/p","volume":42,"file_id":7},)"
            R"("entries":[["/work/p/.zarn","/work/p/.corvane-delete-op1-zarn"]],"committed":true})");
  EXPECT_EQ(stored["cloud_backup_schedules"][0]["key_file"].dump(),
            R"({"version":1,"backup_id":"id","kdf":"argon2id","memory_kib":19456,"iterations":2,"parallelism":1,)"
            R"("salt":"salt","nonce":"nonce","encrypted_key":"key","hints":{"archive_name":"archive","cloud_target":"cloud"}})");
  EXPECT_EQ(stored["close_behavior"], "exit");
  EXPECT_EQ(stored["window_state"].dump(), R"({"width":900,"height":600,"maximized":true})");
}

// Nested records are stricter than the top level: a missing field there is an error and not a
// default.
TEST_F(SettingsFileTest, NestedRecordsFollowTheirOwnRules) {
  // Wraps one deletion record in a settings object. Doubled braces are fmt's escape for a literal
  // brace, and the single pair marks where the record goes.
  auto with_deletion = [](std::string_view record) {
    return fmt::format(R"({{"history_deletions": [{}]}})", record);
  };
  // Passed as an argument to fmt::format, so its own braces are plain text and need no doubling.
  const std::string identity = R"({"canonical": "/p", "volume": 1, "file_id": 2})";
  struct Case {
    std::string text;
    bool readable;
  };
  // A deletion needs "committed", a complete identity without repeated fields, and entries that
  // are pairs of strings: ["/x"] is too short and ["/x", 1] has the wrong type. Inside "hints" a
  // null name and an unknown key are accepted, but "hints": null is refused, although leaving the
  // key out altogether is fine. A key file without "encrypted_key" is refused.
  const Case cases[] = {
      {with_deletion(fmt::format(R"({{"id": "a", "project": "/p", "identity": {}, "entries": [], "committed": false}})", identity)), true},
      {with_deletion(fmt::format(R"({{"id": "a", "project": "/p", "identity": {}, "entries": []}})", identity)), false},
      {with_deletion(fmt::format(R"({{"id": "a", "project": "/p", "identity": {}, "entries": [["/x"]], "committed": false}})", identity)), false},
      {with_deletion(fmt::format(R"({{"id": "a", "project": "/p", "identity": {}, "entries": [["/x", 1]], "committed": false}})", identity)), false},
      {with_deletion(R"({"id": "a", "project": "/p", "identity": {"canonical": "/p", "volume": 1}, "entries": [], "committed": false})"), false},
      {with_deletion(R"({"id": "a", "project": "/p", "identity": {"canonical": "/p", "volume": 1, "volume": 1, "file_id": 2}, "entries": [], "committed": false})"), false},
      {R"({"cloud_backup_schedules": [{"project_path": "/p", "plugin_name": "d", "interval_minutes": 1, "next_backup_at": 1,
          "key_file": {"version": 1, "backup_id": "b", "kdf": "k", "memory_kib": 1, "iterations": 1, "parallelism": 1,
                       "salt": "s", "nonce": "n", "encrypted_key": "e", "hints": {"archive_name": null, "other": 1}}}]})", true},
      {R"({"cloud_backup_schedules": [{"project_path": "/p", "plugin_name": "d", "interval_minutes": 1, "next_backup_at": 1,
          "key_file": {"version": 1, "backup_id": "b", "kdf": "k", "memory_kib": 1, "iterations": 1, "parallelism": 1,
                       "salt": "s", "nonce": "n", "encrypted_key": "e", "hints": null}}]})", false},
      {R"({"cloud_backup_schedules": [{"project_path": "/p", "plugin_name": "d", "interval_minutes": 1, "next_backup_at": 1,
          "key_file": {"version": 1, "backup_id": "b", "kdf": "k", "memory_kib": 1, "iterations": 1, "parallelism": 1,
                       "salt": "s", "nonce": "n"}}]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_settings_file(c.text);
    EXPECT_EQ(bool(read), c.readable) << (read ? "" : read.error().text());
  }
}

// schedule_text() supplies a key file that has no "hints". Reading accepts that, and writing adds
// the key with an empty object, so the written form has it even when nothing is set.
TEST_F(SettingsFileTest, KeyFileWithoutHintsIsWrittenWithEmptyHints) {
  auto read = read_settings_file(fmt::format(R"({{"cloud_backup_schedules": [{}]}})", schedule_text()));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(serialize_backup_key_file(read->cloud_backup_schedules[0].key_file)["hints"].dump(), "{}");
}

TEST_F(SettingsFileTest, CloudScheduleConfigReadsStrictly) {
  // Runs the record reader on plain text through json::read_record, so a schedule config is tested
  // on its own, outside a settings file.
  auto parse = [](std::string_view text) {
    return json::read_record(text, [](const json::Value& v) { return read_cloud_schedule_config(v); });
  };
  auto config = parse(R"({"plugin_name": "drive", "interval_minutes": 30})");
  ASSERT_TRUE(config);
  EXPECT_EQ(cloud_schedule_config_json(*config).dump(), R"({"plugin_name":"drive","interval_minutes":30})");
  EXPECT_FALSE(parse(R"({"plugin_name": "drive"})"));
  EXPECT_FALSE(parse(R"({"plugin_name": "drive", "interval_minutes": 1.5})"));
}

// The byte 0xff cannot occur in UTF-8, so the record cannot be encoded as JSON. Encoding has to
// come before the first change on disk, or a failed save would cost the user the previous
// settings.
TEST_F(SettingsFileTest, PathThatIsNotUtf8FailsTheSaveBeforeWriting) {
  ASSERT_TRUE(save_app_settings(path_, default_settings_file(), false));
  std::string before = read();
  SettingsFile s = default_settings_file();
  s.history_deletions.push_back({"op", "/work/\xff", {"/work/\xff", 1, 2}, {}, false});
  // Passing true would make a successful save keep the old file as .bak. That no .bak exists
  // afterwards shows the save stopped before that step.
  auto saved = save_app_settings(path_, s, true);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().text().starts_with("failed to encode settings: ")) << saved.error();
  EXPECT_EQ(read(), before);
  EXPECT_FALSE(fs::exists(path_.string() + ".bak"));
}

TEST_F(SettingsFileTest, ChangeWaitsForTheHolderAndSeesItsSave) {
  // The same path yields the same lock that modify_json_file takes, which is what makes the two
  // changes exclude each other.
  auto lock = json_file_lock(path_);
  std::unique_lock held(*lock);
  // Started while the lock is held, so it can only load after the save below.
  std::thread other([&] {
    // Loads, changes and saves under the lock. Had it loaded before the save below, it would write
    // back the old show_close_dialog and lose that change.
    auto changed = modify_json_file<SettingsRecord>(path_, [](SettingsFile& s) { s.tray_history_count = 9; });
    EXPECT_TRUE(changed);
  });
  auto loaded = load_settings_with_backup(path_);
  ASSERT_TRUE(loaded);
  loaded->record.show_close_dialog = false;
  ASSERT_TRUE(save_app_settings(path_, loaded->record, loaded->current_valid));
  // Must come before the join: the other thread needs the lock to finish, so joining while still
  // holding it would hang.
  held.unlock();
  other.join();
  auto after = load_app_settings(path_);
  // Both changes are present, so neither save overwrote the other.
  EXPECT_FALSE(after.show_close_dialog);
  EXPECT_EQ(after.tray_history_count, 9u);
}

TEST(NormalizeStringListTest, TrimsDropsEmptiesAndLaterDuplicates) {
  struct Case {
    std::vector<std::string> in, out;
  };
  // Entries are trimmed first and compared afterwards, so "  *.psd " and "*.psd" count as one,
  // while "*.PSD" stays because case matters. The first occurrence keeps its place. Trimming also
  // covers the ideographic space (E3 80 80) and the no-break space (C2 A0). That literal is split
  // in two because the letter a would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {{"  *.psd ", "", "*.psd", "*.PSD", " "}, {"*.psd", "*.PSD"}},
      {{"\xE3\x80\x80" "a\xC2\xA0", "a", "b"}, {"a", "b"}},
      {{"b", "a", "b", "a"}, {"b", "a"}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_string_list(c.in), c.out);
}

}  // namespace
}  // namespace corvane
