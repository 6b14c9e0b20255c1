#include "core/keychain.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace corvane
