/*
 * Turns one outside text into a JSON object, or an error that names the reason.
 */
#include "core/message_json.hpp"

#include "core/json_limits.hpp"

namespace corvane {

ErrorOr<nlohmann::json> parse_message_object(std::string_view text, std::string_view what) {
  if (text.find('\0') != std::string_view::npos) return fail_without_code(fmt::format("{} contains a NUL byte", what));
  bool too_deep = false;
  auto limit = [&too_deep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    bool opens = event == nlohmann::json::parse_event_t::object_start ||
                 event == nlohmann::json::parse_event_t::array_start;
    // The parser reports the outermost container at depth 0, so a limit of 3 would admit depths 0
    // to 2.
    if (opens && static_cast<std::size_t>(depth) >= json_nesting_limit) too_deep = true;
    return !too_deep;
  };
  auto message = nlohmann::json::parse(text, limit, false);
  // Tested first, since the callback discards the value once too_deep is set, and the next check
  // would then give the wrong reason.
  if (too_deep) return fail_without_code(fmt::format("{} nests deeper than {} levels", what, json_nesting_limit));
  if (message.is_discarded() || !message.is_object()) return fail_without_code(fmt::format("{} is not a JSON object", what));
  return message;
}

}  // namespace corvane
