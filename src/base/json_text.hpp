#pragma once
// How the program's JSON readers name what they found, in their error messages.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tolvdl::base {

// The JSON library skips a UTF-8 byte-order mark before a value; our readers take exactly one
// JSON value, so they refuse a text that begins with one, with this reader message.
inline constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";
inline constexpr std::string_view kNoValueAtStart = "expected value at line 1 column 1";

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence",
// "map".
std::string json_found_text(const nlohmann::json& value);

}  // namespace tolvdl::base
