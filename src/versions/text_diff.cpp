/*
 * Compares two byte strings line by line and shapes the result for display. diff_texts settles the
 * cheap outcomes first, sets aside the lines shared at both ends and gives the middle to myers,
 * whose edit script it numbers and then folds into changes, context and skip records. Lines are
 * views into the caller's bytes until push copies them, so both inputs must stay alive during the
 * call.
 */
#include "versions/text_diff.hpp"

#include "base/utf8.hpp"

#include <algorithm>

namespace corvane {

namespace {

using Lines = std::vector<std::string_view>;

struct Edit {
  char kind;  // '=', '-', '+'
  std::string_view text;
};

// The edit script of a[0..n) against b[0..m), or none past the edit bound.
std::optional<std::vector<Edit>> myers(const Lines& a, const Lines& b) {
  const long n = static_cast<long>(a.size()), m = static_cast<long>(b.size());
  const long bound = std::min<long>(n + m, static_cast<long>(diff_edit_limit));
  const long offset = bound + 1;
  // Slot k + offset holds the furthest x reached on diagonal k = x - y. Round 0 starts by reading
  // k = 1, so the zero fill is the starting point, and the spare end slots keep that read in range
  // even when both sides are empty.
  std::vector<long> v(static_cast<std::size_t>(2 * bound + 3), 0);
  std::vector<std::vector<long>> frontiers;
  auto at = [&](std::vector<long>& f, long k) -> long& { return f[static_cast<std::size_t>(k + offset)]; };
  long found = -1;
  for (long d = 0; d <= bound && found < 0; ++d) {
    for (long k = -d; k <= d; k += 2) {
      // Step down (insert) from diagonal k + 1 or right (delete) from k - 1, whichever got
      // further; a tie deletes. A round writes only diagonals of d's parity, so both neighbours
      // still hold the previous round's values.
      long x = (k == -d || (k != d && at(v, k - 1) < at(v, k + 1))) ? at(v, k + 1) : at(v, k - 1) + 1;
      long y = x - k;
      while (x < n && y < m && a[static_cast<std::size_t>(x)] == b[static_cast<std::size_t>(y)]) ++x, ++y;
      at(v, k) = x;
      if (x >= n && y >= m) {
        found = d;
        break;
      }
    }
    // The walk back needs each round's state; the edit bound caps this at 1,001 snapshots of 2,003
    // values.
    frontiers.push_back(v);
  }
  if (found < 0) return std::nullopt;

  std::vector<Edit> reversed;
  long x = n, y = m;
  for (long d = found; d > 0; --d) {
    auto& previous = frontiers[static_cast<std::size_t>(d - 1)];
    long k = x - y;
    // This must be the forward loop's comparison, or the walk leaves the path found. For a = A, B
    // and b = B it emits the equal B, then the deleted A, and the final reversal puts A first.
    bool down = k == -d || (k != d && at(previous, k - 1) < at(previous, k + 1));
    long prev_k = down ? k + 1 : k - 1;
    long prev_x = at(previous, prev_k), prev_y = prev_x - prev_k;
    long start_x = down ? prev_x : prev_x + 1, start_y = down ? prev_y + 1 : prev_y;
    while (x > start_x && y > start_y) reversed.push_back({'=', a[static_cast<std::size_t>(--x)]}), --y;
    if (down)
      reversed.push_back({'+', b[static_cast<std::size_t>(prev_y)]});
    else
      reversed.push_back({'-', a[static_cast<std::size_t>(prev_x)]});
    x = prev_x, y = prev_y;
  }
  while (x > 0 && y > 0) reversed.push_back({'=', a[static_cast<std::size_t>(--x)]}), --y;
  std::reverse(reversed.begin(), reversed.end());
  return reversed;
}

std::optional<std::string_view> as_text(std::string_view bytes) {
  // NUL is valid UTF-8, so it needs its own check.
  if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (!base::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

}  // namespace

std::vector<std::string_view> split_text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Empty text has no lines, but a lone LF gives one empty line.
  if (text.empty()) return lines;
  if (text.ends_with('\n')) text.remove_suffix(1);
  while (true) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

VersionDiff diff_texts(std::string_view left_bytes, std::string_view right_bytes) {
  if (left_bytes == right_bytes) return verdict("identical");
  auto left = as_text(left_bytes);
  auto right = as_text(right_bytes);
  if (!left || !right) return verdict("notText");
  Lines a = split_text_lines(*left), b = split_text_lines(*right);
  if (a.size() > diff_line_limit || b.size() > diff_line_limit) return verdict("tooLarge");

  std::size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  std::size_t suffix = 0;
  // The suffix counts only lines the prefix left over. For x against x, x the prefix is 1 and the
  // suffix 0, leaving one added x.
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix])
    ++suffix;
  Lines middle_a(a.begin() + static_cast<long>(prefix), a.end() - static_cast<long>(suffix));
  Lines middle_b(b.begin() + static_cast<long>(prefix), b.end() - static_cast<long>(suffix));
  auto script = myers(middle_a, middle_b);
  if (!script) return verdict("tooLarge");

