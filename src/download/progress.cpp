#include "download/progress.hpp"

#include <system_error>
#include <thread>

#include "contract/emit.hpp"

namespace tolvdl::download {
namespace {

// Every thread that carries reports, counted so that wait_for_reports sees them all end.
struct ReportThreads {
  std::mutex lock;
  std::condition_variable idle;
  std::size_t running = 0;
};

ReportThreads& report_threads() {
  static auto* threads = new ReportThreads;  // lives as long as the process
  return *threads;
}

void thread_ended() {
  auto& threads = report_threads();
  std::lock_guard guard(threads.lock);
  if (--threads.running == 0) threads.idle.notify_all();
}

struct ReportTarget {
  api::ApiClient client;
  std::string grant_id;
  std::string file_id;
};

// Sends one file's reports one after another until none is waiting. Each file with a report under
// way has a thread of its own, so a silent service holds up only that file's reports.
void carry_reports(const std::shared_ptr<ReportLine>& line, const ReportTarget& target,
                   std::uint64_t bytes) {
  for (;;) {
    (void)report_progress(target.client, target.grant_id, target.file_id, bytes);
    std::lock_guard guard(line->lock);
    if (line->closed || !line->waiting) {
      line->sending = false;
      line->waiting.reset();
      line->idle.notify_all();
      break;
    }
    bytes = *line->waiting;
    line->waiting.reset();
  }
  thread_ended();
}

void queue_report(const ProgressContext& context, std::uint64_t bytes) {
  ReportLine& line = *context.reports;
  std::lock_guard guard(line.lock);
  if (line.closed) return;
  if (line.sending) {
    line.waiting = bytes;
    return;
  }
  line.sending = true;
  {
    auto& threads = report_threads();
    std::lock_guard count(threads.lock);
    ++threads.running;
  }
  try {
    std::thread(carry_reports, context.reports,
                ReportTarget{context.client, context.grant_id, context.file_id}, bytes)
        .detach();
  } catch (const std::system_error&) {
    // No thread to be had: the report is dropped, as a failed one would be.
    line.sending = false;
    thread_ended();
  }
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
  queue_report(context, received);
}

ProgressContext::~ProgressContext() {
  std::lock_guard guard(reports->lock);
  reports->closed = true;
  reports->waiting.reset();
}

void final_report(ProgressContext& context, std::uint64_t size) {
  ReportLine& line = *context.reports;
  {
    std::unique_lock guard(line.lock);
    line.closed = true;
    line.waiting.reset();
    line.idle.wait(guard, [&] { return !line.sending; });
  }
  (void)report_progress(context.client, context.grant_id, context.file_id, size);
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
  auto& threads = report_threads();
  std::unique_lock guard(threads.lock);
  threads.idle.wait(guard, [&] { return threads.running == 0; });
}

void job_notice(base::Shell& shell, std::string_view level, std::string text) {
  contract::emit_checked(shell, "notice", {{"level", level}, {"text", std::move(text)}});
}

}  // namespace tolvdl::download
