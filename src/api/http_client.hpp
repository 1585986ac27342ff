#pragma once
// One libcurl easy handle with the program's common rules: only http and https (also across
// redirects, at most 10), no signals, no content encoding, no header of curl's own choosing.
#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_head.hpp"
#include "api/http_text.hpp"

namespace tolvdl::api {

// curl reports a head line past its limit as "Out of memory"; the user is told what it was.
inline constexpr std::string_view kHeadTooLong = "服务器返回的响应头过长";

// The service's answers are small JSON documents; one far larger is a fault, and reading it whole
// would hold it in memory several times over (raw bytes, text, parsed value).
inline constexpr std::size_t kAnswerBodyLimit = std::size_t{8} << 20;

struct HttpLimits {
  std::chrono::milliseconds total{0};    // whole request including the body; 0: none
  std::chrono::milliseconds connect{0};  // 0: curl's default
  std::size_t body = kAnswerBodyLimit;   // bytes of the answer's body kept in memory
};

struct HttpClient {
  struct Cleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  };
  std::unique_ptr<CURL, Cleanup> handle;
  HttpLimits limits;
};

// Fails with curl's description when no handle can be made.
std::expected<HttpClient, std::string> new_http_client(const HttpLimits& limits);

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;  // sent when present
  // A redirect to another origin fails the request before anything is sent there: for requests
  // whose headers and body belong to one service only.
  bool same_origin_redirects = false;
};

struct HttpAnswer {
  std::uint16_t status = 0;
  std::string final_url;
  std::string version;                      // "HTTP/1.1" ...
  std::optional<std::string> server;        // absent when missing or not plain visible text
  std::optional<std::string> content_type;  // likewise
  std::string body;                         // raw bytes
};

enum class HttpFailureKind {
  Timeout,  // the time limit ran out
  Connect,  // no connection could be made
  Other,    // anything else curl reports
};

struct HttpFailure {
  HttpFailureKind kind = HttpFailureKind::Other;
  std::string description;  // curl's text, or the body limit's
  // Set when the answer's head arrived but its body broke off; holds what arrived of it.
  std::optional<HttpAnswer> partial;
};

// Absent when a redirect from `from_url` to `location` (absolute, or relative to `from_url`) stays
// with the same service: the same scheme, host and port, or from http up to https on the same
// host and port (or from 80 to 443). Otherwise the target's origin, for the failure text.
std::optional<std::string> foreign_redirect(std::string_view from_url, std::string_view location);

// The description of a failed transfer: curl's own text, except for a head too long to read.
// `reading_head`: the failure came before the final head had ended.
std::string failure_description(CURLcode code, const char* error_buffer, bool reading_head);

// Sends one request and reads the whole answer into memory. A body past the client's limit,
// announced or received, ends the transfer at once as a failure of kind Other without a partial
// answer, whatever the status.
std::expected<HttpAnswer, HttpFailure> perform_request(HttpClient& client,
                                                       const HttpRequest& request);

}  // namespace tolvdl::api
