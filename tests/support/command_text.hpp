#pragma once
// Command answers as text, so that a failing comparison shows what came back.
#include <string>
#include <string_view>

#include "commands/command.hpp"

namespace tolvdl::testing {

inline std::string shown(const commands::CommandResult& result) {
  return result ? "value " + result->dump() : "rejection " + result.error().dump();
}
inline std::string value(const nlohmann::json& answer) {
  return "value " + answer.dump();
}
// An answer built from a record, its fields in the order given.
inline std::string record_value(const nlohmann::ordered_json& answer) {
  return "value " + answer.dump();
}
inline std::string rejection(std::string_view text) {
  return "rejection " + nlohmann::json(text).dump();
}

}  // namespace tolvdl::testing
