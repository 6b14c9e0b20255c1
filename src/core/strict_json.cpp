/*
 * Turns JSON text into a tree of nodes that remember where they ended, and reads typed values from
 * it with positioned refusals. read_events drives the parser over a counting iterator, which
 * writes its progress into the reader; TreeBuilder uses that count to stamp its nodes. A Value
 * then pairs a node with the text, and its readers return the value or an error computed from the
 * node's end. Values own neither part, so tree and text must outlive them. Writing is separate:
 * write_pretty dumps an ordered tree.
 */
#include "core/strict_json.hpp"

#include "core/json_limits.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

namespace corvane::json {
namespace {

struct Position {
  std::size_t line;
  std::size_t column;
};

// Line and column (both from 1) of the last byte read.
Position position_of(std::string_view text, std::size_t consumed) {
  // At an unexpected end of input the parser's byte index is one past the text, so it is cut back
  // to the last byte.
  consumed = std::min(consumed, text.size());
  // Nothing has been read, so there is no last byte to point at: column 0 says so.
  if (consumed == 0) return {1, 0};
  std::size_t last = consumed - 1;
  auto before = text.substr(0, last);
  std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  auto newline = before.rfind('\n');
  std::size_t column = newline == std::string_view::npos ? last + 1 : last - newline;
  return {line, column};
}

std::string at_position(std::string_view message, std::string_view text, std::size_t consumed) {
  auto where = position_of(text, consumed);
  return fmt::format("{} at line {}, column {}", message, where.line, where.column);
}

// What the parser says went wrong, without the opening it puts before it,
// "[json.exception.parse_error.<id>] parse error" and its own count of lines
// and columns up to ": ": the position is told from the byte, like every
// other refusal's. A text that does not open so is kept whole.
std::string_view parse_error_detail(const nlohmann::detail::exception& failure) {
  std::string_view what = failure.what();
  const std::string opening = fmt::format("[json.exception.parse_error.{}] parse error", failure.id);
  if (!what.starts_with(opening)) return what;
  auto colon = what.find(": ", opening.size());
  return colon == std::string_view::npos ? what : what.substr(colon + 2);
}

// An input iterator over the text that tells how far the parser has read, so
// that each finished value knows where it ended.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, const char* begin, std::size_t* consumed)
      : at_(at), begin_(begin), consumed_(consumed) {}
  reference operator*() const { return *at_; }
  // Copies made by the parser share one counter through the pointer, so the reader sees the
  // progress whichever copy is advanced. The count is the distance from the start, not a running
  // sum, so it cannot drift.
  CountingIterator& operator++() {
    ++at_;
    *consumed_ = static_cast<std::size_t>(at_ - begin_);
    return *this;
  }
  CountingIterator operator++(int) {
    auto before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char* begin_;
  std::size_t* consumed_;
};

// Builds the tree from the parser's events, keeping repeated keys and the
// kind of each number.
class TreeBuilder final : public EventReader {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = std::string;
  using binary_t = nlohmann::json::binary_t;

  explicit TreeBuilder(std::string_view text) : text_(text) {}

  bool null() override { return scalar(Node{}); }
  bool boolean(bool value) override {
    Node node{.kind = Kind::Boolean};
    node.boolean = value;
    return scalar(std::move(node));
  }
  bool number_integer(number_integer_t value) override {
    // The lexer hands "-0" over as a signed zero; it is the integer 0.
    Node node{.kind = value < 0 ? Kind::Negative : Kind::Unsigned};
    if (value < 0) node.negative = value;
    else node.unsigned_value = static_cast<std::uint64_t>(value);
    return scalar(std::move(node));
  }
  bool number_unsigned(number_unsigned_t value) override {
    Node node{.kind = Kind::Unsigned};
    node.unsigned_value = value;
    return scalar(std::move(node));
  }
  // The parsed double is dropped and the literal kept, so messages show the number as it was
  // written; to_plain converts it when a number is needed.
  bool number_float(number_float_t, const string_t& literal) override {
    Node node{.kind = Kind::Float};
    node.text = literal;
    return scalar(std::move(node));
  }
  bool string(string_t& value) override {
    Node node{.kind = Kind::String};
    node.text = std::move(value);
    return scalar(std::move(node));
  }
  // JSON text has no binary values, so this event is refused.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Kind::Object); }
  bool key(string_t& name) override {
    // Held until the value arrives. When that value is an object, open() attaches it and so uses
    // up this key before the inner keys overwrite it.
    key_ = std::move(name);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Kind::Array); }
  bool end_array() override { return close(); }
  // A number too large for a double arrives here as another exception type, which has no byte
  // index; the count passed by the parser stands in for it. Its message does not match the
  // parse_error opening either and is kept whole.
  bool parse_error(std::size_t consumed, const std::string&, const nlohmann::detail::exception& failure) override {
    const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&failure);
    std::size_t byte = parse ? parse->byte : consumed;
    error_ = at_position(parse_error_detail(failure), text_, byte);
    return false;
  }

