/*
 * Follows the managed backup key from creation through reading, export, import, replacement and
 * deletion. The key lives in a passphrase-protected file in the data directory, with a copy in a
 * keychain filed under the backup ID that the file names. Reading with an empty passphrase takes
 * the cached copy and reading with a passphrase unlocks the file, so many tests compare the two
 * ways. Replacing a key also reaches into the settings and empties the cloud backup schedules. The
 * fixture supplies an in-memory keychain, while two tests bring keyrings that store nothing.
 */
#include "backup_key/backup_key_store.hpp"

#include "core/settings_file.hpp"

#include "no_keyring.hpp"
#include "secret_service_bus.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include "error_of.hpp"

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testkit::LockedKeyring;
using testkit::NoKeyring;

// A keychain that refuses to store anything, for a reason of its own.
class RefusingKeychain : public MemoryKeychain {
 public:
  // Only storing is refused. Lookups still work on an empty store, so they report that no key is
  // cached instead of failing.
  ErrorOr<void> set(std::string_view, std::string_view, std::string_view) override {
    return fail(Error::from_text("the keychain is locked"));
  }
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Replaces the whole content. The temporary stream is closed at the end of the statement, so a
// read right after it sees the text.
void write_text(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// The mask drops the file type bits. The struct starts at zero, so a path that cannot be examined
// gives 0 and fails any comparison with 0600.
unsigned permissions_of(const fs::path& path) {
  struct stat info{};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

// The data directory is only named here, not created. Creating a key makes it; a test that writes
// settings first has to make it itself.
class BackupKeyStoreTest : public ::testing::Test {
 protected:
  fs::path data() const { return dir_ / "data"; }
  fs::path key_file() const { return managed_key_file_path(data()); }
  fs::path settings_json() const { return data() / "settings.json"; }

  // On failure this records the error and returns an empty string, so the test goes on and later
  // checks on the ID fail too.
  std::string create(std::string_view passphrase = "first passphrase", bool replace = false) {
    auto id = create_managed_backup_key(keychain_, data(), settings_json(), passphrase, replace);
    EXPECT_TRUE(id) << id.error();
    return id.value_or("");
  }

  // Finds temporary files that a key write did not clean up. The directory must exist, since the
  // iterator throws otherwise.
  std::vector<std::string> leftover_temporaries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(data()))
      if (entry.path().extension() == ".tmp") names.push_back(entry.path().filename());
    return names;
  }

  // Gives the settings one schedule to lose. The assertion inside ends only this helper, not the
  // calling test, which would then see a wrong count.
  void store_one_schedule() {
    SettingsFile settings = default_settings_file();
    settings.cloud_backup_schedules = {{"/p", "drive", BackupKeyFile{}, 60, 1}};
    fs::create_directories(data());
    ASSERT_TRUE(save_app_settings(settings_json(), settings, false));
  }

  std::size_t stored_schedules() const {
    return load_app_settings(settings_json()).cloud_backup_schedules.size();
  }

  testkit::TempDir dir_;
  MemoryKeychain keychain_;
};

TEST_F(BackupKeyStoreTest, WithoutAKeyFile) {
  // No key file is a valid state here: the call succeeds and holds no ID.
  EXPECT_EQ(load_managed_backup_key(data()).value(), std::nullopt);
  EXPECT_EQ(testkit::error_of(read_backup_key_file(keychain_, data(), "")),
            "backupKeyNotFound::create a backup key in settings");
  EXPECT_EQ(testkit::error_of(export_managed_backup_key(data(), dir_ / "out.zarnkey")),
            "backupKeyNotFound::create a backup key first");
  // The ID that names the cache entry comes from the file, so without a file this is an error
  // rather than a plain false.
  EXPECT_EQ(testkit::error_of(is_managed_backup_key_cached(keychain_, data())),
            "failed to read backup key file: No such file or directory (os error 2)");
  // Deleting when there is nothing to delete succeeds.
  EXPECT_TRUE(delete_managed_backup_key(keychain_, data()));
}

TEST_F(BackupKeyStoreTest, CreatedKeyIsInstalledAndCached) {
  auto id = create();
  ASSERT_EQ(id.size(), 32u);
  EXPECT_TRUE(check_backup_id(id));
  // Together with the ID check this pins the hex letters to lower case.
  EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos);
  EXPECT_EQ(load_managed_backup_key(data()).value(), id);
  EXPECT_EQ(permissions_of(key_file()), 0600u);
  EXPECT_TRUE(leftover_temporaries().empty());
  // Unlike the history file, the key file ends without a line break.
  EXPECT_FALSE(read_text(key_file()).ends_with("\n"));

