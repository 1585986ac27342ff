/*
 * Runs one blocking curl transfer and turns what its callbacks saw into a single StreamResult.
 * run_stream checks the header values, sets up the handle and performs the request; meanwhile curl
 * passes header lines to on_header and body to on_body, and calls on_request and on_tick, which
 * keep the time limits. All four share one StreamState: a callback that wants to stop records the
 * reason in `end` and aborts curl, and run_stream puts that reason before curl's own code. The
 * final head reaches the handlers before any body does.
 */
#include "download/http_stream.hpp"

#include <chrono>
#include <mutex>

#include "api/http_client.hpp"
#include "api/http_head.hpp"
#include "api/http_text.hpp"
#include "base/text.hpp"

namespace tolvdl::download {
namespace {
using Clock = std::chrono::steady_clock;

// Lives on run_stream's stack for one transfer and owns neither the client, the flag nor the
// handlers. run_stream fills the first three members by position, so their order matters.
struct StreamState {
  const DownloadClient* client;
  const std::atomic<bool>* cancel;
  StreamHandlers* handlers;
  api::HeadReader heads{api::RedirectPolicy::LocatedRedirects};
  // Set once the final head is handed over. It lets body through, ends the head limit, and decides
  // whether a curl failure counts as NoAnswer or BodyError.
  bool head_delivered = false;
  // The stall guard starts when a request goes out: connecting has a limit of its own, and a
  // host that takes the request and then says nothing is as stuck as one whose body stops.
  bool request_sent = false;
  std::chrono::milliseconds head_limit{0};
  // Must stay declared before last_piece, whose initial value is copied from it.
  Clock::time_point started = Clock::now();
  Clock::time_point last_piece = started;  // of the answer: a head line or a piece of body
  std::optional<StreamEnd> end;            // set when we abort the transfer ourselves
  std::string error;                       // why, where curl's text would not say
};

// Body bytes with no final head before them belong to no answer that was handed over.
constexpr std::string_view kBodyBeforeHead = "服务器在应答头之前发送了数据";
// In curl's words, as the other descriptions of a failed request are.
constexpr std::string_view kNoHeadInTime =
    "Operation timed out after {} milliseconds without an answer";

ResponseHead response_head(const api::HttpHead& head) {
  ResponseHead response;
  response.status = head.status;
  // Without a Content-Length the field stays empty, so a caller can tell an unknown length from a
  // length of 0.
  if (const auto length = head.last("content-length")) {
    response.content_length = base::parse_decimal(*length);
  }
  response.content_range = head.plain("content-range");
  response.etag = head.plain("etag");
  response.last_modified = head.plain("last-modified");
  return response;
}

// curl calls this once per header line, with data that is not null-terminated, hence the explicit
// length. Returning that length lets the transfer go on; returning 0 for a line makes curl abort
// it.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& state = *static_cast<StreamState*>(user);
  const std::size_t length = size * count;
  state.last_piece = Clock::now();
  // False means no final head is complete yet, as while the lines of a followed redirect come in;
  // those lines still count as signs of life for the stall guard.
  if (!state.heads.take_line(std::string_view(data, length))) return length;
  state.head_delivered = true;
  // The handler decides before any body is read, so a Stop here means on_body never gets a piece.
  if (state.handlers->on_head(response_head(state.heads.head())) == HeadDecision::Stop) {
    state.end = StreamEnd::Stopped;
    return 0;
  }
  return length;
}

// Follows the same return rule as on_header: the full length to go on, 0 to abort. The view given
// to the handler points into curl's buffer and holds only during the call, so the handler must
// copy what it keeps.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& state = *static_cast<StreamState*>(user);
  const std::size_t length = size * count;
  state.last_piece = Clock::now();
  if (!state.head_delivered) {
    state.end = StreamEnd::NoAnswer;
    state.error = kBodyBeforeHead;
    return 0;
  }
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

// Called by curl before each request it sends, the first and every redirect.
int on_request(void* user, char*, char*, int, int) {
  auto& state = *static_cast<StreamState*>(user);
  state.request_sent = true;
  // Restarts the stall clock, so time spent connecting is not charged to the host. With a 60 s
  // limit, 50 s of connecting and then 15 s of silence is a wait of 15 s, not 65 s. A redirect's
  // next request starts a new wait as well.
  state.last_piece = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// Called by curl often while data flows and about once a second while it waits: the place to
// notice a cancel and a silent host, before its head as well as within its body.
int on_tick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& state = *static_cast<StreamState*>(user);
  // A nonzero return makes curl abort. The cancel comes first, so a transfer that is both
  // cancelled and past a limit ends as Cancelled.
  if (state.cancel->load()) {
    state.end = StreamEnd::Cancelled;
    return 1;
  }
  // Measured from the start of the transfer and not reset by on_request, so connecting and every
  // redirect use up the same allowance. Once the final head is delivered this limit no longer
  // applies, however long the body takes.
  if (!state.head_delivered && state.head_limit.count() > 0 &&
      Clock::now() - state.started >= state.head_limit) {
    state.end = StreamEnd::NoAnswer;
    state.error = base::fill(kNoHeadInTime, {std::to_string(state.head_limit.count())});
    return 1;
  }
  const auto stall = state.client->limits.stall;
  // Applies before the head and during the body alike. Since each header line or piece of body
  // moves last_piece, a slow transfer of any length goes on as long as no single gap reaches the
  // limit.
  if (state.request_sent && stall.count() > 0 && Clock::now() - state.last_piece >= stall) {
    state.end = StreamEnd::Stalled;
    return 1;
  }
  return 0;
}

}  // namespace

