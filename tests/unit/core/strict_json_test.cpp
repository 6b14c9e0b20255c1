/*
 * Turns JSON text into a small sample record and JSON values back into text, and compares both the
 * results and the exact wording of the refusals. Text goes through read_sample, which hands the
 * parsed root to one reader callback per known field; the first reader that fails ends the read
 * with its error. Error texts carry a line and column, so the tables below depend on the exact
 * spacing of their inputs. The nesting tests call parse_tree directly, since the depth limit acts
 * during parsing, before any record exists. The write tests go the other way, through
 * write_pretty.
 */
#include "core/strict_json.hpp"

#include "core/json_limits.hpp"

#include <gtest/gtest.h>
#include "error_of.hpp"

namespace corvane::json {
namespace {

using namespace std::string_literals;

struct Sample {
  std::uint32_t small = 0;
  std::uint64_t big = 0;
  std::optional<std::string> note;
  std::vector<bool> flags;
};

// The callbacks capture s by reference and fill it in as their fields are read. The flag after a
// name says whether the field must be present: `{}` fails on small, while the other three may be
// absent. TRY returns early from a callback with its error, which the outer TRY then returns from
// here.
ErrorOr<Sample> read_sample(std::string_view text) {
  return read_record(text, [](const Value& root) -> ErrorOr<Sample> {
    Sample s;
    // A null is accepted for note because of this wrapper. The flags field has none, so a null
    // there is refused as not being a sequence.
    auto read_note = [](const Value& v) { return read_nullable(v, [](const Value& x) { return x.string(); }); };
    TRY(root.fields("struct Sample",
                    {
                        {"small", true, [&](const Value& v) -> ErrorOr<void> { s.small = TRY(v.u32()); return {}; }},
                        {"big", false, [&](const Value& v) -> ErrorOr<void> { s.big = TRY(v.u64()); return {}; }},
                        {"note", false, [&](const Value& v) -> ErrorOr<void> { s.note = TRY(read_note(v)); return {}; }},
                        {"flags", false,
                         [&](const Value& v) -> ErrorOr<void> {
                           // One element of the wrong type refuses the whole list, so `[true, 1]`
                           // fails on the 1.
                           s.flags = TRY(v.list([](const Value& x) { return x.boolean(); }));
                           return {};
                         }},
                    }));
    // Reached only when fields has succeeded, so a half-filled record never leaves this function.
    return s;
  });
}

TEST(StrictJsonReadTest, AcceptsOnlyWhatTheRecordAllows) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted; else a part of the message
  };
  // A repeated known field is refused, but an unknown one may repeat and hold anything, as the
  // `extra` case shows. Integers are judged by spelling as well as value: `1.0` and `1e3` count as
  // floating point, though both are whole. In the duplicate case the second key starts at column
  // 14, yet column 24 is reported, the closing brace just after the second value. The inputs with
  // a NUL need the s suffix, because a plain literal would end at that byte when made into a
  // std::string.
  const Case cases[] = {
      {R"({"small": 0})", ""},
      {R"({"small": 4294967295, "big": 18446744073709551615})", ""},
      {R"({"small": -0})", ""},
      {R"({"small": 1, "note": null, "flags": []})", ""},
      {R"({"small": 1, "extra": 1, "extra": [null], "extra": {"small": "x"}})", ""},
      {"{\"small\": 1}\n \t\r\n", ""},
      {R"({"small": 1, "small": 2})", "duplicate field `small` at line 1, column 24"},
      {R"({"small": 2.5})", "invalid type: floating point `2.5`, expected an unsigned 32-bit integer"},
      {R"({"small": 1e3})", "floating point `1e3`"},
      {R"({"small": 1.0})", "floating point `1.0`"},
      {R"({"small": -1})", "invalid value: integer `-1`, expected an unsigned 32-bit integer"},
      {R"({"small": 4294967296})", "invalid value: integer `4294967296`"},
      {R"({"small": "5"})", "invalid type: string \"5\""},
      {R"({"small": null})", "invalid type: null"},
      {R"({"small": 1, "big": -5})", "invalid value: integer `-5`, expected an unsigned 64-bit integer"},
      {R"({"small": 1, "big": 18446744073709551616})", "expected an unsigned 64-bit integer"},
      {R"({"small": 1, "flags": null})", "invalid type: null, expected a sequence"},
      {R"({"small": 1, "flags": [true, 1]})", "invalid type: integer `1`, expected a boolean"},
      {R"({})", "missing field `small` at line 1, column 2"},
      {R"([1])", "invalid type: sequence, expected struct Sample"},
      {R"({"small": 1} {})", "at line 1, column"},
      {R"({"small": 1} x)", "at line 1, column"},
      {"{\"small\": 1}\n\n  ,", "at line 3, column 3"},
      {"", "at line 1, column"},
      {"\xEF\xBB\xBF{\"small\": 1}", "at line 1, column 1"},
      {"{\"small\": 1, \"note\": \"\xff\"}", "at line 1, column"},
      {"{\"small\": 1 /* c */}", "at line 1, column"},
      // The parser's lexer stops at a NUL byte; what lies behind one is as
      // foreign as any other text after the value.
      {"{\"small\": 1}\0junk"s, "unexpected NUL byte; expected end of input at line 1, column 13"},
      {"{\"small\": 1}\n\0"s, "unexpected NUL byte; expected end of input at line 2, column 1"},
      {"{\"small\": 1, \"note\": \"a\0b\"}"s, "at line 1, column"},
      {"\0{\"small\": 1}"s, "at line 1, column"},
  };
  for (const Case& c : cases) {
    // Adds the input to any failure message below, which would otherwise not tell which case it
    // came from.
    SCOPED_TRACE(c.text);
    auto read = read_sample(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << read.error();
    } else {
      ASSERT_FALSE(read);
      // Looks for a part of the message, so a case can name just the detail it is about.
      EXPECT_NE(read.error().text().find(c.error), std::string::npos) << read.error();
    }
  }
}

