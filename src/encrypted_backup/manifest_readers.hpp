#pragma once
// Readers of the snapshot records for the event-driven JSON parser; shared
// by the manifest, the shard and chunk-list bodies and the spool lines.

#include "encrypted_backup/manifest.hpp"
#include "encrypted_backup/record_json.hpp"

#include <functional>

namespace corvane::encrypted_backup {

class FileRecordReader : public ObjectReader {
 public:
  void reset() {
    record = FileRecord{};
    has_path_ = has_length_ = false;
  }
  Slot slot(std::string_view key) const override;
  ErrorOr<void> scalar(std::string_view key, JsonScalar& value) override;
  ErrorOr<void> string_item(std::string_view key, std::string&& value) override;
  ErrorOr<void> finish() override;

  FileRecord record;

 private:
  bool has_path_ = false;
  bool has_length_ = false;
};

// A list of file records under `files`; each finished record goes to `take`.
class FileListReader {
 public:
  explicit FileListReader(std::function<ErrorOr<void>(FileRecord&&)> take) : take_(std::move(take)) {}
  ObjectReader* begin() {
    item_.reset();
    return &item_;
  }
  ErrorOr<void> end() { return take_(std::move(item_.record)); }

 private:
  FileRecordReader item_;
  std::function<ErrorOr<void>(FileRecord&&)> take_;
};

}  // namespace corvane::encrypted_backup
