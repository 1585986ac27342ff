/*
 * Checks, repairs, trims, cuts and escapes UTF-8 text, and converts hex and decimal digits. One
 * byte-level test, valid_sequence_length, decides what is well formed: validation and repair reach
 * it through first_invalid, white-space trimming through decode_at. Cutting and counting look only
 * at continuation bytes, so they count on valid input. Nothing here keeps state, and a returned
 * string_view is a part of the caller's buffer, which must outlive it.
 */
#include "base/text.hpp"

#include <cstdint>

namespace tolvdl::base {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence that starts at `at`, or 0 with `invalid` set to the length
// of the maximal subpart to replace (at least 1).
std::size_t valid_sequence_length(std::string_view s, std::size_t at, std::size_t& invalid) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = b(at);
  invalid = 1;
  if (lead < 0x80) return 1;
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
  // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2; the two
  // fall to the last branch, with stray continuation bytes and F5 to FF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    // The narrowed second byte keeps out overlong forms after E0 (below U+0800) and the surrogates
    // U+D800 to U+DFFF after ED.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    // After F0 a smaller second byte would be overlong (below U+10000); after F4 a larger one
    // would pass U+10FFFF.
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (at + k >= s.size()) {
      invalid = k;
      return 0;
    }
    const std::uint8_t c = b(at + k);
    const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) {
      // The k bytes before the bad one began well, so they are replaced together and the bad one
      // is looked at afresh: E2 82 41 gives invalid = 2, hence one U+FFFD and then "A".
      invalid = k;
      return 0;
    }
  }
  return need + 1;
}

// Decodes one code point; a byte that starts no complete sequence decodes as U+FFFD, so that
// malformed text is never read past its end.
char32_t decode_at(std::string_view s, std::size_t at, std::size_t& length) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = b(at);
  std::size_t invalid = 0;
  if (lead < 0x80) {
    length = 1;
    return lead;
  }
  // Once this passes, the bytes that the shifts below read are known to exist.
  if (valid_sequence_length(s, at, invalid) == 0) {
    length = 1;
    return 0xFFFD;
  }
  if (lead < 0xE0) {
    length = 2;
    return ((lead & 0x1F) << 6) | (b(at + 1) & 0x3F);
  }
  if (lead < 0xF0) {
    length = 3;
    return ((lead & 0x0F) << 12) | ((b(at + 1) & 0x3F) << 6) | (b(at + 2) & 0x3F);
  }
  length = 4;
  return ((lead & 0x07) << 18) | ((b(at + 1) & 0x3F) << 12) | ((b(at + 2) & 0x3F) << 6) |
         (b(at + 3) & 0x3F);
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Where the first invalid sequence at or after `at` starts; the size when there is none.
std::size_t first_invalid(std::string_view s, std::size_t at) {
  while (at < s.size()) {
    if (static_cast<std::uint8_t>(s[at]) < 0x80) {
      ++at;
      continue;
    }
    std::size_t invalid = 0;
    const std::size_t n = valid_sequence_length(s, at, invalid);
    if (n == 0) return at;
    at += n;
  }
  return s.size();
}

bool is_continuation(char c) {
  return (static_cast<std::uint8_t>(c) & 0xC0) == 0x80;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    // Copies the valid run in one piece, then puts one U+FFFD for the bad bytes. The loop always
    // moves on, because invalid is at least 1.
    const std::size_t invalid_at = first_invalid(bytes, at);
    out.append(bytes.substr(at, invalid_at - at));
    if (invalid_at == bytes.size()) break;
    std::size_t invalid = 0;
    valid_sequence_length(bytes, invalid_at, invalid);
    out.append(kReplacement);
    at = invalid_at + invalid;
  }
  return out;
}

std::string utf8_lossy(std::string&& bytes) {
  if (is_valid_utf8(bytes)) return std::move(bytes);
  return utf8_lossy(std::string_view(bytes));
}

bool is_valid_utf8(std::string_view bytes) {
  return first_invalid(bytes, 0) == bytes.size();
}

std::size_t first_invalid_utf8(std::string_view bytes, std::size_t from) {
  return first_invalid(bytes, from);
}

std::string_view trim_start_white_space(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t length = 0;
    if (!is_white_space(decode_at(text, at, length))) break;
    at += length;
  }
  return text.substr(at);
}

std::string_view trim_white_space(std::string_view text) {
  text = trim_start_white_space(text);
  std::size_t end = text.size();
  while (end > 0) {
    // Decoding only runs forwards, so this steps back over continuation bytes to the lead byte.
    // For "a" and U+3000 (61 E3 80 80), end is 4, start goes from 3 to 1, and end becomes 1.
    std::size_t start = end - 1;
    while (start > 0 && is_continuation(text[start])) --start;
    std::size_t length = 0;
    if (!is_white_space(decode_at(text, start, length))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view first_code_points(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) {
    // Takes one byte and the continuation bytes behind it, so the cut never splits a character:
    // with a count of 1, C3 A9 62 is cut after two bytes.
    ++at;
    while (at < text.size() && is_continuation(text[at])) ++at;
  }
  return text.substr(0, at);
}

std::size_t code_point_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += is_continuation(c) ? 0 : 1;
  return n;
}

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto next = values.begin();
  std::size_t at = 0;
  while (at < pattern.size()) {
    const std::size_t hole = pattern.find("{}", at);
    if (hole == std::string_view::npos || next == values.end()) {
      out.append(pattern.substr(at));
      break;
    }
    out.append(pattern.substr(at, hole - at));
    // The value is not searched again, so a "{}" inside it stays text; values left over after the
    // last hole are dropped.
    out.append(*next++);
    at = hole + 2;
  }
  return out;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  // Unsigned matters: as signed chars, bytes from 0x80 up would be negative and pass the c < 0x20
  // test, and UTF-8 text would be escaped.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\u{";
      if (c >= 0x10) out.push_back(hex_digit(c >> 4));
      out.push_back(hex_digit(c));
      out += "}";
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

std::string optional_quoted(const std::optional<std::string>& value) {
  return value ? "Some(" + quoted(*value) + ")" : "None";
}

char hex_digit(unsigned value, HexCase letters) {
  constexpr std::string_view kLower = "0123456789abcdef";
  constexpr std::string_view kUpper = "0123456789ABCDEF";
  return (letters == HexCase::Upper ? kUpper : kLower)[value & 0x0F];
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_hex(std::string& out, unsigned char byte, HexCase letters) {
  out.push_back(hex_digit(byte >> 4, letters));
  out.push_back(hex_digit(byte, letters));
}

std::optional<std::uint64_t> parse_decimal(std::string_view text, PlusSign plus) {
  if (plus == PlusSign::Allowed && text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap unseen. With value
    // 1844674407370955161, a digit 5 gives the limit 1844674407370955161 and passes; a digit 6
    // gives 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace tolvdl::base
