#include "download/progress.hpp"

#include <system_error>

#include "base/worker_pool.hpp"
#include "contract/emit.hpp"

namespace tolvdl::download {
namespace {

// Reports of all files and jobs share these threads. One report per file is under way at a time,
// so a silent service holds one thread per file whose report hangs, never the job; past that many
// hanging files, other reports wait their turn (each hang ends at the service client's limit). A
// finished file sends two in a row (its "done" count, then the final one): with a slow service,
// several threads keep a job of small files from piling up reports faster than they go out.
constexpr std::size_t kReportThreads = 8;

// The executor, and every line it carries, counted so that wait_for_reports sees them all end.
struct ReportExecutor {
  std::mutex lock;
  std::condition_variable idle;
  std::size_t running = 0;
  std::size_t finals = 0;  // final reports queued or under way, of every job
  std::unique_ptr<base::WorkerPool> pool;
};

ReportExecutor& report_executor() {
  static auto* executor = [] {
    auto* made = new ReportExecutor;  // lives as long as the process
    try {
      made->pool = std::make_unique<base::WorkerPool>(kReportThreads);
    } catch (const std::system_error&) {
      // No thread to be had: reports are dropped, as failed ones would be.
    }
    return made;
  }();
  return *executor;
}

void line_ended() {
  auto& executor = report_executor();
  std::lock_guard guard(executor.lock);
  if (--executor.running == 0) executor.idle.notify_all();
}

// A final report was sent, failed or dropped.
void final_ended(const std::shared_ptr<FinalReports>& finals) {
  {
    auto& executor = report_executor();
    std::lock_guard guard(executor.lock);
    if (--executor.finals == 0) executor.idle.notify_all();
  }
  if (!finals) return;
  std::lock_guard guard(finals->lock);
  if (--finals->pending == 0) finals->ended.notify_all();
}

// The service answered a report of the job (a time-out is no answer).
void report_answered(FinalReports& job) {
  std::lock_guard guard(job.lock);
  ++job.answered;
  job.ended.notify_all();
}

bool abandoned(FinalReports& finals) {
  std::lock_guard guard(finals.lock);
  return finals.abandoned;
}

struct ReportTarget {
  api::ApiClient client;
  std::string grant_id;
  std::string file_id;
};

// Sends one file's reports one after another until none is left: the count it was handed (the
// report under way), each count that waited behind it while the file ran, then the final report.
void carry_reports(const std::shared_ptr<ReportLine>& line, const ReportTarget& target,
                   std::optional<std::uint64_t> handed) {
  for (;;) {
    std::uint64_t bytes = handed.value_or(0);
    bool final = false;
    std::shared_ptr<FinalReports> job;  // the job's, once the file has ended
    {
      std::lock_guard guard(line->lock);
      job = line->finals;
      if (handed) {
        // the report under way goes first
      } else if (!line->closed && line->waiting) {
        bytes = *line->waiting;
        line->waiting.reset();
      } else if (line->final_bytes) {
        bytes = *line->final_bytes;
        line->final_bytes.reset();
        final = true;
      } else {
        line->sending = false;
        break;
      }
    }
    handed.reset();
    // Once its job has stopped waiting, a line sends nothing more: with a silent service the
    // shared threads would otherwise stay busy with a finished job's reports long after it.
    if (!job || !abandoned(*job)) {
      const auto result = report_progress(target.client, target.grant_id, target.file_id, bytes);
      // The file may have ended while this report was under way: its answer counts for the job.
      if (!job) {
        std::lock_guard guard(line->lock);
        job = line->finals;
      }
      if (job && (result || result.error().code != api::network_timeout_error().code)) {
        report_answered(*job);
      }
    }
    if (final) final_ended(job);
  }
  line_ended();
}

// Hands the line to the executor with `bytes` as the report under way, or, when it has a carrier
// already, leaves `bytes` waiting behind that one. Called with the line locked.
void start_carrier(const ProgressContext& context, ReportLine& line,
                   std::optional<std::uint64_t> bytes) {
  if (line.sending) {
    if (bytes) line.waiting = bytes;
    return;
  }
  auto& executor = report_executor();
  if (!executor.pool) {
    if (line.final_bytes) final_ended(line.finals);
    line.final_bytes.reset();
    return;
  }
  line.sending = true;
  {
    std::lock_guard count(executor.lock);
    ++executor.running;
  }
  executor.pool->post([line = context.reports,
                       target = ReportTarget{context.client, context.grant_id, context.file_id},
                       bytes] { carry_reports(line, target, bytes); });
}

}  // namespace

void emit_progress(ProgressContext& context, std::uint64_t received, std::uint64_t total,
                   bool done) {
  double percent = 0;
  if (total != 0) {
    percent = static_cast<double>(received) / static_cast<double>(total) * 100.0;
    if (percent > 100.0) percent = 100.0;
  }
  contract::emit_checked(*context.shell, "task:update",
                         {{"bytes", total},
                          {"id", context.local_id},
                          {"percent", percent},
                          {"received", received},
                          {"status", done ? "done" : "downloading"}});

  if (received <= context.reported_bytes.load()) return;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard guard(context.report_lock);
    if (now - context.report_time < context.limits.report_interval) return;
    context.report_time = now;
    context.reported_bytes.store(received);
  }
  ReportLine& line = *context.reports;
  std::lock_guard guard(line.lock);
  if (line.closed) return;
  start_carrier(context, line, received);
}

