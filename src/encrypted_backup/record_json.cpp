/*
 * Feeds JSON parser events to ObjectReader objects, so records are filled while the text is read
 * and no document tree is built. SaxDriver keeps a stack of open objects and lists, asks the
 * current reader what each key holds, and delivers the value or stops with a type error. The
 * json_* functions are what readers call to convert a delivered scalar. The first error recorded
 * ends the read and is the one reported.
 */
#include "encrypted_backup/record_json.hpp"

#include "core/strict_json.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <vector>

namespace corvane::encrypted_backup {

Error duplicate_field(std::string_view key) { return Error::without_code(fmt::format("duplicate field `{}`", key)); }
Error missing_field(std::string_view key) { return Error::without_code(fmt::format("missing field `{}`", key)); }

namespace {

std::string_view kind_name(const JsonScalar& value) {
  switch (value.kind) {
    case JsonScalar::Kind::Null: return "null";
    case JsonScalar::Kind::Bool: return "boolean";
    case JsonScalar::Kind::Unsigned:
    case JsonScalar::Kind::Negative: return "integer";
    case JsonScalar::Kind::Float: return "floating point";
    case JsonScalar::Kind::String: return "string";
  }
  return "value";
}

// Returns the unexpected form so that the json_* functions can return it directly; SaxDriver takes
// the Error out of it for stop(). A string under "length" reads: invalid type: string, expected
// u64 for `length`.
std::unexpected<Error> type_error(std::string_view key, std::string_view found, std::string_view expected) {
  return fail_without_code(fmt::format("invalid type: {}, expected {} for `{}`", found, expected, key));
}

using Json = nlohmann::json;

// Each open object or known list is one Level on the stack. For {"files":[{"path":"a"}]} the root
// level is pushed, then a list level with the same reader, then a level for the child reader from
// begin_object_item. At the inner brace the child finishes and is popped, and the list level's
// reader gets end_object_item.
class SaxDriver final : public json::EventReader {
 public:
  explicit SaxDriver(ObjectReader& root) : root_(root) {}

  bool null() override { return on_scalar(JsonScalar{}); }
  bool boolean(bool value) override {
    JsonScalar scalar;
    scalar.kind = JsonScalar::Kind::Bool;
    scalar.boolean = value;
    return on_scalar(std::move(scalar));
  }
  bool number_integer(Json::number_integer_t value) override {
    JsonScalar scalar;
    scalar.kind = value < 0 ? JsonScalar::Kind::Negative : JsonScalar::Kind::Unsigned;
    // A negative value is kept as its two's complement bits, so -1 is stored as
    // 18446744073709551615. Code that prints it must check the kind and cast back to a signed
    // type.
    scalar.number = static_cast<std::uint64_t>(value);
    return on_scalar(std::move(scalar));
  }
  bool number_unsigned(Json::number_unsigned_t value) override {
    JsonScalar scalar;
    scalar.kind = JsonScalar::Kind::Unsigned;
    scalar.number = value;
    return on_scalar(std::move(scalar));
  }
  // The value is dropped because no conversion here accepts a float: 1.0 is refused where an
  // integer is expected.
  bool number_float(Json::number_float_t, const Json::string_t&) override {
    JsonScalar scalar;
    scalar.kind = JsonScalar::Kind::Float;
    return on_scalar(std::move(scalar));
  }
  bool string(Json::string_t& value) override {
    JsonScalar scalar;
    scalar.kind = JsonScalar::Kind::String;
    scalar.text = std::move(value);
    return on_scalar(std::move(scalar));
  }
  bool binary(Json::binary_t&) override { return stop("invalid type: binary"); }

