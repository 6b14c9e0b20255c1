#include "core/keychain.hpp"

#include "secret_service_bus.hpp"
#include "temp_dir.hpp"
#include "error_text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace corvane {
namespace {

TEST(KeychainTest, MemoryKeychainKeepsOneSecretPerServiceAndAccount) {
  MemoryKeychain keychain;
  EXPECT_EQ(keychain.get("s", "a").value(), std::nullopt);
  ASSERT_TRUE(keychain.set("s", "a", "one"));
  ASSERT_TRUE(keychain.set("s", "b", "two"));
  ASSERT_TRUE(keychain.set("t", "a", "three"));
  ASSERT_TRUE(keychain.set("s", "a", "replaced"));
  EXPECT_EQ(keychain.get("s", "a").value(), "replaced");
  EXPECT_EQ(keychain.get("s", "b").value(), "two");
  EXPECT_EQ(keychain.get("t", "a").value(), "three");
  ASSERT_TRUE(keychain.remove("s", "a"));
  EXPECT_EQ(keychain.get("s", "a").value(), std::nullopt);
  EXPECT_EQ(keychain.get("t", "a").value(), "three");
  EXPECT_TRUE(keychain.remove("s", "missing"));
}

// Sets environment variables for one scope (unset when the value is none)
// and puts the earlier values back.
class ScopedEnvironment {
 public:
  using Values = std::vector<std::pair<std::string, std::optional<std::string>>>;
  explicit ScopedEnvironment(const Values& values) {
    for (const auto& [name, value] : values) {
      const char* before = std::getenv(name.c_str());
      saved_.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
      put(name, value);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) put(name, value);
  }

 private:
  static void put(const std::string& name, const std::optional<std::string>& value) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  Values saved_;
};

// A desktop with no session bus at all: with no bus address the client tries
// to start a bus for the display through a helper program, and where that is
// not installed it fails as a program that could not be run. That is no
// keyring too, so the passphrase is asked rather than the key refused.
TEST(KeychainTest, SecretServiceWithNoSessionBusAndNoBusHelperSaysNoKeyring) {
  testkit::TempDir dir;
  ScopedEnvironment desktop({{"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                             {"DISPLAY", ":97"},
                             {"XDG_RUNTIME_DIR", dir.path().string()},
                             {"PATH", (dir / "empty-path").string()}});
  SecretServiceKeychain keychain;
  auto got = keychain.get("app.corvane.desktop.test", "a");
  ASSERT_FALSE(got);
  EXPECT_TRUE(keychain_unavailable(got.error())) << got.error();
  auto stored = keychain.set("app.corvane.desktop.test", "a", "secret");
  ASSERT_FALSE(stored);
  EXPECT_TRUE(keychain_unavailable(stored.error())) << stored.error();
}

// No keyring is an answer of its own, for every operation: with no session
// bus at all, and with a session bus on which no Secret Service runs.
TEST(KeychainTest, SecretServiceWithoutAKeyringSaysSo) {
  testkit::TempDir dir;
  testkit::PrivateSessionBus bus;
  std::vector<std::pair<std::string, std::string>> desktops{
      {"no session bus", "unix:path=" + (dir / "no-bus").string()}};
  if (bus.address()) desktops.emplace_back("a bus without secrets", *bus.address());
  else ADD_FAILURE() << "dbus-daemon could not start a private session bus";
  for (const auto& [name, address] : desktops) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    SecretServiceKeychain keychain;
    auto got = keychain.get("app.corvane.desktop.test", "a");
    ASSERT_FALSE(got) << name;
    EXPECT_TRUE(keychain_unavailable(got.error())) << name << ": " << got.error();
    auto stored = keychain.set("app.corvane.desktop.test", "a", "secret");
    ASSERT_FALSE(stored) << name;
    EXPECT_TRUE(keychain_unavailable(stored.error())) << name << ": " << stored.error();
    auto removed = keychain.remove("app.corvane.desktop.test", "a");
    ASSERT_FALSE(removed) << name;
    EXPECT_TRUE(keychain_unavailable(removed.error())) << name << ": " << removed.error();
  }
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// gnome-keyring whose login keyring nobody unlocked, with no prompter to ask:
// storing says the keyring stays locked, with a code of its own, and a
// look-up finds nothing, as for an item never stored.
TEST(KeychainTest, SecretServiceWhoseCollectionStaysLockedSaysSo) {
  if (!testkit::gnome_keyring_installed()) GTEST_SKIP() << "gnome-keyring is not installed";
  testkit::TempDir home;
  testkit::PrivateSessionBus bus;
  ASSERT_TRUE(bus.address()) << "dbus-daemon could not start a private session bus";
  testkit::LockedGnomeKeyring keyring(bus, home);
  ASSERT_TRUE(keyring.ready()) << keyring.problem();
  ScopedEnvironment desktop({{"DBUS_SESSION_BUS_ADDRESS", *bus.address()}});
  SecretServiceKeychain keychain;
  auto stored = keychain.set("app.corvane.desktop.test", "a", "secret");
  ASSERT_FALSE(stored);
  EXPECT_TRUE(has_code(stored.error(), codes::keychain_locked)) << stored.error();
  EXPECT_TRUE(keychain_unusable(stored.error()));
  auto got = keychain.get("app.corvane.desktop.test", "a");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, std::nullopt);
}

}  // namespace
}  // namespace corvane