ProgressContext::~ProgressContext() {
  std::lock_guard guard(reports->lock);
  reports->closed = true;
  reports->waiting.reset();
}

void final_report(ProgressContext& context, std::uint64_t size) {
  ReportLine& line = *context.reports;
  std::lock_guard guard(line.lock);
  line.closed = true;
  line.waiting.reset();
  line.final_bytes = size;
  line.finals = context.finals;
  if (line.finals) {
    std::lock_guard count(line.finals->lock);
    ++line.finals->pending;
  }
  {
    auto& executor = report_executor();
    std::lock_guard count(executor.lock);
    ++executor.finals;
  }
  start_carrier(context, line, std::nullopt);
}

bool wait_for_final_reports(FinalReports& finals, std::chrono::milliseconds limit) {
  std::unique_lock guard(finals.lock);
  for (;;) {
    const std::uint64_t answered = finals.answered;
    if (!finals.ended.wait_for(
            guard, limit, [&] { return finals.pending == 0 || finals.answered != answered; })) {
      finals.abandoned = true;
      return false;
    }
    if (finals.pending == 0) return true;
  }
}

bool wait_for_queued_final_reports(std::chrono::milliseconds limit) {
  auto& executor = report_executor();
  std::unique_lock guard(executor.lock);
  return executor.idle.wait_for(guard, limit, [&] { return executor.finals == 0; });
}

std::expected<nlohmann::json, api::ApiError> report_progress(const api::ApiClient& client,
                                                             const std::string& grant_id,
                                                             const std::string& file_id,
                                                             std::uint64_t bytes_served) {
  const std::string path = "/v1/native/grants/" + api::encode_path_segment(grant_id) + "/files/" +
                           api::encode_path_segment(file_id) + "/progress";
  const nlohmann::json body = {{"bytesServed", bytes_served}};
  return api::api_request(client, api::Method::Post, path, api::Auth::Bearer, &body);
}

void wait_for_reports() {
  auto& executor = report_executor();
  std::unique_lock guard(executor.lock);
  executor.idle.wait(guard, [&] { return executor.running == 0; });
}

void job_notice(base::Shell& shell, std::string_view level, std::string text) {
  contract::emit_checked(shell, "notice", {{"level", level}, {"text", std::move(text)}});
}

}  // namespace tolvdl::download
