// The real program with one extra page and one extra command, for driving the window in tests.
#include <array>
#include <cstdlib>

#include "app/run.hpp"
#include "base/assets.hpp"
#include "base/shell.hpp"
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

// Asks for every window operation from a worker thread, where the shell must refuse each one
// rather than touch GTK.
commands::CommandResult probe_windows_off_main(const commands::CommandContext& context,
                                               const commands::CommandCall&) {
  base::Shell& shell = *context.shell;
  const auto created = shell.create_window({.label = "off-main", .page = "probe.html"});
  return nlohmann::json{
      {"exists", shell.window_exists(base::kMainWindow)},
      {"shown", shell.show_window(base::kMainWindow)},
      {"unminimized", shell.unminimize_window(base::kMainWindow)},
      {"focused", shell.focus_window(base::kMainWindow)},
      {"closed", shell.close_window(base::kMainWindow)},
      {"created", created ? nlohmann::json(*created) : nlohmann::json(created.error())}};
}

constexpr std::array kProbeCommands = {
    commands::CommandRow{"probe_emit", commands::CommandKind::Task, probe_emit},
    commands::CommandRow{"probe_open_window", commands::CommandKind::Main, probe_open_window},
    commands::CommandRow{"probe_windows_off_main", commands::CommandKind::Task,
                         probe_windows_off_main},
};

}  // namespace
}  // namespace tolvdl::testing

int main(int argc, char** argv) {
  // A test may open another probe page as window "main".
  const char* page = std::getenv("TOLVDL_PROBE_PAGE");
  // and hold the confirmation page back until a file appears, as a loaded machine would, and
  // shorten the wait for a page that does not paint.
  const char* release = std::getenv("TOLVDL_PROBE_CONFIRM_RELEASED_BY");
  const char* deadline_ms = std::getenv("TOLVDL_PROBE_PAINT_DEADLINE_MS");
  tolvdl::shell::WindowTimes times;
  if (deadline_ms) times.paint_deadline = std::chrono::milliseconds(std::atoi(deadline_ms));
  tolvdl::app::run(
      argc, argv, tolvdl::testing::probe_assets(),
      {.main_page = page ? page : "probe.html",
       .other_commands =
           [](const auto& context, auto& call) {
             return tolvdl::commands::invoke_from(tolvdl::testing::kProbeCommands, context, call);
           },
       .held = {.path = release ? "/confirm.html" : "", .released_by = release ? release : ""},
       .window_times = times});
}
