#pragma once
// What the benchmark programs share: the median of their runs and the lists of sizes they take.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace tolvdl::bench {

// The middle value; for an even count, the mean of the two in the middle.
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// "A,B,C": whole numbers above 0. None for anything else, an empty list included.
inline std::optional<std::vector<std::size_t>> parse_sizes(std::string_view text) {
  std::vector<std::size_t> sizes;
  for (std::string_view rest = text; !rest.empty();) {
    const auto comma = rest.find(',');
    const auto value = base::parse_decimal(rest.substr(0, comma));
    if (!value || *value == 0) return std::nullopt;
    sizes.push_back(*value);
    rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
  }
  if (sizes.empty()) return std::nullopt;
  return sizes;
}

}  // namespace tolvdl::bench
