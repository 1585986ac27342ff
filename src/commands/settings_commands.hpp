#pragma once
// The page's picture of the client (app_state) and the one way the page changes the settings
// (update_settings).
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "commands/arguments.hpp"
#include "commands/command.hpp"
#include "protocol/registration.hpp"
#include "store/profile.hpp"

namespace tolvdl::commands {

inline constexpr std::string_view kPlatformName = "linux";
inline constexpr std::string_view kApiBaseRefused = "服务地址必须以 https:// 开头";

struct SettingsView {
  std::string save_dir;  // the resolved downloads folder
};

struct AppStateView {
  SettingsView settings;
  bool logged_in = false;
  std::optional<std::string> user_label;
  std::string version;
  bool packaged = true;
  bool protocol_ok = false;
  std::string platform;
  protocol::ProtocolStatus protocol_detail;
};

// {"settings": {"saveDir"}, "loggedIn", "userLabel" (null when absent), "version", "packaged",
// "protocolOk", "platform", "protocolDetail"}, in this order.
nlohmann::ordered_json serialize_app_state_view(const AppStateView& view);

// Reads the settings, the scheme's registration (for the program, this executable unless a test
// names another) and the downloads folder, which it creates when it is the default one.
AppStateView app_state_view(const store::Profile& profile,
                            const protocol::ProgramPath& program = protocol::current_executable());

// The answer of app_state; never fails.
CommandResult app_state(const store::Profile& profile);

// Whether update_settings stores a trimmed, non-empty service address: any "https://" address,
// or plain http to localhost, 127.0.0.1 or [::1] exactly, with an optional port and path. The
// host is read from the address, so "http://localhost:80@evil.example/" is refused.
bool is_allowed_api_base(std::string_view trimmed);

// Applies the patch under the settings lock and saves; answers app_state_view. Rejections:
// kApiBaseRefused (the save_dir change stays in memory, nothing is saved), and the save's
// "写入设置失败: {}" / "替换设置失败: {}" (the changes stay in memory).
CommandResult update_settings(store::Profile& profile, const SettingsPatch& patch);

}  // namespace tolvdl::commands