  // Moves the tree out, so it is for one call after a successful parse.
  Node take_root() { return std::move(root_); }
  Error stopped_because() const override { return Error::without_code(error_); }

 private:
  // Puts a finished scalar or a just opened container where it belongs: as the root when nothing
  // is open, otherwise at the end of the innermost container. The returned reference is what
  // open() remembers. The end set here is final for scalars, while close() replaces it for
  // containers.
  Node& attach(Node node) {
    node.end = consumed();
    if (open_.empty()) {
      root_ = std::move(node);
      return root_;
    }
    Node& parent = *open_.back();
    if (parent.kind == Kind::Array) {
      parent.items.push_back(std::move(node));
      return parent.items.back();
    }
    parent.members.push_back(Member{std::move(key_), std::move(node)});
    return parent.members.back().value;
  }
  bool scalar(Node node) {
    attach(std::move(node));
    return true;
  }
  bool open(Kind kind) {
    // Checked before attaching, so exactly json_nesting_limit containers may be open at once.
    // Scalars do not count. The limit also bounds the recursion of to_plain over a parsed tree.
    if (open_.size() >= json_nesting_limit) {
      error_ = at_position(fmt::format("nesting deeper than {} levels", json_nesting_limit), text_, consumed());
      return false;
    }
    // Only the innermost open container grows, so pointers to the open
    // ancestors stay valid.
    open_.push_back(&attach(Node{.kind = kind}));
    return true;
  }
  bool close() {
    // Moves the end from the opening to the closing bracket, which is where errors about the whole
    // container, such as a missing field, then point.
    open_.back()->end = consumed();
    open_.pop_back();
    return true;
  }

  std::string_view text_;
  Node root_;
  // The open containers from the root inwards, as pointers into root_. The builder must not be
  // copied or moved while this is not empty.
  std::vector<Node*> open_;
  std::string key_;
  std::string error_;
};

std::string literal_of(const Node& node) {
  switch (node.kind) {
    case Kind::Negative: return std::to_string(node.negative);
    case Kind::Unsigned: return std::to_string(node.unsigned_value);
    default: return node.text;
  }
}

}  // namespace

// Runs one parse and gathers its ways to fail into one error: an exception, an event that answered
// false, or text that the parser lets pass but this format refuses.
ErrorOr<void> read_events(std::string_view text, EventReader& reader) {
  // The parser would skip a byte-order mark silently; the stored form never
  // has one, so it is refused like any other stray byte.
  if (text.starts_with("\xEF\xBB\xBF")) return fail_without_code(at_position("expected value", text, 1));
  reader.consumed_ = 0;
  CountingIterator first(text.data(), text.data(), &reader.consumed_);
  CountingIterator last(text.data() + text.size(), text.data(), &reader.consumed_);
  bool ok = false;
  try {
    // The two flags demand that the parser reach the end of the input and that comments be
    // refused.
    ok = nlohmann::json::sax_parse(first, last, &reader, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& failure) {
    return fail_without_code(at_position(failure.what(), text, reader.consumed_));
  }
  // False comes from a syntax error or from an event that stopped the parse; either way the reader
  // has the reason.
  if (!ok) return fail(reader.stopped_because());
  // The lexer takes a NUL byte for the end of the input, so whatever follows
  // one would pass unread; JSON allows no NUL outside a string, and inside
  // one the parser has already refused it.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return fail_without_code(at_position("syntax error while parsing value - unexpected NUL byte; expected end of input", text,
                            nul + 1));
  return {};
}

ErrorOr<Node> parse_tree(std::string_view text) {
  TreeBuilder builder(text);
  TRY(read_events(text, builder));
  return builder.take_root();
}

ErrorOr<nlohmann::json> parse_plain(std::string_view text) {
  Node root = TRY(parse_tree(text));
  // The plain tree holds its own copies, so it may outlive the root and the text.
  return Value(root, text).to_plain();
}

