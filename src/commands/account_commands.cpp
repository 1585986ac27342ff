/*
 * Binds a device, trades a launch token and forgets the login kept in the profile's settings. Both
 * ways of forgetting use forget_login, which drops token and label together so that no label
 * outlives its token. logout sends its event only after the cleared login has been saved, so the
 * pages do not hear of a logout that failed.
 */
#include "commands/account_commands.hpp"

#include <mutex>

#include "api/account.hpp"
#include "contract/emit.hpp"
#include "store/account_binding.hpp"

namespace tolvdl::commands {
namespace {
using nlohmann::json;

constexpr std::string_view kAuthChanged = "auth:changed";

void forget_login(store::Settings& settings) {
  store::set_device_token(settings, std::nullopt);
  settings.user_label.reset();
}

}  // namespace

std::expected<void, std::string> clear_login(store::Profile& profile) {
  return profile.settings.change_if_saved(forget_login);
}

bool clear_login_if_token(store::Profile& profile, std::string_view token) {
  const auto cleared = profile.settings.change_if([token](store::Settings& settings) {
    // Returning false reports that nothing changed: a token replaced in the meantime, or none
    // stored at all, leaves the settings as they are.
    if (settings.device_token != token) return false;
    forget_login(settings);
    return true;
  });
  // A failed save still cleared the login in memory.
  return cleared.value_or(true);
}

CommandResult bind_code(base::Shell& shell, store::Profile& profile, std::string_view code) {
  auto label = store::bind_device(shell, profile, code);
  if (!label) return std::unexpected(api::api_error_json(label.error()));
  return json{{"ok", true}, {"userLabel", std::move(*label)}};
}

CommandResult exchange_launch_token(const store::Profile& profile, std::string_view token) {
  return command_result(api::grant_from_launch_token(store::api_client(profile), token));
}

CommandResult logout(base::Shell& shell, store::Profile& profile) {
  if (auto cleared = clear_login(profile); !cleared) {
    return std::unexpected(nlohmann::json(cleared.error()));
  }
  contract::emit_checked(shell, kAuthChanged, {{"loggedIn", false}});
  return nullptr;
}

}  // namespace tolvdl::commands