  auto secret = keychain_.get(backup_key_keychain_service, id).value();
  ASSERT_TRUE(secret);
  // A 32-byte key takes 44 characters in padded Base64: eleven groups of four.
  EXPECT_EQ(secret->size(), 44u);
  EXPECT_TRUE(is_managed_backup_key_cached(keychain_, data()).value());

  auto by_cache = read_backup_key_file(keychain_, data(), "");
  auto by_passphrase = read_backup_key_file(keychain_, data(), "first passphrase");
  ASSERT_TRUE(by_cache && by_passphrase);
  EXPECT_EQ(by_cache->key, by_passphrase->key);
  EXPECT_EQ(by_cache->file.backup_id, id);
  // A passphrase that is given must be right. The cached copy does not cover for a wrong one.
  EXPECT_EQ(testkit::error_of(read_backup_key_file(keychain_, data(), "other")),
            "wrongPassphrase::passphrase is incorrect or the key file is damaged");
}

TEST_F(BackupKeyStoreTest, CreateRefusesAnExistingKeyUnlessReplacing) {
  // The schedule is there to show that a refused creation leaves the settings alone as well as the
  // key file.
  store_one_schedule();
  auto first = create();
  auto before = read_text(key_file());
  EXPECT_EQ(testkit::error_of(create_managed_backup_key(keychain_, data(), settings_json(), "x", false)),
            "backupKeyExists::backup key already exists");
  EXPECT_EQ(read_text(key_file()), before);
  EXPECT_EQ(stored_schedules(), 1u);

  auto second = create("second", true);
  EXPECT_NE(second, first);
  EXPECT_EQ(load_managed_backup_key(data()).value(), second);
  // Once the file names the second ID, nothing in it leads to the first any more, so the old cache
  // entry has to go as part of the replacement.
  EXPECT_EQ(keychain_.get(backup_key_keychain_service, first).value(), std::nullopt);
  EXPECT_TRUE(keychain_.get(backup_key_keychain_service, second).value());
  // The old schedules go together with the key they were set up under.
  EXPECT_EQ(stored_schedules(), 0u);
}

TEST_F(BackupKeyStoreTest, ReplacingWithoutAKeyAlsoEmptiesTheSchedules) {
  store_one_schedule();
  // The replace flag alone decides this, not whether a key was there before.
  create("p", true);
  EXPECT_EQ(stored_schedules(), 0u);
}

TEST_F(BackupKeyStoreTest, EmptyPassphraseWritesNoKeyFile) {
  EXPECT_EQ(testkit::error_of(create_managed_backup_key(keychain_, data(), settings_json(), "", false)),
            "invalidPassphrase::passphrase must not be empty");
  EXPECT_FALSE(fs::exists(key_file()));
}

