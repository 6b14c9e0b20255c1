/*
 * Writes a change list as one JSON array in text, for either of two list types. Each public
 * function first adds up the path lengths, then hands write_answer a lambda that gives an entry's
 * path and kind as views, so both types share one writer.
 */
#include "zarn_client/change_list_answer.hpp"

#include "core/page_text.hpp"

namespace corvane {
namespace {

// `change(i)` gives the i-th change's path and kind name.
template <typename Change>
nlohmann::json write_answer(std::size_t count, std::size_t path_bytes, Change change) {
  // Counts the two brackets, the raw path bytes and 32 for each change: keys, braces and comma
  // take 18 and the four quotes 4, which leaves 10 for the kind name.
  PageAnswerWriter answer(2 + path_bytes + count * 32);
  std::string& text = answer.text();
  text += '[';
  for (std::size_t i = 0; i < count; ++i) {
    auto [path, kind] = change(i);
    if (i > 0) text += ',';
    // In the order a json object keeps its keys.
    text += "{\"kind\":";
    append_page_json_string(text, kind);
    text += ",\"path\":";
    append_page_json_string(text, path);
    text += '}';
    answer.part_done();
  }
  text += ']';
  return answer.finish();
}

}  // namespace

nlohmann::json change_list_answer(const std::vector<ChangeEntry>& changes) {
  std::size_t bytes = 0;
  for (const auto& change : changes) bytes += change.path.size();
  return write_answer(changes.size(), bytes, [&](std::size_t i) {
    return std::pair<std::string_view, std::string_view>(changes[i].path, changes[i].kind);
  });
}

nlohmann::json change_list_answer(const ChangeList& changes) {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < changes.size(); ++i) bytes += changes[i].path.size();
  return write_answer(changes.size(), bytes, [&](std::size_t i) {
    auto change = changes[i];
    return std::pair<std::string_view, std::string_view>(change.path, change_kind_name(change.kind));
  });
}

}  // namespace corvane
