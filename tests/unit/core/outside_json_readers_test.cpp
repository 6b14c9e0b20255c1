// The JSON that earlier runs and other devices leave on disk is read by one
// reader's front, so every record refuses the same texts: the undo journal,
// the note of temporary items and the backup records as the backup history,
// a record of the strict reader, does.
#include "backup_key/backup_history.hpp"
#include "core/temp_item_notes.hpp"
#include "encrypted_backup/manifest.hpp"
#include "versions/undo_journal.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace corvane {
namespace {

using namespace std::string_literals;

struct RecordReader {
  std::string name;
  std::function<bool(std::string_view)> reads;
  std::string record;      // a text it reads
  std::string duplicated;  // the same with a known key given twice
};

TEST(OutsideJsonReadersTest, EveryReaderRefusesWhatTheStrictReaderRefuses) {
  const std::vector<RecordReader> readers = {
      {"undo journal", [](std::string_view text) { return parse_journal(text).has_value(); },
       R"({"kind":"copy","created_at":1,"steps":[{"path":"a"}],"source_hash":"h"})",
       R"({"kind":"copy","kind":"restore","created_at":1,"steps":[],"source_hash":"h"})"},
      {"temporary item note", [](std::string_view text) { return parse_temp_item_note(text).has_value(); },
       R"({"folder":"/tmp","prefix":"p-"})", R"({"folder":"/tmp","prefix":"p-","folder":"/"})"},
      {"backup record", [](std::string_view text) { return encrypted_backup::parse_backup_manifest(text).has_value(); },
       R"({"version":3,"backup_id":"b","files":[]})", R"({"version":3,"backup_id":"b","files":[],"version":2})"},
      {"backup history, read by the strict reader", [](std::string_view text) { return HistoryRecord::parse(text).has_value(); },
       R"({"entries":[],"seen_ms":1})", R"({"seen_ms":1,"entries":[],"seen_ms":2})"},
  };
  // What lies behind a NUL byte the parser would never look at.
  const std::vector<std::pair<std::string, std::function<std::string(const std::string&)>>> refusals = {
      {"junk behind a NUL byte", [](const std::string& r) { return r + "\0junk"s; }},
      {"a second record behind a NUL byte", [](const std::string& r) { return r + "\0"s + r; }},
      {"a NUL byte on the last line", [](const std::string& r) { return r + "\n\0"s; }},
      {"a NUL byte before the record", [](const std::string& r) { return "\0"s + r; }},
      {"a byte-order mark", [](const std::string& r) { return "\xEF\xBB\xBF" + r; }},
      {"text after the record", [](const std::string& r) { return r + " x"; }},
      {"a second record", [](const std::string& r) { return r + r; }},
  };
  for (const RecordReader& reader : readers) {
    SCOPED_TRACE(reader.name);
    EXPECT_TRUE(reader.reads(reader.record));
    EXPECT_TRUE(reader.reads(reader.record + " \r\n\t"));
    EXPECT_FALSE(reader.reads(reader.duplicated));
    for (const auto& [label, make] : refusals) EXPECT_FALSE(reader.reads(make(reader.record))) << label;
  }
}

}  // namespace
}  // namespace corvane
