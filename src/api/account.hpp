#pragma once
// Account binding and the launch-token exchange: the two service calls that trade a one-time
// credential from the service's web page. Binding changes the login; the exchange never does.
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_client.hpp"
#include "api/api_error.hpp"

namespace tolvdl::api {

inline constexpr std::string_view kBindDevicePath = "/v1/native/devices";
inline constexpr std::string_view kLaunchGrantPath = "/v1/native/grants";
inline constexpr std::string_view kFallbackComputerName = "我的电脑";
inline constexpr std::string_view kPlatformWord = "Linux";

struct User {
  std::optional<std::string> nickname;
  std::optional<std::string> phone_tail;
};

// The payload of a successful binding answer.
struct BindResult {
  std::string device_token;
  std::optional<User> user;
};

// Decodes by member name: "deviceToken" a required text; "user" an optional object (null
// counts as missing) with the optional texts "nickname" and "phoneTail"; other members are
// ignored, any other JSON type refused. The error is the reader's message.
std::expected<BindResult, std::string> decode_bind_result(const nlohmann::json& payload);

// The label the client keeps for the account: the nickname, else the phone tail. An empty
// nickname is a nickname and hides the phone tail.
std::optional<std::string> user_label(const BindResult& result);

// The first name that is present and UTF-8 (the empty text counts) of the environment's
// COMPUTERNAME and HOSTNAME; else the system's host name when it has one; else "我的电脑".
std::string computer_name(const std::optional<std::string>& computername_env,
                          const std::optional<std::string>& hostname_env,
                          const std::optional<std::string>& system_host_name);

// "<computer> · Linux" for this process's environment and host.
std::string device_name();

// Trades the bind code for a device token and the account's user. Blocks for the request.
std::expected<BindResult, ApiError> request_binding(const ApiClient& client, std::string_view code);

// Asks for a download grant with the launch token; the payload is handed back unchanged.
// Nothing is stored or emitted.
std::expected<nlohmann::json, ApiError> grant_from_launch_token(const ApiClient& client,
                                                                std::string_view token);

}  // namespace tolvdl::api
