#pragma once
// The one HTTP client of all file transfers: built once at start, it carries the program's user
// agent and limits and a connection cache shared by every transfer.
#include <curl/curl.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/version.hpp"
#include "download/limits.hpp"

namespace tolvdl::download {

inline constexpr std::string_view kUserAgent = "quorvel-file-downloader/" TOLVDL_VERSION;

struct DownloadClient {
  std::string user_agent{kUserAgent};
  std::chrono::seconds connect_limit{30};
  std::chrono::seconds idle_limit{60};  // a pooled connection unused this long is closed
  std::shared_ptr<CURLSH> connections;  // shared connection and DNS cache
  TransferLimits limits;
};

// Fails with curl's description when the shared cache cannot be set up.
std::expected<DownloadClient, std::string> build_download_client();

// Applies the client's settings to a transfer's handle (its own requests may set another user
// agent later).
void apply_download_client(const DownloadClient& client, CURL* handle);

}  // namespace tolvdl::download
