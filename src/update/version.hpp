#pragma once
// Version texts of update manifests and how two of them compare.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvdl::update {

// The pieces between ".", "-" and "+", at most the first three; "" gives one empty piece.
std::vector<std::string_view> version_parts(std::string_view text);

// Each piece's leading decimal digits; no digit, or a number past 64 bits, counts as 0.
std::vector<std::uint64_t> parse_version(std::string_view text);

// Whether candidate is the greater version; a missing position counts as 0.
bool is_newer(std::string_view candidate, std::string_view current);

}  // namespace tolvdl::update
