#pragma once
// The text of the records the engine keeps beside a download: a heading line, one "key=value"
// line per key in a fixed order, and an end line. Values are escaped so that no value (an ETag,
// a file id from the service) can make a line of its own.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvdl::download {

std::string record_text(std::string_view heading, std::span<const std::string_view> keys,
                        std::span<const std::string> values);

// The values of a record, in the order of `keys`: only when the text is exactly the heading, one
// line per key in that order and the end line. A record cut short or added to proves nothing.
std::optional<std::vector<std::string>> record_values(std::string_view text,
                                                      std::string_view heading,
                                                      std::span<const std::string_view> keys);

}  // namespace tolvdl::download
