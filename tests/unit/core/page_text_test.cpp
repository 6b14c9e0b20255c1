#include "core/page_text.hpp"
#include "core/text.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// Every name comes back from the page as the bytes it left as, and the page
// only ever sees well-formed UTF-8.
TEST(PageText, NamesRoundTripThroughThePage) {
  const std::string names[] = {"plain.txt", " lead", "trail ", "\xc2\xa0nbsp\xc2\xa0", "tab\there", "line\nbreak",
                               "cr\r", "back\\slash", "bad\xff.txt", "\xfe\xff", "cut \xe6\x97", "\xed\xa0\x80 surrogate",
                               "\xc0\xaf overlong", "own \xf4\x8f\xbf\xbf char", "日本語", "-x", "--stdin", ""};
  for (const auto& name : names) {
    std::string page = to_page_text(name);
    EXPECT_TRUE(is_valid_utf8(page)) << ::testing::PrintToString(name);
    EXPECT_EQ(from_page_text(page), name) << ::testing::PrintToString(name);
    if (is_valid_utf8(name) && name.find("\xf4\x8f") == std::string::npos) EXPECT_EQ(page, name);
  }
  EXPECT_EQ(to_page_text("a\xff"), "a\xf4\x8f\xbf\xbf") << "U+10FF00 + the byte";
  EXPECT_NE(to_page_text("\xf4\x8f\xbf\xbf"), "\xf4\x8f\xbf\xbf") << "a name's own escape character is escaped too";
}

TEST(PageText, JsonStringsAndKeysRoundTrip) {
  nlohmann::json value{{"path", "bad\xff.txt"}, {"list", {"ok", "x\xfe"}}, {"keys", {{"k\xff", 1}}}, {"n", 3}};
  auto text = page_json_text(value);
  auto back = nlohmann::json::parse(text);  // strict: the text is well-formed UTF-8
  EXPECT_NE(back, value);
  from_page_json(back);
  EXPECT_EQ(back, value);
  nlohmann::json plain{{"path", "a b.txt"}, {"n", 1}};
  EXPECT_EQ(page_json_text(plain), plain.dump());
}

}  // namespace
}  // namespace corvane
