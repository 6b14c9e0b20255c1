/*
 * Writes a JSON string literal, copying runs of plain bytes whole and stopping only at those that
 * need an escape.
 */
#include "base/json_string.hpp"

namespace corvane::base {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  out += '"';
  // Start of the run not yet copied; each escape first flushes the run, then moves this past
  // itself.
  std::size_t plain = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    auto byte = static_cast<unsigned char>(text[at]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    out.append(text.substr(plain, at - plain));
    plain = at + 1;
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += digits[byte >> 4];
        out += digits[byte & 0x0f];
    }
  }
  out.append(text.substr(plain));
  out += '"';
}

}  // namespace corvane::base