  bool start_object(std::size_t) override {
    // Inside a skipped value, objects and arrays are merely counted, and the matching end events
    // count down again.
    if (skip_depth_ > 0) return ++skip_depth_, true;
    if (levels_.empty()) {
      if (done_) return stop("trailing characters");
      levels_.push_back(Level{&root_, true});
      return true;
    }
    auto& level = levels_.back();
    if (level.is_object) {
      if (level.slot == ObjectReader::Slot::Unknown) return ++skip_depth_, true;
      return stop(type_error(level.key, "map", expected(level.slot)).error());
    }
    // The top level is a list here, and objects may appear only in an object list.
    if (level.slot != ObjectReader::Slot::ObjectList)
      return stop(type_error(level.key, "map", "a string").error());
    ObjectReader* child = level.reader->begin_object_item(level.key);
    if (!child) return stop(fmt::format("unexpected object in `{}`", level.key));
    levels_.push_back(Level{child, true});
    return true;
  }

  bool key(Json::string_t& key) override {
    // Keys inside a skipped value must not reach the reader, since they may share a name with a
    // known key.
    if (skip_depth_ > 0) return true;
    auto& level = levels_.back();
    level.key = key;
    level.slot = level.reader->slot(key);
    // Duplicates are tracked per object, so two elements of one list may both have "path". Unknown
    // keys may repeat.
    if (level.slot != ObjectReader::Slot::Unknown && !level.seen.insert(key).second) return stop(duplicate_field(key));
    return true;
  }

  bool end_object() override {
    if (skip_depth_ > 0) return --skip_depth_, true;
    // The reader checks its required keys before its level is popped and before the parent accepts
    // the element.
    auto finished = levels_.back().reader->finish();
    if (!finished) return stop(finished.error());
    levels_.pop_back();
    if (levels_.empty()) {
      done_ = true;
      return true;
    }
    // A child object is opened only from a list level, so this is the list, and its reader is the
    // one that handed out the child.
    auto& parent = levels_.back();
    auto ended = parent.reader->end_object_item(parent.key);
    if (!ended) return stop(ended.error());
    return true;
  }

  bool start_array(std::size_t) override {
    if (skip_depth_ > 0) return ++skip_depth_, true;
    if (levels_.empty()) return stop("invalid type: sequence, expected a map");
    auto& level = levels_.back();
    // A list directly inside a known list is refused.
    if (!level.is_object) return stop(type_error(level.key, "sequence", "a value").error());
    switch (level.slot) {
      case ObjectReader::Slot::Unknown: return ++skip_depth_, true;
      case ObjectReader::Slot::Scalar: return stop(type_error(level.key, "sequence", "a value").error());
      case ObjectReader::Slot::StringList:
      case ObjectReader::Slot::ObjectList: {
        level.reader->begin_list(level.key);
        // The list level repeats the reader, key and slot because element events look at the top
        // level alone. It is filled before push_back, which may reallocate the stack and
        // invalidate `level`.
        Level list{level.reader, false};
        list.key = level.key;
        list.slot = level.slot;
        levels_.push_back(std::move(list));
        return true;
      }
    }
    return false;
  }

  bool end_array() override {
    if (skip_depth_ > 0) return --skip_depth_, true;
    levels_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    // An error already recorded is kept, as it names the first cause.
    if (!error_) error_ = Error::without_code(error.what());
    return false;
  }

  Error stopped_because() const override { return error_.value_or(Error::without_code("invalid JSON")); }

 private:
  // `key` and `slot` describe the value being read: the current key of an object, or the key a
  // list stands under. `seen` is used by object levels.
  struct Level {
    ObjectReader* reader = nullptr;
    bool is_object = true;
    std::string key;
    ObjectReader::Slot slot = ObjectReader::Slot::Unknown;
    std::set<std::string> seen;
  };

  static std::string_view expected(ObjectReader::Slot slot) {
    return slot == ObjectReader::Slot::Scalar ? "a value" : "a sequence";
  }

  // Returning false is how a SAX handler tells the parser to stop.
  bool stop(Error error) {
    if (!error_) error_ = std::move(error);
    return false;
  }
  bool stop(std::string text) { return stop(Error::without_code(std::move(text))); }

