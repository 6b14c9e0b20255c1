/*
 * Round-trips a page theme through remember_page_theme and remembered_page_theme in a temporary
 * data folder, and checks that refused names and foreign file contents are not taken for a theme.
 */
#include "shell/page_theme.hpp"

#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace corvane {
namespace {

TEST(ShellPageThemeTest, KeepsTheLastThemeAndReadsOnlyItsTwoNames) {
  testkit::TempDir home;
  auto data = home / "data";
  EXPECT_EQ(remembered_page_theme(data), std::nullopt) << "nothing kept yet";
  ASSERT_TRUE(remember_page_theme(data, "dark"));
  EXPECT_EQ(remembered_page_theme(data), PageTheme::dark);
  ASSERT_TRUE(remember_page_theme(data, "light"));
  EXPECT_EQ(remembered_page_theme(data), PageTheme::light);
  for (const char* refused : {"blue", "", "Dark", "dark\n", "../x"}) {
    EXPECT_FALSE(remember_page_theme(data, refused)) << refused;
    EXPECT_EQ(remembered_page_theme(data), PageTheme::light) << "kept through " << refused;
  }
  for (const char* foreign : {"darkness", "dark\n", "", "light light light light"}) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // next line reads it back.
    std::ofstream(data / "page-theme", std::ios::trunc) << foreign;
    EXPECT_EQ(remembered_page_theme(data), std::nullopt) << foreign;
  }
}

}  // namespace
}  // namespace corvane
