// Opening with the desktop's default handler, in a desktop of the test's own
// making: the environment points GIO at folders that hold one handler, a
// list of file types and nothing else, so what GIO answers is what a user
// meets without a handler for a kind of file, or with one that cannot start.
#include "shell/gtk/desktop_opener.hpp"
#include "../support/error_text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace corvane {
namespace {

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Text wants a terminal, and the search path holds none; any other kind of
// file has no handler. (A handler whose program fails to run is not seen
// here: GIO starts it through a helper and answers before the program runs.)
class TestDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = std::filesystem::temp_directory_path() / ("corvane-opener-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    for (const char* name : {"data", "config", "home", "bin"}) std::filesystem::create_directories(root_ / name);
    write_file(root_ / "data" / "mime" / "globs2", "50:text/plain:*.txt\n");
    write_file(root_ / "data" / "applications" / "text-in-terminal.desktop",
               "[Desktop Entry]\nType=Application\nName=Text in a terminal\nExec=/bin/true %f\nTerminal=true\n"
               "MimeType=text/plain;\n");
    write_file(root_ / "config" / "mimeapps.list", "[Default Applications]\ntext/plain=text-in-terminal.desktop\n");
    // GIO reads these once, at its first look for applications and types;
    // this test process makes no earlier one.
    ::setenv("XDG_DATA_HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root_ / "config").c_str(), 1);
    ::setenv("PATH", (root_ / "bin").c_str(), 1);
    ::unsetenv("GTK_USE_PORTAL");
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(root_); }

  static std::filesystem::path root_;
};

std::filesystem::path TestDesktop::root_;

TEST_F(TestDesktop, EveryFailureToOpenAFileCarriesACode) {
  using namespace std::string_view_literals;
  struct Case {
    const char* name;
    std::string_view contents;
    std::string_view code;
  };
  const Case cases[] = {
      // Bytes that are not text, of a type no handler takes.
      {"poster layers [1a2b3c4d].psd", "8BPS\0\1\0\0layers"sv, no_default_application_code},
      // "Unable to find terminal required for application".
      {"notes [1a2b3c4d].txt", "plain words\n", open_failed_code},
  };
  for (const auto& c : cases) {
    auto file = root_ / c.name;
    write_file(file, c.contents);
    auto opened = DesktopOpener().open_path(file);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(error_code(opened.error()), c.code) << c.name << ": " << opened.error();
    // The system's words stay behind the code, for the log.
    EXPECT_GT(opened.error().text().size(), c.code.size() + 2) << c.name;
  }
}

TEST_F(TestDesktop, AFileThatIsGoneIsNotCalledUnopenable) {
  auto opened = DesktopOpener().open_path(root_ / "gone.psd");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(error_code(opened.error()), open_failed_code) << opened.error();
}

}  // namespace
}  // namespace corvane
