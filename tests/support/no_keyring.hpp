#pragma once
// Keyrings that cannot keep the backup key. A desktop session without a
// keyring: every keychain operation answers so, with the description the
// Secret Service client gives.

#include "core/keychain.hpp"

namespace corvane::testkit {

class NoKeyring : public Keychain {
 public:
  ErrorOr<std::optional<std::string>> get(std::string_view, std::string_view) override { return missing(); }
  ErrorOr<void> set(std::string_view, std::string_view, std::string_view) override { return missing(); }
  ErrorOr<void> remove(std::string_view, std::string_view) override { return missing(); }

 private:
  static std::unexpected<Error> missing() {
    return fail(keychain_unavailable_code,
                "no keyring answers on this desktop: The name org.freedesktop.secrets was not provided");
  }
};

// A keyring whose collection stays locked, its unlock prompt cancelled, as
// the Secret Service then answers: a look-up finds nothing and the item
// cannot be stored.
class LockedKeyring : public Keychain {
 public:
  ErrorOr<std::optional<std::string>> get(std::string_view, std::string_view) override {
    return std::optional<std::string>{};
  }
  ErrorOr<void> set(std::string_view, std::string_view, std::string_view) override {
    return fail(codes::keychain_locked, "the keyring stays locked: Cannot create an item in a locked collection");
  }
  ErrorOr<void> remove(std::string_view, std::string_view) override { return {}; }
};

}  // namespace corvane::testkit
