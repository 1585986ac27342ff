#pragma once
// A launch's command line on its way to the running instance.
#include <gio/gio.h>

#include <string>
#include <string_view>
#include <vector>

namespace tolvdl::shell {

// GApplication reads its own options ("--gapplication-service" and the like) from the arguments
// it is run with, in either process. A later launch's arguments therefore travel to the running
// instance each behind this mark, so that none can be taken for such an option; the running
// instance takes the mark off again.
inline constexpr std::string_view kHandedOverMark = "@";

// In a later launch: hands the arguments (all but the program's name behind the mark) to the
// running instance that `app` is the remote of.
void hand_over(GApplication* app, int argc, char** argv);

// The arguments of a launch as they were given, marks taken off.
std::vector<std::string> launch_arguments(GApplicationCommandLine* command_line);

}  // namespace tolvdl::shell