std::string Value::describe() const {
  const Node& node = *node_;
  switch (node.kind) {
    case Kind::Null: return "null";
    case Kind::Boolean: return fmt::format("boolean `{}`", node.boolean);
    case Kind::Negative:
    case Kind::Unsigned: return fmt::format("integer `{}`", literal_of(node));
    case Kind::Float: return fmt::format("floating point `{}`", node.text);
    case Kind::String: return fmt::format("string \"{}\"", node.text);
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

Error Value::error(std::string_view message) const { return Error::without_code(at_position(message, text_, node_->end)); }

Error Value::invalid_type(std::string_view expected) const {
  return error(fmt::format("invalid type: {}, expected {}", describe(), expected));
}

ErrorOr<bool> Value::boolean() const {
  if (node_->kind != Kind::Boolean) return fail(invalid_type("a boolean"));
  return node_->boolean;
}

// A negative integer has the right type but a wrong value, hence its own message. 2.0 is refused
// as a floating point number although it is whole.
ErrorOr<std::uint64_t> Value::u64() const {
  if (node_->kind == Kind::Negative)
    return fail(error(fmt::format("invalid value: {}, expected an unsigned 64-bit integer", describe())));
  if (node_->kind != Kind::Unsigned) return fail(invalid_type("an unsigned 64-bit integer"));
  return node_->unsigned_value;
}

ErrorOr<std::uint32_t> Value::u32() const {
  bool integer = node_->kind == Kind::Negative || node_->kind == Kind::Unsigned;
  if (!integer) return fail(invalid_type("an unsigned 32-bit integer"));
  // The kind must be tested too: a negative node leaves unsigned_value at 0, so -5 would otherwise
  // be read as 0. 4294967295 passes and 4294967296 is refused.
  if (node_->kind == Kind::Negative || node_->unsigned_value > std::numeric_limits<std::uint32_t>::max())
    return fail(error(fmt::format("invalid value: {}, expected an unsigned 32-bit integer", describe())));
  return static_cast<std::uint32_t>(node_->unsigned_value);
}

ErrorOr<std::string> Value::string() const {
  if (node_->kind != Kind::String) return fail(invalid_type("a string"));
  return node_->text;
}

ErrorOr<std::vector<Value>> Value::items() const {
  if (node_->kind != Kind::Array) return fail(invalid_type("a sequence"));
  std::vector<Value> out;
  out.reserve(node_->items.size());
  // The elements point into this node's items, so they are valid as long as the tree is.
  for (const Node& item : node_->items) out.emplace_back(item, text_);
  return out;
}

// Walks the members in document order and hands known ones to their readers. The first error ends
// the walk, and targets filled before it keep their new values, so the caller should drop a record
// that failed.
ErrorOr<void> Value::fields(std::string_view expected, std::initializer_list<Field> known) const {
  if (node_->kind != Kind::Object) return fail(invalid_type(expected));
  std::vector<bool> seen(known.size(), false);
  for (const auto& [name, member] : node_->members) {
    auto field = std::find_if(known.begin(), known.end(), [&](const Field& f) { return f.name == name; });
    // Skipped before the duplicate check, which is why unknown keys may repeat.
    if (field == known.end()) continue;
    auto index = static_cast<std::size_t>(field - known.begin());
    Value value(member, text_);
    // The position is the end of the second value, and the first one has already been read.
    if (seen[index]) return fail(value.error(fmt::format("duplicate field `{}`", name)));
    seen[index] = true;
    TRY(field->read(value));
  }
  for (std::size_t index = 0; index < known.size(); ++index) {
    const Field& field = known.begin()[index];
    // A key given as null was seen, so it is not missing; its reader decides whether null is
    // allowed. Of several missing keys, the first in the order of `known` is named.
    if (field.required && !seen[index]) return fail(error(fmt::format("missing field `{}`", field.name)));
  }
  return {};
}

nlohmann::json Value::to_plain() const {
  const Node& node = *node_;
  switch (node.kind) {
    case Kind::Null: return nullptr;
    case Kind::Boolean: return node.boolean;
    case Kind::Negative: return node.negative;
    case Kind::Unsigned: return node.unsigned_value;
    case Kind::Float: return std::strtod(node.text.c_str(), nullptr);
    case Kind::String: return node.text;
    case Kind::Array: {
      auto out = nlohmann::json::array();
      for (const Node& item : node.items) out.push_back(Value(item, text_).to_plain());
      return out;
    }
    case Kind::Object: {
      auto out = nlohmann::json::object();
      // Plain assignment lets a repeat replace the earlier value: {"a":1,"a":2} becomes {"a":2}.
      for (const auto& [name, member] : node.members) out[name] = Value(member, text_).to_plain();
      return out;
    }
  }
  return nullptr;
}

ErrorOr<bool> read_bool(const Value& value) { return value.boolean(); }
ErrorOr<std::uint32_t> read_u32(const Value& value) { return value.u32(); }
ErrorOr<std::uint64_t> read_u64(const Value& value) { return value.u64(); }
ErrorOr<std::string> read_string(const Value& value) { return value.string(); }
ErrorOr<std::optional<std::string>> read_optional_string(const Value& value) { return read_nullable(value, read_string); }

nlohmann::ordered_json optional_text_json(const std::optional<std::string>& text) {
  // Both branches are built as ordered_json because the conditional needs one common type.
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

ErrorOr<std::string> write_pretty(const nlohmann::ordered_json& value) {
  try {
    // dump() throws on invalid UTF-8 by default; the handler below turns that into an ordinary
    // error.
    return value.dump(2) + "\n";
  } catch (const nlohmann::json::exception& failure) {
    // "[json.exception.type_error.316] invalid UTF-8 byte ..." without the tag.
    std::string_view what = failure.what();
    auto tag_end = what.find("] ");
    // Copied into a string, since the view points into the exception, which ends with the handler.
    return fail_without_code(std::string(tag_end == std::string_view::npos ? what : what.substr(tag_end + 2)));
  }
}

}  // namespace corvane::json