// The parser's own account of a syntax error is kept word for word, placed
// at the line and column of the byte where it stopped.
TEST(StrictJsonReadTest, SyntaxErrorsKeepTheParsersDetail) {
  struct Case {
    std::string text;
    std::string error;
  };
  // These texts are compared whole, so a change in the JSON library's wording shows up here. The
  // column is that of the byte that broke the token: in `  "big": tru}` the literal starts at
  // column 10 and the brace at column 13 is where `true` fails. Empty input has read no byte and
  // reports column 0.
  const Case cases[] = {
      {R"({"small": 1} x)",
       "syntax error while parsing value - invalid literal; last read: '1} x'; expected end of input at line 1, column 14"},
      {"{\"small\": 1,\n  \"big\": tru}",
       "syntax error while parsing value - invalid literal; last read: '\"big\": tru}' at line 2, column 13"},
      {"{\n\"small\" 1}",
       "syntax error while parsing object separator - unexpected number literal; expected ':' at line 2, column 9"},
      {R"({"small": 1 : 2})", "syntax error while parsing object - unexpected ':'; expected '}' at line 1, column 13"},
      {R"({"small": 1, "note": "a\u00"})",
       "syntax error while parsing value - invalid string: '\\u' must be followed by 4 hex digits; last read: "
       "'\"a\\u00\"' at line 1, column 28"},
      {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1, column 0"},
      {"{\"small\": 1}\n\n  ,", "syntax error while parsing value - unexpected ','; expected end of input at line 3, column 3"},
      {"\n\n[1,\n2", "syntax error while parsing array - unexpected end of input; expected ']' at line 4, column 1"},
  };
  for (const Case& c : cases) {
    auto read = read_sample(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
}

TEST(StrictJsonReadTest, ValuesArriveAndPositionsFollowLines) {
  auto read = read_sample("{\n  \"small\": 7,\n  \"big\": 9,\n  \"note\": \"n\",\n  \"flags\": [true, false]\n}\n");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->small, 7u);
  EXPECT_EQ(read->big, 9u);
  // Compares an optional with a plain value; an empty optional is unequal to it, so this also
  // proves that the note was set.
  EXPECT_EQ(read->note, "n");
  EXPECT_EQ(read->flags, (std::vector<bool>{true, false}));

  auto refused = read_sample("{\n  \"small\": 7,\n  \"big\": true\n}");
  ASSERT_FALSE(refused);
  // The column is the last byte of the refused value: `true` covers columns 10 to 13 of the third
  // line.
  EXPECT_EQ(refused.error(), "invalid type: boolean `true`, expected an unsigned 64-bit integer at line 3, column 13");
}

TEST(StrictJsonReadTest, PlainCopyKeepsEveryKind) {
  // The input holds a null, a boolean, a negative and a positive integer, a fraction, a string, an
  // array and an empty object, so a kind that to_plain dropped or changed would make the trees
  // differ.
  auto tree = parse_tree(R"({"a": [null, true, -3, 4, 1.5, "s"], "b": {}})");
  ASSERT_TRUE(tree);
  auto plain = Value(*tree, "").to_plain();
  EXPECT_EQ(plain, nlohmann::json::parse(R"({"a": [null, true, -3, 4, 1.5, "s"], "b": {}})"));
}

// Depth 3 gives `[[[]]]`, which is well formed, so depth alone can cause a refusal.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(StrictJsonReadTest, NestingIsCappedWhileParsing) {
  struct Case {
    std::size_t depth;
    bool accepted;
  };
  // The two middle cases sit on either side of the limit. Every refusal is expected at the bracket
  // one past the limit, column 257, even for 100000 levels, which shows that parsing stops there
  // and does not read on to the end.
  const Case cases[] = {{1, true}, {json_nesting_limit, true}, {json_nesting_limit + 1, false}, {100000, false}};
  for (const auto& c : cases) {
    auto parsed = parse_tree(nested_arrays(c.depth));
    EXPECT_EQ(parsed.has_value(), c.accepted) << c.depth;
    // Asks for the error only if there is one; an accepted text has already been reported by the
    // line above.
    if (!c.accepted && !parsed)
      EXPECT_EQ(testkit::error_of(parsed),
                fmt::format("nesting deeper than 256 levels at line 1, column {}", json_nesting_limit + 1));
  }
  // Objects count like arrays.
  std::string objects;
  // The `<=` opens one level more than the limit allows, and the next line closes just as many
  // around the value 1.
  for (std::size_t i = 0; i <= json_nesting_limit; ++i) objects += "{\"a\":";
  objects += "1" + std::string(json_nesting_limit + 1, '}');
  EXPECT_FALSE(parse_tree(objects).has_value());
}

TEST(StrictJsonWriteTest, TwoSpaceIndentInsertionOrderAndFinalNewline) {
  // An ordered_json keeps its keys in the order they were added; the plain json type would sort
  // alpha before zeta and the expected text would not match.
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["zeta"] = 1;
  value["alpha"] = nlohmann::ordered_json::array({"é", nullptr});
  value["empty_list"] = nlohmann::ordered_json::array();
  value["empty_map"] = nlohmann::ordered_json::object();
  auto text = write_pretty(value);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n  \"zeta\": 1,\n  \"alpha\": [\n    \"é\",\n    null\n  ],\n  \"empty_list\": [],\n"
            "  \"empty_map\": {}\n}\n");
}

TEST(StrictJsonWriteTest, InvalidUtf8FailsWithReason) {
  // The byte 0xff occurs nowhere in valid UTF-8, so this string cannot be written as JSON text.
  nlohmann::ordered_json value = {{"path", "a\xff"}};
  auto text = write_pretty(value);
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().text().starts_with("invalid UTF-8 byte")) << text.error();
}

}  // namespace
}  // namespace corvane::json
