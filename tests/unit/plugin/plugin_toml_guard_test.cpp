#include "plugin/manifest.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace corvane;
using namespace corvane::plugin;

namespace {

const std::string package = "[package]\nname = \"p\"\nversion = \"1.0.0\"\nentry = \"main.wasm\"\n";

}  // namespace

// Non-ASCII text where TOML allows it reaches the reader and is kept.
TEST(PluginTomlCharacters, NonAsciiInStringsAndCommentsIsRead) {
  struct Case {
    const char* what;
    std::string line;
    std::string display_name;
  } cases[] = {
      {"basic string", "display_name = \"Caf\u00e9 \u00a1\"\n", "Caf\u00e9 \u00a1"},
      {"literal string", "display_name = '\u0416\u0443\u043a'\n", "\u0416\u0443\u043a"},
      {"multi-line basic string", "display_name = \"\"\"first\n\u00e9\"\"\"\n", "first\n\u00e9"},
      {"multi-line literal string", "display_name = \'\'\'\n\u00e9\'\'\'\n", "\u00e9"},
      {"content after a line-ending backslash", "display_name = \"\"\"x \\\n   y \u00e9\"\"\"\n", "x y \u00e9"},
      {"quote kept before the closing quotes", "display_name = \"\"\"x\"\"\"\" # \u00e9\n", "x\""},
      {"escaped quote", "display_name = \"say \\\"\u00e9\\\"\"\n", "say \"\u00e9\""},
      {"comment", "# \u00e9crit par \u00c9lise\ndisplay_name = \"d\"\n", "d"},
      {"quoted key", "\"display_name\" = \"\u00e9\"\n", "\u00e9"},
      {"after an array and an inline table", "x = [1, [2], \"\u00e9\"]\ny = { a = 1, b = \"\u00e9\" }\n"
                                              "display_name = \"\u00e9\"\n", "\u00e9"},
      {"after a date and time", "when = 1979-05-27 07:32:00\ndisplay_name = \"\u00e9\"\n", "\u00e9"},
  };
  for (const Case& c : cases) {
    auto manifest = parse_plugin_toml(package + c.line);
    ASSERT_TRUE(manifest.has_value()) << c.what << ": " << manifest.error();
    EXPECT_EQ(manifest->package.display_name, c.display_name) << c.what;
  }
}

// The same characters where the reader would test them for white space are
// refused before it runs, with their place.
TEST(PluginTomlCharacters, NonAsciiOutsideStringsIsRefusedWithItsPlace) {
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  } cases[] = {
      {"after a value", "a = 1 \u00e9\n", "line 1, column 7"},
      {"bare key", "x = 1\n\u00a1 = 1\n", "line 2, column 1"},
      {"inside an array", "a = [1,\u0416]\n", "line 1, column 8"},
      {"after a quote inside a bare value", "a = 55x\"t\u00e9\"\n", "line 1, column 10"},
      {"after a quote behind a bracket that follows a bare value", "a = 3[\"t\u00e9\"\n", "line 1, column 9"},
      {"after a quote behind a dot inside a bare value", "a = 5k.\"\u00e9\"\n", "line 1, column 9"},
      {"in the time of a date with a space", "a = 1979-05-27 0\u00e9\n", "line 1, column 17"},
      {"after a quote right behind a string", "a = \"x\"\"\u00e9\"\n", "line 1, column 9"},
      {"table name", "[.\u00e9]\n", "line 1, column 3"},
      {"past the closing quotes", "a = \"\"\"x\"\"\"\"\"\u00e9\n", "line 1, column 14"},
      {"escaped in a multi-line string", "a = \"\"\"\\\u00e9\"\"\"\n", "line 1, column 9"},
      {"first after a line-ending backslash", "a = \"\"\"x\\\n\n  \u00e9\"\"\"\n", "line 3, column 3"},
  };
  for (const Case& c : cases) {
    auto manifest = parse_plugin_toml(c.text);
    ASSERT_FALSE(manifest.has_value()) << c.what;
    EXPECT_EQ(manifest.error(), "unexpected non-ASCII character at " + c.error) << c.what;
  }
}
