/*
 * Keeps the one managed backup key in two places: wrapped by a passphrase in a key file, and as
 * encoded key bytes in the keychain under the file's backup ID. Creating and importing both end in
 * install_key_file, which writes and syncs a temporary file, caches the key and then renames the
 * file into place. Reading takes the key from the passphrase or from the keychain and tries to
 * cache it again. The old ID is read from the key file before that file is replaced or deleted, or
 * its keychain item could no longer be found.
 */
#include "backup_key/backup_key_store.hpp"

#include "base/base64.hpp"
#include "base/errno_text.hpp"
#include "base/hex.hpp"
#include "base/unique_fd.hpp"
#include "core/keychain.hpp"
#include "core/log.hpp"
#include "core/settings_file.hpp"

#include <openssl/crypto.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view key_file_name = "backup-key.zarnkey";

std::string system_error_text(int code) { return fmt::format("{} (os error {})", base::errno_text(code), code); }

std::unexpected<Error> system_failure(int code) { return fail_without_code(system_error_text(code)); }

ErrorOr<std::string> read_whole_file(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return system_failure(errno);
  std::string bytes;
  char buffer[8192];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return system_failure(errno);
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

// Key material, even wrapped, is readable by the owner only.
ErrorOr<base::UniqueFd> create_new_private_file(const fs::path& path) {
  // O_EXCL makes the open fail if anything, even a link, already has this name, so no existing
  // file is overwritten. The mode applies from the moment the file exists.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return system_failure(errno);
  return fd;
}

ErrorOr<void> write_all_and_sync(int fd, std::string_view bytes) {
  // A write may take only part of the data: of 100 bytes it might accept 60, and the next pass
  // sends the other 40.
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return system_failure(errno);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  // The bytes must be on disk before a rename makes them the key file, or a crash could leave an
  // empty file under the final name.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return system_failure(errno);
  }
  return {};
}

ErrorOr<void> create_data_folder(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return system_failure(ec.value());
  return {};
}

// "a//b/" and "a/b" name the same file here; links are not followed.
std::vector<std::string> path_components(const fs::path& path) {
  std::vector<std::string> components;
  for (const auto& element : path) {
    const std::string& text = element.native();
    // A trailing slash gives an empty element, so "/a/./b/" becomes "/", "a", "b". A leading "."
    // stays, and ".." is not resolved.
    if (text.empty() || (text == "." && !components.empty())) continue;
    components.push_back(text);
  }
  return components;
}

ErrorOr<BackupKeyFile> parse_key_file_json(std::string_view bytes) {
  auto file = parse_backup_key_file(bytes);
  if (!file) return fail(codes::invalid_backup_key_file, fmt::format("invalid JSON: {}", file.error()));
  return file;
}

ErrorOr<BackupKeyFile> read_and_parse_key_file(const fs::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return fail_without_code(fmt::format("failed to read backup key file: {}", bytes.error()));
  return parse_key_file_json(*bytes);
}

// Writes the record to `backup-key-{ID}.tmp`, caches the key, and renames
// the file into place; the temporary path is gone afterwards, whatever
// happened.
ErrorOr<std::string> install_key_file(Keychain& keychain, const fs::path& data_dir, const BackupKeyFile& file,
                                      const BackupKey& key, std::string_view rename_failure_prefix) {
  // The ID names the temporary file, so it must be plain hex before it
  // becomes part of a path.
  TRY(check_backup_id(file.backup_id));
  auto text = TRY(backup_key_file_text(file));
  const fs::path temporary = data_dir / fmt::format("backup-key-{}.tmp", file.backup_id);
  auto fd = create_new_private_file(temporary);
  if (!fd) {
    // A leftover of an interrupted write goes, so the next attempt succeeds.
    ::unlink(temporary.c_str());
    return fail(std::move(fd).error());
  }
  // The steps run in a lambda so that every failure inside it reaches the one cleanup below.
  auto result = [&]() -> ErrorOr<std::string> {
    TRY(write_all_and_sync(fd->get(), text));
    // Without a keyring the key file is all there is: the passphrase is
    // asked whenever the key is needed, as when nothing is cached. So it is
    // with a keyring that stays locked or refuses the item: a key that no
    // backup could be made with for want of a cache would help nobody.
    if (auto cached = cache_backup_key(keychain, file.backup_id, key); !cached && !keychain_unusable(cached.error()))
      log::warn("corvane::backup_key", "the backup key is kept uncached: {}", cached.error());
    // Both paths lie in the same folder, so the rename replaces an old key file in one step; until
    // then the old file is untouched.
    if (::rename(temporary.c_str(), managed_key_file_path(data_dir).c_str()) != 0)
      return fail_without_code(fmt::format("{}{}", rename_failure_prefix, system_error_text(errno)));
    return file.backup_id;
  }();
  fd->reset();
  if (!result) ::unlink(temporary.c_str());
  return result;
}