// A keyring that cannot keep the key is as good as none: the key is made,
// imported and used all the same, with the passphrase asked for every use,
// as when nothing is cached. So without a keyring, with one whose collection
// stays locked (its unlock prompt cancelled), and with one that refuses the
// item for a reason of its own.
TEST_F(BackupKeyStoreTest, AKeyringThatCannotKeepTheKeyLeavesItWorkingByItsPassphrase) {
  NoKeyring none;
  LockedKeyring locked;
  RefusingKeychain refusing;
  // The names go into the failure trace, so a failed check inside the loop tells which keyring it
  // was.
  const std::pair<const char*, Keychain*> keyrings[] = {{"no keyring", &none}, {"locked", &locked}, {"refusing", &refusing}};
  const std::string not_cached = "backupKeyNotCached::enter the backup key file passphrase once to cache its key securely";
  for (auto [name, keyring] : keyrings) {
    SCOPED_TRACE(name);
    // Starts each round without a key. Otherwise the second round's create would answer
    // backupKeyExists.
    fs::remove_all(data());
    auto id = create_managed_backup_key(*keyring, data(), settings_json(), "pw", false);
    ASSERT_TRUE(id) << id.error();
    EXPECT_TRUE(leftover_temporaries().empty());
    EXPECT_EQ(load_managed_backup_key(data()).value(), *id);
    // A keyring that holds nothing answers false, not an error.
    EXPECT_EQ(is_managed_backup_key_cached(*keyring, data()).value(), false);
    EXPECT_EQ(testkit::error_of(read_backup_key_file(*keyring, data(), "")), not_cached);
    EXPECT_EQ(testkit::error_of(read_backup_key_file(*keyring, data(), "wrong")),
              "wrongPassphrase::passphrase is incorrect or the key file is damaged");
    auto unlocked = read_backup_key_file(*keyring, data(), "pw");
    ASSERT_TRUE(unlocked) << unlocked.error();
    EXPECT_EQ(unlocked->file.backup_id, *id);

    auto exported = dir_ / "copy.zarnkey";
    // Export refuses an existing target, and the copy from the round before lies outside the data
    // directory just cleared.
    fs::remove(exported);
    ASSERT_TRUE(export_managed_backup_key(data(), exported));
    // Must succeed even though the keyring has no entry to remove; the import below needs the key
    // file gone.
    ASSERT_TRUE(delete_managed_backup_key(*keyring, data()));
    EXPECT_EQ(import_managed_backup_key(*keyring, data(), exported, "pw").value(), *id);
    EXPECT_TRUE(leftover_temporaries().empty());
    auto replaced = create_managed_backup_key(*keyring, data(), settings_json(), "new", true);
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_TRUE(read_backup_key_file(*keyring, data(), "new"));
  }
  // A locked keyring is told apart from other refusals by its own code.
  EXPECT_EQ(testkit::error_of(cache_backup_key(locked, std::string(32, 'a'), BackupKey{})),
            "keychainLocked::the keyring stays locked: Cannot create an item in a locked collection");
  EXPECT_EQ(testkit::error_of(cache_backup_key(refusing, std::string(32, 'a'), BackupKey{})),
            "keychainFailed::failed to cache backup key: the keychain is locked");
}

// The same on a real Secret Service: gnome-keyring on the test's own bus,
// its login keyring locked and no prompter to unlock it.
TEST_F(BackupKeyStoreTest, ALockedSecretServiceLeavesTheKeyWorkingByItsPassphrase) {
  if (!testkit::gnome_keyring_installed()) GTEST_SKIP() << "gnome-keyring is not installed";
  testkit::PrivateSessionBus bus;
  ASSERT_TRUE(bus.address()) << "dbus-daemon could not start a private session bus";
  // Declared after the bus it runs on, so it is destroyed before the bus is.
  testkit::LockedGnomeKeyring keyring(bus, dir_);
  ASSERT_TRUE(keyring.ready()) << keyring.problem();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address()->c_str(), 1);
  // Made only after the address is set, so that it finds the test's bus and not the one of the
  // user's session.
  SecretServiceKeychain keychain;
  auto id = create_managed_backup_key(keychain, data(), settings_json(), "pw", false);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(load_managed_backup_key(data()).value(), *id);
  EXPECT_EQ(is_managed_backup_key_cached(keychain, data()).value(), false);
  // Only the code is compared. Despite the locked service, the answer must be the same as with
  // nothing cached.
  EXPECT_TRUE(has_code(testkit::error_of(read_backup_key_file(keychain, data(), "")), codes::backup_key_not_cached));
  EXPECT_TRUE(read_backup_key_file(keychain, data(), "pw"));
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST_F(BackupKeyStoreTest, ExportCopiesTheKeyFileExactly) {
  auto id = create();
  // Another spelling of the managed key file's own path. It is recognised as the same place and
  // gets its own error, so comparing the raw path text would not be enough.
  auto doubled = fs::path(data().string() + "//backup-key.zarnkey");
  EXPECT_EQ(testkit::error_of(export_managed_backup_key(data(), doubled)),
            "invalidBackupKeyPath::choose another location");

  auto taken = dir_ / "taken.zarnkey";
  // An export must never overwrite a file that is already there, whatever it holds.
  write_text(taken, "mine");
  EXPECT_EQ(testkit::error_of(export_managed_backup_key(data(), taken)),
            "backupKeyExists::cannot create export: File exists (os error 17)");
  EXPECT_EQ(read_text(taken), "mine");

  auto target = dir_ / "export.zarnkey";
  EXPECT_EQ(export_managed_backup_key(data(), target).value(), id);
  EXPECT_EQ(read_text(target), read_text(key_file()));
  // The copy is as private as the original, readable and writable by its owner only.
  EXPECT_EQ(permissions_of(target), 0600u);
}

