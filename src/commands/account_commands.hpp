#pragma once
// The login commands: binding with a code from the service's web page, trading a launch token
// for a grant, and logging out. The login is the presence of the device token in the settings.
#include <expected>
#include <string>
#include <string_view>

#include "base/shell.hpp"
#include "commands/command.hpp"
#include "store/profile.hpp"

namespace tolvdl::commands {

// Forgets token and label and saves; the other settings stay. When the save fails the login
// stays too, in memory as on disk, and the save's text is returned. Emits nothing: the callers
// do.
std::expected<void, std::string> clear_login(store::Profile& profile);

// Forgets token and label, but only while the stored token is still `token`: the comparison and
// the change happen under one hold of the settings lock, so a binding that lands meanwhile is
// never undone. The service refused that token, so it is forgotten in memory even when the save
// fails. True when it cleared.
bool clear_login_if_token(store::Profile& profile, std::string_view token);

// {"ok": true, "userLabel": label or ""}, or the error object of bind_device.
CommandResult bind_code(base::Shell& shell, store::Profile& profile, std::string_view code);

// The grant payload unchanged, or the service's error object; the login never changes.
CommandResult exchange_launch_token(const store::Profile& profile, std::string_view token);

// Emits {"loggedIn": false} as "auth:changed" and answers null; the service is not told and
// running downloads go on. A logout that cannot be saved is refused with the save's text and
// changes nothing.
CommandResult logout(base::Shell& shell, store::Profile& profile);

}  // namespace tolvdl::commands
