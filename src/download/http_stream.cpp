#include "download/http_stream.hpp"

#include <charconv>
#include <chrono>
#include <mutex>

#include "api/http_client.hpp"
#include "api/http_text.hpp"

namespace tolvdl::download {
namespace {
using Clock = std::chrono::steady_clock;

struct StreamState {
  const DownloadClient* client;
  const std::atomic<bool>* cancel;
  StreamHandlers* handlers;
  // Head of the answer being read; a new status line (redirect, 100) starts it afresh.
  ResponseHead head;
  bool head_delivered = false;
  bool has_location = false;
  Clock::time_point last_piece = Clock::now();
  std::optional<StreamEnd> end;  // set when we abort the transfer ourselves
};

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& state = *static_cast<StreamState*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    state.head = ResponseHead{};
    state.has_location = false;
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      state.head.status = parse_u64(line.substr(space + 1, 3)).value_or(0);
    }
    return length;
  }
  if (line == "\r\n" || line == "\n") {
    const long status = state.head.status;
    const bool interim = status < 200;
    const bool redirect = status >= 300 && status < 400 && state.has_location;
    if (!interim && !redirect && !state.head_delivered) {
      state.head_delivered = true;
      state.last_piece = Clock::now();
      if (state.handlers->on_head(state.head) == HeadDecision::Stop) {
        state.end = StreamEnd::Stopped;
        return 0;
      }
    }
    return length;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  const auto name = line.substr(0, colon);
  const auto value = api::trim_header_space(line.substr(colon + 1));
  if (api::ascii_iequals(name, "content-length")) {
    state.head.content_length = parse_u64(value);
  } else if (api::ascii_iequals(name, "content-range")) {
    state.head.content_range = api::is_plain_header_text(value)
                                   ? std::optional<std::string>(std::string(value))
                                   : std::nullopt;
  } else if (api::ascii_iequals(name, "etag") || api::ascii_iequals(name, "last-modified")) {
    auto& field = api::ascii_iequals(name, "etag") ? state.head.etag : state.head.last_modified;
    field = api::is_plain_header_text(value) ? std::optional<std::string>(std::string(value))
                                             : std::nullopt;
  } else if (api::ascii_iequals(name, "location")) {
    state.has_location = true;
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& state = *static_cast<StreamState*>(user);
  const std::size_t length = size * count;
  state.last_piece = Clock::now();
  // A piece that arrives after a cancel is not written.
  if (state.cancel->load()) {
    state.end = StreamEnd::Cancelled;
    return 0;
  }
  if (!state.handlers->on_body(std::string_view(data, length))) {
    state.end = StreamEnd::Stopped;
    return 0;
  }
  return length;
}

// Called by curl often while data flows and about once a second while it waits: the place to
// notice a cancel and a silent body.
int on_tick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& state = *static_cast<StreamState*>(user);
  if (state.cancel->load()) {
    state.end = StreamEnd::Cancelled;
    return 1;
  }
  if (state.head_delivered && Clock::now() - state.last_piece >= state.client->limits.stall) {
    state.end = StreamEnd::Stalled;
    return 1;
  }
  return 0;
}

}  // namespace

StreamResult run_stream(const DownloadClient& client, const StreamRequest& request,
                        const std::atomic<bool>& cancel, StreamHandlers& handlers) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (!api::is_valid_header_value(request.user_agent)) {
    return {StreamEnd::NoAnswer, "User-Agent 含有控制字符"};
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return {StreamEnd::NoAnswer, "curl_easy_init failed"};
  CURL* h = handle.get();
  char error_buffer[CURL_ERROR_SIZE] = {};
  StreamState state{&client, &cancel, &handlers};

  apply_download_client(client, h);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
  // curl leaves out an empty User-Agent; a header line ending in ";" sends it empty.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  if (request.user_agent.empty()) {
    headers.reset(curl_slist_append(nullptr, "User-Agent;"));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  }
  if (request.range) curl_easy_setopt(h, CURLOPT_RANGE, request.range->c_str());
  if (request.http1_only) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(client.limits.receive_buffer));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_tick);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &state);

  const CURLcode code = curl_easy_perform(h);
  // A head without a body (an empty answer) reaches the handler here.
  if (code == CURLE_OK && !state.head_delivered) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    state.head.status = status;
    state.head_delivered = true;
    if (handlers.on_head(state.head) == HeadDecision::Stop) return {StreamEnd::Stopped, {}};
  }
  if (state.end) return {*state.end, {}};
  if (code == CURLE_OK) return {StreamEnd::Complete, {}};
  std::string text = api::failure_description(code, error_buffer, !state.head_delivered);
  return {state.head_delivered ? StreamEnd::BodyError : StreamEnd::NoAnswer, std::move(text)};
}

