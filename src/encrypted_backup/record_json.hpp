#pragma once
// The JSON of the content-addressed records. Writing is compact with a fixed
// key order, since equal records must give equal bytes and so equal chunk
// IDs. Reading goes event by event through a SAX parser into the records
// themselves, so that a large manifest never exists as a document tree: a
// known key given twice, a missing required key, a wrong type and trailing
// characters fail; unknown keys are skipped whatever they hold.

#include "base/json_string.hpp"  // the writers' string form
#include "core/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::encrypted_backup {

struct JsonScalar {
  enum class Kind { Null, Bool, Unsigned, Negative, Float, String };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t number = 0;
  std::string text;
};

// One JSON object being read: it tells the parser what each key holds and
// receives the values.
class ObjectReader {
 public:
  enum class Slot { Unknown, Scalar, StringList, ObjectList };
  virtual ~ObjectReader() = default;
  virtual Slot slot(std::string_view key) const = 0;
  virtual ErrorOr<void> scalar(std::string_view, JsonScalar&) { return {}; }
  // A list value begins under the key (so an empty list counts as given).
  virtual void begin_list(std::string_view) {}
  virtual ErrorOr<void> string_item(std::string_view, std::string&&) { return {}; }
  // The reader of the next element of an object list; it stays valid until
  // end_object_item.
  virtual ObjectReader* begin_object_item(std::string_view) { return nullptr; }
  virtual ErrorOr<void> end_object_item(std::string_view) { return {}; }
  // At the closing brace; reports missing required keys.
  virtual ErrorOr<void> finish() { return {}; }
};

// The whole text is one object (whitespace around it allowed), read by the
// strict reader's front (json::read_events), so that it refuses what every
// JSON reader here refuses. The error is the parser's text, which names the
// line and column of a syntax error.
ErrorOr<void> read_json_object(std::string_view text, ObjectReader& root);

// Conversions of scalar values with serde-like messages.
ErrorOr<std::uint32_t> json_u32(std::string_view key, const JsonScalar& value);
ErrorOr<std::uint64_t> json_u64(std::string_view key, const JsonScalar& value);
ErrorOr<bool> json_bool(std::string_view key, const JsonScalar& value);
ErrorOr<std::string> json_string(std::string_view key, JsonScalar& value);
// null reads as absent.
ErrorOr<std::optional<std::string>> json_optional_string(std::string_view key, JsonScalar& value);

// "duplicate field `key`" / "missing field `key`".
Error duplicate_field(std::string_view key);
Error missing_field(std::string_view key);

}  // namespace corvane::encrypted_backup
