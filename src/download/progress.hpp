#pragma once
// What the page and the service hear of one file while it downloads and when it ends.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/api_client.hpp"
#include "base/shell.hpp"
#include "download/limits.hpp"

namespace tolvdl::download {

// One file's reports to the service, kept in order: at most one under way and one waiting behind
// it (a newer count replaces an unsent one). Shared with the thread that carries them, which may
// outlive the file's context.
struct ReportLine {
  std::mutex lock;
  std::condition_variable idle;  // a report under way has ended
  bool sending = false;
  std::optional<std::uint64_t> waiting;
  bool closed = false;  // the file has ended: nothing more goes out
};

struct ProgressContext {
  base::Shell* shell = nullptr;
  std::string local_id;
  api::ApiClient client;
  std::string grant_id;
  std::string file_id;
  TransferLimits limits;

  std::atomic<std::uint64_t> reported_bytes{0};
  std::mutex report_lock;
  std::chrono::steady_clock::time_point report_time =
      std::chrono::steady_clock::now() - std::chrono::seconds(2);
  std::shared_ptr<ReportLine> reports = std::make_shared<ReportLine>();

  ProgressContext() = default;
  ProgressContext(const ProgressContext&) = delete;
  ProgressContext& operator=(const ProgressContext&) = delete;
  ~ProgressContext();  // drops a waiting report; one under way ends by itself
};

// Sends a progress form of "task:update" and, at most once per report interval and only for a
// grown count, hands a report to the file's report line without waiting for it.
void emit_progress(ProgressContext& context, std::uint64_t received, std::uint64_t total,
                   bool done);

// POST /v1/native/grants/{grant}/files/{file}/progress {"bytesServed": n}.
std::expected<nlohmann::json, api::ApiError> report_progress(const api::ApiClient& client,
                                                             const std::string& grant_id,
                                                             const std::string& file_id,
                                                             std::uint64_t bytes_served);

// The last report of a finished file: waits for its report under way, drops the waiting one,
// then sends the size and waits for the answer (or the service client's time limit). Nothing is
// reported for the file after it.
void final_report(ProgressContext& context, std::uint64_t size);

// Waits until every report started so far has ended (for tests and orderly shutdown).
void wait_for_reports();

// The job's "notice".
void job_notice(base::Shell& shell, std::string_view level, std::string text);

}  // namespace tolvdl::download
