#pragma once
// Exclusion patterns: which project-relative paths stay out of change lists,
// save points, watcher reports, restores and backups. The engine's `.zarn`
// and the project's `.corvane` folders are always excluded.

#include "zarn_client/change_list.hpp"
#include "zarn_client/history_records.hpp"

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class ExcludeMatcher {
 public:
  explicit ExcludeMatcher(std::vector<std::string> patterns);

  bool is_excluded(std::string_view path) const;

 private:
  std::vector<std::string> patterns_;
  bool hidden_ = false;  // "<hidden>": any component beginning with "."
};

// "?" one character, "*" any run; everything else literal; whole name,
// case-sensitive, over Unicode scalar values.
bool glob_match(std::string_view pattern, std::string_view name);

// Drops excluded entries, and a folder entry whose entries below it were all
// dropped; keeps the order.
std::vector<ChangeEntry> filter_excluded_changes(std::vector<ChangeEntry> changes, const std::vector<std::string>& patterns);
ChangeList filter_excluded_changes(ChangeList changes, const std::vector<std::string>& patterns);

std::vector<std::string> filter_excluded_restore_entries(const std::set<std::string>& paths,
                                                         const ExcludeMatcher& matcher);

}  // namespace corvane
