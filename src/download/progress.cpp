#include "download/progress.hpp"

#include <condition_variable>

#include "contract/emit.hpp"
#include "lib/worker_pool.hpp"

namespace tolvdl::download {
namespace {

constexpr std::size_t kReportThreads = 2;

// Reports run on a small pool of their own, so that a slow service never holds up a transfer
// or a command.
struct ReportExecutor {
  lib::WorkerPool pool{kReportThreads};
  std::mutex lock;
  std::condition_variable idle;
  std::size_t running = 0;
};

ReportExecutor& reports() {
  static auto* executor = new ReportExecutor;  // lives as long as the process
  return *executor;
}

void start_report(api::ApiClient client, std::string grant_id, std::string file_id,
                  std::uint64_t bytes) {
  auto& executor = reports();
  {
    std::lock_guard guard(executor.lock);
    ++executor.running;
  }
  executor.pool.post([client = std::move(client), grant_id = std::move(grant_id),
                      file_id = std::move(file_id), bytes, &executor] {
    (void)report_progress(client, grant_id, file_id, bytes);
    std::lock_guard guard(executor.lock);
    if (--executor.running == 0) executor.idle.notify_all();
  });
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
  start_report(context.client, context.grant_id, context.file_id, received);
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
  auto& executor = reports();
  std::unique_lock guard(executor.lock);
  executor.idle.wait(guard, [&] { return executor.running == 0; });
}

void job_notice(lib::Shell& shell, std::string_view level, std::string text) {
  contract::emit_checked(shell, "notice", {{"level", level}, {"text", std::move(text)}});
}

}  // namespace tolvdl::download
