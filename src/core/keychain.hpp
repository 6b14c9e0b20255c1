#pragma once
// The user's keychain: secrets (any bytes) stored by service and account. The
// desktop program keeps them in the Secret Service through libsecret; the
// headless runner and the tests keep them in memory for the life of the
// process. No secret ever goes to a plain file.
//
// The setup step makes one and hands it out as the state object `keychain`:
//   app.manage<Keychain>(std::make_shared<SecretServiceKeychain>());

#include "core/app.hpp"
#include "core/error.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane {

// The error code of a desktop that has no keyring at all (no Secret Service
// answers on its session bus): the callers carry on without a cache where
// they can, as when the item is missing.
inline constexpr ErrorCode keychain_unavailable_code = codes::keychain_unavailable;
inline bool keychain_unavailable(const Error& error) { return has_code(error, codes::keychain_unavailable); }

// A keyring that answers but keeps its collection locked (the login keyring
// not unlocked at login, its unlock prompt cancelled): to the backup key it
// is as good as none, so the callers carry on as without a keyring.
inline bool keychain_unusable(const Error& error) {
  return keychain_unavailable(error) || has_code(error, codes::keychain_locked);
}

class Keychain {
 public:
  virtual ~Keychain() = default;

  // The secret of the item, or none when there is no such item (or the
  // user declined to unlock it). Errors are
  // "keychainUnavailable::{description}" without a keyring,
  // "keychainLocked::{description}" when it stays locked, else the
  // keychain's own descriptions.
  virtual ErrorOr<std::optional<std::string>> get(std::string_view service, std::string_view account) = 0;
  // Adds the item, or replaces the secret of the existing one.
  virtual ErrorOr<void> set(std::string_view service, std::string_view account, std::string_view secret) = 0;
  // Removing an item that does not exist succeeds.
  virtual ErrorOr<void> remove(std::string_view service, std::string_view account) = 0;
};

// Another keychain whose calls are announced to the pages, before and after,
// as the event "corvane://keyring-wait" with true and then false: a keyring
// may hold a call while it asks the user to unlock it, in a window that can
// hide behind Corvane's, and a long run that waits there says so.
class AnnouncedKeychain : public Keychain {
 public:
  AnnouncedKeychain(const App& app, Keychain& inner) : app_(app), inner_(inner) {}
  ErrorOr<std::optional<std::string>> get(std::string_view service, std::string_view account) override;
  ErrorOr<void> set(std::string_view service, std::string_view account, std::string_view secret) override;
  ErrorOr<void> remove(std::string_view service, std::string_view account) override;

 private:
  void announce(bool waiting) const;
  const App& app_;
  Keychain& inner_;
};

class MemoryKeychain : public Keychain {
 public:
  ErrorOr<std::optional<std::string>> get(std::string_view service, std::string_view account) override;
  ErrorOr<void> set(std::string_view service, std::string_view account, std::string_view secret) override;
  ErrorOr<void> remove(std::string_view service, std::string_view account) override;

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

// Items of the Secret Service's default collection, told apart by the
// attributes "service" and "account" of one schema of this application.
class SecretServiceKeychain : public Keychain {
 public:
  ErrorOr<std::optional<std::string>> get(std::string_view service, std::string_view account) override;
  ErrorOr<void> set(std::string_view service, std::string_view account, std::string_view secret) override;
  ErrorOr<void> remove(std::string_view service, std::string_view account) override;
};

}  // namespace corvane
