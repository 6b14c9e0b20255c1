/*
 * Checks parse_version and canonical_text against each other: refused texts must give no version,
 * and accepted ones must come back unchanged after being parsed and printed. Ordering and equality
 * are then tested on parsed versions.
 */
#include "plugin/version.hpp"

#include <gtest/gtest.h>

using corvane::plugin::canonical_text;
using corvane::plugin::parse_version;

TEST(PluginVersion, RefusesAnythingButTheStrictForm) {
  for (const char* text : {"1.0", "v1.0.0", " 1.0.0", "1.0.0 ", "1.0.0-", "1.0.0+", "01.0.0", "1.0.0-01", "1..0",
                           "1.0.0-a..b", "1.0.0.0", "", "1.0.x", "1.0.0-é"})
    EXPECT_FALSE(parse_version(text)) << text;
  // Zeros in front are refused in a number and in a numeric pre-release part (1.0.0-01 above), but
  // build text keeps them: 1.0.0+001 must print back as it came.
  for (const char* text : {"0.0.0", "1.2.3-rc.1+build.5", "1.0.0+001", "1.0.0-x-y.7z", "10.20.30"}) {
    auto version = parse_version(text);
    ASSERT_TRUE(version) << text;
    EXPECT_EQ(canonical_text(*version), text);
  }
}

TEST(PluginVersion, OrdersByNumbersThenPreReleaseThenBuild) {
  // Each version ranks strictly below the next one.
  const char* ascending[] = {"0.1.9",          "0.2.0",        "0.2.1-alpha",   "0.2.1-alpha.1", "0.2.1-alpha.beta",
                             "0.2.1-beta.2",   "0.2.1-beta.11", "0.2.1-rc.1",   "0.2.1",         "0.2.1+a",
                             "0.2.1+build.5",  "0.2.1+build.11", "0.2.2",       "0.10.0",        "1.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto lower = *parse_version(ascending[i]);
    auto higher = *parse_version(ascending[i + 1]);
    EXPECT_LT(lower, higher) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_FALSE(higher < lower);
  }
  EXPECT_LT(*parse_version("1.0.0+a"), *parse_version("1.0.0+b"));
  EXPECT_EQ(*parse_version("1.0.0+b"), *parse_version("1.0.0+b"));
  // Equal as numbers, yet different versions: were 01 read as 1, this would fail.
  EXPECT_NE(*parse_version("1.0.0+1"), *parse_version("1.0.0+01"));
}
