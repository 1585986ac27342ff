/*
 * Compares version texts by up to three numbers: version_parts cuts the text, parse_version turns
 * the pieces into values, and is_newer compares them from the left.
 */
#include "update/version.hpp"

#include <algorithm>
#include <limits>

namespace tolvdl::update {
namespace {

constexpr std::size_t kCountedParts = 3;

bool is_separator(char c) {
  return c == '.' || c == '-' || c == '+';
}

std::uint64_t piece_value(std::string_view piece) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') break;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying whether value * 10 + digit would pass kMax, since unsigned
    // arithmetic would wrap silently.
    if (value > (kMax - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::vector<std::string_view> version_parts(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (parts.size() < kCountedParts) {
    std::size_t end = start;
    while (end < text.size() && !is_separator(text[end])) ++end;
    parts.push_back(text.substr(start, end - start));
    // Leaves only at the end of the text, so a trailing separator adds an empty piece: "1." gives
    // "1" and "".
    if (end >= text.size()) break;
    start = end + 1;
  }
  return parts;
}

std::vector<std::uint64_t> parse_version(std::string_view text) {
  std::vector<std::uint64_t> values;
  for (std::string_view piece : version_parts(text)) values.push_back(piece_value(piece));
  return values;
}

// Equal versions are not newer: "1.2" equals "1.2.0", and "1.2.0-5" equals "1.2.0" because the
// fourth piece is not counted.
bool is_newer(std::string_view candidate, std::string_view current) {
  const auto a = parse_version(candidate);
  const auto b = parse_version(current);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::uint64_t x = i < a.size() ? a[i] : 0;
    const std::uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

}  // namespace tolvdl::update
