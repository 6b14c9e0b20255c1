#pragma once
// A line difference of two versions of a text, ready for display: the greedy
// shortest edit script with a bound of 1,000 inserted plus deleted lines,
// three lines of context around each change, and at most 4,000 records.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct DiffLine {
  std::string tag;  // "same", "del", "add" or "skip"
  std::string text;
  std::optional<std::uint32_t> old_line;
  std::optional<std::uint32_t> new_line;
  std::uint32_t skipped = 0;
  bool operator==(const DiffLine&) const = default;
};

struct VersionDiff {
  std::string status;  // "identical", "notText", "tooLarge" or "text"
  std::uint32_t added = 0;
  std::uint32_t removed = 0;
  std::vector<DiffLine> lines;
  bool truncated = false;
};

inline constexpr std::size_t diff_line_limit = 50000;
inline constexpr std::size_t diff_edit_limit = 1000;
inline constexpr std::size_t diff_record_limit = 4000;
inline constexpr std::size_t diff_context = 3;

// One final LF dropped, split at LF, one final CR of each line dropped.
std::vector<std::string_view> split_text_lines(std::string_view text);

// The whole comparison of two sides' bytes.
VersionDiff diff_texts(std::string_view left, std::string_view right);

inline VersionDiff verdict(std::string status) { return {std::move(status), 0, 0, {}, false}; }

nlohmann::json serialize_diff_line(const DiffLine& line);
nlohmann::json to_json_value(const VersionDiff& diff);

}  // namespace corvane
