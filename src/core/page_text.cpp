/*
 * Converts raw bytes to text that JSON can hold and back, and writes answers as JSON. Strings are
 * scanned first, so that ordinary text needs no conversion. Value trees are converted recursively,
 * while large lists can skip the tree: a writer gathers text in a small buffer, moves it into a
 * byte vector and hands that over as a tagged binary value. page_json_text recognises the tag and
 * returns those bytes unchanged.
 */
#include "core/page_text.hpp"

#include "base/json_string.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace corvane {
namespace {

constexpr UChar32 escape_base = 0x10FF00;
// Marks a json value's bytes as an answer's finished JSON text.
constexpr std::uint64_t answer_text_subtype = 0x70616765;
// An answer's text goes into its bytes this much at a time.
constexpr std::size_t part_bytes = std::size_t{1} << 16;

// The code point U+10FF00 + byte.
void put_escaped(std::string& out, std::uint8_t byte) {
  // For 0xE9 the top two bits are 3 and the low six 0x29, giving F4 8F BF A9, the UTF-8 form of
  // U+10FFE9.
  out += static_cast<char>(0xF4);
  out += static_cast<char>(0x8F);
  out += static_cast<char>(0xBC + (byte >> 6));
  out += static_cast<char>(0x80 + (byte & 0x3F));
}

bool needs_escape(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  for (std::size_t at = 0; at < text.size();) {
    UChar32 c;
    U8_NEXT(s, at, text.size(), c);
    // U8_NEXT makes c negative for an ill-formed sequence. Code points from escape_base up count
    // too, or decoding would mistake them for escaped bytes.
    if (c < 0 || c >= escape_base) return true;
  }
  return false;
}

template <typename Convert>
void convert_json(nlohmann::json& value, Convert convert) {
  if (value.is_string()) {
    value = convert(value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    for (auto& item : value) convert_json(item, convert);
  } else if (value.is_object()) {
    // Keys cannot be changed in place, so the object is rebuilt.
    nlohmann::json converted = nlohmann::json::object();
    for (auto& [key, item] : value.items()) {
      convert_json(item, convert);
      converted[convert(key)] = std::move(item);
    }
    value = std::move(converted);
  }
}

bool json_needs_escape(const nlohmann::json& value) {
  if (value.is_string()) return needs_escape(value.get_ref<const std::string&>());
  if (value.is_array())
    for (const auto& item : value)
      if (json_needs_escape(item)) return true;
  if (value.is_object())
    for (const auto& [key, item] : value.items())
      if (needs_escape(key) || json_needs_escape(item)) return true;
  return false;
}

}  // namespace

std::string to_page_text(std::string_view bytes) {
  if (!needs_escape(bytes)) return std::string(bytes);
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::string out;
  out.reserve(bytes.size() + 16);
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t start = at;
    UChar32 c;
    U8_NEXT(s, at, bytes.size(), c);
    if (c >= 0 && c < escape_base) {
      out.append(bytes.substr(start, at - start));
      continue;
    }
    // An ill-formed sequence may span several bytes, and each becomes its own code point. A
    // genuine U+10FF41, F4 8F BD 81, grows to sixteen bytes this way.
    for (std::size_t i = start; i < at; ++i) put_escaped(out, s[i]);
  }
  return out;
}

std::string from_page_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  for (std::size_t at = 0; at < text.size();) {
    // Undoes put_escaped: F4 8F BF A9 gives (3 << 6) | 0x29, which is 0xE9. The length test keeps
    // a sequence cut short from being read past its end.
    if (at + 4 <= text.size() && s[at] == 0xF4 && s[at + 1] == 0x8F && s[at + 2] >= 0xBC && s[at + 2] <= 0xBF &&
        (s[at + 3] & 0xC0) == 0x80) {
      out += static_cast<char>(((s[at + 2] - 0xBC) << 6) | (s[at + 3] & 0x3F));
      at += 4;
      continue;
    }
    out += text[at++];
  }
  return out;
}

