#pragma once
// How the program's JSON readers name what they found, in their error messages.
#include <nlohmann/json.hpp>
#include <string>

namespace tolvdl::lib {

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence",
// "map".
std::string json_found_text(const nlohmann::json& value);

}  // namespace tolvdl::lib