TEST_F(BackupKeyStoreTest, ImportStoresTheRecordNormalised) {
  auto id = create();
  auto exported = dir_ / "export.zarnkey";
  ASSERT_TRUE(export_managed_backup_key(data(), exported));
  // The file named here does not exist, yet the error is about the installed key, so that check
  // comes before the file is read.
  EXPECT_EQ(testkit::error_of(import_managed_backup_key(keychain_, data(), dir_ / "absent", "x")),
            "backupKeyExists::regenerate or export the current key before importing");

  auto original = read_text(key_file());
  auto record = nlohmann::ordered_json::parse(original);
  // Adds an unknown field, a known optional one and an odd indent, to see which of them survive an
  // import.
  record["unknown"] = {1, 2};
  record["hints"] = {{"archive_name", "a.corvane"}};
  write_text(exported, record.dump(7));
  ASSERT_TRUE(delete_managed_backup_key(keychain_, data()));
  EXPECT_EQ(keychain_.get(backup_key_keychain_service, id).value(), std::nullopt);

  // The failed try must leave nothing installed, since the next import of the same file has to
  // succeed.
  EXPECT_EQ(testkit::error_of(import_managed_backup_key(keychain_, data(), exported, "wrong")),
            "wrongPassphrase::passphrase is incorrect or the key file is damaged");
  EXPECT_EQ(import_managed_backup_key(keychain_, data(), exported, "first passphrase").value(), id);
  auto stored = read_text(key_file());
  EXPECT_EQ(stored.find("unknown"), std::string::npos);
  // The record is written anew instead of copied: the unknown field is gone, the hint is kept, and
  // the seven-space indent has become two per level, hence four here.
  EXPECT_NE(stored.find("\n    \"archive_name\": \"a.corvane\"\n"), std::string::npos) << stored;
  EXPECT_TRUE(is_managed_backup_key_cached(keychain_, data()).value());
}

TEST_F(BackupKeyStoreTest, LeftoverTemporaryFailsOnceAndIsRemoved) {
  auto id = create();
  auto exported = dir_ / "export.zarnkey";
  ASSERT_TRUE(export_managed_backup_key(data(), exported));
  ASSERT_TRUE(delete_managed_backup_key(keychain_, data()));
  // The temporary name is built from the backup ID, so a leftover stands in the way of importing
  // this same key again.
  auto leftover = data() / fmt::format("backup-key-{}.tmp", id);
  write_text(leftover, "half");
  // The existing temporary is not written over. This attempt fails but still removes it, which
  // clears the way for the next one.
  EXPECT_EQ(testkit::error_of(import_managed_backup_key(keychain_, data(), exported, "first passphrase")),
            "File exists (os error 17)");
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(import_managed_backup_key(keychain_, data(), exported, "first passphrase").value(), id);
}