  bool on_scalar(JsonScalar value) {
    if (skip_depth_ > 0) return true;
    if (levels_.empty()) return stop(fmt::format("invalid type: {}, expected a map", kind_name(value)));
    auto& level = levels_.back();
    if (level.is_object) {
      switch (level.slot) {
        // A scalar under an unknown key needs no skip count, as it has no end event.
        case ObjectReader::Slot::Unknown: return true;
        case ObjectReader::Slot::Scalar: {
          auto taken = level.reader->scalar(level.key, value);
          return taken ? true : stop(taken.error());
        }
        default: return stop(type_error(level.key, kind_name(value), "a sequence").error());
      }
    }
    // String lists take strings only, so a 5 or a null in "chunks" fails with "expected a string".
    // A scalar in an object list fails with "expected a map".
    if (level.slot == ObjectReader::Slot::StringList && value.kind == JsonScalar::Kind::String) {
      auto taken = level.reader->string_item(level.key, std::move(value.text));
      return taken ? true : stop(taken.error());
    }
    return stop(type_error(level.key, kind_name(value),
                           level.slot == ObjectReader::Slot::StringList ? "a string" : "a map")
                    .error());
  }

  ObjectReader& root_;
  std::vector<Level> levels_;
  // Number of open containers within a skipped value, 0 when nothing is skipped. For
  // {"x":[{"y":1}]} with "x" unknown it goes 1, 2, 1, 0.
  int skip_depth_ = 0;
  bool done_ = false;
  std::optional<Error> error_;
};

}  // namespace

// The result is left in `root`. After a failure it may be partly filled, because values are handed
// over as they are read.
ErrorOr<void> read_json_object(std::string_view text, ObjectReader& root) {
  SaxDriver driver(root);
  return json::read_events(text, driver);
}

// The three outcomes are kept apart: a negative integer is an invalid value, anything that is not
// an integer is an invalid type.
ErrorOr<std::uint64_t> json_u64(std::string_view key, const JsonScalar& value) {
  if (value.kind == JsonScalar::Kind::Unsigned) return value.number;
  if (value.kind == JsonScalar::Kind::Negative)
    return fail_without_code(fmt::format("invalid value: integer `{}`, expected u64 for `{}`",
                            static_cast<std::int64_t>(value.number), key));
  return type_error(key, kind_name(value), "u64");
}

ErrorOr<std::uint32_t> json_u32(std::string_view key, const JsonScalar& value) {
  if (value.kind == JsonScalar::Kind::Unsigned) {
    // Checked before the narrowing cast, which would drop the high bits: 4294967295 passes, while
    // 4294967296 would become 0.
    if (value.number > 0xffffffffULL)
      return fail_without_code(fmt::format("invalid value: integer `{}`, expected u32 for `{}`", value.number, key));
    return static_cast<std::uint32_t>(value.number);
  }
  if (value.kind == JsonScalar::Kind::Negative)
    return fail_without_code(fmt::format("invalid value: integer `{}`, expected u32 for `{}`",
                            static_cast<std::int64_t>(value.number), key));
  return type_error(key, kind_name(value), "u32");
}

ErrorOr<bool> json_bool(std::string_view key, const JsonScalar& value) {
  if (value.kind == JsonScalar::Kind::Bool) return value.boolean;
  return type_error(key, kind_name(value), "a boolean");
}

// Takes the scalar by mutable reference so that the text can be moved out; its content must not be
// relied on afterwards. A null is a type error here, unlike in json_optional_string.
ErrorOr<std::string> json_string(std::string_view key, JsonScalar& value) {
  if (value.kind == JsonScalar::Kind::String) return std::move(value.text);
  return type_error(key, kind_name(value), "a string");
}

ErrorOr<std::optional<std::string>> json_optional_string(std::string_view key, JsonScalar& value) {
  if (value.kind == JsonScalar::Kind::Null) return std::optional<std::string>{};
  return std::optional<std::string>(TRY(json_string(key, value)));
}

}  // namespace corvane::encrypted_backup
