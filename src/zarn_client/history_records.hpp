#pragma once
// The change and save-point records that the engine client hands to the page
// and to the other subsystems.

#include <nlohmann/json.hpp>

#include <string>

namespace corvane {

struct ChangeEntry {
  std::string path;  // project-relative, "/" separated; a folder ends with "/"
  std::string kind;  // "added", "modified" or "deleted"
  bool operator==(const ChangeEntry&) const = default;
};

struct SavepointInfo {
  std::string hash;
  std::string message;
  std::string timestamp;
  bool operator==(const SavepointInfo&) const = default;
};

struct HistoryPosition {
  std::string current;
  std::string latest;
  bool at_latest = true;
};

inline nlohmann::json to_json_value(const ChangeEntry& entry) {
  return {{"path", entry.path}, {"kind", entry.kind}};
}

inline nlohmann::json to_json_value(const SavepointInfo& info) {
  return {{"hash", info.hash}, {"message", info.message}, {"timestamp", info.timestamp}};
}

inline nlohmann::json to_json_value(const HistoryPosition& position) {
  return {{"current", position.current}, {"latest", position.latest}, {"at_latest", position.at_latest}};
}

template <typename T>
nlohmann::json to_json_list(const std::vector<T>& items) {
  auto out = nlohmann::json::array();
  for (const auto& item : items) out.push_back(to_json_value(item));
  return out;
}

}  // namespace corvane
