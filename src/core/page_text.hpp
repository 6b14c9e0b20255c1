#pragma once
// Texts on their way to and from the page. A name on disk is bytes, and the
// page's JSON holds only Unicode: each byte outside a well-formed UTF-8
// sequence travels as the private-use code point U+10FF00 + byte, and so do
// the bytes of a name's own characters in U+10FF00..U+10FFFF, so that every
// text comes back from the page as the bytes it left as.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace corvane {

std::string to_page_text(std::string_view bytes);
std::string from_page_text(std::string_view text);

// Every string and object key of the value, converted in place.
void to_page_json(nlohmann::json& value);
void from_page_json(nlohmann::json& value);

// The JSON text of a value for the page, its strings converted.
std::string page_json_text(const nlohmann::json& value);

}  // namespace corvane
