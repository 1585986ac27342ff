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

// Values from outside are refused past this depth: real ones stay within a few levels, while the
// library copies and writes out values recursively, so a deep enough one would end the thread's
// stack.
inline constexpr std::size_t kMaxJsonDepth = 512;
inline constexpr std::string_view kTooDeep = "nesting deeper than 512 levels";

// Whether the text opens more than `limit` arrays and objects inside one another (brackets in
// strings do not count). One linear pass, meant for a text before it is parsed; a text that is
// no JSON gives an answer of no meaning.
bool json_deeper_than(std::string_view text, std::size_t limit = kMaxJsonDepth);

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence",
// "map".
std::string json_found_text(const nlohmann::json& value);

}  // namespace tolvdl::base