std::string status_text(long status) {
  static const std::pair<long, const char*> kPhrases[] = {{200, "OK"},
                                                          {201, "Created"},
                                                          {202, "Accepted"},
                                                          {203, "Non Authoritative Information"},
                                                          {204, "No Content"},
                                                          {205, "Reset Content"},
                                                          {206, "Partial Content"},
                                                          {207, "Multi-Status"},
                                                          {208, "Already Reported"},
                                                          {226, "IM Used"},
                                                          {300, "Multiple Choices"},
                                                          {301, "Moved Permanently"},
                                                          {302, "Found"},
                                                          {303, "See Other"},
                                                          {304, "Not Modified"},
                                                          {305, "Use Proxy"},
                                                          {307, "Temporary Redirect"},
                                                          {308, "Permanent Redirect"},
                                                          {400, "Bad Request"},
                                                          {401, "Unauthorized"},
                                                          {402, "Payment Required"},
                                                          {403, "Forbidden"},
                                                          {404, "Not Found"},
                                                          {405, "Method Not Allowed"},
                                                          {406, "Not Acceptable"},
                                                          {407, "Proxy Authentication Required"},
                                                          {408, "Request Timeout"},
                                                          {409, "Conflict"},
                                                          {410, "Gone"},
                                                          {411, "Length Required"},
                                                          {412, "Precondition Failed"},
                                                          {413, "Payload Too Large"},
                                                          {414, "URI Too Long"},
                                                          {415, "Unsupported Media Type"},
                                                          {416, "Range Not Satisfiable"},
                                                          {417, "Expectation Failed"},
                                                          {418, "I'm a teapot"},
                                                          {421, "Misdirected Request"},
                                                          {422, "Unprocessable Entity"},
                                                          {423, "Locked"},
                                                          {424, "Failed Dependency"},
                                                          {426, "Upgrade Required"},
                                                          {428, "Precondition Required"},
                                                          {429, "Too Many Requests"},
                                                          {431, "Request Header Fields Too Large"},
                                                          {451, "Unavailable For Legal Reasons"},
                                                          {500, "Internal Server Error"},
                                                          {501, "Not Implemented"},
                                                          {502, "Bad Gateway"},
                                                          {503, "Service Unavailable"},
                                                          {504, "Gateway Timeout"},
                                                          {505, "HTTP Version Not Supported"},
                                                          {506, "Variant Also Negotiates"},
                                                          {507, "Insufficient Storage"},
                                                          {508, "Loop Detected"},
                                                          {510, "Not Extended"},
                                                          {511, "Network Authentication Required"}};
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return std::to_string(status) + " " + phrase;
  }
  return std::to_string(status) + " <unknown status code>";
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  value = api::trim_header_space(value);
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  const auto dash = value.find('-');
  const auto slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) {
    return std::nullopt;
  }
  auto first = parse_u64(api::trim_header_space(value.substr(0, dash)));
  auto last = parse_u64(api::trim_header_space(value.substr(dash + 1, slash - dash - 1)));
  if (!first || !last || *last < *first) return std::nullopt;
  const std::string_view total_text = api::trim_header_space(value.substr(slash + 1));
  if (total_text == "*") return ContentRange{*first, *last, std::nullopt};
  auto total = parse_u64(total_text);
  if (!total || *total <= *last) return std::nullopt;
  return ContentRange{*first, *last, total};
}

}  // namespace tolvdl::download
