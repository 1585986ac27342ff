// The real program with one extra page and one extra command, for driving the window in tests.
#include <array>
#include <cstdlib>

#include "app/run.hpp"
#include "base/assets.hpp"
#include "commands/dispatcher.hpp"
#include "contract/emit.hpp"

namespace tolvdl::testing {

const base::AssetTable& probe_assets();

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

// Opens a small window of the label given with one of the pages, in the top left corner, as
// the program would open one of its own.
commands::CommandResult probe_open_window(const commands::CommandContext& context,
                                          const commands::CommandCall& call) {
  const base::WindowConfig config{.label = call.args.value("label", ""),
                                  .page = call.args.value("page", ""),
                                  .title = "probe",
                                  .width = 200,
                                  .height = 120,
                                  .visible = true};
  auto created = context.shell->create_window(config);
  if (!created) return std::unexpected(nlohmann::json(created.error()));
  return *created;
}

constexpr std::array kProbeCommands = {
    commands::CommandRow{"probe_emit", commands::CommandKind::Task, probe_emit},
    commands::CommandRow{"probe_open_window", commands::CommandKind::Main, probe_open_window},
};

}  // namespace
}  // namespace tolvdl::testing

int main(int argc, char** argv) {
  // A test may open another probe page as window "main".
  const char* page = std::getenv("TOLVDL_PROBE_PAGE");
  tolvdl::app::run(argc, argv, tolvdl::testing::probe_assets(),
                   {.main_page = page ? page : "probe.html",
                    .other_commands = [](const auto& context, auto& call) {
                      return tolvdl::commands::invoke_from(tolvdl::testing::kProbeCommands, context,
                                                           call);
                    }});
}
