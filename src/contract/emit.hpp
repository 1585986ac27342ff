#pragma once
// The one way events leave the back end: checked against the contract, then sent to every
// window. Neither function ever fails its caller.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/shell.hpp"

namespace tolvdl::contract {

// Logs the payload's contract mismatches, then sends the event unchanged; an emit the shell
// refuses is logged at warn level.
void emit_checked(base::Shell& shell, std::string_view event, const nlohmann::json& payload);

// Sends the short user message {"level", "text"} as "notice". Levels: "info", "success", "warn",
// "error".
void emit_notice(base::Shell& shell, std::string_view level, std::string text);

}  // namespace tolvdl::contract
