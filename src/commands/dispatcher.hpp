#pragma once
// The one command handler the shell calls for every command a page invokes: it selects the row
// of the command table by exact name, then decodes the arguments and runs the body on the main
// thread ("main" rows) or on the worker pool ("task" rows).
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "commands/command.hpp"

namespace tolvdl::commands {

enum class CommandKind { Main, Task };

// Decodes the call's arguments and runs the body. It never answers the call itself: its result
// is the answer.
using CommandHandler = CommandResult (*)(const CommandContext& context, const CommandCall& call);

struct CommandRow {
  std::string_view name;
  CommandKind kind;
  CommandHandler handler;
};

// The program's command table, in the order the names are compared.
std::span<const CommandRow> command_table();

// Called on the main thread. False when no row has the call's name: the call is then left
// untouched and unanswered, for the shell to reject with command_not_found. Otherwise the call
// is answered exactly once: before returning for a "main" row, later from a pool thread for a
// "task" row (the call is moved into the task).
bool invoke_handler(const CommandContext& context, CommandCall& call);

// invoke_handler over any table, so that the threading can be driven with bodies of a test.
bool invoke_from(std::span<const CommandRow> table, const CommandContext& context,
                 CommandCall& call);

// The shell's rejection of a name that is in no row.
nlohmann::json command_not_found(std::string_view name);
// The rejection of a body that failed unexpectedly (threw).
nlohmann::json command_failed(std::string_view name, std::string_view reason);

}  // namespace tolvdl::commands
