#pragma once
// What the page and the service hear of one file while it downloads and when it ends.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "api/api_client.hpp"
#include "download/limits.hpp"
#include "lib/shell.hpp"

namespace tolvdl::download {

struct ProgressContext {
  lib::Shell* shell = nullptr;
  std::string local_id;
  api::ApiClient client;
  std::string grant_id;
  std::string file_id;
  TransferLimits limits;

  std::atomic<std::uint64_t> reported_bytes{0};
  std::mutex report_lock;
  std::chrono::steady_clock::time_point report_time =
      std::chrono::steady_clock::now() - std::chrono::seconds(2);
};

// Sends a progress form of "task:update" and, at most once per report interval and only for a
// grown count, starts a report to the service without waiting for it.
void emit_progress(ProgressContext& context, std::uint64_t received, std::uint64_t total,
                   bool done);

// POST /v1/native/grants/{grant}/files/{file}/progress {"bytesServed": n}.
std::expected<nlohmann::json, api::ApiError> report_progress(const api::ApiClient& client,
                                                             const std::string& grant_id,
                                                             const std::string& file_id,
                                                             std::uint64_t bytes_served);

// Waits until every report started so far has ended (for tests and orderly shutdown).
void wait_for_reports();

// The job's "notice".
void job_notice(lib::Shell& shell, std::string_view level, std::string text);

}  // namespace tolvdl::download