TEST_F(BackupKeyStoreTest, CachedKeyServesEvenAnUnsupportedRecord) {
  auto id = create();
  auto record = nlohmann::ordered_json::parse(read_text(key_file()));
  // Only the version changes; the ID stays, so the cached key is still found under it.
  record["version"] = 2;
  write_text(key_file(), record.dump(2));
  // The cached path does not look at the version, while unlocking by passphrase does.
  EXPECT_TRUE(read_backup_key_file(keychain_, data(), ""));
  EXPECT_EQ(testkit::error_of(read_backup_key_file(keychain_, data(), "first passphrase")),
            "unsupportedBackupKeyVersion::unsupported backup key file version");

  // The first does not decode at all and the second decodes to just three bytes. Either way the
  // question is answered with false, not with an error.
  for (std::string_view junk : {"not base64!", "AAAA"}) {
    ASSERT_TRUE(keychain_.set(backup_key_keychain_service, id, junk));
    EXPECT_FALSE(is_managed_backup_key_cached(keychain_, data()).value()) << junk;
  }
  ASSERT_TRUE(keychain_.set(backup_key_keychain_service, id, "AAAA"));
  EXPECT_EQ(testkit::error_of(cached_backup_key(keychain_, id)), "cached backup key has an invalid length");
  // Two characters without their "==" are refused by the decoder, so this fails before the length
  // is looked at.
  ASSERT_TRUE(keychain_.set(backup_key_keychain_service, id, "AA"));
  EXPECT_EQ(testkit::error_of(cached_backup_key(keychain_, id)), "cached backup key is corrupted: Invalid padding");
  ASSERT_TRUE(keychain_.remove(backup_key_keychain_service, id));
  EXPECT_EQ(testkit::error_of(cached_backup_key(keychain_, id)),
            "backupKeyNotCached::enter the backup key file passphrase once to cache its key securely");
  // The ID is checked before the lookup, or this would say that nothing is cached.
  EXPECT_EQ(testkit::error_of(cached_backup_key(keychain_, "../x")), "invalidBackupKeyFile::invalid backup ID");
}

TEST_F(BackupKeyStoreTest, DamagedKeyFileIsReportedAndBlocksReplacement) {
  create();
  write_text(key_file(), "{not json");
  auto id = load_managed_backup_key(data());
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().text().starts_with("invalidBackupKeyFile::")) << id.error();
  // The message keeps the position where parsing failed.
  EXPECT_NE(id.error().text().find("line 1"), std::string::npos) << id.error();
  // Even with replace set, a file that cannot be read blocks creation and stays as it is, so a
  // damaged key is never silently lost.
  EXPECT_FALSE(create_managed_backup_key(keychain_, data(), settings_json(), "p", true));
  EXPECT_EQ(read_text(key_file()), "{not json");
  EXPECT_TRUE(testkit::error_of(is_managed_backup_key_cached(keychain_, data())).text().starts_with("invalidBackupKeyFile::invalid JSON: "));

  // Valid JSON with the expected fields but an ID that is not one, so the failure comes from
  // checking the content, not from parsing.
  write_text(key_file(), R"({"version": 1, "backup_id": "nothex", "kdf": "argon2id", "memory_kib": 1, "iterations": 1,
    "parallelism": 1, "salt": "", "nonce": "", "encrypted_key": ""})");
  EXPECT_EQ(testkit::error_of(load_managed_backup_key(data())), "invalidBackupKeyFile::invalid backup ID");
  EXPECT_EQ(testkit::error_of(export_managed_backup_key(data(), dir_ / "e")),
            "invalidBackupKeyFile::invalid backup ID");
  // The refusal comes before the target is created, so no stray file is left.
  EXPECT_FALSE(fs::exists(dir_ / "e"));
}

TEST_F(BackupKeyStoreTest, DeleteForgetsTheCachedKey) {
  auto id = create();
  ASSERT_TRUE(delete_managed_backup_key(keychain_, data()));
  EXPECT_FALSE(fs::exists(key_file()));
  // Deleting takes the cache entry along with the file; left alone, the key would outlive its file
  // in the keychain.
  EXPECT_EQ(keychain_.get(backup_key_keychain_service, id).value(), std::nullopt);
  EXPECT_TRUE(testkit::error_of(is_managed_backup_key_cached(keychain_, data())).text().starts_with("failed to read backup key file: "));
}

}  // namespace
}  // namespace corvane
