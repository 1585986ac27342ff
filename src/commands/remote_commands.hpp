#pragma once
// The page's work with the service: shares, remote tasks, credits and the advertisement view.
// Each builds its service client from the current settings, sends one request, and answers the
// service's payload or rejects with the service's error object {"code", "message", "status"}.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/shell.hpp"
#include "commands/command.hpp"
#include "store/profile.hpp"

namespace tolvdl::commands {

// The remote task list {"loggedIn", "tasks"} (with "error" after a failed refresh), answered
// and emitted as "tasks:remote". Unbound: no request. A 401 or 403 ends the login only while
// the token the request carried is still the stored one, then emits "auth:changed" first.
CommandResult refresh_tasks(base::Shell& shell, store::Profile& profile);

// These six send without a login check: unbound, the service's rejection is the answer.
CommandResult parse_share(const store::Profile& profile, std::string_view share_url,
                          std::string_view password);
CommandResult expand_share(const store::Profile& profile, std::string_view share_url,
                           std::string_view password, std::string_view dir);
// A missing allow_stack is sent as false.
CommandResult create_task(const store::Profile& profile, std::string_view share_url,
                          std::string_view password, const std::vector<std::string>& fids,
                          std::optional<bool> allow_stack);
CommandResult credits(const store::Profile& profile);
CommandResult ad_ping(const store::Profile& profile, std::string_view session,
                      std::string_view nonce);
CommandResult ad_finish(const store::Profile& profile, std::string_view session,
                        std::string_view nonce);

// The payload with a service-relative "ad" "image" made absolute against the service's site.
CommandResult ad_start(const store::Profile& profile);

}  // namespace tolvdl::commands
