#pragma once
// A list of changes as the page's answer. A project may hold a million
// unsaved changes, so the list is written straight as its JSON text, never
// built as a tree of values first.

#include "zarn_client/change_list.hpp"
#include "zarn_client/history_records.hpp"

#include <nlohmann/json.hpp>

#include <vector>

namespace corvane {

// The text page_json_text(to_json_list(changes)) gives, byte for byte, as an
// answer that passes on as it stands (core/page_text.hpp).
nlohmann::json change_list_answer(const std::vector<ChangeEntry>& changes);
nlohmann::json change_list_answer(const ChangeList& changes);

}  // namespace corvane