void forget_cached_key(Keychain& keychain, std::string_view backup_id) {
  // Nothing depends on the item being gone; a failure only leaves it behind.
  (void)keychain.remove(backup_key_keychain_service, backup_id);
}

ErrorOr<void> clear_cloud_backup_schedules(const fs::path& settings_json) {
  // Held from load to save, so that a settings change made in between under the same lock isn't
  // lost.
  auto lock = json_file_lock(settings_json);
  std::lock_guard guard(*lock);
  auto loaded = TRY(load_settings_with_backup(settings_json));
  loaded.record.cloud_backup_schedules.clear();
  return save_app_settings(settings_json, loaded.record, loaded.current_valid);
}

}  // namespace

fs::path managed_key_file_path(const fs::path& data_dir) { return data_dir / key_file_name; }

bool managed_key_file_exists(const fs::path& data_dir) {
  struct stat info{};
  return ::stat(managed_key_file_path(data_dir).c_str(), &info) == 0;
}

ErrorOr<std::optional<std::string>> load_managed_backup_key(const fs::path& data_dir) {
  if (!managed_key_file_exists(data_dir)) return std::optional<std::string>{};
  auto bytes = TRY(read_whole_file(managed_key_file_path(data_dir)));
  auto file = parse_backup_key_file(bytes);
  if (!file) return fail(codes::invalid_backup_key_file, file.error().text());
  // The ID goes on to name a keychain item, so a malformed one stops here.
  TRY(check_backup_id(file->backup_id));
  return std::optional<std::string>(file->backup_id);
}

ErrorOr<UnlockedBackupKey> read_backup_key_file(Keychain& keychain, const fs::path& data_dir, std::string_view passphrase) {
  const fs::path path = managed_key_file_path(data_dir);
  struct stat info{};
  // Opening a named pipe could block and a folder can't be read as a file, so anything but a
  // regular file counts as no key.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return fail(codes::backup_key_not_found, "create a backup key in settings");
  auto file = TRY(read_and_parse_key_file(path));
  // The file is parsed even when the key comes from the keychain, because its ID names the item.
  auto key = passphrase.empty() ? cached_backup_key(keychain, file.backup_id) : unlock_backup_key_file(file, passphrase);
  if (!key) return fail(std::move(key).error());
  (void)cache_backup_key(keychain, file.backup_id, *key);
  return UnlockedBackupKey{std::move(file), *key};
}

ErrorOr<void> cache_backup_key(Keychain& keychain, std::string_view backup_id, const BackupKey& key) {
  TRY(check_backup_id(backup_id));
  std::string secret = base::base64_encode(key);
  auto stored = keychain.set(backup_key_keychain_service, backup_id, secret);
  // Wiped before the outcome is looked at, so that the error returns below are covered as well.
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!stored && keychain_unusable(stored.error())) return fail(std::move(stored).error());
  if (!stored) return fail(codes::keychain_failed, fmt::format("failed to cache backup key: {}", stored.error()));
  return {};
}

ErrorOr<BackupKey> cached_backup_key(Keychain& keychain, std::string_view backup_id) {
  TRY(check_backup_id(backup_id));
  auto secret = keychain.get(backup_key_keychain_service, backup_id);
  // The order matters: a real read failure is reported first. What remains, an unusable keychain
  // or a missing item, asks for the passphrase.
  if (!secret && !keychain_unusable(secret.error()))
    return fail(codes::keychain_failed, fmt::format("failed to load cached backup key: {}", secret.error()));
  if (!secret || !*secret)
    return fail(codes::backup_key_not_cached, "enter the backup key file passphrase once to cache its key securely");
  auto decoded = base::base64_decode(**secret);
  // The encoded text is no longer needed once decoded, so it is wiped before the checks that may
  // return.
  OPENSSL_cleanse((*secret)->data(), (*secret)->size());
  if (!decoded) return fail_without_code(fmt::format("cached backup key is corrupted: {}", decoded.error()));
  // The copy below has no bound of its own, so another length could overrun the key or leave part
  // of it unset.
  if (decoded->size() != 32) return fail_without_code(std::string("cached backup key has an invalid length"));
  BackupKey key;
  std::copy(decoded->begin(), decoded->end(), key.begin());
  OPENSSL_cleanse(decoded->data(), decoded->size());
  return key;
}

ErrorOr<std::string> write_backup_key_file(Keychain& keychain, const fs::path& data_dir, const BackupKeyFile& file,
                                           const BackupKey& key) {
  TRY(create_data_folder(data_dir));
  return install_key_file(keychain, data_dir, file, key, "");
}

