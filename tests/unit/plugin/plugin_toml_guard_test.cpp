#include "plugin/manifest.hpp"

#include <gtest/gtest.h>
#include "error_of.hpp"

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
      {"table name", "[a.\u00e9]\n", "line 1, column 4"},
      {"past the closing quotes", "a = \"\"\"x\"\"\"\"\"\u00e9\n", "line 1, column 14"},
      {"escaped in a multi-line string", "a = \"\"\"\\\u00e9\"\"\"\n", "line 1, column 9"},
      {"after blanks behind a backslash on the same line", "a = \"\"\"x\\  \u00e9\"\"\"\n", "line 1, column 12"},
      {"after a byte-order mark inside the text", "a = 1\n\uFEFFb = 2\n", "line 2, column 1"},
  };
  for (const Case& c : cases) {
    auto manifest = parse_plugin_toml(c.text);
    ASSERT_FALSE(manifest.has_value()) << c.what;
    EXPECT_EQ(manifest.error(), "unexpected non-ASCII character at " + c.error) << c.what;
  }
}

// The reader reads a table header's name without looking first whether a key
// can start there; what cannot is refused before it runs, in its words.
TEST(PluginTomlCharacters, AHeaderWhoseNameCannotStartIsRefusedWithItsPlace) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"[#package]\n", "saw '#' at line 1, column 2"},
      {"a = 1\n[ \t#x]\n", "saw '#' at line 2, column 4"},
      {"[[#x]]\n", "saw '#' at line 1, column 3"},
      {"[[ [x]]]\n", "saw '[' at line 1, column 4"},
      {"[.a]\n", "saw '.' at line 1, column 2"},
      {"[\nname = 1\n", "saw U+000A at line 1, column 2"},
      {"[ \r\n", "saw U+000D at line 1, column 3"},
      {"[\x01]\n", "saw U+0001 at line 1, column 2"},
  };
  for (const Case& c : cases) {
    auto manifest = parse_plugin_toml(c.text);
    ASSERT_FALSE(manifest.has_value()) << c.text;
    EXPECT_EQ(manifest.error(), "expected bare key starting character or string delimiter, " + c.error) << c.text;
  }
  // Headers the reader handles, its own errors included, still reach it.
  for (std::string header : {"[package]", "[ \"package\" ]", "[[ 'settings' . fields ]]", "[]", "[ [package]]"}) {
    auto manifest = parse_plugin_toml(header + "\n");
    EXPECT_TRUE(manifest.has_value() || testkit::error_of(manifest).text().find("expected bare key starting") == std::string::npos)
        << header << ": " << testkit::error_of(manifest);
  }
}

// Valid TOML the guard must not refuse: a byte-order mark before the text,
// and any character opening the line after a line-ending backslash, which
// the reader takes in as an escape of the same character (some of these sit
// where the reader's own white-space test fails).
TEST(PluginTomlCharacters, ValidTextAroundTheGuardedPlacesIsRead) {
  struct Case {
    const char* what;
    std::string text;
    std::string description_ja;
  } cases[] = {
      {"byte-order mark", "\uFEFF" + package + "[[settings.fields]]\nkey = \"k\"\nlabel_ja = \"l\"\nlabel_en = \"l\"\n"
                          "description_ja = \"\u8aac\u660e\"\n",
       "\u8aac\u660e"},
      {"hiragana after a line-ending backslash",
       package + "[[settings.fields]]\nkey = \"k\"\nlabel_ja = \"l\"\nlabel_en = \"l\"\n"
                 "description_ja = \"\"\"\\\n    \u3042\u306a\u305f\u306e\u8a2d\u5b9a\"\"\"\n",
       "\u3042\u306a\u305f\u306e\u8a2d\u5b9a"},
      {"Cyrillic after blank lines", package + "[[settings.fields]]\nkey = \"k\"\nlabel_ja = \"l\"\nlabel_en = \"l\"\n"
                                     "description_ja = \"\"\"x \\ \r\n\n\t\u0416\u0443\u043a\"\"\"\n",
       "x \u0416\u0443\u043a"},
      {"a character beyond the basic plane", package + "[[settings.fields]]\nkey = \"k\"\nlabel_ja = \"l\"\n"
                                                    "label_en = \"l\"\ndescription_ja = \"\"\"\\\n\U0001F600!\"\"\"\n",
       "\U0001F600!"},
      // TOML's white space is space and tab only: an ideographic space that
      // opens the line is content.
      {"ideographic space", package + "[[settings.fields]]\nkey = \"k\"\nlabel_ja = \"l\"\nlabel_en = \"l\"\n"
                                    "description_ja = \"\"\"a\\\n  \u3000b\"\"\"\n",
       "a\u3000b"},
  };
  for (const Case& c : cases) {
    auto manifest = parse_plugin_toml(c.text);
    ASSERT_TRUE(manifest.has_value()) << c.what << ": " << manifest.error();
    ASSERT_EQ(manifest->settings.fields.size(), 1u) << c.what;
    EXPECT_EQ(manifest->settings.fields[0].description_ja, c.description_ja) << c.what;
  }
}

// A fault later on the line of a continued string is placed in the text as
// written, not in the text the reader was handed.
TEST(PluginTomlCharacters, PlacesAfterAnEscapedCharacterAreThoseOfTheFile) {
  auto manifest = parse_plugin_toml(package + "x = [\"\"\"\\\n  \u3042\"\"\" 5]\n");
  ASSERT_FALSE(manifest.has_value());
  EXPECT_NE(manifest.error().text().find("at line 6, column 8"), std::string::npos) << manifest.error();
}
