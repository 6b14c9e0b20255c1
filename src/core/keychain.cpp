/*
 * Stores, finds and removes secrets by service and account behind one interface, with three
 * implementations. One keeps them in a map under a mutex, one calls libsecret and blocks until it
 * answers, and one wraps another keychain and emits an event before and after each call. Failures
 * of libsecret pass through a single function that frees the GError and picks the error code, so
 * callers can tell an absent or locked keyring from other errors. A missing item is not a failure:
 * a lookup gives an empty optional.
 */
#include "core/keychain.hpp"

#include <libsecret/secret.h>

#include <nlohmann/json.hpp>

namespace corvane {
namespace {

// Store, lookup and removal share this one schema, so an item written by one call is found by the
// others. The entry with a null name ends the attribute list.
const SecretSchema* corvane_schema() {
  static const SecretSchema schema = {
      "app.corvane.desktop.Secret",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

// No Secret Service on the session bus, or no session bus to ask. Without
// one, the client may try to start a bus through a helper program; when the
// helper is not installed, that fails as a process that could not be run.
bool no_keyring(const GError* error) {
  // These two domains count whatever their code; in the D-Bus domain only the codes listed below
  // do, and the rest keep their own description.
  if (error->domain == G_IO_ERROR || error->domain == G_SPAWN_ERROR) return true;
  if (error->domain != G_DBUS_ERROR) return false;
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      return true;
    default:
      return false;
  }
}

// Takes the error over and gives its text.
std::unexpected<Error> take_failure(GError* error) {
  // A call can report failure without filling in the error, so null is accepted here.
  if (!error) return fail_without_code("unknown keychain failure");
  // The text is copied and the domain and code are examined before g_error_free, since none of
  // them can be read afterwards.
  std::string message = error->message ? error->message : "unknown keychain failure";
  bool unavailable = no_keyring(error);
  bool locked = error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED;
  g_error_free(error);
  if (unavailable) return fail(codes::keychain_unavailable, fmt::format("no keyring answers on this desktop: {}", message));
  if (locked) return fail(codes::keychain_locked, fmt::format("the keyring stays locked: {}", message));
  return fail_without_code(std::move(message));
}

}  // namespace

void AnnouncedKeychain::announce(bool waiting) const { app_.emit("corvane://keyring-wait", waiting); }

ErrorOr<std::optional<std::string>> AnnouncedKeychain::get(std::string_view service, std::string_view account) {
  // Failures come back as values, so the closing false is sent after a failed call too; set and
  // remove work the same way.
  announce(true);
  auto secret = inner_.get(service, account);
  announce(false);
  return secret;
}

ErrorOr<void> AnnouncedKeychain::set(std::string_view service, std::string_view account, std::string_view secret) {
  announce(true);
  auto stored = inner_.set(service, account, secret);
  announce(false);
  return stored;
}

ErrorOr<void> AnnouncedKeychain::remove(std::string_view service, std::string_view account) {
  announce(true);
  auto removed = inner_.remove(service, account);
  announce(false);
  return removed;
}

ErrorOr<std::optional<std::string>> MemoryKeychain::get(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  // The key is a pair rather than joined text, so "a" with "bc" and "ab" with "c" stay two items.
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

ErrorOr<void> MemoryKeychain::set(std::string_view service, std::string_view account, std::string_view secret) {
  std::lock_guard lock(mutex_);
  // Inserts a new item or overwrites the old secret, as the interface asks.
  items_[{std::string(service), std::string(account)}] = std::string(secret);
  return {};
}

ErrorOr<void> MemoryKeychain::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  items_.erase({std::string(service), std::string(account)});
  return {};
}

ErrorOr<std::optional<std::string>> SecretServiceKeychain::get(std::string_view service, std::string_view account) {
  // A string_view need not end in a NUL, while libsecret takes C strings: these copies supply the
  // terminator and live through the call.
  std::string service_text(service), account_text(account);
  GError* error = nullptr;
  // The binary forms keep every byte; the text forms stop at a NUL.
  SecretValue* secret = secret_password_lookup_binary_sync(corvane_schema(), nullptr, &error, "service",
                                                           service_text.c_str(), "account", account_text.c_str(),
                                                           nullptr);
  // The error is looked at first, because a null secret alone only means that no item matched.
  if (error) return take_failure(error);
  if (!secret) return std::optional<std::string>{};
  gsize length = 0;
  const gchar* bytes = secret_value_get(secret, &length);
  // Copied by length before the unref, as the bytes belong to the SecretValue.
  std::string value(bytes, length);
  secret_value_unref(secret);
  return std::optional<std::string>(std::move(value));
}

ErrorOr<void> SecretServiceKeychain::set(std::string_view service, std::string_view account, std::string_view secret) {
  std::string service_text(service), account_text(account);
  // The label is only what keyring programs display; lookups go by the two attributes.
  std::string label = service_text + " " + account_text;
  // The explicit size lets a secret contain NUL bytes; libsecret makes its own copy of them.
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/octet-stream");
  GError* error = nullptr;
  gboolean stored = secret_password_store_binary_sync(corvane_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                      value, nullptr, &error, "service", service_text.c_str(),
                                                      "account", account_text.c_str(), nullptr);
  // Released before the result is checked, so the failure path does not leak it.
  secret_value_unref(value);
  if (!stored) return take_failure(error);
  return {};
}

ErrorOr<void> SecretServiceKeychain::remove(std::string_view service, std::string_view account) {
  std::string service_text(service), account_text(account);
  GError* error = nullptr;
  // FALSE without an error means there was nothing to remove.
  secret_password_clear_sync(corvane_schema(), nullptr, &error, "service", service_text.c_str(), "account",
                             account_text.c_str(), nullptr);
  if (error) return take_failure(error);
  return {};
}

}  // namespace corvane
