// Opening with the desktop's default handler, in a desktop that has no
// applications at all: the environment points GIO at empty folders, so what
// GIO answers is what a user without a handler for that kind of file meets.
#include "shell/gtk/desktop_opener.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace corvane {
namespace {

class DesktopWithoutApplications : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("corvane-opener-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    for (const char* name : {"data", "config", "home"}) std::filesystem::create_directories(root_ / name);
    // GIO reads these once, at its first look for applications; this test
    // process makes no earlier one.
    ::setenv("XDG_DATA_HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root_ / "config").c_str(), 1);
    ::unsetenv("GTK_USE_PORTAL");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
};

TEST_F(DesktopWithoutApplications, AFileNoApplicationOpensFailsWithItsOwnCode) {
  auto file = root_ / "poster layers [1a2b3c4d].psd";
  std::ofstream(file) << "8BPS layered picture";
  auto opened = DesktopOpener().open_path(file);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(error_code(opened.error()), no_default_application_code) << opened.error();
  // The system's words stay behind the code, for the log.
  EXPECT_GT(opened.error().size(), no_default_application_code.size() + 2);
}

TEST_F(DesktopWithoutApplications, AFileThatIsGoneIsNotCalledUnopenable) {
  auto opened = DesktopOpener().open_path(root_ / "gone.psd");
  ASSERT_FALSE(opened.has_value());
  EXPECT_NE(error_code(opened.error()), no_default_application_code) << opened.error();
}

}  // namespace
}  // namespace corvane
