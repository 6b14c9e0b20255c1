#include "zarn_client/change_list_answer.hpp"

#include "core/page_text.hpp"

namespace corvane {

nlohmann::json change_list_answer(const std::vector<ChangeEntry>& changes) {
  std::string text;
  std::size_t bytes = 2;
  for (const auto& change : changes) bytes += change.path.size() + change.kind.size() + 24;
  text.reserve(bytes);
  text += '[';
  for (const auto& change : changes) {
    if (text.size() > 1) text += ',';
    // In the order a json object keeps its keys.
    text += "{\"kind\":";
    append_page_json_string(text, change.kind);
    text += ",\"path\":";
    append_page_json_string(text, change.path);
    text += '}';
  }
  text += ']';
  return page_json_answer(text);
}

}  // namespace corvane