void to_page_json(nlohmann::json& value) {
  if (json_needs_escape(value)) convert_json(value, [](std::string_view text) { return to_page_text(text); });
}

void from_page_json(nlohmann::json& value) {
  convert_json(value, [](std::string_view text) { return from_page_text(text); });
}

std::string page_json_text(const nlohmann::json& value) {
  // Must come first: dump would write the binary value as an object of byte numbers, not as its
  // text.
  if (auto text = page_json_answer_text(value)) return std::string(*text);
  if (!json_needs_escape(value)) return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  nlohmann::json copy = value;
  to_page_json(copy);
  return copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Printable ASCII but the two characters JSON escapes, as nearly every name
// is: such a text goes as it stands. Looked at eight bytes at a time, since a
// list of a million names spent its time on two passes a byte at a time (a
// word that may hold any other byte is looked at again, byte by byte).
bool plain_json(std::string_view bytes) {
  constexpr std::uint64_t ones = 0x0101010101010101, high = 0x8080808080808080;
  // Subtracting 1 turns a zero byte into 0xFF, setting a top bit that ~word shows was clear
  // before. A quote becomes zero after the XOR with 0x22 and is found this way.
  auto any_zero = [&](std::uint64_t word) { return ((word - ones) & ~word & high) != 0; };
  std::size_t at = 0;
  for (; at + 8 <= bytes.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + at, 8);
    if ((word & high) != 0 || ((word - ones * 0x20) & ~word & high) != 0 || any_zero(word ^ (ones * '"')) ||
        any_zero(word ^ (ones * '\\')) || any_zero(word ^ (ones * 0x7f)))
      break;
  }
  // Takes the last zero to seven bytes, or everything from the word that stopped the loop. A byte
  // from 0x80 up fails the lower bound where char is signed and the upper one where it is not.
  return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end(),
                     [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
}

}  // namespace

void append_page_json_string(std::string& out, std::string_view bytes) {
  if (plain_json(bytes)) {
    out += '"';
    out.append(bytes);
    out += '"';
    return;
  }
  if (!needs_escape(bytes)) return base::append_json_string(out, bytes);
  base::append_json_string(out, to_page_text(bytes));
}

std::optional<std::string_view> page_json_answer_text(const nlohmann::json& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != answer_text_subtype) return std::nullopt;
  // The view points into the value's own bytes, so it must not be used after the value changes or
  // goes away.
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

PageAnswerWriter::PageAnswerWriter(std::size_t expected_bytes) {
  bytes_.reserve(expected_bytes);
  part_.reserve(part_bytes + 4096);
}

void PageAnswerWriter::move_part() {
  bytes_.insert(bytes_.end(), part_.begin(), part_.end());
  part_.clear();
}

void PageAnswerWriter::part_done() {
  if (part_.size() >= part_bytes) move_part();
}

nlohmann::json PageAnswerWriter::finish() {
  move_part();
  // clear() alone would keep the buffer's memory. bytes_ is moved out next, so finish() is for one
  // call.
  part_ = std::string();
  return nlohmann::json::binary(std::move(bytes_), answer_text_subtype);
}

nlohmann::json page_json_string_list(std::size_t count, const std::function<std::string_view(std::size_t)>& text) {
  std::size_t bytes = 2;
  // Two quotes and a comma per item beside the brackets: "a" and "bc" give 2 + 4 + 5 = 11, one
  // more than needed. Escapes can exceed the estimate, and the vector then grows.
  for (std::size_t i = 0; i < count; ++i) bytes += text(i).size() + 3;
  PageAnswerWriter answer(bytes);
  // Stays valid through the loop, since part_done() empties the string without replacing it.
  std::string& out = answer.text();
  out += '[';
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    append_page_json_string(out, text(i));
    answer.part_done();
  }
  out += ']';
  return answer.finish();
}

}  // namespace corvane
