/*
 * Turns command lines into checked texts, prepares the application state and passes links to the
 * deep-link handler. setup_app settles the data folder first, because settings and device identity
 * are read from it, then fills an AppState, registers it, shows the main window and only then
 * hands over the start-up link. on_second_instance repeats the argument check and link search for
 * a later launch, then brings the running instance's windows forward.
 */
#include "app/startup.hpp"

#include <algorithm>
#include <system_error>

#include "base/fatal.hpp"
#include "base/files.hpp"
#include "base/logger.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "deeplink/link_text.hpp"
#include "store/project_dirs.hpp"

namespace tolvdl::app {
namespace fs = std::filesystem;
std::vector<std::string> checked_arguments(std::vector<std::string> args) {
  for (std::string& arg : args) {
    // Clearing the text instead of erasing it keeps the positions, so the first item still stands
    // for the program's path.
    if (!base::is_valid_utf8(arg)) arg.clear();
  }
  return args;
}

std::vector<std::string> collect_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  // A null entry is replaced because a std::string must not be built from a null pointer.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  return checked_arguments(std::move(args));
}

std::optional<std::string> find_deeplink_arg(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg.starts_with(deeplink::kLinkPrefix)) return arg;
  }
  return std::nullopt;
}

bool has_automation_flag(const std::vector<std::string>& args) {
  // The size test keeps begin() + 1 inside the range when the list is empty.
  return args.size() > 1 && std::find(args.begin() + 1, args.end(), kAutomationFlag) != args.end();
}

bool automation_allowed(const std::vector<std::string>& args, const char* variable_value) {
  // An unset variable arrives as null and must be ruled out before a string_view is made from it.
  return has_automation_flag(args) && variable_value != nullptr &&
         std::string_view(variable_value) == "1";
}

fs::path data_dir_for(const platform::UserFolders& folders) {
  if (auto dirs = store::project_dirs(store::kAppName, folders)) return dirs->data_dir;
  return fs::path(".") / std::string(platform::kAppIdentifier);
}

std::string read_or_create_device_id(const fs::path& data_dir) {
  const fs::path file = data_dir / std::string(kDeviceIdFile);
  // A file that cannot be read, is not UTF-8 or holds only white space falls through to a new
  // identity, which then replaces its content.
  if (auto bytes = base::read_file(file); bytes && base::is_valid_utf8(*bytes)) {
    const std::string_view trimmed = base::trim_white_space(*bytes);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  std::string id = base::random_uuid_v4();
  // A failed write leaves this identity to this run; the next start makes another.
  (void)base::write_file_atomic(file, id, {.mode = 0600});
  return id;
}

void sweep_stale_update_scripts(const fs::path& tmp_dir) {
  std::error_code error;
  // With the error code given, a folder that cannot be opened ends the sweep quietly instead of
  // throwing.
  fs::directory_iterator entries(tmp_dir, error);
  if (error) return;
  for (const auto& entry : entries) {
    const std::string name = base::utf8_lossy(entry.path().filename().string());
    // Both ends of the name must match, so other files in the folder stay; a folder with a
    // matching name stays too.
    if (name.starts_with(kUpdateScriptPrefix) && name.ends_with(kUpdateScriptSuffix)) {
      std::error_code ignored;
      if (!entry.is_directory(ignored)) fs::remove(entry.path(), ignored);
    }
  }
}

AppState setup_app(base::Shell& shell, const SetupInputs& inputs) {
  const fs::path data_dir = data_dir_for(inputs.folders);
  (void)store::create_data_dir(data_dir);
  platform::DataProtection protection = platform::data_protection_for(inputs.folders);
  store::Settings settings = store::load_settings(data_dir, protection);
  AppState state;
  // The protection is moved away here, so load_settings has to use it before this point.
  state.profile =
      std::make_shared<store::Profile>(data_dir, read_or_create_device_id(data_dir), inputs.folders,
                                       std::move(protection), std::move(settings));
  if (auto tmp = platform::private_tmp_dir(inputs.folders)) sweep_stale_update_scripts(*tmp);

  auto client = download::build_download_client();
  if (!client) base::fatal("初始化下载客户端失败");
  state.downloads = std::make_shared<download::Downloads>();
  state.downloads->client = std::move(*client);
  state.links = std::make_shared<deeplink::Broker>();

  // In run, the callback copies the state into the variables that the deep-link handler and the
  // commands read. Until then their pointers are empty, so this must come before the link is
  // handed on.
  if (inputs.register_state) inputs.register_state(state);
  shell.show_window(base::kMainWindow);
  if (inputs.startup_link && inputs.handle_deeplink) inputs.handle_deeplink(*inputs.startup_link);
  return state;
}

void on_second_instance(base::Shell& shell, const std::vector<std::string>& args,
                        const DeeplinkHandler& handle_deeplink) {
  if (auto link = find_deeplink_arg(checked_arguments(args))) {
    base::log_info(base::kLogApp, "第二实例传入深链：" + deeplink::link_for_log(*link));
    if (handle_deeplink) handle_deeplink(*link);
  }
  shell.unminimize_window(base::kMainWindow);
  shell.show_window(base::kMainWindow);
  // A confirmation still waiting keeps the keyboard and stays on top: the user's next key is
  // meant for it, not for the main window.
  if (!shell.focus_window(base::kConfirmWindow)) shell.focus_window(base::kMainWindow);
}

}  // namespace tolvdl::app
