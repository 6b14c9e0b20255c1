#include "base/utf8.hpp"
#include "core/page_text.hpp"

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
    EXPECT_TRUE(base::is_valid_utf8(page)) << ::testing::PrintToString(name);
    EXPECT_EQ(from_page_text(page), name) << ::testing::PrintToString(name);
    if (base::is_valid_utf8(name) && name.find("\xf4\x8f") == std::string::npos) EXPECT_EQ(page, name);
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

// Lists written straight into their text read on the page exactly as the
// values would: every byte JSON must escape, every byte the page form must.
TEST(PageText, ListsWrittenAsTextAreTheBytesOfTheirValues) {
  std::vector<std::string> texts{"plain.txt", "", "quote\"d", "back\\slash", "/slash/", "tab\tnl\ncr\rff\fbs\b",
                                 std::string("nul\0byte", 8), "\x01\x1f\x7f", "bad\xff\xfe.txt", "cut \xe6\x97",
                                 "\xed\xa0\x80 surrogate", "own \xf4\x8f\xbf\xbf char", "日本語 ノート", "\xc2\xa0nbsp",
                                 "\xef\xbf\xbf last", "\u2028 sep"};
  for (const auto& text : texts) {
    std::string written;
    append_page_json_string(written, text);
    EXPECT_EQ(written, page_json_text(nlohmann::json(text))) << ::testing::PrintToString(text);
  }
  // A long list is written in many parts: no part boundary may show.
  std::vector<std::string> long_list;
  for (int i = 0; i < 30000; ++i) long_list.push_back(texts[static_cast<std::size_t>(i) % texts.size()] + std::to_string(i));
  for (const auto& list : {texts, std::vector<std::string>{}, std::vector<std::string>{"one"}, long_list}) {
    auto answer = page_json_string_list(list.size(), [&](std::size_t i) { return std::string_view(list[i]); });
    ASSERT_TRUE(page_json_answer_text(answer));
    EXPECT_EQ(*page_json_answer_text(answer), page_json_text(nlohmann::json(list)));
    EXPECT_EQ(page_json_text(answer), page_json_text(nlohmann::json(list))) << "passed on as it stands";
  }
  EXPECT_FALSE(page_json_answer_text(nlohmann::json("[]")));
  EXPECT_FALSE(page_json_answer_text(nlohmann::json::binary({'[', ']'})));
  EXPECT_FALSE(page_json_answer_text(nlohmann::json::binary({'[', ']'}, 7)));
}

}  // namespace
}  // namespace corvane