ErrorOr<std::string> create_managed_backup_key(Keychain& keychain, const fs::path& data_dir, const fs::path& settings_json,
                                               std::string_view passphrase, bool replace) {
  if (managed_key_file_exists(data_dir) && !replace) return fail(codes::backup_key_exists, "backup key already exists");
  // Even with replace, a damaged old file ends the call here, before anything is changed.
  auto previous_id = TRY(load_managed_backup_key(data_dir));
  TRY(create_data_folder(data_dir));
  BackupKey key;
  std::array<std::uint8_t, 16> id_bytes;
  TRY(fill_random(key));
  TRY(fill_random(id_bytes));
  const std::string backup_id = base::hex_encode(id_bytes);
  auto file = wrap_backup_key(backup_id, key, passphrase, BackupHints{});
  if (!file) {
    OPENSSL_cleanse(key.data(), key.size());
    return fail(std::move(file).error());
  }
  auto installed = install_key_file(keychain, data_dir, *file, key, "failed to replace managed backup key: ");
  // The plain key is wiped before the result is checked, so success and failure are both covered.
  OPENSSL_cleanse(key.data(), key.size());
  if (!installed) return fail(std::move(installed).error());
  // Only now is the new file in place; forgetting the old key earlier would leave the old file
  // uncached if the install failed.
  if (previous_id && *previous_id != backup_id) forget_cached_key(keychain, *previous_id);
  // Every schedule carries a copy of the old key file; none of them could
  // run under the new key.
  if (replace) TRY(clear_cloud_backup_schedules(settings_json));
  return backup_id;
}

ErrorOr<std::string> export_managed_backup_key(const fs::path& data_dir, const fs::path& target) {
  // A relative path would land in whatever folder the process runs in.
  if (!target.is_absolute())
    return fail(codes::invalid_path, fmt::format("the export must be given by its absolute path, not \"{}\"", target.string()));
  const fs::path key_file = managed_key_file_path(data_dir);
  // This catches the plain spelling of the key file's own path. If another spelling leads to the
  // same file, the exclusive create below fails because the file exists.
  if (path_components(target) == path_components(key_file)) return fail(codes::invalid_backup_key_path, "choose another location");
  // The bytes are copied as they stand, so the export opens with the same passphrase, and neither
  // passphrase nor keychain is needed here.
  auto bytes = read_whole_file(key_file);
  if (!bytes) return fail(codes::backup_key_not_found, "create a backup key first");
  // The file is parsed before the target is created, so a damaged key file leaves no export
  // behind.
  auto backup_id = TRY(load_managed_backup_key(data_dir));
  if (!backup_id) return fail(codes::backup_key_not_found, "create a backup key first");
  auto fd = create_new_private_file(target);
  if (!fd) return fail(codes::backup_key_exists, fmt::format("cannot create export: {}", fd.error()));
  auto written = write_all_and_sync(fd->get(), *bytes);
  fd->reset();
  // A partly written export could be mistaken for a usable copy, and its name would block the next
  // attempt.
  if (!written) {
    ::unlink(target.c_str());
    return fail(std::move(written).error());
  }
  return *backup_id;
}

ErrorOr<std::string> import_managed_backup_key(Keychain& keychain, const fs::path& data_dir, const fs::path& source,
                                               std::string_view passphrase) {
  if (managed_key_file_exists(data_dir))
    return fail(codes::backup_key_exists, "regenerate or export the current key before importing");
  auto file = TRY(read_and_parse_key_file(source));
  // A failed unlock ends the import before anything is written. An empty passphrase is tried as
  // given; the keychain isn't asked.
  auto key = TRY(unlock_backup_key_file(file, passphrase));
  auto installed = write_backup_key_file(keychain, data_dir, file, key);
  OPENSSL_cleanse(key.data(), key.size());
  return installed;
}

ErrorOr<void> delete_managed_backup_key(Keychain& keychain, const fs::path& data_dir) {
  auto backup_id = TRY(load_managed_backup_key(data_dir));
  if (backup_id) forget_cached_key(keychain, *backup_id);
  // A file that is already gone counts as deleted, so a repeated call succeeds.
  if (::unlink(managed_key_file_path(data_dir).c_str()) != 0 && errno != ENOENT) return system_failure(errno);
  return {};
}

ErrorOr<bool> is_managed_backup_key_cached(Keychain& keychain, const fs::path& data_dir) {
  // A missing or invalid key file is an error, not false.
  auto file = TRY(read_and_parse_key_file(managed_key_file_path(data_dir)));
  // Any failure to get the key, even a locked keyring, reads as not cached.
  return cached_backup_key(keychain, file.backup_id).has_value();
}

}  // namespace corvane
