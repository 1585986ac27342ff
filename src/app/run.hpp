#pragma once
// The program: claims the single instance, sets up the log, builds the context and the shell and
// runs the event loop. Never returns.
#include <functional>
#include <memory>
#include <string>

#include "base/assets.hpp"
#include "commands/command.hpp"

namespace tolvdl::app {

struct RunOptions {
  std::string main_page = "index.html";
  // Asked for a command that no row of the table has; true when it took the call.
  std::function<bool(const commands::CommandContext&, commands::CommandCall&)> other_commands;
};

[[noreturn]] void run(int argc, char** argv, const base::AssetTable& assets,
                      RunOptions options = {});

}  // namespace tolvdl::app