  VersionDiff diff{"text", 0, 0, {}, false};
  std::vector<DiffLine> all;
  std::uint32_t old_number = 0, new_number = 0;
  auto push = [&](char kind, std::string_view text) {
    DiffLine line{kind == '=' ? "same" : kind == '-' ? "del" : "add", std::string(text), std::nullopt, std::nullopt, 0};
    // A deleted line advances only the old numbering and an added line only the new one.
    if (kind != '+') line.old_line = ++old_number;
    if (kind != '-') line.new_line = ++new_number;
    if (kind == '-') ++diff.removed;
    if (kind == '+') ++diff.added;
    all.push_back(std::move(line));
  };
  for (std::size_t i = 0; i < prefix; ++i) push('=', a[i]);
  for (const auto& edit : *script) push(edit.kind, edit.text);
  for (std::size_t i = a.size() - suffix; i < a.size(); ++i) push('=', a[i]);

  std::vector<bool> marked(all.size(), false);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].tag == "same") continue;
    // A change at index 10 marks 7 to 13; overlapping ranges merge.
    std::size_t from = i >= diff_context ? i - diff_context : 0;
    std::size_t to = std::min(all.size() - 1, i + diff_context);
    for (std::size_t j = from; j <= to; ++j) marked[j] = true;
  }
  std::uint32_t unmarked = 0;
  auto skip = [](std::uint32_t count) { return DiffLine{"skip", "", std::nullopt, std::nullopt, count}; };
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!marked[i]) {
      ++unmarked;
      continue;
    }
    if (unmarked > 0) diff.lines.push_back(skip(unmarked)), unmarked = 0;
    // The counts in added and removed still cover the whole script when the lines are cut here.
    if (diff.lines.size() >= diff_record_limit) {
      diff.truncated = true;
      return diff;
    }
    diff.lines.push_back(std::move(all[i]));
  }
  if (unmarked > 0) diff.lines.push_back(skip(unmarked));
  return diff;
}

nlohmann::json serialize_diff_line(const DiffLine& line) {
  auto number = [](const std::optional<std::uint32_t>& n) { return n ? nlohmann::json(*n) : nlohmann::json(nullptr); };
  return {{"tag", line.tag},
          {"text", line.text},
          {"old", number(line.old_line)},
          {"new", number(line.new_line)},
          {"skipped", line.skipped}};
}

nlohmann::json to_json_value(const VersionDiff& diff) {
  nlohmann::json lines = nlohmann::json::array();
  for (const auto& line : diff.lines) lines.push_back(serialize_diff_line(line));
  return {{"status", diff.status},
          {"added", diff.added},
          {"removed", diff.removed},
          {"lines", std::move(lines)},
          {"truncated", diff.truncated}};
}

}  // namespace corvane
