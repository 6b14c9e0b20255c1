#pragma once
// Strict reading and fixed-form writing of the JSON state records.
//
// The reader keeps what a plain JSON tree loses: every occurrence of a key
// (so a known key given twice can be refused while unknown keys are skipped
// however often they appear), whether a number was written as an integer,
// and where each value ended in the text, so that every refusal names a line
// and a column. A record reader walks the tree with `Value`.

#include "core/error.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::json {

enum class Kind { Null, Boolean, Negative, Unsigned, Float, String, Array, Object };

struct Member;

struct Node {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t negative = 0;       // Kind::Negative: an integer below zero
  std::uint64_t unsigned_value = 0;  // Kind::Unsigned: an integer from 0 up
  std::string text;                // Kind::String, or the literal of a Float
  std::vector<Node> items;
  std::vector<Member> members;  // in document order, repeats kept
  std::size_t end = 0;             // bytes of the text read when the value was complete
};

// A named pair rather than std::pair: clang cannot instantiate
// std::pair<std::string, Node> inside Node's own definition (its default
// constructor asks whether Node is default-constructible), and the fuzzing
// build compiles this header with clang.
struct Member {
  std::string key;
  Node value;
};

class Value;

// One key a record knows. `read` is called with the key's value; a missing
// required key is refused once the whole object was read.
struct Field {
  std::string_view name;
  bool required;
  std::function<ErrorOr<void>(const Value&)> read;
};

// A value of a parsed text, with the text kept for positions in messages.
class Value {
 public:
  Value(const Node& node, std::string_view text) : node_(&node), text_(text) {}

  const Node& node() const { return *node_; }
  bool is_null() const { return node_->kind == Kind::Null; }

  ErrorOr<bool> boolean() const;
  ErrorOr<std::uint32_t> u32() const;
  ErrorOr<std::uint64_t> u64() const;
  ErrorOr<std::string> string() const;
  ErrorOr<std::vector<Value>> items() const;

  // A list whose elements all pass `read_element`.
  template <typename F>
  auto list(F&& read_element) const -> ErrorOr<std::vector<typename std::invoke_result_t<F, const Value&>::value_type>> {
    std::vector<typename std::invoke_result_t<F, const Value&>::value_type> out;
    for (const Value& item : TRY(items())) out.push_back(TRY(read_element(item)));
    return out;
  }

  // Reads an object by its known keys; `expected` names the record in the
  // refusal of a value that is not an object.
  ErrorOr<void> fields(std::string_view expected, std::initializer_list<Field> known) const;

  // The value as a plain JSON tree (the last of repeated keys wins).
  nlohmann::json to_plain() const;

  // "{message} at line {l}, column {c}" for the end of this value.
  Error error(std::string_view message) const;
  Error invalid_type(std::string_view expected) const;

 private:
  std::string describe() const;
  const Node* node_;
  std::string_view text_;
};

// What a reader of JSON text builds from the parser's events, as a tree
// (parse_tree) or straight into its records.
class EventReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Why the reader stopped the parse once one of its events answered false.
  virtual Error stopped_because() const = 0;

 protected:
  // How far the parser has read: at an event, the end of what it reports.
  std::size_t consumed() const { return consumed_; }

 private:
  friend ErrorOr<void> read_events(std::string_view text, EventReader& reader);
  std::size_t consumed_ = 0;
};

// The one way JSON text is read: the parser's events go to the reader, and
// the whole text must be one JSON value followed by nothing but blanks
// (space, tab, line feed, carriage return), refusing also what the parser
// lets pass (a byte-order mark, anything behind a NUL byte). The error is
// the reader's, or the refusal with line and column.
ErrorOr<void> read_events(std::string_view text, EventReader& reader);

// Parses the text with read_events into a tree; the error is the reader's
// message with line and column.
ErrorOr<Node> parse_tree(std::string_view text);

// The whole text as a plain JSON tree (the last of repeated keys wins), with
// the refusals of parse_tree.
ErrorOr<nlohmann::json> parse_plain(std::string_view text);

// Parses and hands the root to `read`, which builds the record.
template <typename F>
auto read_record(std::string_view text, F&& read) -> std::invoke_result_t<F, const Value&> {
  Node root = TRY(parse_tree(text));
  return read(Value(root, text));
}

// Reads one optional value: null and a missing key both mean absent.
template <typename F>
auto read_nullable(const Value& value, F&& read) -> ErrorOr<std::optional<typename std::invoke_result_t<F, const Value&>::value_type>> {
  if (value.is_null()) return std::nullopt;
  return TRY(read(value));
}

// A known key whose value `read` turns into what is stored in `target`.
template <typename T, typename Read>
Field field(std::string_view name, bool required, T& target, Read read) {
  return Field{name, required, [&target, read](const Value& value) -> ErrorOr<void> {
                 target = TRY(read(value));
                 return {};
               }};
}

// Plain readers to hand to `field` and `Value::list`.
ErrorOr<bool> read_bool(const Value& value);
ErrorOr<std::uint32_t> read_u32(const Value& value);
ErrorOr<std::uint64_t> read_u64(const Value& value);
ErrorOr<std::string> read_string(const Value& value);
ErrorOr<std::optional<std::string>> read_optional_string(const Value& value);

// The stored form of an optional text: the text, or null.
nlohmann::ordered_json optional_text_json(const std::optional<std::string>& text);

// The stored form: two-space indent, keys in the order they were inserted,
// one newline at the end. Fails on a string that is not valid UTF-8.
ErrorOr<std::string> write_pretty(const nlohmann::ordered_json& value);

}  // namespace corvane::json
