/*
 * Carries a launch's arguments through GApplication, marked by hand_over and restored by
 * launch_arguments.
 */
#include "shell/command_line.hpp"

namespace tolvdl::shell {

void hand_over(GApplication* app, int argc, char** argv) {
  std::vector<std::string> marked{argc > 0 ? argv[0] : "tolvdl"};
  for (int i = 1; i < argc; ++i) marked.push_back(std::string(kHandedOverMark) + argv[i]);
  // These pointers refer into `marked`, which must not grow from here on, or its strings could
  // move.
  std::vector<char*> handed;
  for (std::string& arg : marked) handed.push_back(arg.data());
  // The closing null ends the array as argv requires and is left out of the count below.
  handed.push_back(nullptr);
  // Whatever GApplication answers, this process only has to exit.
  g_application_run(app, static_cast<int>(handed.size()) - 1, handed.data());
}

std::vector<std::string> launch_arguments(GApplicationCommandLine* command_line) {
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  for (std::size_t i = 1; i < args.size(); ++i) {
    // At most one mark comes off, so an argument given as "@x" travels as "@@x" and arrives as
    // "@x". The program's name was never marked and is skipped.
    if (args[i].starts_with(kHandedOverMark)) args[i].erase(0, kHandedOverMark.size());
  }
  return args;
}

}  // namespace tolvdl::shell
