#pragma once
// Binding this device to an account: the service's answer becomes the login in the settings.
#include <expected>
#include <string>
#include <string_view>

#include "api/api_error.hpp"
#include "base/shell.hpp"
#include "store/profile.hpp"

namespace tolvdl::store {

// Trades the bind code for a device token, saves token and label in the settings, logs, emits
// "auth:changed" and gives the label ("" when none). Any failure, a save that fails included
// (code "SETTINGS_SAVE_FAILED", the save's text as message, status 0), leaves the settings
// untouched and emits nothing. Blocks for the request; callers run it off the main thread.
std::expected<std::string, api::ApiError> bind_device(base::Shell& shell, Profile& profile,
                                                      std::string_view code);

}  // namespace tolvdl::store
