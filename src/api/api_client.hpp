#pragma once
// Service client: one request per call, every failure mapped to the ApiError the page shows.
#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_error.hpp"
#include "api/http_client.hpp"

namespace tolvdl::api {

inline constexpr std::string_view kDefaultApiBase = "https://quorvel.tolv.net/api";
inline constexpr std::chrono::milliseconds kRequestLimit{30'000};

enum class Method { Get, Post };
enum class Auth { None, Bearer };

// Built afresh for each operation from the settings, so that a change of the service base or of
// the login applies from the next operation on.
struct ApiClient {
  std::string base;  // without trailing "/"
  std::string device_id;
  std::optional<std::string> device_token;
  std::chrono::milliseconds request_limit = kRequestLimit;
};

// The base address: the setting when present (taken as it is), else the default, every
// trailing "/" removed.
std::string service_base(const std::optional<std::string>& api_base);

// A client with the service's total time limit per request, or "初始化网络失败: {}".
std::expected<HttpClient, ApiError> build_http_client(
    std::chrono::milliseconds request_limit = kRequestLimit);

// One request, no retry. POST always carries a JSON body ({} when none is given); GET never does.
std::expected<nlohmann::json, ApiError> api_request(const ApiClient& client, Method method,
                                                    std::string_view path, Auth auth,
                                                    const nlohmann::json* body = nullptr);

// The payload of a successful answer's body text: its "data" member, else the whole JSON
// value, else null. An answer nested deeper than any real one is refused undecoded
// ("响应格式异常: {}").
std::expected<nlohmann::json, ApiError> answer_payload(std::string_view body_text);

// Each byte but A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex); a text of dots only is encoded
// whole, so that it cannot step out of its place in the path.
std::string encode_path_segment(std::string_view text);

// The base without its trailing "/api" endings.
std::string web_origin(std::string_view base);

// An absolute http(s) address as it is; anything else joined to the base's scheme and host.
std::string resolve_url(std::string_view base, std::string_view address);

}  // namespace tolvdl::api
