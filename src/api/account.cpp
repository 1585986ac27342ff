/*
 * Trades a bind code or a launch token for the server's answer, and works out the name this
 * computer gives itself when binding. request_binding sends the code with device_name(), then
 * decode_bind_result checks the payload member by member and stops at the first fault.
 * grant_from_launch_token returns its payload undecoded. Both requests go out with Auth::None.
 */
#include "api/account.hpp"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/json_text.hpp"
#include "base/logger.hpp"
#include "base/text.hpp"

namespace tolvdl::api {
namespace {
using nlohmann::json;

std::string invalid_type(const json& found, std::string_view expected) {
  return "invalid type: " + base::json_found_text(found) + ", expected " + std::string(expected);
}

// An optional text member: missing and null are none.
std::expected<std::optional<std::string>, std::string> optional_text(const json& object,
                                                                     std::string_view key) {
  const auto member = object.find(key);
  if (member == object.end() || member->is_null()) return std::nullopt;
  if (!member->is_string()) return std::unexpected(invalid_type(*member, "a string"));
  // An empty text stays a value and does not become none, which decides what user_label returns.
  return member->get<std::string>();
}

// No user is a valid answer, but a malformed one fails the whole decode: a nickname of 5 is an
// error even when phoneTail is fine.
std::expected<std::optional<User>, std::string> decode_user(const json& object) {
  const auto member = object.find("user");
  if (member == object.end() || member->is_null()) return std::nullopt;
  if (!member->is_object()) return std::unexpected(invalid_type(*member, "struct User"));
  auto nickname = optional_text(*member, "nickname");
  if (!nickname) return std::unexpected(nickname.error());
  auto phone_tail = optional_text(*member, "phoneTail");
  if (!phone_tail) return std::unexpected(phone_tail.error());
  return User{std::move(*nickname), std::move(*phone_tail)};
}

std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
  // The copy matters, since a later change to the environment can invalidate the pointer from
  // getenv.
  return std::string(value);
}

std::optional<std::string> system_host_name() {
  // The buffer starts zeroed and gethostname is told of one byte less, so a name that fills the
  // space still ends in a zero byte.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  return std::string(name);
}

}  // namespace

std::expected<BindResult, std::string> decode_bind_result(const json& payload) {
  if (!payload.is_object()) return std::unexpected(invalid_type(payload, "struct BindResult"));
  const auto token = payload.find("deviceToken");
  // A missing token and a null one give different texts: null gets past this check and fails the
  // type check below.
  if (token == payload.end()) return std::unexpected("missing field `deviceToken`");
  if (!token->is_string()) return std::unexpected(invalid_type(*token, "a string"));
  auto user = decode_user(payload);
  if (!user) return std::unexpected(user.error());
  return BindResult{token->get<std::string>(), std::move(*user)};
}

std::optional<std::string> user_label(const BindResult& result) {
  if (!result.user) return std::nullopt;
  // A nickname that is present wins even when empty; the phone tail, which may itself be none, is
  // used only without one.
  if (result.user->nickname) return result.user->nickname;
  return result.user->phone_tail;
}

std::string computer_name(const std::optional<std::string>& computername_env,
                          const std::optional<std::string>& hostname_env,
                          const std::optional<std::string>& system_host_name) {
  // The order sets the priority: with both variables set, COMPUTERNAME's value is returned and
  // HOSTNAME's is not looked at. The pointers spare a copy of each candidate.
  for (const auto* candidate : {&computername_env, &hostname_env}) {
    if (*candidate && base::is_valid_utf8(**candidate)) return **candidate;
  }
  // The system's name is only a stand-in for the variables; an empty one names nothing.
  if (system_host_name && !system_host_name->empty() && base::is_valid_utf8(*system_host_name)) {
    return *system_host_name;
  }
  return std::string(kFallbackComputerName);
}

std::string device_name() {
  const std::string computer =
      computer_name(utf8_env("COMPUTERNAME"), utf8_env("HOSTNAME"), system_host_name());
  return base::fill("{} · {}", {computer, kPlatformWord});
}

std::expected<BindResult, ApiError> request_binding(const ApiClient& client,
                                                    std::string_view code) {
  const json body = {{"bindCode", std::string(code)}, {"deviceName", device_name()}};
  auto payload = api_request(client, Method::Post, kBindDevicePath, Auth::None, &body);
  if (!payload) return std::unexpected(std::move(payload).error());
  auto bound = decode_bind_result(*payload);
  // Errors of the request itself pass through unchanged above; only a payload that arrived but did
  // not decode becomes a format error.
  if (!bound) return std::unexpected(payload_format_error(bound.error()));
  return std::move(*bound);
}

std::expected<json, ApiError> grant_from_launch_token(const ApiClient& client,
                                                      std::string_view token) {
  const json body = {{"launchToken", std::string(token)}};
  return api_request(client, Method::Post, kLaunchGrantPath, Auth::None, &body);
}

}  // namespace tolvdl::api
