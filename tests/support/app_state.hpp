#pragma once
// Application states for tests, made of the same parts as the setup step makes.
#include <filesystem>
#include <functional>
#include <string>

#include "app/app_state.hpp"
#include "commands/command.hpp"
#include "platform/data_protection.hpp"
#include "platform/user_folders.hpp"
#include "store/settings.hpp"

namespace tolvdl::testing {

struct StateParts {
  std::filesystem::path data_dir;
  std::string device_id = "device-test-1";
  platform::UserFolders folders;
  platform::DataProtection protection;
  store::Settings settings;
};

// The state with a download client that was never built (its defaults) and no request pending.
app::AppState make_state(StateParts parts);

// Gives the state a profile whose settings are edited in memory only, as if they had been
// loaded so; hand the state to commands after this.
void edit_settings(app::AppState& state, const std::function<void(store::Settings&)>& edit);

// What settings.json of the state holds now, read the way the next start reads it.
store::Settings saved_settings(const app::AppState& state);

// The state the next start makes of the same folders and key: the settings as the file holds
// them now.
app::AppState restarted(const app::AppState& state);

commands::CommandContext command_context(const app::AppState& state, base::Shell* shell,
                                         base::WorkerPool* pool = nullptr);

}  // namespace tolvdl::testing
