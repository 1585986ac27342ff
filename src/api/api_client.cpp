/*
 * Turns one service call into a JSON payload or an ApiError. The request is built from the
 * client's fields, checked, sent over a fresh curl handle and then sorted: transport failure
 * first, then status, then payload. A failing status is logged before its error is made, while a
 * pure transport failure is only returned. The address helpers at the end work on text alone and
 * send nothing.
 */
#include "api/api_client.hpp"

#include "base/json_text.hpp"
#include "base/logger.hpp"
#include "base/text.hpp"

namespace tolvdl::api {
namespace {

constexpr std::size_t kLogBodyCut = 120;

// The body is a separate argument because the caller passes cleaned UTF-8 text, or an empty one
// for a cut body; answer.body may already be moved from.
void log_failed_answer(std::string_view url, const HttpAnswer& answer, std::string_view body) {
  base::log_warn(base::kLogApi, base::fill("接口失败 url={} 最终URL={} status={} body={}",
                                           {url, answer.final_url, std::to_string(answer.status),
                                            base::first_code_points(body, kLogBodyCut)}));
  base::log_warn(base::kLogApi, base::fill("响应头 version={} server={} type={}",
                                           {answer.version, base::optional_quoted(answer.server),
                                            base::optional_quoted(answer.content_type)}));
}

// Timeout and Connect get fixed texts. Other keeps the description, which is how a refused
// redirect or an oversized body reaches the user.
ApiError sending_failure(const HttpFailure& failure) {
  switch (failure.kind) {
    case HttpFailureKind::Timeout:
      return network_timeout_error();
    case HttpFailureKind::Connect:
      return connection_error();
    case HttpFailureKind::Other:
      break;
  }
  return network_error(base::fill("请求失败: {}", {failure.description}));
}

}  // namespace

std::string service_base(const std::optional<std::string>& api_base) {
  // "host/api//" becomes "host/api", so a path starting with "/" joins with a single slash. A
  // present but empty setting stays empty.
  std::string base = api_base ? *api_base : std::string(kDefaultApiBase);
  while (base.ends_with('/')) base.pop_back();
  return base;
}

std::expected<HttpClient, ApiError> build_http_client(std::chrono::milliseconds request_limit) {
  // Only the total time is set: the connect limit stays 0 and the body limit keeps its default.
  auto client = new_http_client(HttpLimits{request_limit, {}});
  if (!client)
    return std::unexpected(network_error(base::fill("初始化网络失败: {}", {client.error()})));
  return std::move(*client);
}

std::expected<nlohmann::json, ApiError> answer_payload(std::string_view body_text) {
  if (base::json_deeper_than(body_text)) {
    return std::unexpected(payload_format_error(base::kTooDeep));
  }
  nlohmann::json body = nlohmann::json::parse(body_text, nullptr, false);
  // Text that is not JSON, an empty body included, becomes a null payload instead of an error, so
  // callers must cope with null.
  if (body.is_discarded()) return nullptr;
  if (body.is_object()) {
    // Presence decides, not content: {"data":null} yields null, not the whole object.
    if (auto data = body.find("data"); data != body.end()) return std::move(*data);
  }
  return body;
}

std::expected<nlohmann::json, ApiError> api_request(const ApiClient& client, Method method,
                                                    std::string_view path, Auth auth,
                                                    const nlohmann::json* body) {
  const std::string url = client.base + std::string(path);
  auto http = build_http_client(client.request_limit);
  if (!http) return std::unexpected(http.error());

  // The device id, the token and the body (passwords, codes, tokens) are the service's alone.
  HttpRequest request{method == Method::Get ? "GET" : "POST", url, {}, std::nullopt, true};
  request.headers.push_back({"x-device-id", client.device_id});
  // Bearer without a stored token is no error here; the request goes out without the header.
  if (auth == Auth::Bearer && client.device_token) {
    request.headers.push_back({"authorization", "Bearer " + *client.device_token});
  }
  // A value with a line break would smuggle headers of its own: refuse before anything is sent.
  for (const auto& header : request.headers) {
    // The error names the header but not its value, which may be the token.
    if (!is_valid_header_value(header.value)) {
      return std::unexpected(network_error(
          base::fill("请求失败: {}", {base::fill("请求头 {} 的值含有控制字符", {header.name})})));
    }
  }
  if (method != Method::Get) {
    request.headers.push_back({"content-type", "application/json"});
    // With the default handler, dump throws on invalid UTF-8; replace substitutes U+FFFD instead.
    request.body = body ? body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                        : std::string("{}");
  }

  auto answer = perform_request(*http, request);
  if (!answer) {
    const HttpFailure& failure = answer.error();
    if (!failure.partial) return std::unexpected(sending_failure(failure));
    const HttpAnswer& partial = *failure.partial;
    // A successful answer must arrive whole: a cut body is no payload at all.
    if (partial.status >= 200 && partial.status <= 299) {
      return std::unexpected(sending_failure(failure));
    }
    // A failed answer's cut body counts as empty.
    log_failed_answer(url, partial, "");
    // The status outranks the transport failure: a 502 whose body timed out is reported as
    // HTTP_ERROR with status 502, not as a timeout.
    return std::unexpected(failed_answer_error(partial.status, ""));
  }

  // Cleaned once here, so the log, the error text and the JSON reader all work on the same text.
  const std::string text = base::utf8_lossy(std::move(answer->body));
  if (answer->status < 200 || answer->status > 299) {
    log_failed_answer(url, *answer, text);
    return std::unexpected(failed_answer_error(answer->status, text));
  }
  return answer_payload(text);
}

std::string encode_path_segment(std::string_view text) {
  // "." and ".." would be taken as steps within the path: encoded, they stay one segment.
  const bool only_dots = !text.empty() && text.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  out.reserve(text.size());
  // Unsigned, so bytes from 0x80 up do not turn negative before the hex step. "a/我" becomes
  // "a%2F%E6%88%91", and ".." becomes "%2E%2E".
  for (unsigned char c : text) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || (c == '.' && !only_dots) || c == '_' || c == '~';
    if (kept) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      base::append_hex(out, c, base::HexCase::Upper);
    }
  }
  return out;
}

// "host/api/api" becomes "host", but "host/api/" stays as it is, so trailing slashes must be
// removed beforehand.
std::string web_origin(std::string_view base) {
  while (base.ends_with("/api")) base.remove_suffix(4);
  return std::string(base);
}

std::string resolve_url(std::string_view base, std::string_view address) {
  if (address.starts_with("http://") || address.starts_with("https://")) {
    return std::string(address);
  }
  std::string_view origin = base;
  if (const auto scheme = base.find("://"); scheme != std::string_view::npos) {
    // The search starts after "://", whose own slashes would otherwise be taken for the start of
    // the path.
    if (const auto slash = base.find('/', scheme + 3); slash != std::string_view::npos) {
      origin = base.substr(0, slash);
    }
  }
  // No slash is inserted: with a base path of "/api", the address "/img/1" replaces that path and
  // directly follows the host and port.
  return std::string(origin) + std::string(address);
}

}  // namespace tolvdl::api
