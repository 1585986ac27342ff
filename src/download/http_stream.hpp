#pragma once
// One GET on the download client, streamed: the head of the final answer is handed over once,
// then every piece of body, while the cancel flag and the stall guard are watched throughout.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "download/download_client.hpp"

namespace tolvdl::download {

struct StreamRequest {
  std::string url;
  std::optional<std::string> user_agent;    // sent also when empty; absent: no such line at all
  std::optional<std::string> range;         // "a-b" or "a-", without "bytes="
  std::optional<std::string> if_range;      // the validator a resume continues
  bool http1_only = false;                  // segments each need a connection of their own
  bool accept_any = true;                   // curl's own "Accept: */*"
  std::chrono::milliseconds head_limit{0};  // from the start until the final head; 0: none
};

struct ResponseHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;
  std::optional<std::string> content_range;  // absent, or not plain header text
  // The validators, which name the version of the file the host serves.
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
};

enum class HeadDecision { Read, Stop };

enum class StreamEnd {
  Complete,   // the body arrived whole
  Stopped,    // the head or body handler said stop
  Cancelled,  // the cancel flag was set
  Stalled,    // nothing of the answer, head or body, for the stall limit
  NoAnswer,   // no final head arrived (connection, TLS, redirect failures, body before a head)
  BodyError,  // the body broke off
};

struct StreamResult {
  StreamEnd end = StreamEnd::NoAnswer;
  std::string error;  // the text for NoAnswer and BodyError
};

struct StreamHandlers {
  std::function<HeadDecision(const ResponseHead&)> on_head;
  // False stops the transfer (a failed write).
  std::function<bool(std::string_view piece)> on_body;
};

using StreamHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// A fresh easy handle for one stream, or why curl has none to give.
std::expected<StreamHandle, std::string> new_stream_handle();

// A 3xx head with a Location is a redirect that curl follows; any other head from 200 on is the
// final one, and body bytes before it end the transfer with no answer. The stall limit bounds
// every wait once a request is sent, for the head as for the body; a client whose stall limit
// is 0 has no stall guard. A handle that cannot be made ends the transfer with no answer.
StreamResult run_stream(const DownloadClient& client, const StreamRequest& request,
                        const std::atomic<bool>& cancel, StreamHandlers& handlers);
// The same on a handle the caller made, for a caller that names a failure to make one itself.
StreamResult run_stream(StreamHandle handle, const DownloadClient& client,
                        const StreamRequest& request, const std::atomic<bool>& cancel,
                        StreamHandlers& handlers);

// "206 Partial Content"; "<unknown status code>" for a status without a standard phrase.
std::string status_text(long status);

}  // namespace tolvdl::download
