#pragma once
// The program: claims the single instance, sets up the log, builds the context and the shell and
// runs the event loop. Never returns.
#include <functional>
#include <memory>
#include <string>

#include "base/assets.hpp"
#include "commands/command.hpp"
#include "shell/gtk_shell.hpp"

namespace tolvdl::app {

struct RunOptions {
  std::string main_page = "index.html";
  // Asked for a command that no row of the table has; true when it took the call.
  std::function<bool(const commands::CommandContext&, commands::CommandCall&)> other_commands;
  shell::HeldAsset held;  // tests only: a page that comes when the test lets it
  shell::WindowTimes window_times;
};

[[noreturn]] void run(int argc, char** argv, const base::AssetTable& assets,
                      RunOptions options = {});

}  // namespace tolvdl::app
