#pragma once
// Text helpers shared by every module: the program works in UTF-8 throughout, and what reaches
// users or logs is cut and trimmed by code point, never by byte.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace tolvdl::base {

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The same; valid bytes are handed back as they are, without a copy.
std::string utf8_lossy(std::string&& bytes);

bool is_valid_utf8(std::string_view bytes);
// Where the first byte at or after `from` lies that starts no valid UTF-8 sequence; the size when
// there is none.
std::size_t first_invalid_utf8(std::string_view bytes, std::size_t from = 0);

// Unicode White_Space (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000). Malformed bytes are never white space.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_start_white_space(std::string_view text);

// The first `count` code points of valid UTF-8 text (all of it when shorter).
std::string_view first_code_points(std::string_view text, std::size_t count);
std::size_t code_point_count(std::string_view text);

// Replaces each "{}" of the pattern with the next value, in order; extra "{}" stay as they are.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values);

// The text in double quotes for a log line, with quotes, backslashes and controls escaped.
std::string quoted(std::string_view text);
// "None", or Some("…") with the text quoted as above.
std::string optional_quoted(const std::optional<std::string>& value);

enum class HexCase { Lower, Upper };

// The hex digit of the value's low four bits.
char hex_digit(unsigned value, HexCase letters = HexCase::Lower);
// Appends the byte as two hex digits.
void append_hex(std::string& out, unsigned char byte, HexCase letters = HexCase::Lower);
// The value of one hex digit of either case, or -1 for any other character.
int hex_value(char c);

enum class PlusSign { Refused, Allowed };

// One or more ASCII decimal digits, after one leading "+" when allowed, and nothing else (no
// space, no "-"); absent when the text is anything else or the value does not fit in 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text,
                                           PlusSign plus = PlusSign::Refused);

}  // namespace tolvdl::base
