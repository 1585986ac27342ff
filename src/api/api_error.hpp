#pragma once
// The one failure value of every service call, and how a failed answer becomes one.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tolvdl::api {

struct ApiError {
  std::string code;          // the service's code, or HTTP_ERROR / NETWORK_TIMEOUT / NETWORK_ERROR
  std::string message;       // user-facing text; also the error's text form
  std::uint16_t status = 0;  // 0 when no answer arrived or a successful answer did not decode

  bool operator==(const ApiError&) const = default;
};

ApiError network_timeout_error();
ApiError connection_error();
ApiError network_error(std::string message);

// A successful answer whose payload does not fit the caller's type.
ApiError payload_format_error(std::string_view reader_message);

// An answer with a status outside 200..299, from its status and body text.
ApiError failed_answer_error(std::uint16_t status, std::string_view body_text);

// Towards the page: {"code", "message", "status"}.
nlohmann::json api_error_json(const ApiError& error);

}  // namespace tolvdl::api
