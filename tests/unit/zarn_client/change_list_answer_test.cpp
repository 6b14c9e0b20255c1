#include "zarn_client/change_list_answer.hpp"

#include "core/page_text.hpp"

#include "odd_names.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// The page's parsers read the written text; it must be the very bytes the
// value tree gave them before, odd names, folders and every kind included.
TEST(ChangeListAnswer, IsTheTextOfTheValueList) {
  std::vector<ChangeEntry> changes;
  const char* kinds[] = {"added", "modified", "deleted"};
  std::size_t i = 0;
  for (const auto& name : testkit::odd_name_list()) changes.push_back({name, kinds[i++ % 3]});
  for (std::string folder : {"folder /", "art/", "d/sub/", "bad\xff/"}) changes.push_back({folder, "deleted"});
  for (const auto& list : {changes, std::vector<ChangeEntry>{}, std::vector<ChangeEntry>{{"a.txt", "added"}}}) {
    auto answer = change_list_answer(list);
    ASSERT_TRUE(page_json_answer_text(answer));
    std::string expected = page_json_text(to_json_list(list));
    EXPECT_EQ(*page_json_answer_text(answer), expected);
    auto back = nlohmann::json::parse(*page_json_answer_text(answer));
    from_page_json(back);
    EXPECT_EQ(back, to_json_list(list)) << "reads back to the names on disk";
  }
}

}  // namespace
}  // namespace corvane
