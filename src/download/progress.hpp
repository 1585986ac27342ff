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

// The final reports of one job's files, so that the job waits for them once, at its end, and
// not file by file.
struct FinalReports {
  std::mutex lock;
  std::condition_variable ended;
  std::size_t pending = 0;  // queued or under way
  // Reports of the job's ended files that the service answered (or that failed without waiting
  // out the time limit): while this grows, the service is still there.
  std::uint64_t answered = 0;
  bool abandoned = false;  // the job stopped waiting: a final report not yet sent is dropped
};

// One file's reports to the service, kept in order: at most one under way, one progress count
// waiting behind it (a newer count replaces an unsent one), and the final report last. Shared
// with the executor that carries them, which may outlive the file's context.
struct ReportLine {
  std::mutex lock;
  bool sending = false;  // a carrier is queued or running for this line
  std::optional<std::uint64_t> waiting;
  std::optional<std::uint64_t> final_bytes;
  std::shared_ptr<FinalReports> finals;
  bool closed = false;  // the file has ended: no progress report goes out any more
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
  // The job's final reports; none: nobody waits for this file's.
  std::shared_ptr<FinalReports> finals;

  ProgressContext() = default;
  ProgressContext(const ProgressContext&) = delete;
  ProgressContext& operator=(const ProgressContext&) = delete;
  ~ProgressContext();  // drops a waiting progress report; the final one and one under way go on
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

// The last report of a finished file: queued behind the report under way (a waiting one is
// dropped), sent with the size; returns at once. Nothing is reported for the file after it.
void final_report(ProgressContext& context, std::uint64_t size);

// Waits until every final report of the job has been answered or has failed. A slow service
// is waited for as long as it answers; once a whole `limit` passes without an answer to any of
// the job's reports, it has stopped answering: the final reports not sent by then are dropped,
// and false is returned.
bool wait_for_final_reports(FinalReports& finals, std::chrono::milliseconds limit);

// For the end of the process: gives the final reports queued so far (of every job) up to `limit`
// in all to go out. False when some were still queued or under way at the end of it.
bool wait_for_queued_final_reports(std::chrono::milliseconds limit);

// Waits until every report started so far has ended (for tests and orderly shutdown).
void wait_for_reports();

// The job's "notice".
void job_notice(base::Shell& shell, std::string_view level, std::string text);

}  // namespace tolvdl::download
