#pragma once
// Texts on their way to and from the page. A name on disk is bytes, and the
// page's JSON holds only Unicode: each byte outside a well-formed UTF-8
// sequence travels as the private-use code point U+10FF00 + byte, and so do
// the bytes of a name's own characters in U+10FF00..U+10FFFF, so that every
// text comes back from the page as the bytes it left as.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

std::string to_page_text(std::string_view bytes);
std::string from_page_text(std::string_view text);

// Every string and object key of the value, converted in place.
void to_page_json(nlohmann::json& value);
void from_page_json(nlohmann::json& value);

// The JSON text of a value for the page, its strings converted.
std::string page_json_text(const nlohmann::json& value);

// Appends the bytes as a JSON string in its page form, exactly as
// page_json_text writes a string: lists of many thousand names are written
// straight into their text, without a value tree on the way.
void append_page_json_string(std::string& out, std::string_view bytes);

// An answer already written as the page's JSON text. It rides in the json
// value as bytes of its own subtype, so the dispatcher, the shell and the
// runner pass it on as it stands, and page_json_text gives it back unchanged.
nlohmann::json page_json_answer(std::string_view text);

// The text of such an answer, or none for any other value.
std::optional<std::string_view> page_json_answer_text(const nlohmann::json& value);

// Such an answer written in parts straight into the bytes it rides in, so
// that a list of a million names is held once, not once more as a text.
class PageAnswerWriter {
 public:
  // Room for this many bytes is taken at once (only what is written takes
  // memory), so that the bytes are moved only when the text outgrows it.
  explicit PageAnswerWriter(std::size_t expected_bytes);
  // The text to append the next part to; part_done() after each part.
  std::string& text() { return part_; }
  void part_done();
  nlohmann::json finish();

 private:
  void move_part();
  std::vector<std::uint8_t> bytes_;
  std::string part_;
};

// A list of texts as such an answer: the text json(texts) would give the
// page; `text(i)` gives the i-th.
nlohmann::json page_json_string_list(std::size_t count, const std::function<std::string_view(std::size_t)>& text);

}  // namespace corvane