// call_once makes streams that start at the same time on several threads wait until curl's global
// setup is done, and keeps it from running twice. The deleter is stored in the handle, so the easy
// handle is cleaned up on every return path.
std::expected<StreamHandle, std::string> new_stream_handle() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  StreamHandle handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return std::unexpected(std::string("curl_easy_init failed"));
  return handle;
}

StreamResult run_stream(const DownloadClient& client, const StreamRequest& request,
                        const std::atomic<bool>& cancel, StreamHandlers& handlers) {
  auto handle = new_stream_handle();
  if (!handle) return {StreamEnd::NoAnswer, handle.error()};
  return run_stream(std::move(*handle), client, request, cancel, handlers);
}

StreamResult run_stream(StreamHandle handle, const DownloadClient& client,
                        const StreamRequest& request, const std::atomic<bool>& cancel,
                        StreamHandlers& handlers) {
  // Both values are placed in header lines as they are, where a line break would begin another
  // header. They are turned away before anything is sent.
  if (request.user_agent && !api::is_valid_header_value(*request.user_agent)) {
    return {StreamEnd::NoAnswer, "User-Agent 含有控制字符"};
  }
  if (request.if_range && !api::is_valid_header_value(*request.if_range)) {
    return {StreamEnd::NoAnswer, "If-Range 含有控制字符"};
  }
  // The handle stays owned by the parameter; `h` is only borrowed for the calls below.
  CURL* h = handle.get();
  char error_buffer[CURL_ERROR_SIZE] = {};
  StreamState state{&client, &cancel, &handlers};
  state.head_limit = request.head_limit;

  // The client's settings go on first, so the options set below win wherever both set the same
  // one.
  apply_download_client(client, h);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // A null pointer makes curl send no User-Agent line, which is how an absent value differs from
  // an empty one.
  curl_easy_setopt(h, CURLOPT_USERAGENT,
                   request.user_agent ? request.user_agent->c_str() : nullptr);
  // curl does not copy this list, so it must outlive curl_easy_perform.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  const auto add_header = [&](const char* line) {
    // Appending returns the list's head, which is the old pointer except for the first line;
    // release() before reset() keeps the list from being freed while it is still in use. The
    // line's text is copied, so a temporary string may be passed.
    headers.reset(curl_slist_append(headers.release(), line));
  };
  // curl leaves out an empty User-Agent; a header line ending in ";" sends it empty.
  if (request.user_agent && request.user_agent->empty()) add_header("User-Agent;");
  // A header name with nothing after the colon tells curl to drop the line it would add by itself.
  if (!request.accept_any) add_header("Accept:");
  if (request.if_range) add_header(("If-Range: " + *request.if_range).c_str());
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (request.range) curl_easy_setopt(h, CURLOPT_RANGE, request.range->c_str());
  if (request.http1_only) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // Keeps curl from using signals for its time-outs, which would not work with transfers on
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirect targets have a setting of their own; with it a Location of another scheme, such as
  // file, fails instead of being followed.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  // An eleventh redirect is a curl error; as no final head was delivered by then, it ends as
  // NoAnswer.
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // The option is read as a long through a variadic call, so the size_t has to be converted
  // explicitly.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(client.limits.receive_buffer));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
  // Progress calls are off by default; without this on_tick would never run, and neither a cancel
  // during a silent wait nor the two time limits would be noticed.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_tick);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &state);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_request);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &state);

  // Blocks until the transfer ends and runs the callbacks on this thread, so StreamState needs no
  // lock. The cancel flag is atomic because another thread may set it meanwhile.
  const CURLcode code = curl_easy_perform(h);
  // A head without a body (an empty answer) reaches the handler here.
  if (code == CURLE_OK && !state.head_delivered) {
    ResponseHead head = response_head(state.heads.head());
    // The status is taken from curl here, replacing the one in the collected head.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &head.status);
    state.head_delivered = true;
    if (handlers.on_head(head) == HeadDecision::Stop) return {StreamEnd::Stopped, {}};
  }
  // Checked before the curl code, because an abort by a callback shows there only as a general
  // write or callback error.
  if (state.end) return {*state.end, std::move(state.error)};
  if (code == CURLE_OK) return {StreamEnd::Complete, {}};
  std::string text = api::failure_description(code, error_buffer, !state.head_delivered);
  // The same curl code can mean either end: a connection lost before the final head is NoAnswer,
  // one lost after it is BodyError, where part of the body may already have been handed over.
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
  // A plain scan of the table; a status not listed, such as 299, falls through and gives "299
  // <unknown status code>".
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return std::to_string(status) + " " + phrase;
  }
  return std::to_string(status) + " <unknown status code>";
}

}  // namespace tolvdl::download
