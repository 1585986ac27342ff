#include "app/run.hpp"

#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <system_error>

#include "api/api_client.hpp"
#include "app/log_setup.hpp"
#include "app/startup.hpp"
#include "base/fatal.hpp"
#include "base/logger.hpp"
#include "base/worker_pool.hpp"
#include "commands/dispatcher.hpp"
#include "deeplink/deeplink.hpp"
#include "download/progress.hpp"
#include "shell/app_context.hpp"
#include "shell/gtk_shell.hpp"

namespace tolvdl::app {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr std::string_view kStartupFailed = "启动失败";

struct ContextJob {
  const base::AssetTable* assets;
  shell::AppContext context;
};

// The context is built on a thread of its own with a large stack, as the shell's own data once
// needed; the main thread waits for it.
shell::AppContext build_context(const base::AssetTable& assets) {
  ContextJob job{&assets, {}};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStack);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        auto* job = static_cast<ContextJob*>(data);
        job->context = shell::generated_context(*job->assets);
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (started != 0) base::fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return job.context;
}

}  // namespace

void run(int argc, char** argv, const base::AssetTable& assets, RunOptions options) {
  // A closed pipe on standard output or a peer's closed socket must not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args = collect_arguments(argc, argv);
  const std::optional<std::string> startup_link = find_deeplink_arg(args);

  auto claimed = shell::GtkShell::claim_instance(std::string(platform::kAppIdentifier), argc, argv);
  if (claimed && !*claimed) std::exit(0);  // a later launch: handed over to the running instance

  const platform::UserFolders folders = platform::user_folders_from_environment();
  std::error_code ignored;
  fs::create_directories(program_log_dir(folders), ignored);
  if (auto logger = base::init_logger(logger_config(folders)); !logger) {
    base::fatal(std::string(kStartupFailed) + ": " + logger.error());
  }
  if (!claimed) {
    base::log_error(base::kLogApp, claimed.error());
    base::fatal(kStartupFailed);
  }
  const std::unique_ptr<shell::GtkShell> shell = std::move(*claimed);

  shell::AppContext context = build_context(assets);
  context.main_window.page = options.main_page;

  base::WorkerPool pool;
  AppState state;
  commands::CommandContext commands{.shell = shell.get(), .pool = &pool};
  const DeeplinkHandler deeplinks = [&](std::string link) {
    deeplink::handle_deeplink(*shell, deeplink_context(state), std::move(link));
  };

  shell::ShellHooks hooks;
  hooks.on_first_launch = [&] {
    setup_app(*shell, SetupInputs{folders, startup_link,
                                  [&](const AppState& made) {
                                    state = made;
                                    commands.profile = made.profile;
                                    commands.downloads = made.downloads;
                                    commands.links = made.links;
                                  },
                                  deeplinks});
  };
  hooks.on_second_launch = [&](std::vector<std::string> launch_args) {
    on_second_instance(*shell, launch_args, deeplinks);
  };
  hooks.on_command = [&](commands::CommandCall& call) {
    if (!commands::invoke_handler(commands, call) &&
        !(options.other_commands && options.other_commands(commands, call))) {
      call.respond.answer(std::unexpected(commands::command_not_found(call.name)));
    }
  };

  const auto cache = platform::app_cache_dir(folders);
  const fs::path webview_dir =
      (cache ? *cache : fs::path(".") / std::string(platform::kAppIdentifier)) / "webview";
  const bool automation = automation_allowed(args, std::getenv(kAutomationVariable.data()));
  if (!automation && has_automation_flag(args)) {
    base::log_warn(base::kLogApp, "未允许自动化，已忽略 --automation");
  }
  const int code = shell->run(
      context, shell::ShellOptions{webview_dir, automation, options.held, options.window_times},
      std::move(hooks));
  // The last window is closed: the jobs stop where they are, but the final sizes already queued
  // for the service still get one service time limit to go out.
  (void)download::wait_for_queued_final_reports(api::kRequestLimit);
  std::exit(code);
}

}  // namespace tolvdl::app
