/*
 * Tracks bracket nesting in raw text with a counter instead of a parser, and words a parsed value
 * by its type, showing the content of scalars but not of containers.
 */
#include "base/json_text.hpp"

namespace tolvdl::base {

bool json_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    switch (text[at]) {
      case '[':
      case '{':
        // With limit 2, "[[" passes and the third bracket of "[[[" returns true.
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        // The depth is unsigned, so a stray closer must not wrap it below zero.
        if (depth > 0) --depth;
        break;
      case '"':
        // To the closing quote, stepping over each escaped character.
        for (at = text.find_first_of("\\\"", at + 1); at < text.size() && text[at] == '\\';
             at = text.find_first_of("\\\"", at + 2)) {
        }
        // An unclosed string leaves npos here, which the loop's ++at would wrap to 0, scanning the
        // text again without end.
        if (at >= text.size()) return false;
        break;
      default:
        break;
    }
  }
  return false;
}

std::string json_found_text(const nlohmann::json& value) {
  using nlohmann::json;
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean `" + value.dump() + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case json::value_t::string:
      // Invalid UTF-8 becomes U+FFFD; the default strict handler would throw.
      return "string " + value.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

}  // namespace tolvdl::base
