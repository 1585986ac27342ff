#pragma once
// The service calls behind the page's share, task, credit and advertisement commands. Each sends
// the device token and hands the service's payload back as parsed; the service decides every
// matter of substance.
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.hpp"
#include "api/api_error.hpp"

namespace tolvdl::api {

inline constexpr std::string_view kTasksPath = "/v1/native/devices/me/tasks";
inline constexpr std::string_view kParsePath = "/v1/native/devices/me/parse";
inline constexpr std::string_view kExpandPath = "/v1/native/devices/me/expand";
inline constexpr std::string_view kCreditsPath = "/v1/native/devices/me/credits";
inline constexpr std::string_view kAdStartPath = "/v1/native/devices/me/ads/start";
inline constexpr std::string_view kAdPingPath = "/v1/native/devices/me/ads/ping";
inline constexpr std::string_view kAdFinishPath = "/v1/native/devices/me/ads/finish";

using Payload = std::expected<nlohmann::json, ApiError>;

// Texts go out exactly as given: the page has trimmed what it means to trim.
Payload request_remote_tasks(const ApiClient& client);
Payload request_parse_share(const ApiClient& client, std::string_view share_url,
                            std::string_view password);
Payload request_expand_share(const ApiClient& client, std::string_view share_url,
                             std::string_view password, std::string_view dir);
Payload request_create_task(const ApiClient& client, std::string_view share_url,
                            std::string_view password, const std::vector<std::string>& fids,
                            bool allow_stack);
Payload request_credits(const ApiClient& client);
Payload request_ad_start(const ApiClient& client);
Payload request_ad_ping(const ApiClient& client, std::string_view session, std::string_view nonce);
Payload request_ad_finish(const ApiClient& client, std::string_view session,
                          std::string_view nonce);

// The service's web site for advertisement images: the base (setting, else the default) without
// its trailing "/", then without its trailing "/api" endings.
std::string ad_image_origin(const std::optional<std::string>& api_base);

// The page puts the image address straight into an image element, where a service-relative
// address would resolve against the page's own origin: an "ad" "image" text that begins with
// "/" gets the origin in front. Every other payload is returned as it is.
nlohmann::json with_absolute_ad_image(nlohmann::json payload, std::string_view origin);

}  // namespace tolvdl::api
