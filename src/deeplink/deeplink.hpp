#pragma once
// Links of the program's own scheme from the service's web page: checked, confirmed by the user
// in a small window of their own, then a binding or a token exchange and maybe a download.
// One request at a time.
#include <memory>
#include <string>
#include <string_view>

#include "commands/command.hpp"
#include "deeplink/link_parse.hpp"
#include "lib/app_state.hpp"
#include "lib/shell.hpp"

namespace tolvdl::deeplink {

inline constexpr std::chrono::milliseconds kDecisionSlice{100};

// The confirmation window's lead text for a request.
std::string_view confirmation_text(const DeepLinkRequest& request);

// Every byte but A-Z a-z 0-9 - . _ ~ as %XX.
std::string encode_query_text(std::string_view text);

// The window that asks the user: "confirm.html?text=…", frameless, on top, centred, focused.
lib::WindowConfig confirmation_window(const DeepLinkRequest& request);

// The entry: admits the link when no other is in progress and starts its worker thread;
// returns at once.
void handle_deeplink(lib::Shell& shell, std::shared_ptr<lib::AppState> state, std::string link);

// The worker's whole road, on the calling thread (tests call it directly).
void deeplink_worker(lib::Shell& shell, const std::shared_ptr<lib::AppState>& state,
                     const std::string& link);

// Whether a request is in progress.
bool deeplink_busy();

// The confirmation page's answer. Only the window built for the pending request may give it:
// `window` is the identity of the window the command came from.
commands::CommandResult deeplink_decision(std::string_view window_label, lib::WindowId window,
                                          bool allow);

}  // namespace tolvdl::deeplink
