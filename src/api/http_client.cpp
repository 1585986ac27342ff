#include "api/http_client.hpp"

#include <algorithm>
#include <mutex>

#include "api/http_text.hpp"
#include "base/text.hpp"

namespace tolvdl::api {
namespace {

constexpr std::string_view kBodyTooLarge = "服务器响应过大（超过 {}）";
constexpr std::string_view kForeignRedirect = "服务器要求转到另一个站点（{}），请求没有发往那里";
constexpr std::string_view kUnreadableLocation = "无法识别的重定向地址";

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

// Every 3xx counts as a redirect, so a 3xx answer whose body breaks off is a failure without a
// partial answer, also one that curl does not follow.
constexpr RedirectPolicy kRedirects = RedirectPolicy::EveryRedirectStatus;

struct UrlHandle {
  struct Cleanup {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
  };
  std::unique_ptr<CURLU, Cleanup> url{curl_url()};

  std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const {
    char* text = nullptr;
    if (curl_url_get(url.get(), which, &text, flags) != CURLUE_OK) return std::nullopt;
    std::string copy = text;
    curl_free(text);
    return copy;
  }
};

struct Origin {
  std::string scheme;  // lower case, as curl gives it
  std::string host;
  std::string port;  // the scheme's default when none is written
};

// The origin of `url`, read relative to `base` when one is given, the way curl reads a Location.
std::optional<Origin> url_origin(std::string_view url, const char* base = nullptr) {
  UrlHandle handle;
  if (!handle.url) return std::nullopt;
  if (base && curl_url_set(handle.url.get(), CURLUPART_URL, base, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  const std::string text(url);
  if (curl_url_set(handle.url.get(), CURLUPART_URL, text.c_str(),
                   CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  auto scheme = handle.part(CURLUPART_SCHEME);
  auto host = handle.part(CURLUPART_HOST);
  auto port = handle.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{std::move(*scheme), std::move(*host), std::move(*port)};
}

bool same_service(const Origin& from, const Origin& to) {
  if (!ascii_iequals(from.host, to.host)) return false;
  if (from.scheme == to.scheme) return from.port == to.port;
  return from.scheme == "http" && to.scheme == "https" &&
         (from.port == to.port || (from.port == "80" && to.port == "443"));
}

// Reads the heads and, for a request that keeps to its origin, refuses a redirect elsewhere at
// the end of its head: curl follows only after that, so nothing has gone to the other origin.
struct HeadSink {
  CURL* handle;
  HeadReader reader;
  bool same_origin_only;
  std::optional<std::string> refused;  // the failure text
};

std::optional<std::string> refusal_of(const HeadSink& sink) {
  const HttpHead& head = sink.reader.head();
  if (head.status < 300 || head.status > 399) return std::nullopt;
  char* current = nullptr;
  curl_easy_getinfo(sink.handle, CURLINFO_EFFECTIVE_URL, &current);
  // Every Location is checked, not only the one curl takes.
  for (const auto& field : head.fields) {
    if (!ascii_iequals(field.name, "location") || field.value.empty()) continue;
    if (auto origin = foreign_redirect(current ? current : "", field.value)) {
      return base::fill(kForeignRedirect, {*origin});
    }
  }
  return std::nullopt;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<HeadSink*>(user);
  const std::string_view line(data, size * count);
  sink.reader.take_line(line);
  if (sink.same_origin_only && (line == "\r\n" || line == "\n")) {
    sink.refused = refusal_of(sink);
    if (sink.refused) return 0;  // ends the transfer
  }
  return size * count;
}

// The final answer's body, kept up to the limit.
struct BodySink {
  CURL* handle;
  std::size_t limit;
  std::string& body;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<BodySink*>(user);
  const std::size_t length = size * count;
  if (length > sink.limit - sink.body.size()) {
    sink.too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (sink.body.empty()) {
    // One allocation for an announced length instead of regrowing (and copying) it piece by
    // piece; the announced length is within the limit, or curl refused the answer already.
    curl_off_t announced = -1;
    curl_easy_getinfo(sink.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced > 0) {
      sink.body.reserve(std::min(static_cast<std::size_t>(announced), sink.limit));
    }
  }
  sink.body.append(data, length);
  return length;
}

std::string body_too_large(std::size_t limit) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::string size =
      limit % kMiB == 0 ? std::to_string(limit / kMiB) + " MiB" : std::to_string(limit) + " 字节";
  return base::fill(kBodyTooLarge, {size});
}

std::string version_text(long version) {
  switch (version) {
    case CURL_HTTP_VERSION_1_0:
      return "HTTP/1.0";
    case CURL_HTTP_VERSION_1_1:
      return "HTTP/1.1";
    case CURL_HTTP_VERSION_2_0:
      return "HTTP/2.0";
    case CURL_HTTP_VERSION_3:
      return "HTTP/3.0";
    default:
      return "HTTP/0.9";
  }
}

}  // namespace

std::optional<std::string> foreign_redirect(std::string_view from_url, std::string_view location) {
  const std::string from(from_url);
  const auto source = url_origin(from);
  const auto target = url_origin(location, from.c_str());
  if (!target) return std::string(kUnreadableLocation);
  if (source && same_service(*source, *target)) return std::nullopt;
  return target->scheme + "://" + target->host + ":" + target->port;
}

std::expected<HttpClient, std::string> new_http_client(const HttpLimits& limits) {
  global_init_once();
  HttpClient client{std::unique_ptr<CURL, HttpClient::Cleanup>(curl_easy_init()), limits};
  if (!client.handle) return std::unexpected(std::string("curl_easy_init failed"));
  CURL* h = client.handle.get();
  const bool configured =
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count())) ==
          CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count())) ==
          CURLE_OK;
  if (!configured) return std::unexpected(std::string("curl option not supported"));
  return client;
}

std::string failure_description(CURLcode code, const char* error_buffer, bool reading_head) {
  // curl keeps a head line in a buffer of bounded size and says "Out of memory" past it.
  if (code == CURLE_OUT_OF_MEMORY && reading_head) return std::string(kHeadTooLong);
  return error_buffer != nullptr && error_buffer[0] != '\0' ? error_buffer
                                                            : curl_easy_strerror(code);
}

std::expected<HttpAnswer, HttpFailure> perform_request(HttpClient& client,
                                                       const HttpRequest& request) {
  CURL* h = client.handle.get();
  char error_buffer[CURL_ERROR_SIZE] = {};
  HeadSink heads{h, HeadReader(kRedirects), request.same_origin_redirects, std::nullopt};
  const HeadReader& head = heads.reader;
  HttpAnswer answer;
  BodySink sink{h, client.limits.body, answer.body};
  HeaderList headers;
  // curl would otherwise add "Accept: */*" and "Expect: 100-continue" of its own.
  headers.add("Accept:");
  headers.add("Expect:");
  for (const auto& header : request.headers) headers.add(header.name + ": " + header.value);

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &heads);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // An announced length past the limit is refused before a byte of the body is read.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(client.limits.body));
  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  if (request.method != "GET" && request.method != "POST") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "POST" && !request.body) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "POST");
  }

  const CURLcode code = curl_easy_perform(h);
  // The handle outlives these locals: drop every pointer to them.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);

  long status = 0;
  long version = 0;
  char* final_url = nullptr;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &final_url);
  answer.status = static_cast<std::uint16_t>(status);
  answer.final_url = final_url ? final_url : request.url;
  answer.version = version_text(version);
  answer.server = head.head().plain("server");
  answer.content_type = head.head().plain("content-type");
  if (code == CURLE_OK) return answer;

  HttpFailure failure;
  if (heads.refused) {
    failure.description = *heads.refused;
    return std::unexpected(std::move(failure));
  }
  if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    failure.description = body_too_large(client.limits.body);
    return std::unexpected(std::move(failure));
  }
  failure.description = failure_description(code, error_buffer, head.reading_head());
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      failure.kind = HttpFailureKind::Timeout;
      break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      failure.kind = HttpFailureKind::Connect;
      break;
    default:
      failure.kind = HttpFailureKind::Other;
  }
  // A final head that arrived whole is an answer whose body broke.
  if (head.final_status() != 0 && failure.kind != HttpFailureKind::Connect) {
    answer.status = head.final_status();
    failure.partial = std::move(answer);
  }
  return std::unexpected(std::move(failure));
}

}  // namespace tolvdl::api
