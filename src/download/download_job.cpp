#include "download/download_job.hpp"

#include <set>
#include <thread>

#include "base/logger.hpp"
#include "base/text.hpp"
#include "contract/emit.hpp"
#include "download/file_plan.hpp"
#include "download/progress.hpp"
#include "download/segments.hpp"
#include "download/transfer.hpp"
#include "store/save_dir.hpp"

namespace tolvdl::download {
namespace {

using nlohmann::json;

// A file whose partial or segment file would be another file's final name of the same job.
constexpr std::string_view kNameTaken = "与同一任务中的文件“{}”重名，无法保存，请换个目录下载";

struct QueuedFile {
  std::string local_id;
  json entry;
};

void emit_update(base::Shell& shell, json update) {
  contract::emit_checked(shell, "task:update", update);
}

json nullable(const std::optional<std::string>& value) {
  return value ? json(*value) : json(nullptr);
}

std::expected<json, api::ApiError> fetch_file_address(const api::ApiClient& client,
                                                      const std::string& grant_id,
                                                      const std::string& file_id) {
  auto data = api::api_request(client, api::Method::Get,
                               "/v1/native/grants/" + api::encode_path_segment(grant_id) +
                                   "/files/" + api::encode_path_segment(file_id),
                               api::Auth::Bearer);
  if (data && data->is_object()) {
    if (auto location = data->find("location");
        location != data->end() && location->is_string() &&
        location->get_ref<const std::string&>().starts_with("/")) {
      *location = client.base + location->get<std::string>();
    }
  }
  return data;
}

// The other file of the job whose final name this file's partial, segment or record files would
// take: taking it would write over that file, or take its bytes for this one.
std::optional<std::string> name_taken_by_other_file(const FileTransfer& transfer,
                                                    const std::set<std::filesystem::path>& finals) {
  const std::filesystem::path& partial = transfer.partial_path;
  std::vector<std::filesystem::path> own = {partial, segment_plan_path(partial),
                                            partial_record_path(partial)};
  for (std::size_t i = 0; i < kMaxSegments; ++i) own.push_back(segment_path(partial, i));
  for (const auto& path : own) {
    if (finals.contains(path)) return path.filename().string();
  }
  return std::nullopt;
}

// Tells the page and the service how a file ended; false when the job must end.
bool file_outcome(const JobInputs& inputs, const TransferOutcome& outcome,
                  const std::string& local_id, const FileEntry& file, ProgressContext& progress) {
  base::Shell& shell = *inputs.shell;
  if (const auto* done = std::get_if<TransferDone>(&outcome)) {
    std::error_code error;
    auto size = std::filesystem::file_size(done->final_path, error);
    if (error) size = 0;
    const std::string path = done->final_path.string();
    base::log_info(base::kLogCommands, base::fill("下载完成 file={} bytes={} path={}",
                                                  {file.file_name, std::to_string(size), path}));
    emit_update(shell, {{"bytes", size},
                        {"id", local_id},
                        {"path", path},
                        {"percent", 100},
                        {"received", size},
                        {"status", "done"}});
    final_report(progress, size);
    job_notice(shell, "success", base::fill("{} 下载完成", {file.file_name}));
    return true;
  }
  if (const auto* failed = std::get_if<TransferFailed>(&outcome)) {
    base::log_error(base::kLogCommands,
                    base::fill("下载失败 file={}：{}", {file.file_name, failed->text}));
    emit_update(shell, {{"error", failed->text}, {"id", local_id}, {"status", "failed"}});
    job_notice(shell, "error", base::fill("{}：{}", {file.file_name, failed->text}));
    return true;
  }
  emit_update(shell, {{"id", local_id}, {"note", "已取消"}, {"status", "cancelled"}});
  job_notice(shell, "info", base::fill("{} 已取消", {file.file_name}));
  return false;
}

}  // namespace

void JobRegistry::add(const std::string& id, const CancelFlag& flag) {
  std::lock_guard guard(lock_);
  flags_[id] = flag;
}

bool JobRegistry::cancel(const std::string& id) {
  std::lock_guard guard(lock_);
  auto found = flags_.find(id);
  if (found == flags_.end()) return false;
  found->second->store(true);
  return true;
}

void JobRegistry::remove(const CancelFlag& flag) {
  std::lock_guard guard(lock_);
  std::erase_if(flags_, [&](const auto& entry) { return entry.second == flag; });
}

std::size_t JobRegistry::size() const {
  std::lock_guard guard(lock_);
  return flags_.size();
}

void start_download(base::Shell& shell, const store::Profile& profile,
                    const std::shared_ptr<Downloads>& downloads, std::string task_id,
                    std::optional<std::string> dir, std::optional<std::string> file_id) {
  JobInputs inputs{&shell,
                   downloads,
                   store::api_client(profile),
                   std::move(task_id),
                   store::resolve_save_dir(profile),
                   std::move(dir),
                   std::move(file_id),
                   std::make_shared<std::atomic<bool>>(false)};
  downloads->jobs.add(inputs.task_id, inputs.cancel);
  // A thread of its own: a stuck transfer must never hold a command worker.
  std::thread([inputs = std::move(inputs)] { download_job(inputs); }).detach();
}

void download_job(const JobInputs& inputs) {
  // The job's ids go on every road out of here, so that the registry holds only running jobs.
  struct Forget {
    const JobInputs& inputs;
    ~Forget() { inputs.downloads->jobs.remove(inputs.cancel); }
  } forget{inputs};
  base::Shell& shell = *inputs.shell;
  const api::ApiClient& client = inputs.client;
  // The files' final reports go out while the job goes on; it ends once they have, or once the
  // service has answered none of them for one time limit of the service client, however many
  // files there were.
  struct AwaitFinalReports {
    std::shared_ptr<FinalReports> finals = std::make_shared<FinalReports>();
    std::chrono::milliseconds limit;
    ~AwaitFinalReports() { (void)wait_for_final_reports(*finals, limit); }
  } final_reports{.limit = client.request_limit};

  auto granted = api::api_request(
      client, api::Method::Post,
      "/v1/native/devices/me/tasks/" + api::encode_path_segment(inputs.task_id) + "/grants",
      api::Auth::Bearer);
  if (!granted) {
    base::log_error(base::kLogCommands, base::fill("取授权失败 task={}：{}",
                                                   {inputs.task_id, granted.error().message}));
    job_notice(shell, "error", granted.error().message);
    return;
  }
  const GrantInfo grant = read_grant(*granted);
  if (grant.grant_id.empty()) return job_notice(shell, "error", "服务端未返回授权编号");
  if (grant.files.empty()) return job_notice(shell, "error", "这个任务没有可下载的文件");
  const std::vector<json> entries = filter_entries(grant.files, inputs.dir, inputs.file_id);
  if (entries.empty()) return job_notice(shell, "error", "这个目录下没有可下载的文件");

  std::vector<QueuedFile> queued;
  for (const auto& entry : entries) {
    const FileEntry file = read_file_entry(entry);
    if (file.file_id.empty()) continue;
    QueuedFile item{new_local_id(), entry};
    inputs.downloads->jobs.add(item.local_id, inputs.cancel);
    emit_update(shell, {{"bytes", file.expected_bytes},
                        {"createdAt", created_at_now()},
                        {"error", nullptr},
                        {"fileId", file.file_id},
                        {"fileName", file.file_name},
                        {"grantId", grant.grant_id},
                        {"id", item.local_id},
                        {"path", nullptr},
                        {"percent", 0},
                        {"received", 0},
                        {"relPath", nullable(file.rel_path)},
                        {"rootFolder", grant.folder},
                        {"status", "queued"},
                        {"taskId", inputs.task_id}});
    queued.push_back(std::move(item));
  }
  if (queued.empty()) return job_notice(shell, "error", "这个任务没有可下载的文件");

  std::set<std::filesystem::path> final_paths;
  for (const auto& item : queued) {
    const FileEntry file = read_file_entry(item.entry);
    if (auto folder = target_folder(inputs.save_dir, file.rel_path)) {
      final_paths.insert(*folder / clean_file_name(file.file_name));
    }
  }

  std::set<std::filesystem::path> used_finals;
  for (const auto& item : queued) {
    const FileEntry file = read_file_entry(item.entry);
    emit_update(shell, {{"id", item.local_id}, {"status", "downloading"}});

    auto address = fetch_file_address(client, grant.grant_id, file.file_id);
    if (!address) {
      job_notice(shell, "error", base::fill("{}：{}", {file.file_name, address.error().message}));
      emit_update(
          shell, {{"error", address.error().message}, {"id", item.local_id}, {"status", "failed"}});
      continue;
    }
    const json& data = *address;
    const auto text_of = [&](const char* key) -> std::optional<std::string> {
      if (!data.is_object()) return std::nullopt;
      auto found = data.find(key);
      if (found == data.end() || !found->is_string()) return std::nullopt;
      return found->get<std::string>();
    };
    const std::string url = text_of("location").value_or("");
    const std::string user_agent =
        text_of("userAgent").value_or(std::string(kDefaultFileUserAgent));
    base::log_info(base::kLogCommands,
                   base::fill("取到下载地址 file={} ua={} url_len={}",
                              {file.file_name, user_agent, std::to_string(url.size())}));
    if (url.empty()) {
      base::log_error(base::kLogCommands, base::fill("取地址返回空 file={}", {file.file_name}));
      job_notice(shell, "error", base::fill("{}：没有拿到下载地址", {file.file_name}));
      emit_update(shell,
                  {{"error", "没有拿到下载地址"}, {"id", item.local_id}, {"status", "failed"}});
      continue;
    }
    auto folder = target_folder(inputs.save_dir, file.rel_path);
    if (!folder) {
      base::log_warn(base::kLogCommands,
                     base::fill("跳过不合法的相对路径 {}：{}", {*file.rel_path, folder.error()}));
      continue;
    }

    ProgressContext progress;
    progress.shell = &shell;
    progress.local_id = item.local_id;
    progress.client = client;
    progress.grant_id = grant.grant_id;
    progress.file_id = file.file_id;
    progress.limits = inputs.downloads->client.limits;
    progress.finals = final_reports.finals;

    const std::string name = clean_file_name(file.file_name);
    FileTransfer transfer{.url = url,
                          .user_agent = user_agent,
                          .save_folder = inputs.save_dir,
                          .target_folder = *folder,
                          .final_path = *folder / name,
                          .partial_path = *folder / (name + ".part"),
                          .expected_bytes = file.expected_bytes,
                          .file_id = file.file_id,
                          .cancel = inputs.cancel,
                          .client = &inputs.downloads->client,
                          .progress = &progress};
    if (auto other = name_taken_by_other_file(transfer, final_paths)) {
      const TransferOutcome outcome = TransferFailed{base::fill(kNameTaken, {*other})};
      if (!file_outcome(inputs, outcome, item.local_id, file, progress)) return;
      continue;
    }
    // Two files of the job under one name: the second would find the first one's bytes there
    // and count them as its own.
    if (!used_finals.insert(transfer.final_path).second) {
      const TransferOutcome outcome = TransferFailed{base::fill(kNameTaken, {name})};
      if (!file_outcome(inputs, outcome, item.local_id, file, progress)) return;
      continue;
    }
    const TransferOutcome outcome = transfer_file(transfer);
    if (!file_outcome(inputs, outcome, item.local_id, file, progress)) return;
  }
}

bool cancel_download(Downloads& downloads, const std::string& id) {
  return downloads.jobs.cancel(id);
}

}  // namespace tolvdl::download
