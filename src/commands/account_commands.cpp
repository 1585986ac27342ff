#include "commands/account_commands.hpp"

#include <mutex>

#include "api/account.hpp"
#include "contract/emit.hpp"

namespace tolvdl::commands {
namespace {
using nlohmann::json;

constexpr std::string_view kAuthChanged = "auth:changed";

void forget_login(store::Settings& settings) {
  store::set_device_token(settings, std::nullopt);
  settings.user_label.reset();
}

}  // namespace

void clear_login(lib::AppState& state) {
  (void)lib::change_settings(state, forget_login);
}

bool clear_login_if_token(lib::AppState& state, std::string_view token) {
  std::lock_guard lock(state.settings_lock);
  if (state.settings.device_token != token) return false;
  forget_login(state.settings);
  (void)store::save_settings(state.data_dir, state.settings, state.protection);
  return true;
}

CommandResult bind_code(lib::Shell& shell, lib::AppState& state, std::string_view code) {
  auto label = api::bind_device(shell, state, code);
  if (!label) return std::unexpected(api::api_error_json(label.error()));
  return json{{"ok", true}, {"userLabel", std::move(*label)}};
}

CommandResult exchange_launch_token(const lib::AppState& state, std::string_view token) {
  return api::command_result(api::grant_from_launch_token(api::api_client(state), token));
}

CommandResult logout(lib::Shell& shell, lib::AppState& state) {
  clear_login(state);
  contract::emit_checked(shell, kAuthChanged, {{"loggedIn", false}});
  return nullptr;
}

}  // namespace tolvdl::commands
