/*
 * Makes the ApiError values for both kinds of failure. Without a failing status the text is fixed
 * or wrapped and the status is 0. With one, the service's own JSON error is preferred, and the
 * body text or a fixed message stands in for it.
 */
#include "api/api_error.hpp"

#include "base/text.hpp"

namespace tolvdl::api {
namespace {

constexpr std::size_t kMessageCut = 160;

}  // namespace

ApiError network_timeout_error() {
  return {"NETWORK_TIMEOUT", "连接服务器超时，请检查网络后重试", 0};
}

ApiError connection_error() {
  return {"NETWORK_ERROR", "无法连接服务器，请检查网络", 0};
}

ApiError network_error(std::string message) {
  return {"NETWORK_ERROR", std::move(message), 0};
}

ApiError payload_format_error(std::string_view reader_message) {
  return network_error(base::fill("响应格式异常: {}", {reader_message}));
}

ApiError failed_answer_error(std::uint16_t status, std::string_view body_text) {
  // Parsing without exceptions gives a discarded value for bad or empty text; it is not an object,
  // so both lookups below find nothing.
  const nlohmann::json body = nlohmann::json::parse(body_text, nullptr, false);
  // The members at /error/code and /error/message, when they are JSON strings.
  const auto error_text = [&](const char* member) -> std::optional<std::string> {
    if (!body.is_object()) return std::nullopt;
    const auto error = body.find("error");
    if (error == body.end() || !error->is_object()) return std::nullopt;
    const auto value = error->find(member);
    if (value == error->end() || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
  };

  ApiError error;
  error.status = status;
  // Code and message fall back independently: {"error":{"message":"x"}} with status 500 gives
  // HTTP_ERROR, "x" and 500.
  error.code = error_text("code").value_or("HTTP_ERROR");
  if (auto message = error_text("message")) {
    error.message = std::move(*message);
  } else if (base::trim_start_white_space(body_text).starts_with("<")) {
    // A body starting with "<" is taken for a markup page, which would be unreadable as a message.
    error.message = base::fill("服务器返回了异常页面（HTTP {}），请稍后重试；若持续出现请联系站长",
                               {std::to_string(status)});
  } else if (!body_text.empty()) {
    error.message = std::string(base::first_code_points(body_text, kMessageCut));
  } else {
    error.message = "请求失败";
  }
  return error;
}

nlohmann::json api_error_json(const ApiError& error) {
  return {{"code", error.code}, {"message", error.message}, {"status", error.status}};
}

}  // namespace tolvdl::api
