// The real program with one extra page and one extra command, for driving the window in tests.
#include <array>
#include <cstdlib>

#include "commands/dispatcher.hpp"
#include "contract/emit.hpp"
#include "lib/assets.hpp"
#include "lib/run.hpp"

namespace tolvdl::testing {

const lib::AssetTable& probe_assets();

namespace {

constexpr int kProbeEvents = 20;

// Emits a burst of events from a worker thread, then answers.
commands::CommandResult probe_emit(const commands::CommandContext& context,
                                   const commands::CommandCall&) {
  for (int i = 0; i < kProbeEvents; ++i) {
    contract::emit_checked(*context.shell, "notice",
                           {{"level", "info"}, {"text", std::to_string(i)}});
  }
  contract::emit_checked(*context.shell, "update:progress", {{"received", 1}});
  return nullptr;
}

constexpr std::array kProbeCommands = {
    commands::CommandRow{"probe_emit", commands::CommandKind::Task, probe_emit},
};

}  // namespace
}  // namespace tolvdl::testing

int main(int argc, char** argv) {
  // A test may open another probe page as window "main".
  const char* page = std::getenv("TOLVDL_PROBE_PAGE");
  tolvdl::lib::run(argc, argv, tolvdl::testing::probe_assets(),
                   {.main_page = page ? page : "probe.html",
                    .other_commands = [](const auto& context, auto& call) {
                      return tolvdl::commands::invoke_from(tolvdl::testing::kProbeCommands, context,
                                                           call);
                    }});
}
