#pragma once
// The setup step that runs once when the event loop starts, and the hand-over of a second
// launch to the running instance.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "base/shell.hpp"
#include "platform/user_folders.hpp"

namespace tolvdl::app {

inline constexpr std::string_view kDeviceIdFile = "device.id";
inline constexpr std::string_view kUpdateScriptPrefix = "quorvel-dl-update-";
inline constexpr std::string_view kUpdateScriptSuffix = ".sh";

using DeeplinkHandler = std::function<void(std::string link)>;

// Arguments as texts: one that is not UTF-8 becomes the empty text, so it can never be taken for
// a link.
std::vector<std::string> checked_arguments(std::vector<std::string> args);

// The command line as checked texts, the program's path first.
std::vector<std::string> collect_arguments(int argc, char** argv);

// The first argument that begins with "quorveldl://", byte for byte.
std::optional<std::string> find_deeplink_arg(const std::vector<std::string>& args);

inline constexpr std::string_view kAutomationFlag = "--automation";
inline constexpr std::string_view kAutomationVariable = "TOLVDL_ALLOW_AUTOMATION";

// Whether an argument after the program's path is exactly the automation flag.
bool has_automation_flag(const std::vector<std::string>& args);

// Whether a WebDriver session may take over the windows: only with the flag on the command line
// and the variable set to "1" in the environment, so that neither alone opens the program up.
bool automation_allowed(const std::vector<std::string>& args, const char* variable_value);

// The data folder: the per-user one, else a folder named like the identifier in the working
// folder.
std::filesystem::path data_dir_for(const platform::UserFolders& folders);

// The trimmed content of device.id when it holds anything; else a new random UUID, written to
// the file when possible.
std::string read_or_create_device_id(const std::filesystem::path& data_dir);

// Deletes the update scripts that earlier runs left in the program's temporary folder.
void sweep_stale_update_scripts(const std::filesystem::path& tmp_dir);

struct SetupInputs {
  platform::UserFolders folders;
  std::optional<std::string> startup_link;
  // Makes the state reachable for commands and the deep-link entry before the window shows.
  std::function<void(const AppState&)> register_state;
  DeeplinkHandler handle_deeplink;
};

// Data folder, settings, device identity, stale scripts, download client, the state; then shows
// window "main" and hands the start-up link on. A download client that cannot be built is fatal.
AppState setup_app(base::Shell& shell, const SetupInputs& inputs);

// A second launch's arguments, checked as the first launch's are: its link goes to the handler
// (logged as link_for_log shows it), and window "main" comes to the front in any case.
void on_second_instance(base::Shell& shell, const std::vector<std::string>& args,
                        const DeeplinkHandler& handle_deeplink);

}  // namespace tolvdl::app
